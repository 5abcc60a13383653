// SPDX-License-Identifier: MIT
#include "engine/core/raster.h"

#include <algorithm>
#include <cstring>

namespace tarnwick {
namespace {

template <int N>
struct Pixel {
    std::uint8_t bytes[N];
};

// Walks the destination in tiles; for each destination pixel reads the
// source pixel that maps to it. Reading runs along source rows or columns
// depending on the transform, so tiles keep both sides in cache.
template <int N>
void permute(const std::uint8_t* src, int w, int h, std::ptrdiff_t srcStride, Transform t,
             std::uint8_t* dst, std::ptrdiff_t dstStride) {
    const bool swap = swapsAxes(t);
    const int outW = swap ? h : w;
    const int outH = swap ? w : h;
    // Source position of destination (0, 0), and the source steps (in bytes)
    // for one destination column and one destination row.
    const Transform inv = inverse(t);
    const Point origin = mapPoint(inv, outW, outH, {0, 0});
    const Point alongX = mapPoint(inv, outW, outH, {std::min(1, outW - 1), 0});
    const Point alongY = mapPoint(inv, outW, outH, {0, std::min(1, outH - 1)});
    const std::ptrdiff_t base = origin.y * srcStride + std::ptrdiff_t{origin.x} * N;
    const std::ptrdiff_t stepX =
        outW > 1 ? (alongX.y - origin.y) * srcStride + std::ptrdiff_t{alongX.x - origin.x} * N : 0;
    const std::ptrdiff_t stepY =
        outH > 1 ? (alongY.y - origin.y) * srcStride + std::ptrdiff_t{alongY.x - origin.x} * N : 0;

    if (!swap) {
        // Rows stay rows: copy row by row, reversed where mirrored.
        for (int y = 0; y < outH; ++y) {
            const std::uint8_t* s = src + base + y * stepY;
            auto* d = reinterpret_cast<Pixel<N>*>(dst + y * dstStride);
            if (stepX == N) {
                std::memcpy(d, s, std::size_t(outW) * N);
            } else {
                for (int x = 0; x < outW; ++x) std::memcpy(&d[x], s + x * stepX, N);
            }
        }
        return;
    }
    constexpr int kTile = 64;
    for (int ty = 0; ty < outH; ty += kTile) {
        const int yEnd = std::min(outH, ty + kTile);
        for (int tx = 0; tx < outW; tx += kTile) {
            const int xEnd = std::min(outW, tx + kTile);
            for (int y = ty; y < yEnd; ++y) {
                const std::uint8_t* s = src + base + y * stepY + tx * stepX;
                std::uint8_t* d = dst + y * dstStride + std::ptrdiff_t{tx} * N;
                for (int x = tx; x < xEnd; ++x, s += stepX, d += N) std::memcpy(d, s, N);
            }
        }
    }
}

}  // namespace

void transformPixels(const std::uint8_t* src, int w, int h, std::ptrdiff_t srcStride,
                     int bytesPerPixel, Transform t, std::uint8_t* dst, std::ptrdiff_t dstStride) {
    if (w <= 0 || h <= 0) return;
    switch (bytesPerPixel) {
        case 1:
            return permute<1>(src, w, h, srcStride, t, dst, dstStride);
        case 2:
            return permute<2>(src, w, h, srcStride, t, dst, dstStride);
        case 3:
            return permute<3>(src, w, h, srcStride, t, dst, dstStride);
        case 4:
            return permute<4>(src, w, h, srcStride, t, dst, dstStride);
        case 6:
            return permute<6>(src, w, h, srcStride, t, dst, dstStride);
        case 8:
            return permute<8>(src, w, h, srcStride, t, dst, dstStride);
        case 16:
            return permute<16>(src, w, h, srcStride, t, dst, dstStride);
        default:
            break;
    }
    // Unusual pixel sizes (e.g. 5 samples of 8 bits): a plain loop.
    const int n = bytesPerPixel;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const Point p = mapPoint(t, w, h, {x, y});
            std::memcpy(dst + p.y * dstStride + std::ptrdiff_t{p.x} * n,
                        src + y * srcStride + std::ptrdiff_t{x} * n, std::size_t(n));
        }
}

// An output band is the transform of one source strip: rows for the
// transforms that keep rows as rows, columns for those that swap the axes.
// The strip is counted from the edge that lands on the output's top.
void transformPixelRows(const std::uint8_t* src, int w, int h, std::ptrdiff_t srcStride,
                        int bytesPerPixel, Transform t, int firstRow, int rows, std::uint8_t* dst,
                        std::ptrdiff_t dstStride) {
    if (rows <= 0) return;
    const bool fromEnd = t == Transform::FlipVertical || t == Transform::Rotate180 ||
                         t == Transform::Rotate270 || t == Transform::Transverse;
    if (swapsAxes(t)) {
        const int column = fromEnd ? w - firstRow - rows : firstRow;
        transformPixels(src + std::ptrdiff_t{column} * bytesPerPixel, rows, h, srcStride,
                        bytesPerPixel, t, dst, dstStride);
    } else {
        const int row = fromEnd ? h - firstRow - rows : firstRow;
        transformPixels(src + std::ptrdiff_t{row} * srcStride, w, rows, srcStride, bytesPerPixel, t,
                        dst, dstStride);
    }
}

}  // namespace tarnwick
