// SPDX-License-Identifier: MIT
#include "engine/core/transform.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/core/image.h"
#include "engine/core/orientation.h"
#include "engine/core/raster.h"
#include "tests/support/imagetest.h"

using namespace tarnwick;

// For every pair in kAllTransforms, compose(a, b) must mean a first and then b, and composing any
// result with its inverse must give Identity.
TEST(Transform, ComposeMatchesApplyingOneAfterTheOther) {
    // On a 3 x 2 raster every pixel must land where the two steps put it.
    const int w = 3, h = 2;
    for (Transform a : kAllTransforms)
        for (Transform b : kAllTransforms) {
            const Transform ab = compose(a, b);
            // A transform that swaps axes turns the 3 x 2 raster into 2 x 3, so b has to be mapped
            // on a's output size (aw x ah), not on the original size.
            const int aw = swapsAxes(a) ? h : w, ah = swapsAxes(a) ? w : h;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const Point viaSteps = mapPoint(b, aw, ah, mapPoint(a, w, h, {x, y}));
                    EXPECT_EQ(viaSteps, mapPoint(ab, w, h, {x, y}))
                        << transformName(a).toStdString() << " then "
                        << transformName(b).toStdString();
                }
            EXPECT_EQ(compose(ab, inverse(ab)), Transform::Identity);
        }
}

TEST(Transform, NamedTurnsMoveTheCornersAsTheirNamesSay) {
    const int w = 640, h = 480;
    // Clockwise 90: top-left goes to the top-right of a 480-wide canvas.
    EXPECT_EQ(mapPoint(Transform::Rotate90, w, h, {0, 0}), (Point{479, 0}));
    // Rotate270 sends the top-left corner to the bottom-left of the 480 x 640 canvas, so y = 640 -
    // 1 = 639.
    EXPECT_EQ(mapPoint(Transform::Rotate270, w, h, {0, 0}), (Point{0, 639}));
    EXPECT_EQ(mapPoint(Transform::Rotate180, w, h, {0, 0}), (Point{639, 479}));
    EXPECT_EQ(mapPoint(Transform::FlipHorizontal, w, h, {0, 5}), (Point{639, 5}));
    EXPECT_EQ(mapPoint(Transform::FlipVertical, w, h, {5, 0}), (Point{5, 479}));
    EXPECT_EQ(mapPoint(Transform::Transpose, w, h, {2, 1}), (Point{1, 2}));
    // Transverse sends the top-left corner to the far corner of the swapped 480 x 640 canvas,
    // (479, 639).
    EXPECT_EQ(mapPoint(Transform::Transverse, w, h, {0, 0}), (Point{479, 639}));
}

TEST(Transform, DegreesAndOrientationTags) {
    // The degree sign runs against the clockwise names: -90 gives Rotate90 and +90 gives
    // Rotate270, while both signs of 180 give Rotate180.
    EXPECT_EQ(transformForDegrees(-90), Transform::Rotate90);
    EXPECT_EQ(transformForDegrees(90), Transform::Rotate270);
    EXPECT_EQ(transformForDegrees(-180), Transform::Rotate180);
    EXPECT_EQ(transformForDegrees(180), Transform::Rotate180);
    EXPECT_EQ(transformForDegrees(-270), Transform::Rotate270);
    EXPECT_EQ(transformForDegrees(270), Transform::Rotate90);
    // Only ±90, ±180 and ±270 map; 0 and ±360 give no value rather than Identity.
    for (int bad : {0, 45, 360, -360, 91})
        EXPECT_FALSE(transformForDegrees(bad).has_value()) << bad;
    EXPECT_EQ(transformForOrientationTag(6), Transform::Rotate90);
    EXPECT_EQ(transformForOrientationTag(8), Transform::Rotate270);
    // Tags 0 and 9 give no value, while 6 and 8 give the quarter turns.
    EXPECT_FALSE(transformForOrientationTag(0).has_value());
    EXPECT_FALSE(transformForOrientationTag(9).has_value());
}

