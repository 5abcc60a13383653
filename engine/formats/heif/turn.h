// SPDX-License-Identifier: MIT
#pragma once
// Private to the engine: the lossless turn of a HEIF file, by its rotation
// and mirror properties alone.

#include <QByteArray>
#include <QSize>
#include <QString>
#include <optional>
#include <variant>

#include "engine/core/transform.h"
#include "engine/formats/heif/boxes.h"

namespace tarnwick::heif {

// A HEIF rotation (anticlockwise quarter turns) followed by an optional
// mirror, as readers apply them after the clean aperture.
struct Orientation {
    int anticlockwiseQuarters = 0;
    // 0: top and bottom swap, 1: left and right swap (as libheif and the
    // phones that write these files read the field); -1 for none.
    int mirrorAxis = -1;
};

Transform transformOf(const Orientation& orientation);
// The one spelling of `t` as a rotation then at most a mirror, the mirror
// (when needed) left to right.
Orientation orientationOf(Transform t);

// The file with `requested` composed into the rotation and mirror of every
// picture it shows and of the pictures that belong to them (thumbnails,
// alpha and depth maps), its EXIF orientation reset to 1, and every other byte
// kept, the item data offsets moved by what the properties grew. A reason
// instead when the boxes cannot be changed safely.
std::variant<QByteArray, QString> turnByProperties(QByteArrayView source, const Layout& layout,
                                                   Transform requested);

// The rotation and mirror readers apply to an item; nullopt when its
// properties list them in an order no such pair spells.
std::optional<Orientation> orientationOfItem(QByteArrayView file, const Layout& layout,
                                             std::uint32_t itemId);

// Whether any picture's samples have more than 8 bits, by its pixel
// information or its decoder configuration.
bool deepSamples(QByteArrayView file, const Layout& layout);

// An XMP packet for a picture turned by `requested` and now shown at
// `shown`: its orientation reset to 1, and its stated size swapped where it
// is the shown size the other way round (without a shown size, on quarter
// turns).
QByteArray xmpForShownPicture(const QByteArray& packet, std::optional<QSize> shown,
                              Transform requested);

// Where the TIFF data of an Exif item's payload starts: after a 4-byte
// offset, counted from that offset's end; nullopt when it lies outside.
std::optional<qsizetype> exifTiffStart(QByteArrayView payload);

// Resets the orientation in an Exif item's TIFF data to 1 without moving a
// byte; false when it had none to reset or cannot be read.
bool resetExifOrientation(QByteArray& tiff);

}  // namespace tarnwick::heif
