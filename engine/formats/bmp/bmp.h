// SPDX-License-Identifier: MIT
#pragma once
// Private to the engine: what the BMP folder offers its row and the tests.

#include <QByteArray>
#include <QByteArrayView>
#include <optional>

#include "engine/formats/formattable.h"

namespace tarnwick::bmp {

// OS/2, 16-bit and run-length coded variants by the engine's own reader,
// the rest by Qt's.
Image decode(const QByteArray& source, const CodecOptions& options);
// Icons: the directory index of the entry with the most pixels (-1 for
// none), and that entry decoded exactly when it is a 32-bit bitmap with
// straight alpha (Qt's reader goes through premultiplied alpha, which moves
// semi-transparent colours); nullopt for other entries.
int largestIconEntry(QByteArrayView icon);
std::optional<Image> decodeIconEntry(QByteArrayView icon, int index, const CodecOptions& options);
// 24-bit, or 32-bit with alpha when the picture has alpha.
QByteArray encode(const Image& image);

// The picture, four bytes a pixel, from the file's header.
Footprint footprint(const io::FileHead& head, bool sameFormat, const Limits& limits);

}  // namespace tarnwick::bmp
