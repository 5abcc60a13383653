// SPDX-License-Identifier: MIT
#include "engine/core/transform.h"

namespace tarnwick {
namespace {

// Each transform as a signed permutation matrix acting on centred
// coordinates: optionally swap the axes, then negate x and/or y.
struct Matrix {
    // Maps centred (x, y) to (a x + b y, c x + d y).
    int a, b, c, d;  // [a b; c d]
};

struct Moves {
    bool swap, negX, negY;
};

// Indexed by the Transform's numeric value, so the order must match the enum; the swap is applied
// before the negations.
constexpr std::array<Moves, 8> kMoves{{
    {false, false, false},  // Identity
    {false, true, false},   // FlipHorizontal
    {false, false, true},   // FlipVertical
    {true, false, false},   // Transpose
    {true, true, true},     // Transverse
    {true, true, false},    // Rotate90
    {false, true, true},    // Rotate180
    {true, false, true},    // Rotate270
}};

Matrix toMatrix(Transform t) {
    const Moves p = kMoves[static_cast<int>(t)];
    const int sx = p.negX ? -1 : 1;
    const int sy = p.negY ? -1 : 1;
    // A swap gives output x = sx * y and output y = sy * x.
    return p.swap ? Matrix{0, sx, sy, 0} : Matrix{sx, 0, 0, sy};
}

Transform fromMatrix(const Matrix& m) {
    // A swap matrix has a of 0, so its signs are read from b and c instead.
    const Moves wanted = m.a == 0 ? Moves{true, m.b < 0, m.c < 0} : Moves{false, m.a < 0, m.d < 0};
    for (std::size_t i = 0; i < kMoves.size(); ++i) {
        const Moves& p = kMoves[i];
        if (p.swap == wanted.swap && p.negX == wanted.negX && p.negY == wanted.negY)
            return static_cast<Transform>(i);
    }
    return Transform::Identity;  // unreachable: the eight cover every signed permutation
}

}  // namespace

Transform compose(Transform first, Transform second) {
    const Matrix f = toMatrix(first);
    const Matrix s = toMatrix(second);
    // The product s times f applies f first. Rotate90 twice is [0 -1; 1 0] squared, which is [-1
    // 0; 0 -1]: no swap, both axes negated, which is Rotate180.
    return fromMatrix({s.a * f.a + s.b * f.c, s.a * f.b + s.b * f.d, s.c * f.a + s.d * f.c,
                       s.c * f.b + s.d * f.d});
}

Transform inverse(Transform t) {
    // Tries all eight candidates; Rotate90 finds Rotate270, and each flip finds itself.
    for (Transform candidate : kAllTransforms)
        if (compose(t, candidate) == Transform::Identity) return candidate;
    return Transform::Identity;
}

bool swapsAxes(Transform t) {
    return kMoves[static_cast<int>(t)].swap;
}

Point mapPoint(Transform t, int w, int h, Point p) {
    const Moves moves = kMoves[static_cast<int>(t)];
    Point q = moves.swap ? Point{p.y, p.x} : p;
    const int outW = moves.swap ? h : w;
    const int outH = moves.swap ? w : h;
    // Negating in pixel terms mirrors within the output size. Rotate90 of a 3 x 2 raster sends (0,
    // 0) to (0, 0), then to (1, 0), its top-right.
    if (moves.negX) q.x = outW - 1 - q.x;
    if (moves.negY) q.y = outH - 1 - q.y;
    return q;
}

std::optional<Transform> transformForDegrees(int degrees) {
    // Negative angles turn clockwise, so -90 is Rotate90 and 90, a counterclockwise turn, is
    // Rotate270.
    switch (degrees) {
        case -90:
            return Transform::Rotate90;
        case 90:
            return Transform::Rotate270;
        case -180:
        case 180:
            return Transform::Rotate180;
        case -270:
            return Transform::Rotate270;
        case 270:
            return Transform::Rotate90;
        default:
            return std::nullopt;
    }
}

}  // namespace tarnwick
