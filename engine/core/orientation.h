// SPDX-License-Identifier: MIT
#pragma once

#include <optional>

#include "engine/core/transform.h"

namespace tarnwick {

// The EXIF/TIFF orientation tag says how the stored rows and columns must
// move for the picture to look upright. A picture seen as
//
//     A B C
//     D E F
//
// is stored, for each tag, as
//
//     tag 1   tag 2   tag 3   tag 4   tag 5   tag 6   tag 7   tag 8
//     A B C   C B A   F E D   D E F   A D     C F     F C     D A
//     D E F   F E D   C B A   A B C   B E     B E     E B     E B
//                                     C F     A D     D A     F C
//
// and shown upright by identity, flip horizontal, rotate 180, flip vertical,
// transpose, rotate 90, transverse and rotate 270 (clockwise) respectively.
//
// The transform that turns pixels stored with this tag (1..8) upright;
// nullopt for a value outside 1..8.
std::optional<Transform> transformForOrientationTag(int tag);
// The tag (1..8) under which pixels stored as they are show as if moved by
// `t`: the inverse of the above.
int orientationTagFor(Transform t);

// How one turn of a tagged picture is carried out, as camera-aware tools do
// it: the stored orientation composed with the requested turn, the pixels
// moved once, and the result tagged upright.
struct OrientedTurn {
    Transform pixels = Transform::Identity;  // how the stored pixels move
    bool resetTag = false;                   // write orientation 1 afterwards
};

// The one rule every format follows. `storedTag` is the file's orientation
// (1..8; anything else counts as 1); with `applyStored` false the tag is
// left alone and only the requested turn moves the pixels.
OrientedTurn orientTurn(int storedTag, Transform requested, bool applyStored);

}  // namespace tarnwick