TEST(Raster, EveryPixelSizeMovesExactlyAsMapPointSays) {
    // Odd sizes larger than one tile catch edge and tiling mistakes.
    const int w = 131, h = 70;
    for (int bpp : {1, 2, 3, 4, 5, 6, 8, 16}) {
        std::vector<std::uint8_t> src(std::size_t(w) * h * bpp);
        // The i / 251 term shifts the i * 7 pattern so it does not repeat every 256 bytes, so a
        // pixel put in the wrong place shows up.
        for (std::size_t i = 0; i < src.size(); ++i) src[i] = std::uint8_t(i * 7 + i / 251);
        for (Transform t : kAllTransforms) {
            const int ow = swapsAxes(t) ? h : w;
            std::vector<std::uint8_t> dst(src.size());
            // Both strides are in bytes; output rows are ow pixels wide, which is h when the axes
            // swap.
            transformPixels(src.data(), w, h, std::ptrdiff_t{w} * bpp, bpp, t, dst.data(),
                            std::ptrdiff_t{ow} * bpp);
            bool same = true;
            for (int y = 0; y < h && same; ++y)
                for (int x = 0; x < w && same; ++x) {
                    const Point p = mapPoint(t, w, h, {x, y});
                    // Compares the bpp bytes of source pixel (x, y) with the bytes at its mapped
                    // point in dst; the loops stop at the first mismatch.
                    same = std::equal(src.begin() + (std::ptrdiff_t{y} * w + x) * bpp,
                                      src.begin() + (std::ptrdiff_t{y} * w + x + 1) * bpp,
                                      dst.begin() + (std::ptrdiff_t{p.y} * ow + p.x) * bpp);
                }
            EXPECT_TRUE(same) << "bpp " << bpp << ", " << transformName(t).toStdString();
        }
    }
}

TEST(Raster, BandsOfRowsTogetherMakeTheWholeTurn) {
    // Uneven bands, including one row and a band running to the last row.
    const int w = 37, h = 23, bpp = 3;
    std::vector<std::uint8_t> src(std::size_t(w) * h * bpp);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = std::uint8_t(i * 13 + i / 97);
    for (Transform t : kAllTransforms) {
        const int ow = swapsAxes(t) ? h : w;
        const int oh = swapsAxes(t) ? w : h;
        std::vector<std::uint8_t> whole(src.size()), banded(src.size());
        transformPixels(src.data(), w, h, std::ptrdiff_t{w} * bpp, bpp, t, whole.data(),
                        std::ptrdiff_t{ow} * bpp);
        // Band heights run 1, 3, 5, 7, 2, 4, 6, 8, 3, and so on, since rows % 7 + 2 turns 7 into 2
        // and 8 into 3.
        for (int first = 0, rows = 1; first < oh; first += rows, rows = rows % 7 + 2) {
            // The last band is clipped to the output rows that remain; its rows start at first *
            // ow * bpp bytes into the buffer.
            const int n = std::min(rows, oh - first);
            transformPixelRows(src.data(), w, h, std::ptrdiff_t{w} * bpp, bpp, t, first, n,
                               banded.data() + std::ptrdiff_t{first} * ow * bpp,
                               std::ptrdiff_t{ow} * bpp);
        }
        EXPECT_EQ(banded, whole) << transformName(t).toStdString();
    }
}

TEST(Image, SizeLimitRefusesHugePicturesBeforeAllocating) {
    Limits limits;
    limits.maxDecodedBytes = 1000;
    // 10 x 10 x 4 = 400 bytes fits under the limit of 1000; 100 x 100 x 4 = 40000 does not, and a
    // zero width is refused as well.
    EXPECT_NO_THROW(checkDecodedSize(10, 10, 4, limits));
    EXPECT_THROW(checkDecodedSize(100, 100, 4, limits), ImageError);
    EXPECT_THROW(checkDecodedSize(0, 10, 4, limits), ImageError);
    try {
        // 70000 x 70000 x 4 is about 19.6e9 bytes, which default Limits refuse at the Load stage
        // with a "too large" message.
        checkDecodedSize(70000, 70000, 4, Limits{});
        FAIL();
    } catch (const ImageError& e) {
        EXPECT_EQ(e.stage(), Stage::Load);
        EXPECT_TRUE(e.message().contains(QStringLiteral("too large")));
    }
}
