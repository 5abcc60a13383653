#pragma once

// What the JPEG codec reads from a file's marker segments without decoding
// it, exposed so that tests can check it directly. Defined in jpeg.cpp.
#include <QByteArrayView>

namespace tarnwick::jpeg {

// The IJG quality (1..100) whose scaled standard luminance table is closest
// to the table the file's first component uses: the quality a re-encode
// should use to look like the source. 90 when the file defines no such
// table. Throws ImageError(Stage::Load) when the marker structure is broken.
int estimateQuality(QByteArrayView jpeg);

}  // namespace tarnwick::jpeg
