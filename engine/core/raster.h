// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/core/transform.h"

namespace tarnwick {

// Moves every pixel of a w x h raster of `bytesPerPixel`-byte pixels to where
// `t` maps it. No resampling: each output pixel is exactly one source pixel.
// `dst` must hold the transformed raster (h x w when the transform swaps
// axes); the two buffers must not overlap. Works in tiles so that turns of
// large pictures stay cache-friendly.
void transformPixels(const std::uint8_t* src, int w, int h, std::ptrdiff_t srcStride,
                     int bytesPerPixel, Transform t, std::uint8_t* dst, std::ptrdiff_t dstStride);

// Rows [firstRow, firstRow + rows) of the transformed raster only, into `dst`
// (its first row is output row firstRow), so that a writer can turn and
// emit a picture band by band without holding the whole turned copy.
void transformPixelRows(const std::uint8_t* src, int w, int h, std::ptrdiff_t srcStride,
                        int bytesPerPixel, Transform t, int firstRow, int rows, std::uint8_t* dst,
                        std::ptrdiff_t dstStride);

}  // namespace tarnwick
