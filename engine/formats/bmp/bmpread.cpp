// SPDX-License-Identifier: MIT
// The one reader of device-independent bitmaps. Qt's reader gets too many
// of them wrong: OS/2 palettes that hold fewer than 256 entries, unusual
// channel masks (7-1-8-7, 10-10-10-2), 1-bit alpha (which it makes half
// transparent), the 56-byte header, and run-length codes that skip pixels.
// Here channels are widened by repeating their bits, so 5-bit 31 becomes
// 255 as other decoders give it, and skipped pixels are transparent, as
// browsers show them.
#include <QColor>
#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/formats/bmp/bmp.h"
#include "engine/formats/bmp/dib.h"
#include "engine/formats/jpeg/jpeg.h"
#include "engine/formats/png/png.h"

namespace tarnwick::bmp {
namespace {

constexpr std::uint32_t kFileHeaderSize = 14;
constexpr std::uint32_t kCoreHeaderSize = 12;  // OS/2 1.x: 16-bit sizes, 3-byte palette
constexpr std::uint32_t kInfoHeaderSize = 40;
constexpr std::uint32_t kV2HeaderSize = 52;             // with the colour masks
constexpr std::uint32_t kV3HeaderSize = 56;             // with the alpha mask too
constexpr std::uint32_t kV4HeaderSize = 108;            // with a colour space
constexpr std::uint32_t kV5HeaderSize = 124;            // with an ICC profile
constexpr std::uint32_t kOs2HeaderSize = 64;            // OS/2 2.x, often cut shorter
constexpr std::uint32_t kProfileEmbedded = 0x4D424544;  // 'MBED'
// OS/2 2.x codings that share numbers with Windows bit fields and JPEG.
constexpr std::uint32_t kOs2Huffman = 3;
constexpr std::uint32_t kOs2Rle24 = 4;

// One channel of a packed pixel: its mask, and the widening of its bits to
// eight by repeating them.
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    int bits = 0;

    explicit Channel(std::uint32_t m = 0)
        : mask(m), shift(m ? std::countr_zero(m) : 0), bits(std::popcount(m)) {}
    std::uint8_t of(std::uint32_t pixel) const {
        if (bits == 0) return 0;
        const std::uint32_t v = (pixel & mask) >> shift;
        if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
        std::uint32_t wide = 0;
        for (int filled = 0; filled < 8; filled += bits) wide = wide << bits | v;
        const int total = ((7 + bits) / bits) * bits;
        return static_cast<std::uint8_t>(wide >> (total - 8));
    }
};

ImageError damaged(const QString& what) {
    return ImageError(Stage::Load, QStringLiteral("The bitmap is damaged: %1").arg(what));
}

ImageError incomplete() {
    return ImageError(Stage::Load, QStringLiteral("The bitmap is incomplete: it ends before its "
                                                  "last row of pixels"));
}

bool windowsHeader(std::uint32_t size) {
    return size == kInfoHeaderSize || size == kV2HeaderSize || size == kV3HeaderSize ||
           size == kV4HeaderSize || size == kV5HeaderSize || size > kOs2HeaderSize;
}

// Colour indices of a run-length coded picture, bottom row first; -1 where
// the codes skip a pixel or end before it. Runs past a row's end are cut
// there. Codes that stop before the last row without an end-of-picture code
// are a file cut short, and are refused as other decoders refuse them.
std::vector<std::int16_t> runLengthIndices(QByteArrayView d, const DibLayout& l) {
    const auto w = std::size_t(l.width);
    const auto h = std::size_t(l.rows());
    std::vector<std::int16_t> indices(w * h, -1);
    const bool four = l.compression == kBiRle4;
    std::size_t x = 0, y = 0;
    const auto put = [&](int index) {
        if (x < w && y < h) indices[y * w + x] = std::int16_t(index);
        ++x;
    };
    const auto byteAt = [&](std::size_t at) { return std::uint8_t(d[qsizetype(at)]); };
    const auto size = std::size_t(d.size());
    bool ended = false;
    std::size_t at = std::size_t(l.pixelsAt);
    while (at + 1 < size && y < h) {
        const std::uint8_t count = byteAt(at), value = byteAt(at + 1);
        at += 2;
        if (count > 0) {
            for (int i = 0; i < count; ++i)
                put(four ? (i % 2 == 0 ? value >> 4 : value & 0x0F) : value);
        } else if (value == 0) {  // end of the row
            x = 0;
            ++y;
        } else if (value == 1) {  // end of the picture
            ended = true;
            break;
        } else if (value == 2) {  // move right and up
            if (at + 1 >= size) break;
            x += byteAt(at);
            y += byteAt(at + 1);
            at += 2;
        } else {  // `value` indices as they are, padded to whole 16-bit words
            const std::size_t bytes = four ? (value + 1u) / 2 : value;
            if (at + bytes > size) break;
            for (int i = 0; i < value; ++i)
                put(four ? (i % 2 == 0 ? byteAt(at + i / 2) >> 4 : byteAt(at + i / 2) & 0x0F)
                         : byteAt(at + std::size_t(i)));
            at += (bytes + 1) / 2 * 2;
        }
    }
    // Within the last row the codes may stop without a word: nothing but a
    // row's end is missing.
    if (!ended && y + 1 < h)
        throw ImageError(Stage::Load,
                         QStringLiteral("The bitmap is incomplete: its run-length codes end at "
                                        "row %1 of %2")
                             .arg(y + 1)
                             .arg(h));
    if (l.height < 0) {
        // Top row first: swap the rows into the bottom-first order used here.
        for (std::size_t row = 0; row < h / 2; ++row)
            std::swap_ranges(indices.begin() + std::ptrdiff_t(row * w),
                             indices.begin() + std::ptrdiff_t((row + 1) * w),
                             indices.begin() + std::ptrdiff_t((h - 1 - row) * w));
    }
    return indices;
}

}  // namespace

