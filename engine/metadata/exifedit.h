// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <optional>

#include "engine/core/image.h"
#include "engine/core/transform.h"

// Private to the engine.
//
// Edits the few EXIF values a turn changes inside the TIFF structure itself,
// without re-serialising it: every other byte, maker notes and their private
// offsets included, stays where the camera put it.
namespace tarnwick::metadata {

struct ExifInPlaceEdit {
    bool readable = false;  // the header and IFD0 could be walked
    // IFD0's orientation value before the edit; nullopt when it holds none.
    std::optional<std::uint32_t> orientation;
    bool orientationReset = false;  // it now says 1
    bool changed = false;           // some byte differs from the input
};

// IFD0's orientation tag (1..8); 0 when absent or out of range; nullopt when
// the structure cannot be walked.
std::optional<int> exifOrientationInPlace(QByteArrayView tiffExif);

// Changes `tiffExif` (a TIFF header and its directories) for pixels moved by
// `applied`: orientations to 1 when `resetOrientation`; on quarter turns the
// pixel dimensions and the X/Y and focal-plane resolutions swapped; a JPEG
// thumbnail in IFD1 turned by `turnThumbnail`, written where the old one was
// when it fits and after the last byte otherwise (emptied when it cannot be
// turned). Fixed-size values are rewritten where they are; entries this
// walk does not know, or whose format code is zero or unknown, are kept.
ExifInPlaceEdit editExifInPlace(QByteArray& tiffExif, Transform applied, bool resetOrientation,
                                const ThumbnailTurn& turnThumbnail);

// Writes `tag` (1..8) as IFD0's orientation, and as IFD1's where the
// thumbnail's directory has one. A directory without the entry gets a copy
// of itself, with it, after the last byte, and the header points there:
// every value keeps its offset. False when the structure cannot be walked.
bool setExifOrientationInPlace(QByteArray& tiffExif, int tag);

// Sets the EXIF directory's PixelXDimension and PixelYDimension, where it
// has them in a form that holds the values; the rest stays as it is.
void setExifPixelDimensionsInPlace(QByteArray& tiffExif, std::uint32_t width, std::uint32_t height);

// The smallest EXIF block that says a picture's orientation: a TIFF header
// and IFD0 holding only the orientation tag.
QByteArray exifWithOrientation(int tag);

// In the camera directory at `exifDirectory` of a TIFF structure whose
// pixels turned a quarter: the pixel dimensions and the focal-plane
// resolutions trade places, where they are. True when a byte changed.
bool swapExifDirectoryDimensions(QByteArray& tiff, std::uint64_t exifDirectory);

}  // namespace tarnwick::metadata
