// SPDX-License-Identifier: MIT
#pragma once
// Private to the engine: the row of content only Qt's image plugins read.

#include <QByteArray>

#include "engine/formats/formattable.h"

namespace tarnwick::qtreader {

// Any format Qt's image plugins can read (bmp, webp, ppm, ico, ...), as stored.
Image decode(const QByteArray& source, const CodecOptions& options);
// The orientation (1..8) the file's own metadata asks for, as Qt reads it.
int storedOrientation(const QByteArray& source);
// What Qt's plugins say of the picture's size, four bytes a pixel; icons and
// bitmap arrays by their own reader's estimate.
Footprint footprint(const io::FileHead& head, bool sameFormat, const Limits& limits);

}  // namespace tarnwick::qtreader
