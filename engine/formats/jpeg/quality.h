// SPDX-License-Identifier: MIT
#pragma once

// What the JPEG codec reads from a file's marker segments without decoding
// it, exposed so that tests and the TIFF codec's JPEG pages can use it.
// Defined in quality.cpp.
#include <QByteArrayView>

namespace tarnwick::jpeg {

// The IJG quality (1..100) whose scaled standard luminance table is closest
// to the table the file's first component uses: the quality a re-encode
// should use to look like the source. 90 when the file defines no such
// table. Throws ImageError(Stage::Load) when the marker structure is broken.
int estimateQuality(QByteArrayView jpeg);

// The quality a turn that cannot be lossless re-encodes a picture coded with
// these tables at (a whole JPEG, or a tables-only stream as TIFF keeps
// them): the estimated quality, but never less than what keeps the result
// visually lossless. Never throws: broken tables give the default.
int recodeQuality(QByteArrayView jpegOrTables);

}  // namespace tarnwick::jpeg
