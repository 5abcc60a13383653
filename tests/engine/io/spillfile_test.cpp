// SPDX-License-Identifier: MIT
#include "engine/io/spillfile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace tarnwick {
namespace {

// Rows written in pieces that cut across rows of tiles, from two threads at
// once, into tiles over several files, must read back as the picture: by
// columns of tiles when the turn swaps the axes, by rows of tiles otherwise.
TEST(TiledSpill, RowsWrittenInAnyPiecesReadBackAsThePicture) {
    struct Case {
        const char* name;
        bool columns;
        std::size_t tileRows, files;
    };
    const Case cases[] = {{"columns, three files", true, 64, 3},
                          {"columns, one file", true, 256, 1},
                          {"whole rows, two files", false, 64, 2}};
    constexpr std::size_t width = 600, height = 301, bpp = 3;
    constexpr std::size_t stride = width * bpp + 5;  // rows with bytes between them
    std::vector<std::uint8_t> picture(height * stride);
    for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = std::uint8_t(i * 7 + i / 251);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const io::TiledSpill spill(-1, width, height, bpp, c.columns, c.tileRows, c.files);
        // Pieces of 45 rows: never on a tile's edge but at the top.
        const auto writeEvery = [&](std::size_t firstPiece) {
            for (std::size_t y = firstPiece * 45; y < height; y += 90)
                spill.writeRows(y, std::min<std::size_t>(45, height - y),
                                picture.data() + y * stride, stride);
        };
        std::thread other(writeEvery, 1);
        writeEvery(0);
        other.join();

        std::vector<std::uint8_t> part;
        int wrong = 0;
        if (c.columns) {
            ASSERT_EQ(spill.tilesAcross(), 3u);
            for (std::size_t tx = 0; tx < spill.tilesAcross(); ++tx) {
                spill.readColumn(tx, part);
                const std::size_t w = spill.tileWidth(tx);
                ASSERT_EQ(part.size(), w * height * bpp);
                for (std::size_t y = 0; y < height; ++y)
                    for (std::size_t x = 0; x < w * bpp; ++x)
                        wrong += part[y * w * bpp + x] != picture[y * stride + tx * 256 * bpp + x];
            }
        } else {
            ASSERT_EQ(spill.tilesDown(), (height + c.tileRows - 1) / c.tileRows);
            for (std::size_t ty = 0; ty < spill.tilesDown(); ++ty) {
                spill.readBand(ty, part);
                const std::size_t h = spill.tileHeight(ty);
                ASSERT_EQ(part.size(), h * width * bpp);
                for (std::size_t y = 0; y < h; ++y)
                    wrong += !std::equal(
                        part.begin() + std::ptrdiff_t(y * width * bpp),
                        part.begin() + std::ptrdiff_t((y + 1) * width * bpp),
                        picture.begin() + std::ptrdiff_t((ty * c.tileRows + y) * stride));
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

}  // namespace
}  // namespace tarnwick
