// SPDX-License-Identifier: MIT
#include "engine/core/orientation.h"

namespace tarnwick {

std::optional<Transform> transformForOrientationTag(int tag) {
    switch (tag) {
        case 1:
            return Transform::Identity;
        case 2:
            return Transform::FlipHorizontal;
        case 3:
            return Transform::Rotate180;
        case 4:
            return Transform::FlipVertical;
        case 5:
            return Transform::Transpose;
        case 6:
            return Transform::Rotate90;
        case 7:
            return Transform::Transverse;
        case 8:
            return Transform::Rotate270;
        default:
            return std::nullopt;
    }
}

int orientationTagFor(Transform t) {
    for (int tag = 1; tag <= 8; ++tag)
        if (transformForOrientationTag(tag) == t) return tag;
    return 1;
}

OrientedTurn orientTurn(int storedTag, Transform requested, bool applyStored) {
    if (!applyStored) return {requested, false};
    // What the user saw is the stored pixels turned upright by the tag; the
    // requested turn applies to that, so both become one transform and the
    // pixels move only once.
    return {compose(transformForOrientationTag(storedTag).value_or(Transform::Identity), requested),
            true};
}

}  // namespace tarnwick
