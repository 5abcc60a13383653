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

}  // namespace tarnwick::metadata
