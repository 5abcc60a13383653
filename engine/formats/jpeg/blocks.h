// SPDX-License-Identifier: MIT
#pragma once
// Private to the JPEG folder: how the lossless turn (dctturn.cpp) moves one
// block of coefficients, and which turns it can make block by block.

#include <cstdio>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// After <cstdio>, which libjpeg's headers need.
#include <jpeglib.h>

#include "engine/core/transform.h"

namespace tarnwick::jpeg::detail {

// How a turn moves blocks: where each one comes from in the source and the
// signs of its coefficients. A mirror negates the odd frequencies along its
// axis; a transpose swaps the axes of the picture and of each block.
struct Geometry {
    bool transposed = false;
    bool mirrorSourceX = false;  // the source column counts from the right
    bool mirrorSourceY = false;  // the source row counts from the bottom
};

constexpr Geometry geometryOf(Transform t) {
    switch (t) {
        case Transform::Identity:
            return {};
        case Transform::FlipHorizontal:
            return {false, true, false};
        case Transform::FlipVertical:
            return {false, false, true};
        case Transform::Transpose:
            return {true, false, false};
        case Transform::Transverse:
            return {true, true, true};
        case Transform::Rotate90:
            return {true, false, true};
        case Transform::Rotate180:
            return {false, true, true};
        case Transform::Rotate270:
            return {true, true, false};
    }
    return {};
}

// The part of the picture a turn can move whole. A turn moves whole iMCUs
// (single blocks for a picture of one component), the same test as the
// library's perfect transform: all of the picture when the edges that move
// are whole, else all but the partial iMCU on each such edge.
struct Kept {
    JDIMENSION width = 0;
    JDIMENSION height = 0;
};

inline Kept movableArea(const jpeg_decompress_struct& d, Transform t) {
    const bool single = d.num_components == 1;
    const JDIMENSION blockWidth = single ? DCTSIZE : JDIMENSION(d.max_h_samp_factor) * DCTSIZE;
    const JDIMENSION blockHeight = single ? DCTSIZE : JDIMENSION(d.max_v_samp_factor) * DCTSIZE;
    const Geometry g = geometryOf(t);
    // The mirrored axes are the ones whose partial edge would move.
    Kept kept{d.image_width, d.image_height};
    if (g.mirrorSourceX) kept.width -= kept.width % blockWidth;
    if (g.mirrorSourceY) kept.height -= kept.height % blockHeight;
    return kept;
}

// One block of the output from its source block; the coefficient at row r,
// column c of the output, negated where a mirror along that axis makes an
// odd frequency change sign (where both do, the signs cancel). Negation
// wraps as the library's does in C: -(-32768) stays -32768.
#if defined(__SSE2__)
// A block is eight rows of one vector each; the transpose interleaves pairs
// of rows, then pairs of pairs, then halves.
inline void transpose(__m128i (&r)[DCTSIZE]) {
    __m128i a[DCTSIZE], b[DCTSIZE];
    for (int i = 0; i < DCTSIZE; i += 2) {
        a[i] = _mm_unpacklo_epi16(r[i], r[i + 1]);
        a[i + 1] = _mm_unpackhi_epi16(r[i], r[i + 1]);
    }
    for (int i = 0; i < DCTSIZE; i += 4)
        for (int j = 0; j < 2; ++j) {
            b[i + 2 * j] = _mm_unpacklo_epi32(a[i + j], a[i + j + 2]);
            b[i + 2 * j + 1] = _mm_unpackhi_epi32(a[i + j], a[i + j + 2]);
        }
    for (int i = 0; i < 4; ++i) {
        r[2 * i] = _mm_unpacklo_epi64(b[i], b[i + 4]);
        r[2 * i + 1] = _mm_unpackhi_epi64(b[i], b[i + 4]);
    }
}

template <bool Transposed, bool NegateOddRows, bool NegateOddColumns>
inline void moveBlock(const JCOEF* in, JCOEF* out) {
    __m128i r[DCTSIZE];
    for (int i = 0; i < DCTSIZE; ++i)
        r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i * DCTSIZE));
    if constexpr (Transposed) transpose(r);
    if constexpr (NegateOddColumns) {
        const __m128i signs = _mm_setr_epi16(1, -1, 1, -1, 1, -1, 1, -1);
        for (__m128i& row : r) row = _mm_mullo_epi16(row, signs);
    }
    if constexpr (NegateOddRows)
        for (int i = 1; i < DCTSIZE; i += 2) r[i] = _mm_sub_epi16(_mm_setzero_si128(), r[i]);
    for (int i = 0; i < DCTSIZE; ++i)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * DCTSIZE), r[i]);
}
#else
template <bool Transposed, bool NegateOddRows, bool NegateOddColumns>
inline void moveBlock(const JCOEF* in, JCOEF* out) {
    for (int r = 0; r < DCTSIZE; ++r)
        for (int c = 0; c < DCTSIZE; ++c) {
            const JCOEF v = Transposed ? in[c * DCTSIZE + r] : in[r * DCTSIZE + c];
            const bool negate =
                (NegateOddRows && (r & 1) != 0) != (NegateOddColumns && (c & 1) != 0);
            out[r * DCTSIZE + c] = negate ? static_cast<JCOEF>(-v) : v;
        }
}
#endif
}  // namespace tarnwick::jpeg::detail
