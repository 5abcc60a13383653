// SPDX-License-Identifier: MIT
// The BMP variants Qt's reader gets wrong, decoded here: OS/2 headers (whose
// palette may hold fewer than 256 entries, so the pixels start where the file
// header says, not after a full palette) and 16-bit pixels (whose channels
// are widened by repeating their bits, so 5-bit 31 becomes 255 as other
// decoders give it, not 248) and run-length coded 4- and 8-bit pictures
// (whose codes may skip pixels, which Qt's reader leaves as whatever its
// memory held; here they are transparent, as browsers show them).
// Everything else is left to Qt.
#include <QColor>
#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/formats/bmp/bmp.h"
#include "engine/formats/qt/qtreader.h"

namespace tarnwick::bmp {
namespace {

constexpr std::uint32_t kFileHeaderSize = 14;
constexpr std::uint32_t kCoreHeaderSize = 12;  // OS/2 1.x: 16-bit sizes, 3-byte palette
constexpr std::uint32_t kInfoHeaderSize = 40;
constexpr std::uint32_t kOs2HeaderSize = 64;  // OS/2 2.x
constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiRle8 = 1;
constexpr std::uint32_t kBiRle4 = 2;
constexpr std::uint32_t kBiBitfields = 3;
constexpr std::uint32_t kBiAlphaBitfields = 6;

std::uint32_t le(QByteArrayView d, qsizetype at, int size) {
    std::uint32_t v = 0;
    for (int i = size - 1; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(d[at + i]);
    return v;
}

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

struct Layout {
    std::uint32_t headerSize = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;  // negative: top row first
    int bitCount = 0;
    std::uint32_t compression = kBiRgb;
    std::uint32_t pixelOffset = 0;
    std::uint32_t colorsUsed = 0;
    Channel red, green, blue, alpha;
};

ImageError incomplete() {
    return ImageError(Stage::Load, QStringLiteral("The BMP file is incomplete: it ends before its "
                                                  "last row of pixels"));
}

// The header, when this is a variant the reader takes on.
std::optional<Layout> variant(QByteArrayView d) {
    if (d.size() < qsizetype(kFileHeaderSize + kCoreHeaderSize) || !d.startsWith("BM"))
        return std::nullopt;
    Layout l;
    l.pixelOffset = le(d, 10, 4);
    l.headerSize = le(d, 14, 4);
    const bool core = l.headerSize == kCoreHeaderSize;
    const bool os2 = core || (l.headerSize > kInfoHeaderSize && l.headerSize <= kOs2HeaderSize &&
                              l.headerSize != 52 && l.headerSize != 56);
    if (!core &&
        (l.headerSize < kInfoHeaderSize || d.size() < qsizetype(kFileHeaderSize + kInfoHeaderSize)))
        return std::nullopt;
    if (core) {
        l.width = le(d, 18, 2);
        l.height = le(d, 20, 2);
        l.bitCount = int(le(d, 24, 2));
    } else {
        l.width = std::int32_t(le(d, 18, 4));
        l.height = std::int32_t(le(d, 22, 4));
        l.bitCount = int(le(d, 28, 2));
        l.compression = le(d, 30, 4);
        l.colorsUsed = le(d, 46, 4);
    }
    const bool paletted = l.bitCount == 1 || l.bitCount == 4 || l.bitCount == 8;
    const bool runLengths = !core && l.height > 0 &&
                            ((l.bitCount == 8 && l.compression == kBiRle8) ||
                             (l.bitCount == 4 && l.compression == kBiRle4));
    const bool mine =
        runLengths || (os2 && paletted && l.compression == kBiRgb) ||
        (l.bitCount == 16 && (l.compression == kBiRgb || l.compression == kBiBitfields ||
                              l.compression == kBiAlphaBitfields));
    if (!mine || l.width <= 0 || l.height == 0) return std::nullopt;

    // Only the 5-5-5 and 5-6-5 layouts are taken on: other decoders agree
    // on repeating their bits, not on how to widen rarer masks (4-4-4-4,
    // 2-3-1), which stay with Qt's reader.
    const auto usual = [](const Layout& found) {
        const int r = found.red.bits, g = found.green.bits, b = found.blue.bits;
        return found.alpha.bits == 0 && r == 5 && b == 5 && (g == 5 || g == 6);
    };
    if (l.bitCount == 16 && l.compression == kBiRgb) {
        l.red = Channel(0x7C00), l.green = Channel(0x03E0), l.blue = Channel(0x001F);
    } else if (l.bitCount == 16) {
        // The masks follow a 40-byte header, or lie inside a larger one.
        const qsizetype at = kFileHeaderSize + kInfoHeaderSize;
        const int count = l.compression == kBiAlphaBitfields || l.headerSize >= 56 ? 4 : 3;
        if (d.size() < at + 4 * count) return std::nullopt;
        l.red = Channel(le(d, at, 4) & 0xFFFF), l.green = Channel(le(d, at + 4, 4) & 0xFFFF),
        l.blue = Channel(le(d, at + 8, 4) & 0xFFFF);
        if (count == 4) l.alpha = Channel(le(d, at + 12, 4) & 0xFFFF);
    }
    if (l.bitCount == 16 && !usual(l)) return std::nullopt;
    return l;
}

std::vector<QRgb> palette(QByteArrayView d, const Layout& l) {
    const qsizetype start = kFileHeaderSize + l.headerSize;
    const int entry = l.headerSize == kCoreHeaderSize ? 3 : 4;
    qsizetype count = qsizetype{1} << l.bitCount;
    if (l.colorsUsed > 0) count = std::min<qsizetype>(count, l.colorsUsed);
    // Up to where the pixels begin: OS/2 files often store only the
    // colours they use.
    const qsizetype end = std::min<qsizetype>(l.pixelOffset, d.size());
    if (end > start)
        count = std::min<qsizetype>(count, (end - start) / entry);
    else
        count = 0;
    std::vector<QRgb> colours(std::size_t{1} << l.bitCount, qRgb(0, 0, 0));
    for (qsizetype i = 0; i < count; ++i) {
        const qsizetype at = start + i * entry;
        colours[std::size_t(i)] =
            qRgb(std::uint8_t(d[at + 2]), std::uint8_t(d[at + 1]), std::uint8_t(d[at]));
    }
    return colours;
}

// Colour indices of a run-length coded picture, bottom row first; -1 where
// the codes skip a pixel or end before it. Runs past a row's end are cut
// there, and codes past the file's end end the picture, as other readers do.
std::vector<int> runLengthIndices(QByteArrayView d, const Layout& l) {
    const auto w = std::size_t(l.width);
    const auto h = std::size_t(l.height);
    std::vector<int> indices(w * h, -1);
    const bool four = l.compression == kBiRle4;
    std::size_t x = 0, y = 0;
    const auto put = [&](int index) {
        if (x < w && y < h) indices[y * w + x] = index;
        ++x;
    };
    const auto byteAt = [&](std::size_t at) { return std::uint8_t(d[qsizetype(at)]); };
    for (std::size_t at = l.pixelOffset; at + 1 < std::size_t(d.size()) && y < h;) {
        const std::uint8_t count = byteAt(at), value = byteAt(at + 1);
        at += 2;
        if (count > 0) {
            for (int i = 0; i < count; ++i)
                put(four ? (i % 2 == 0 ? value >> 4 : value & 0x0F) : value);
        } else if (value == 0) {  // end of the row
            x = 0;
            ++y;
        } else if (value == 1) {  // end of the picture
            break;
        } else if (value == 2) {  // move right and up
            if (at + 1 >= std::size_t(d.size())) break;
            x += byteAt(at);
            y += byteAt(at + 1);
            at += 2;
        } else {  // `value` indices as they are, padded to whole 16-bit words
            const std::size_t bytes = four ? (value + 1u) / 2 : value;
            if (at + bytes > std::size_t(d.size())) break;
            for (int i = 0; i < value; ++i)
                put(four ? (i % 2 == 0 ? byteAt(at + i / 2) >> 4 : byteAt(at + i / 2) & 0x0F)
                         : byteAt(at + std::size_t(i)));
            at += (bytes + 1) / 2 * 2;
        }
    }
    return indices;
}

Image decodeRunLengths(QByteArrayView d, const Layout& l) {
    const std::vector<int> indices = runLengthIndices(d, l);
    const std::vector<QRgb> colours = palette(d, l);
    const bool skipped = std::find(indices.begin(), indices.end(), -1) != indices.end();
    Image image;
    image.width = int(l.width);
    image.height = int(l.height);
    image.layout = skipped ? Image::Layout::Rgba8 : Image::Layout::Rgb8;
    const int channels = image.bytesPerPixel();
    image.pixels.assign(std::size_t(image.stride()) * std::size_t(image.height), 0);
    for (int y = 0; y < image.height; ++y) {
        const int* in = indices.data() + std::size_t(image.height - 1 - y) * std::size_t(l.width);
        std::uint8_t* out = image.pixels.data() + std::size_t(y) * std::size_t(image.stride());
        for (int x = 0; x < image.width; ++x, out += channels) {
            if (in[x] < 0) continue;  // transparent black
            const QRgb c = colours[std::size_t(in[x])];
            out[0] = std::uint8_t(qRed(c)), out[1] = std::uint8_t(qGreen(c)),
            out[2] = std::uint8_t(qBlue(c));
            if (channels == 4) out[3] = 255;
        }
    }
    return image;
}

}  // namespace

std::optional<Image> decodeVariant(const QByteArray& source, const CodecOptions& options) {
    const QByteArrayView d(source);
    const std::optional<Layout> found = variant(d);
    if (!found) return std::nullopt;
    const Layout& l = *found;
    const std::uint64_t rows = std::uint64_t(l.height < 0 ? -l.height : l.height);
    checkDecodedSize(std::uint64_t(l.width), rows, 4, options.limits);
    if (l.compression == kBiRle8 || l.compression == kBiRle4) return decodeRunLengths(d, l);
    const std::uint64_t rowBits = std::uint64_t(l.width) * std::uint64_t(l.bitCount);
    const std::uint64_t stride = (rowBits + 31) / 32 * 4;
    // Some writers leave off the padding of the last row.
    if (std::uint64_t(l.pixelOffset) + stride * (rows - 1) + (rowBits + 7) / 8 >
        std::uint64_t(d.size()))
        throw incomplete();

    Image image;
    image.width = int(l.width);
    image.height = int(rows);
    image.layout = l.alpha.bits ? Image::Layout::Rgba8 : Image::Layout::Rgb8;
    const int channels = image.bytesPerPixel();
    image.pixels.resize(std::size_t(image.stride()) * rows);
    const std::vector<QRgb> colours = l.bitCount <= 8 ? palette(d, l) : std::vector<QRgb>{};
    for (std::uint64_t y = 0; y < rows; ++y) {
        const std::uint64_t stored = l.height < 0 ? y : rows - 1 - y;
        const auto* in =
            reinterpret_cast<const std::uint8_t*>(d.data()) + l.pixelOffset + stored * stride;
        std::uint8_t* out = image.pixels.data() + y * std::uint64_t(image.stride());
        for (int x = 0; x < image.width; ++x, out += channels) {
            if (l.bitCount == 16) {
                const std::uint32_t p = in[2 * x] | std::uint32_t(in[2 * x + 1]) << 8;
                out[0] = l.red.of(p), out[1] = l.green.of(p), out[2] = l.blue.of(p);
                if (channels == 4) out[3] = l.alpha.of(p);
                continue;
            }
            const int perByte = 8 / l.bitCount;
            const int shift = 8 - l.bitCount * (x % perByte + 1);
            const int index = (in[x / perByte] >> shift) & ((1 << l.bitCount) - 1);
            const QRgb c = colours[std::size_t(index)];
            out[0] = std::uint8_t(qRed(c)), out[1] = std::uint8_t(qGreen(c)),
            out[2] = std::uint8_t(qBlue(c));
        }
    }
    return image;
}

int largestIconEntry(QByteArrayView icon) {
    if (icon.size() < 6) return -1;
    const int count = int(le(icon, 4, 2));
    int best = -1;
    std::uint32_t bestArea = 0;
    for (int i = 0; i < count && 6 + 16 * qsizetype(i + 1) <= icon.size(); ++i) {
        const qsizetype at = 6 + 16 * qsizetype(i);
        // A size byte of 0 means 256.
        const std::uint32_t w = le(icon, at, 1) ? le(icon, at, 1) : 256;
        const std::uint32_t h = le(icon, at + 1, 1) ? le(icon, at + 1, 1) : 256;
        if (w * h > bestArea) {
            best = i;
            bestArea = w * h;
        }
    }
    return best;
}

std::optional<Image> decodeIconEntry(QByteArrayView icon, int index, const CodecOptions& options) {
    const qsizetype at = 6 + 16 * qsizetype(index);
    if (index < 0 || at + 16 > icon.size()) return std::nullopt;
    const std::uint64_t size = le(icon, at + 8, 4), offset = le(icon, at + 12, 4);
    if (offset + size > std::uint64_t(icon.size()) || size < kInfoHeaderSize) return std::nullopt;
    const QByteArrayView dib = icon.sliced(qsizetype(offset), qsizetype(size));
    const auto width = std::int32_t(le(dib, 4, 4)), doubled = std::int32_t(le(dib, 8, 4));
    if (le(dib, 0, 4) != kInfoHeaderSize || le(dib, 14, 2) != 32 || le(dib, 16, 4) != kBiRgb ||
        width <= 0 || doubled <= 0 || doubled % 2)
        return std::nullopt;
    const int height = doubled / 2;
    checkDecodedSize(std::uint64_t(width), std::uint64_t(height), 4, options.limits);
    const std::uint64_t stride = std::uint64_t(width) * 4;
    const std::uint64_t maskStride = (std::uint64_t(width) + 31) / 32 * 4;
    // Some writers leave the mask out; the colours must be whole.
    if (kInfoHeaderSize + stride * std::uint64_t(height) > std::uint64_t(dib.size()))
        throw incomplete();
    const bool hasMask = kInfoHeaderSize + (stride + maskStride) * std::uint64_t(height) <=
                         std::uint64_t(dib.size());
    Image image;
    image.width = width;
    image.height = height;
    image.layout = Image::Layout::Rgba8;
    image.pixels.resize(std::size_t(image.stride()) * std::size_t(height));
    const auto* base = reinterpret_cast<const std::uint8_t*>(dib.data()) + kInfoHeaderSize;
    bool anyAlpha = false;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* in = base + std::uint64_t(height - 1 - y) * stride;
        std::uint8_t* out = image.pixels.data() + std::size_t(y) * std::size_t(image.stride());
        for (int x = 0; x < width; ++x, in += 4, out += 4) {
            out[0] = in[2], out[1] = in[1], out[2] = in[0], out[3] = in[3];
            anyAlpha = anyAlpha || in[3] != 0;
        }
    }
    // Old icons leave the alpha byte at 0 and say what shows in the mask.
    if (!anyAlpha) {
        const std::uint8_t* mask = base + stride * std::uint64_t(height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const std::uint8_t* row = mask + std::uint64_t(height - 1 - y) * maskStride;
                const bool hidden = hasMask && (row[x / 8] >> (7 - x % 8) & 1);
                image.pixels[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4 + 3] =
                    hidden ? 0 : 255;
            }
    }
    return image;
}

Image decode(const QByteArray& source, const CodecOptions& options) {
    if (std::optional<Image> own = decodeVariant(source, options)) return *std::move(own);
    return qtreader::decode(source, options);
}

}  // namespace tarnwick::bmp
