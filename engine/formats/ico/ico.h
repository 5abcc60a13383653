// SPDX-License-Identifier: MIT
#pragma once
// Private to the engine: icons and cursors, and OS/2 bitmap arrays, which
// hold one picture in several sizes and depths.

#include <QByteArray>
#include <QByteArrayView>

#include "engine/formats/formattable.h"

namespace tarnwick::ico {

// Whether the bytes start like an icon or cursor directory.
bool isIcon(QByteArrayView data);
// Whether they start like an OS/2 bitmap array.
bool isBitmapArray(QByteArrayView data);

// The largest picture of the file, the deepest of those equally large,
// decoded by the engine's own bitmap and PNG readers, its transparency mask
// applied.
Image decode(const QByteArray& source, const CodecOptions& options);

// The largest picture an icon's directory lists, four bytes a pixel; all
// zero for a bitmap array.
Footprint footprint(const io::FileHead& head, bool sameFormat, const Limits& limits);

}  // namespace tarnwick::ico
