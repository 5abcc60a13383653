// SPDX-License-Identifier: MIT
#pragma once
// Private to the engine: the HEIF codec (HEIC and AVIF still pictures).

#include <QByteArray>
#include <QByteArrayView>

#include "engine/formats/formattable.h"

namespace tarnwick::heif {

// Whether the file's first bytes are a HEIF file type box.
bool sniff(QByteArrayView head);

// The primary picture as readers show it (its clean aperture, rotation and
// mirror applied), 8 bits per sample, with its ICC profile.
Image decode(const QByteArray& source, const CodecOptions& options);

// A new HEIC file (HEVC) of `image`.
QByteArray encode(const Image& image);

// Turns by the rotation and mirror properties alone, keeping the coded data
// and every other box; when the boxes cannot be changed safely, decodes and
// encodes again in the source's coding (noted in request.notes; refused
// with options.losslessOnly). The stored orientation of a HEIF file is its
// properties, which every reader applies, so the turn always composes with
// them; a stale EXIF orientation is reset to 1 either way.
QByteArray transform(const QByteArray& source, const TurnRequest& request,
                     const CodecOptions& options);

// The working set of a lossless turn: the file and its result, no raster.
Footprint footprint(const io::FileHead& head, bool sameFormat, const Limits& limits);

}  // namespace tarnwick::heif