bool Bitmap::skipsPixels() const {
    return std::find(indices.begin(), indices.end(), std::int16_t(-1)) != indices.end();
}

DibLayout readLayout(QByteArrayView d, const DibPlace& place) {
    const qsizetype h = place.headerAt;
    if (h + 4 > d.size()) throw damaged(QStringLiteral("it ends inside its header"));
    DibLayout l;
    l.headerSize = littleEndian(d, h, 4);
    const bool core = l.headerSize == kCoreHeaderSize;
    if (!core && (l.headerSize < 16 || l.headerSize > 1024))
        throw damaged(
            QStringLiteral("its header has an unknown size of %1 bytes").arg(l.headerSize));
    if (h + qsizetype(l.headerSize) > d.size())
        throw damaged(QStringLiteral("it ends inside its header"));
    const bool os2 = !core && !windowsHeader(l.headerSize);
    // OS/2 2.x headers may stop after any field; the rest count as 0.
    const auto field = [&](std::uint32_t at, int size) {
        return at + std::uint32_t(size) <= l.headerSize ? littleEndian(d, h + at, size) : 0;
    };
    std::uint32_t colorsUsed = 0;
    if (core) {
        l.width = field(4, 2);
        l.height = field(6, 2);
        l.bitCount = int(field(10, 2));
    } else {
        l.width = std::int32_t(field(4, 4));
        l.height = std::int32_t(field(8, 4));
        l.bitCount = int(field(14, 2));
        l.compression = field(16, 4);
        l.xPixelsPerMeter = field(24, 4);
        l.yPixelsPerMeter = field(28, 4);
        colorsUsed = field(32, 4);
    }
    if (place.rowsInData) l.height = place.rowsInData;
    if (l.width <= 0 || l.height == 0 || l.height == INT32_MIN)
        throw damaged(QStringLiteral("it gives its size as %1 x %2 pixels")
                          .arg(l.width)
                          .arg(l.height < 0 ? -l.height : l.height));

    if (os2 && l.compression == kOs2Huffman)
        throw ImageError(Stage::Load,
                         QStringLiteral("The bitmap uses OS/2 Huffman compression, which cannot "
                                        "be read"));
    if (os2 && l.compression == kOs2Rle24)
        throw ImageError(Stage::Load,
                         QStringLiteral("The bitmap uses OS/2 24-bit run lengths, which cannot "
                                        "be read"));
    const bool embedded = l.compression == kBiJpeg || l.compression == kBiPng;
    const bool knownDepth = l.bitCount == 1 || l.bitCount == 2 || l.bitCount == 4 ||
                            l.bitCount == 8 || l.bitCount == 16 || l.bitCount == 24 ||
                            l.bitCount == 32;
    if (!embedded && !knownDepth)
        throw damaged(
            QStringLiteral("it gives %1 bits per pixel, which no bitmap has").arg(l.bitCount));
    const bool fields = l.compression == kBiBitfields || l.compression == kBiAlphaBitfields;
    const bool fits = l.compression == kBiRgb || embedded ||
                      (l.compression == kBiRle8 && l.bitCount == 8) ||
                      (l.compression == kBiRle4 && l.bitCount == 4) ||
                      (fields && (l.bitCount == 16 || l.bitCount == 32));
    if (!fits)
        throw damaged(QStringLiteral("its compression (%1) does not fit %2-bit pixels")
                          .arg(l.compression)
                          .arg(l.bitCount));

    qsizetype paletteAt = h + qsizetype(l.headerSize);
    if (l.bitCount == 16 || l.bitCount == 32) {
        if (fields) {
            // In the header from 52 bytes on, otherwise right after it.
            const qsizetype at = h + kInfoHeaderSize;
            const int count =
                l.compression == kBiAlphaBitfields || l.headerSize >= kV3HeaderSize ? 4 : 3;
            if (at + 4 * count > d.size())
                throw damaged(QStringLiteral("it ends inside its colour masks"));
            for (int i = 0; i < count; ++i) l.masks[i] = littleEndian(d, at + 4 * i, 4);
            if (l.headerSize == kInfoHeaderSize) paletteAt += 4 * count;
        } else if (l.bitCount == 16) {
            l.masks[0] = 0x7C00, l.masks[1] = 0x03E0, l.masks[2] = 0x001F;
        } else {
            l.masks[0] = 0xFF0000, l.masks[1] = 0x00FF00, l.masks[2] = 0x0000FF;
        }
        if (l.bitCount == 16)
            for (std::uint32_t& mask : l.masks) mask &= 0xFFFF;
        if (!(l.masks[0] | l.masks[1] | l.masks[2]))
            throw damaged(QStringLiteral("its colour masks are all empty"));
    }

    const int entry = core ? 3 : 4;
    qsizetype count = 0;
    if (l.indexed()) {
        count = qsizetype{1} << l.bitCount;
        if (colorsUsed > 0) count = std::min<qsizetype>(count, colorsUsed);
    }
    const qsizetype available = std::max<qsizetype>(0, (d.size() - paletteAt) / entry);
    const bool offsetUsable = place.pixelsAt >= 0 && (place.pixelsAt > paletteAt ||
                                                      (count == 0 && place.pixelsAt == paletteAt));
    if (offsetUsable) {
        // Up to where the pixels begin: OS/2 files often store only the
        // colours they use.
        count = std::min<qsizetype>(count, (place.pixelsAt - paletteAt) / entry);
        l.pixelsAt = place.pixelsAt;
    } else {
        // An icon entry, or a file whose pixel offset points into its
        // headers: the pixels follow the palette.
        l.pixelsAt = paletteAt + count * entry;
    }
    count = std::min(count, available);
    l.palette.reserve(std::size_t(count));
    for (qsizetype i = 0; i < count; ++i) {
        const qsizetype at = paletteAt + i * entry;
        l.palette.push_back(
            qRgb(std::uint8_t(d[at + 2]), std::uint8_t(d[at + 1]), std::uint8_t(d[at])));
    }

    if (l.headerSize >= kV5HeaderSize && littleEndian(d, h + 56, 4) == kProfileEmbedded) {
        const std::uint64_t at = std::uint64_t(h) + littleEndian(d, h + 112, 4);
        const std::uint64_t size = littleEndian(d, h + 116, 4);
        if (size > 0 && at + size <= std::uint64_t(d.size()))
            l.iccProfile = d.sliced(qsizetype(at), qsizetype(size)).toByteArray();
    }
    if (l.pixelsAt > d.size()) throw incomplete();
    return l;
}

