// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace tarnwick {

// The eight ways a raster can be turned or mirrored onto itself. Every code
// path asks for one of these; angles, flip axes and EXIF orientation tags are
// all mapped onto it, and several are composed into one before pixels move.
// The numbering follows TurboJPEG's TJXOP_* so the JPEG path maps one to one.
enum class Transform : std::uint8_t {
    Identity = 0,
    FlipHorizontal = 1,  // column 0 goes to column W-1
    FlipVertical = 2,    // row 0 goes to row H-1
    Transpose = 3,       // across the main diagonal: (x, y) goes to (y, x)
    Transverse = 4,      // across the other diagonal
    Rotate90 = 5,        // clockwise: the top-left pixel goes to the top-right
    Rotate180 = 6,
    Rotate270 = 7,  // clockwise, i.e. 90 counterclockwise
};

inline constexpr std::array<Transform, 8> kAllTransforms{
    Transform::Identity,  Transform::FlipHorizontal, Transform::FlipVertical,
    Transform::Transpose, Transform::Transverse,     Transform::Rotate90,
    Transform::Rotate180, Transform::Rotate270};

// `first` applied, then `second`.
Transform compose(Transform first, Transform second);
Transform inverse(Transform t);

// True when the output's width is the source's height.
bool swapsAxes(Transform t);

// Where source pixel (x, y) of a w x h raster lands.
struct Point {
    int x = 0;
    int y = 0;
    bool operator==(const Point&) const = default;
};
Point mapPoint(Transform t, int w, int h, Point p);

// Signed whole degrees as the option panel keeps them: -90, -180, -270 turn
// clockwise, 90, 180, 270 counterclockwise. Any other value has no transform.
std::optional<Transform> transformForDegrees(int degrees);

}  // namespace tarnwick
