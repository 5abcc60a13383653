// SPDX-License-Identifier: MIT
#include <algorithm>
#include <memory>

#include "engine/core/raster.h"
#include "engine/formats/png/internal.h"

namespace tarnwick::png::detail {
namespace {

// Sub-byte samples, one a byte and back, most significant bits first.
void unpackRow(const std::uint8_t* in, std::uint8_t* out, std::size_t count, int bits) {
    const int perByte = 8 / bits;
    const int mask = (1 << bits) - 1;
    for (std::size_t i = 0; i < count; ++i) {
        const int shift = 8 - bits * (static_cast<int>(i % perByte) + 1);
        out[i] = static_cast<std::uint8_t>((in[i / perByte] >> shift) & mask);
    }
}

void packRow(const std::uint8_t* in, std::uint8_t* out, std::size_t count, int bits) {
    const int perByte = 8 / bits;
    std::memset(out, 0, (count * bits + 7) / 8);
    for (std::size_t i = 0; i < count; ++i) {
        const int shift = 8 - bits * (static_cast<int>(i % perByte) + 1);
        out[i / perByte] = static_cast<std::uint8_t>(out[i / perByte] | (in[i] << shift));
    }
}

RowLayout packedLayout(int width, int height, int bitsPerPixel) {
    RowLayout layout;
    layout.rowBytes = (std::size_t(width) * std::size_t(bitsPerPixel) + 7) / 8;
    layout.rows = static_cast<std::size_t>(height);
    layout.filterDistance = static_cast<std::size_t>(std::max(1, bitsPerPixel / 8));
    return layout;
}

// Samples below eight bits, one a byte for the permutation, packed again
// band by band; `source` holds the inflated rows and goes once unpacked.
void appendTurnedSubByte(QByteArray& out, const DataChunks& target,
                         std::unique_ptr<std::uint8_t[]> source, int w, int h,
                         const RowLayout& inLayout, const RowLayout& outLayout,
                         const Header& header, Transform applied, bool adaptive, bool banded,
                         const Limits& limits, std::size_t still) {
    const int outW = swapsAxes(applied) ? h : w;
    // One byte a sample for the permutation, packed again band by band.
    auto unpacked = std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t(w) * std::size_t(h));
    for (std::size_t y = 0; y < inLayout.rows; ++y)
        unpackRow(source.get() + y * inLayout.stride() + 1, unpacked.get() + y * std::size_t(w),
                  std::size_t(w), header.bitDepth);
    source.reset();
    std::vector<std::uint8_t> moved;
    const TurnBand turnBand = [&](std::size_t firstRow, std::size_t rows, std::uint8_t* to) {
        moved.resize(rows * std::size_t(outW));
        transformPixelRows(unpacked.get(), w, h, w, 1, applied, static_cast<int>(firstRow),
                           static_cast<int>(rows), moved.data(), outW);
        for (std::size_t y = 0; y < rows; ++y)
            packRow(moved.data() + y * std::size_t(outW), to + y * outLayout.stride() + 1,
                    std::size_t(outW), header.bitDepth);
    };
    if (banded) {
        appendDeflatedInBands(out, target, outLayout, adaptive, limits, turnBand);
        return;
    }
    auto turned = std::make_unique_for_overwrite<std::uint8_t[]>(outLayout.total());
    const std::size_t bandRows = std::max<std::size_t>(1, kBandBytes / std::size_t(outW));
    for (std::size_t firstRow = 0; firstRow < outLayout.rows; firstRow += bandRows)
        turnBand(firstRow, std::min(bandRows, outLayout.rows - firstRow),
                 turned.get() + firstRow * outLayout.stride());
    unpacked.reset();
    moved = {};
    filterRows(turned.get(), outLayout, adaptive);
    appendDeflated(out, target, turned.get(), outLayout.total(), still);
}

}  // namespace

int bytesPerPixelOf(const Header& header) {
    return header.channels * (header.bitDepth == 16 ? 2 : 1);
}

std::uint64_t rasterBytes(std::uint64_t w, std::uint64_t h, const Header& header) {
    return w * h * static_cast<std::uint64_t>(bytesPerPixelOf(header));
}