Bitmap readBitmap(QByteArrayView d, const DibLayout& l, const Limits& limits) {
    Bitmap b;
    b.layout = l;
    const std::uint64_t rows = l.rows();
    checkDecodedSize(std::uint64_t(l.width), rows, 4, limits);
    if (l.compression == kBiJpeg || l.compression == kBiPng) {
        const QByteArray coded = d.sliced(l.pixelsAt).toByteArray();
        CodecOptions options;
        options.limits = limits;
        b.colours =
            l.compression == kBiJpeg ? jpeg::decode(coded, options) : png::decode(coded, options);
        b.width = b.colours.width;
        b.height = b.colours.height;
        return b;
    }
    b.width = int(l.width);
    b.height = int(rows);
    const std::size_t w = std::size_t(b.width);
    if (l.runLengths()) {
        std::vector<std::int16_t> bottomFirst = runLengthIndices(d, l);
        b.indices.resize(bottomFirst.size());
        for (std::uint64_t y = 0; y < rows; ++y)
            std::copy_n(bottomFirst.begin() + std::ptrdiff_t((rows - 1 - y) * w), w,
                        b.indices.begin() + std::ptrdiff_t(y * w));
        return b;
    }

    const std::uint64_t rowBits = std::uint64_t(l.width) * std::uint64_t(l.bitCount);
    const std::uint64_t stride = (rowBits + 31) / 32 * 4;
    // Some writers leave off the padding of the last row.
    if (std::uint64_t(l.pixelsAt) + stride * (rows - 1) + (rowBits + 7) / 8 >
        std::uint64_t(d.size()))
        throw incomplete();
    const auto rowAt = [&](std::uint64_t y) {
        const std::uint64_t stored = l.height < 0 ? y : rows - 1 - y;
        return reinterpret_cast<const std::uint8_t*>(d.data()) + l.pixelsAt + stored * stride;
    };
    if (l.indexed()) {
        b.indices.resize(w * rows);
        const int perByte = 8 / l.bitCount;
        const int valueMask = (1 << l.bitCount) - 1;
        for (std::uint64_t y = 0; y < rows; ++y) {
            const std::uint8_t* in = rowAt(y);
            std::int16_t* out = b.indices.data() + y * w;
            for (std::size_t x = 0; x < w; ++x) {
                const int shift = 8 - l.bitCount * int(x % std::size_t(perByte) + 1);
                out[x] = std::int16_t((in[x / std::size_t(perByte)] >> shift) & valueMask);
            }
        }
        return b;
    }

    const Channel red(l.masks[0]), green(l.masks[1]), blue(l.masks[2]), alpha(l.masks[3]);
    Image& image = b.colours;
    image.width = b.width;
    image.height = b.height;
    image.layout = alpha.bits ? Image::Layout::Rgba8 : Image::Layout::Rgb8;
    image.iccProfile = l.iccProfile;
    const int channels = image.bytesPerPixel();
    image.pixels.resize(std::size_t(image.stride()) * rows);
    for (std::uint64_t y = 0; y < rows; ++y) {
        const std::uint8_t* in = rowAt(y);
        std::uint8_t* out = image.pixels.data() + y * std::uint64_t(image.stride());
        for (std::size_t x = 0; x < w; ++x, out += channels) {
            if (l.bitCount == 24) {
                out[0] = in[3 * x + 2], out[1] = in[3 * x + 1], out[2] = in[3 * x];
                continue;
            }
            const std::uint32_t p = l.bitCount == 16 ? std::uint32_t(in[2 * x] | in[2 * x + 1] << 8)
                                                     : std::uint32_t(in[4 * x]) |
                                                           std::uint32_t(in[4 * x + 1]) << 8 |
                                                           std::uint32_t(in[4 * x + 2]) << 16 |
                                                           std::uint32_t(in[4 * x + 3]) << 24;
            out[0] = red.of(p), out[1] = green.of(p), out[2] = blue.of(p);
            if (channels == 4) out[3] = alpha.of(p);
        }
    }
    return b;
}

