// SPDX-License-Identifier: MIT
#pragma once
// Private to the engine: what the BMP folder offers its row and the tests.

#include <QByteArray>

#include "engine/formats/formattable.h"

namespace tarnwick::bmp {

// Every layout, by the engine's own reader.
Image decode(const QByteArray& source, const CodecOptions& options);
// The same-format turn. Paletted bitmaps keep their bit depth, palette and
// run-length coding; others are decoded and encoded again. Orientation is
// not a BMP concept: the request's turn is the turn.
QByteArray transform(const QByteArray& source, const TurnRequest& request,
                     const CodecOptions& options);
// 24-bit, or 32-bit with alpha when the picture has alpha.
QByteArray encode(const Image& image);

// The picture, four bytes a pixel, from the file's header.
Footprint footprint(const io::FileHead& head, bool sameFormat, const Limits& limits);

}  // namespace tarnwick::bmp
