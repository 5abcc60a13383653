// SPDX-License-Identifier: MIT
#pragma once
// Private to the engine: what the GIF folder offers its row and the tests.

#include <QByteArray>

#include "engine/formats/formattable.h"

namespace tarnwick::gif {

// Turns the colour indices of every frame; palettes, transparency, timing,
// disposal, loop count and extensions stay as they are. Orientation is not a
// GIF concept: the request's turn is the turn.
QByteArray transform(const QByteArray& source, Transform t, const CodecOptions& options);
QByteArray turnFile(const QByteArray& source, const TurnRequest& request,
                    const CodecOptions& options);
Image decode(const QByteArray& source, const CodecOptions& options);  // first frame
QByteArray encode(const Image& image);

// The logical screen, four bytes a pixel, from the file's header.
Footprint footprint(const io::FileHead& head, bool sameFormat, const Limits& limits);

}  // namespace tarnwick::gif