Image toImage(Bitmap b) {
    if (b.indices.empty()) {
        Image image = std::move(b.colours);
        if (image.iccProfile.isEmpty()) image.iccProfile = b.layout.iccProfile;
        return image;
    }
    Image image;
    image.width = b.width;
    image.height = b.height;
    image.layout = b.skipsPixels() ? Image::Layout::Rgba8 : Image::Layout::Rgb8;
    image.iccProfile = b.layout.iccProfile;
    const int channels = image.bytesPerPixel();
    image.pixels.assign(std::size_t(image.stride()) * std::size_t(image.height), 0);
    const std::vector<QRgb>& colours = b.layout.palette;
    std::uint8_t* out = image.pixels.data();
    for (const std::int16_t index : b.indices) {
        if (index >= 0) {
            // An index past the palette has no colour; it shows black.
            const QRgb c =
                std::size_t(index) < colours.size() ? colours[std::size_t(index)] : qRgb(0, 0, 0);
            out[0] = std::uint8_t(qRed(c)), out[1] = std::uint8_t(qGreen(c)),
            out[2] = std::uint8_t(qBlue(c));
            if (channels == 4) out[3] = 255;
        }
        out += channels;
    }
    return image;
}

Bitmap readBmpFile(const QByteArray& source, const Limits& limits) {
    const QByteArrayView d(source);
    if (d.size() < qsizetype(kFileHeaderSize + 4) || !d.startsWith("BM"))
        throw ImageError(Stage::Load, QStringLiteral("The file is not a bitmap"));
    const DibPlace place{kFileHeaderSize, qsizetype(littleEndian(d, 10, 4)), 0};
    return readBitmap(d, readLayout(d, place), limits);
}

Image decode(const QByteArray& source, const CodecOptions& options) {
    return toImage(readBmpFile(source, options.limits));
}

}  // namespace tarnwick::bmp
