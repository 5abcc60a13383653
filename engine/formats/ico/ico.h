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

// The same-format turn of an icon or cursor: every picture turned and
// written back in its own kind, the directory written anew, a cursor's hot
// spot moved with its picture. Icons carry no orientation of their own.
QByteArray turnFile(const QByteArray& source, const TurnRequest& request,
                    const CodecOptions& options);

// A one-picture icon: a 32-bit bitmap with alpha, or PNG past 256 pixels
// a side, which a bitmap entry's directory cannot list.
QByteArray encode(const Image& image);

// The largest picture an icon's directory lists, four bytes a pixel; all
// zero for a bitmap array.
Footprint footprint(const io::FileHead& head, bool sameFormat, const Limits& limits);

}  // namespace tarnwick::ico