void appendTurnedImageData(QByteArray& out, const DataChunks& target,
                           const CompressedData& compressed, int w, int h, const Header& header,
                           Transform applied, const Limits& limits, std::size_t still,
                           const std::function<void()>& releaseSource) {
    const int bitsPerPixel = header.channels * header.bitDepth;
    const RowLayout inLayout = packedLayout(w, h, bitsPerPixel);
    const RowLayout outLayout = swapsAxes(applied) ? packedLayout(h, w, bitsPerPixel) : inLayout;
    // libpng's defaults: adaptive filtering, except for palette pictures and
    // those of fewer than eight bits a sample.
    const bool adaptive = header.colorType != PNG_COLOR_TYPE_PALETTE && header.bitDepth >= 8;
    const bool banded =
        turnsInBands(rasterBytes(std::uint64_t(w), std::uint64_t(h), header), limits);

    // A join into room of its own borrows the turned rows' block, which is
    // not written until the joined data has been inflated. A file that may
    // go goes as soon as nothing is read from it any more: once its data is
    // joined into room of its own, or else (one piece, or joined in place)
    // once inflated.
    const bool turnsWhole = !banded && header.bitDepth >= 8 && applied != Transform::Identity;
    const bool joins = compressed.joinBytes() > 0;
    std::unique_ptr<std::uint8_t[]> turned;
    if (turnsWhole)
        turned = std::make_unique_for_overwrite<std::uint8_t[]>(
            std::max(compressed.joinBytes(), outLayout.total()));
    std::unique_ptr<std::uint8_t[]> source;
    {
        std::unique_ptr<std::uint8_t[]> joined;
        if (!turned && joins)
            joined = std::make_unique_for_overwrite<std::uint8_t[]>(compressed.joinBytes());
        const std::uint8_t* data = compressed.join(turned ? turned.get() : joined.get());
        if (releaseSource && joins) releaseSource();
        source = std::make_unique_for_overwrite<std::uint8_t[]>(inLayout.total());
        if (const char* problem = inflateRows(data, compressed.size, inLayout, source.get());
            problem[0] != 0)
            throw damagedImageData(problem);
    }
    if (releaseSource && !joins) releaseSource();

    if (header.bitDepth < 8) {
        appendTurnedSubByte(out, target, std::move(source), w, h, inLayout, outLayout, header,
                            applied, adaptive, banded, limits, still);
        return;
    }

    const int bytesPerPixel = bytesPerPixelOf(header);
    const auto inStride = static_cast<std::ptrdiff_t>(inLayout.stride());
    const auto outStride = static_cast<std::ptrdiff_t>(outLayout.stride());
    if (banded) {
        appendDeflatedInBands(out, target, outLayout, adaptive, limits,
                              [&](std::size_t firstRow, std::size_t rows, std::uint8_t* to) {
                                  transformPixelRows(source.get() + 1, w, h, inStride,
                                                     bytesPerPixel, applied,
                                                     static_cast<int>(firstRow),
                                                     static_cast<int>(rows), to + 1, outStride);
                              });
        return;
    }
    // The rows are turned straight into the filter-byte layout, and the
    // source goes as soon as they are.
    if (turned) {
        transformPixels(source.get() + 1, w, h, inStride, bytesPerPixel, applied, turned.get() + 1,
                        outStride);
        source = std::move(turned);
    }
    filterRows(source.get(), outLayout, adaptive);
    appendDeflated(out, target, source.get(), outLayout.total(), still);
}

}  // namespace tarnwick::png::detail

namespace tarnwick::png {

bool turnsInBands(std::uint64_t rasterBytes, const Limits& limits) {
    // Two rasters of up to 256 MiB each stay affordable next to another
    // file's work; past that, or past the size limit, one is held.
    constexpr std::uint64_t kTwoRastersAtMost = std::uint64_t{512} << 20;
    return rasterBytes > std::min(limits.maxDecodedBytes, kTwoRastersAtMost) / 2;
}

}  // namespace tarnwick::png
