// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QSize>
#include <optional>

#include "engine/core/transform.h"

// Private to the engine.
//
// Rewrites the few XMP values a turn changes inside the packet's own text:
// the toolkit line, the layout, every other property and the packet's size
// stay as they were (a value that grows or shrinks takes from or gives to
// the padding before the closing processing instruction).
namespace tarnwick::metadata {

struct XmpInPacketEdit {
    QByteArray packet;
    int orientationsFound = 0;  // tiff:Orientation values seen
    bool changed = false;
};

// tiff:Orientation to `orientation` (1 unless told) when `resetOrientation`;
// exif:PixelX/YDimension and tiff:ImageWidth/Length swapped on quarter
// turns. Attributes and simple elements are both found, under whatever
// prefix the packet binds.
XmpInPacketEdit editXmpInPacket(const QByteArray& packet, Transform applied, bool resetOrientation,
                                int orientation = 1);

// The picture's size as the packet states it: exif:PixelXDimension and
// PixelYDimension, else tiff:ImageWidth and ImageLength; nullopt unless one
// such pair of whole numbers is found.
std::optional<QSize> xmpStatedSize(const QByteArray& packet);

}  // namespace tarnwick::metadata
