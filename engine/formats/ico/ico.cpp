// SPDX-License-Identifier: MIT
#include "engine/formats/ico/ico.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/formats/bmp/dib.h"
#include "engine/formats/ico/directory.h"
#include "engine/formats/png/png.h"

namespace tarnwick::ico {

using bmp::littleEndian;

ImageError damagedIcon(const QString& what) {
    return ImageError(Stage::Load, QStringLiteral("The icon is damaged: %1").arg(what));
}

bool isPngEntry(QByteArrayView d) {
    return d.startsWith(QByteArrayView("\x89PNG\r\n\x1A\n", 8));
}

Directory readDirectory(QByteArrayView d) {
    Directory directory;
    directory.type = std::uint16_t(littleEndian(d, 2, 2));
    const int count = int(littleEndian(d, 4, 2));
    directory.entries.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        const qsizetype at = kDirectoryAt + kEntrySize * qsizetype(i);
        if (at + kEntrySize > d.size())
            throw damagedIcon(QStringLiteral("its list of %1 pictures is cut short").arg(count));
        DirectoryEntry e;
        e.width = std::uint8_t(d[at]);
        e.height = std::uint8_t(d[at + 1]);
        e.colours = std::uint8_t(d[at + 2]);
        e.reserved = std::uint8_t(d[at + 3]);
        e.planesOrHotX = std::uint16_t(littleEndian(d, at + 4, 2));
        e.bitCountOrHotY = std::uint16_t(littleEndian(d, at + 6, 2));
        e.size = littleEndian(d, at + 8, 4);
        e.offset = littleEndian(d, at + 12, 4);
        directory.entries.push_back(e);
    }
    return directory;
}

namespace {

constexpr qsizetype kArrayHeaderSize = 14;  // 'BA', size, next, display size
constexpr qsizetype kFileHeaderSize = 14;   // 'BM', 'CI', 'IC', ...

std::uint32_t bigEndian32(QByteArrayView d, qsizetype at) {
    return std::uint32_t(std::uint8_t(d[at])) << 24 | std::uint32_t(std::uint8_t(d[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(d[at + 2])) << 8 | std::uint8_t(d[at + 3]);
}

// What an entry holds, from its own data where that can be read: the
// directory's bit count is often 0, and a cursor's holds its hot spot.
struct Candidate {
    int index = 0;
    QByteArrayView data;
    std::uint64_t area = 0;
    int depth = 0;
};

Candidate describe(int index, QByteArrayView entry, std::uint32_t listedWidth,
                   std::uint32_t listedHeight, int listedDepth) {
    Candidate c{index, entry, std::uint64_t(listedWidth) * listedHeight, listedDepth};
    if (isPngEntry(entry) && entry.size() >= 26) {
        c.area = std::uint64_t(bigEndian32(entry, 16)) * bigEndian32(entry, 20);
        const int bits = std::uint8_t(entry[24]);
        switch (std::uint8_t(entry[25])) {
            case 2:
                c.depth = 3 * bits;
                break;
            case 4:
                c.depth = 2 * bits;
                break;
            case 6:
                c.depth = 4 * bits;
                break;
            default:
                c.depth = bits;
                break;  // grey, or palette indices
        }
    } else if (entry.size() >= 16) {
        const std::uint32_t header = littleEndian(entry, 0, 4);
        if (header >= 40 && entry.size() >= 16) {
            const auto width = std::int32_t(littleEndian(entry, 4, 4));
            const auto height = std::int32_t(littleEndian(entry, 8, 4));
            if (width > 0 && height != 0)
                c.area = std::uint64_t(width) * std::uint64_t(std::abs(height / 2));
            c.depth = int(littleEndian(entry, 14, 2));
        }
    }
    return c;
}

// The largest, then the deepest; the first of equals.
const Candidate& best(const std::vector<Candidate>& candidates) {
    return *std::max_element(candidates.begin(), candidates.end(),
                             [](const Candidate& a, const Candidate& b) {
                                 if (a.area != b.area) return a.area < b.area;
                                 return a.depth < b.depth;
                             });
}

// Applies a 1-bit mask stored bottom row first, one bit per pixel, rows
// padded to 4 bytes: a set bit hides the pixel.
void applyMask(Image& image, const std::uint8_t* mask, std::uint64_t maskStride, bool bottomFirst) {
    if (image.layout != Image::Layout::Rgba8) {
        Image withAlpha;
        withAlpha.width = image.width;
        withAlpha.height = image.height;
        withAlpha.layout = Image::Layout::Rgba8;
        withAlpha.iccProfile = image.iccProfile;
        withAlpha.pixels.resize(std::size_t(withAlpha.stride()) * std::size_t(image.height));
        for (std::size_t i = 0; i < std::size_t(image.width) * std::size_t(image.height); ++i) {
            const Image::Rgba p = image.rgbaAt(i);
            std::uint8_t* out = withAlpha.pixels.data() + 4 * i;
            out[0] = p.r, out[1] = p.g, out[2] = p.b, out[3] = p.a;
        }
        image = std::move(withAlpha);
    }
    for (int y = 0; y < image.height; ++y) {
        const std::uint8_t* row =
            mask + std::uint64_t(bottomFirst ? image.height - 1 - y : y) * maskStride;
        std::uint8_t* out = image.pixels.data() + std::size_t(y) * std::size_t(image.stride());
        for (int x = 0; x < image.width; ++x)
            if (row[x / 8] >> (7 - x % 8) & 1) out[4 * x + 3] = 0;
    }
}

}  // namespace

Image decodeBitmapEntry(QByteArrayView entry, const Limits& limits) {
    if (entry.size() < 16) throw damagedIcon(QStringLiteral("a picture ends inside its header"));
    const auto stored = std::int32_t(littleEndian(entry, 8, 4));
    // The header counts the rows of the colours and of the mask together.
    const std::int64_t rows = std::max<std::int64_t>(1, std::abs(std::int64_t(stored)) / 2);
    bmp::DibLayout layout = bmp::readLayout(entry, {0, -1, rows});
    if (layout.runLengths() || layout.compression == bmp::kBiJpeg)
        throw damagedIcon(QStringLiteral("a picture is compressed in a way icons do not use"));
    const bool thirtyTwo = layout.bitCount == 32 && layout.compression == bmp::kBiRgb;
    // The fourth byte of a 32-bit entry is its alpha, whatever the header says.
    if (thirtyTwo) layout.masks[3] = 0xFF000000;
    bmp::Bitmap bitmap = bmp::readBitmap(entry, layout, limits);
    Image image = bmp::toImage(std::move(bitmap));
    if (layout.compression == bmp::kBiPng) return image;

    bool anyAlpha = false;
    if (image.hasAlpha())
        for (std::size_t i = 3; i < image.pixels.size() && !anyAlpha; i += 4)
            anyAlpha = image.pixels[i] != 0;
    if (anyAlpha) return image;
    if (thirtyTwo)  // all alpha 0: an old icon that says what shows in its mask
        for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;

    const std::uint64_t colourStride =
        (std::uint64_t(layout.width) * std::uint64_t(layout.bitCount) + 31) / 32 * 4;
    const std::uint64_t maskStride = (std::uint64_t(layout.width) + 31) / 32 * 4;
    const std::uint64_t maskAt = std::uint64_t(layout.pixelsAt) + colourStride * layout.rows();
    // Some writers leave the mask out, or put a colour profile where it
    // would be: then everything shows.
    const std::uint64_t maskEnd = maskAt + maskStride * layout.rows();
    const std::uint64_t profileAt = layout.headerSize >= 124 && !layout.iccProfile.isEmpty()
                                        ? littleEndian(entry, 112, 4)
                                        : std::uint64_t(entry.size());
    if (maskEnd > std::uint64_t(entry.size()) || maskEnd > profileAt) return image;
    applyMask(image, reinterpret_cast<const std::uint8_t*>(entry.data()) + maskAt, maskStride,
              layout.height > 0);
    return image;
}

namespace {

Image decodeEntry(const Candidate& c, const CodecOptions& options) {
    if (isPngEntry(c.data)) return png::decode(c.data.toByteArray(), options);
    return decodeBitmapEntry(c.data, options.limits);
}

// ---- OS/2 bitmap arrays ---------------------------------------------------

// One picture of an array: a bitmap ('BM'), or an icon or pointer whose
// first bitmap is a 1-bit AND and XOR mask of double height and, in colour
// ones ('CI', 'CP'), a second bitmap holds the colours.
struct ArrayPicture {
    qsizetype at = 0;  // its file header
    char kind[2] = {0, 0};
};

bool colourIcon(const ArrayPicture& p) {
    return (p.kind[0] == 'C' && (p.kind[1] == 'I' || p.kind[1] == 'P'));
}

bmp::DibLayout arrayLayout(QByteArrayView d, qsizetype fileHeaderAt) {
    if (fileHeaderAt + kFileHeaderSize + 4 > d.size())
        throw ImageError(Stage::Load,
                         QStringLiteral("The bitmap array is damaged: a picture lies outside "
                                        "the file"));
    // The pixel offsets count from the start of the file.
    return bmp::readLayout(
        d, {fileHeaderAt + kFileHeaderSize, qsizetype(littleEndian(d, fileHeaderAt + 10, 4)), 0});
}

Image decodeArrayPicture(QByteArrayView d, const ArrayPicture& p, const Limits& limits) {
    if (p.kind[0] == 'B' && p.kind[1] == 'M')
        return bmp::toImage(bmp::readBitmap(d, arrayLayout(d, p.at), limits));
    // The mask bitmap: its header counts both halves.
    const bmp::DibLayout masks = arrayLayout(d, p.at);
    const std::int64_t rows = std::max<std::int64_t>(1, std::int64_t(masks.rows()) / 2);
    const bmp::Bitmap maskBits = bmp::readBitmap(d, masks, limits);
    if (maskBits.indices.empty() || masks.bitCount != 1)
        throw ImageError(Stage::Load, QStringLiteral("The bitmap array is damaged: an icon's "
                                                     "mask is not a 1-bit bitmap"));
    // Top row first here: the AND mask is the upper half, the XOR mask the lower.
    const auto w = std::size_t(masks.width);
    const auto bit = [&](bool andMask, std::size_t x, std::size_t y) {
        const std::size_t row = andMask ? y : std::size_t(rows) + y;
        return maskBits.indices[row * w + x] != 0;
    };
    Image image;
    if (colourIcon(p)) {
        const qsizetype second = p.at + kFileHeaderSize + qsizetype(masks.headerSize) +
                                 qsizetype(masks.palette.size()) * (masks.headerSize == 12 ? 3 : 4);
        image = bmp::toImage(bmp::readBitmap(d, arrayLayout(d, second), limits));
    } else {
        image.width = int(w);
        image.height = int(rows);
        image.layout = Image::Layout::Rgb8;
        image.pixels.resize(std::size_t(image.stride()) * std::size_t(rows));
        for (std::size_t y = 0; y < std::size_t(rows); ++y)
            for (std::size_t x = 0; x < w; ++x)
                std::fill_n(image.pixels.data() + 3 * (y * w + x), 3, bit(false, x, y) ? 255 : 0);
    }
    if (std::size_t(image.width) != w || image.height != int(rows))
        throw ImageError(Stage::Load, QStringLiteral("The bitmap array is damaged: an icon's "
                                                     "colours and mask differ in size"));
    // Shown where the AND mask is clear; a set bit shows the screen
    // (transparent here), or inverts it, which a picture cannot show either.
    std::vector<std::uint8_t> hidden(w * std::size_t(rows));
    for (std::size_t y = 0; y < std::size_t(rows); ++y)
        for (std::size_t x = 0; x < w; ++x) hidden[y * w + x] = bit(true, x, y);
    const std::uint64_t stride = (w + 31) / 32 * 4;
    std::vector<std::uint8_t> packed(stride * std::size_t(rows), 0);
    for (std::size_t y = 0; y < std::size_t(rows); ++y)
        for (std::size_t x = 0; x < w; ++x)
            if (hidden[y * w + x]) packed[y * stride + x / 8] |= std::uint8_t(0x80 >> (x % 8));
    applyMask(image, packed.data(), stride, false);
    return image;
}

Image decodeArray(const QByteArray& source, const CodecOptions& options) {
    const QByteArrayView d(source);
    std::vector<ArrayPicture> pictures;
    std::vector<Candidate> candidates;
    for (qsizetype at = 0; at >= 0 && at + kArrayHeaderSize + kFileHeaderSize <= d.size();) {
        if (!d.sliced(at).startsWith("BA") || pictures.size() > 4096) break;
        ArrayPicture p;
        p.at = at + kArrayHeaderSize;
        p.kind[0] = d[p.at], p.kind[1] = d[p.at + 1];
        try {
            const bmp::DibLayout l = arrayLayout(d, p.at);
            const std::uint64_t rows = p.kind[0] == 'B' ? l.rows() : l.rows() / 2;
            int depth = l.bitCount;
            if (colourIcon(p)) {
                const qsizetype second = p.at + kFileHeaderSize + qsizetype(l.headerSize) +
                                         qsizetype(l.palette.size()) * (l.headerSize == 12 ? 3 : 4);
                depth = arrayLayout(d, second).bitCount;
            }
            candidates.push_back({int(pictures.size()), {}, std::uint64_t(l.width) * rows, depth});
            pictures.push_back(p);
        } catch (const ImageError&) {
            // A damaged picture is passed over while another can be shown.
        }
        const std::uint32_t next = littleEndian(d, at + 6, 4);
        at = next > std::uint32_t(at) ? qsizetype(next) : -1;
    }
    if (candidates.empty())
        throw ImageError(Stage::Load, QStringLiteral("The bitmap array is damaged: it holds no "
                                                     "picture that can be read"));
    return decodeArrayPicture(d, pictures[std::size_t(best(candidates).index)], options.limits);
}

}  // namespace

bool isIcon(QByteArrayView d) {
    // Reserved 0, type 1 (icon) or 2 (cursor), at least one entry.
    return d.size() >= kDirectoryAt &&
           (d.startsWith(QByteArrayView("\0\0\1\0", 4)) ||
            d.startsWith(QByteArrayView("\0\0\2\0", 4))) &&
           littleEndian(d, 4, 2) > 0;
}

bool isBitmapArray(QByteArrayView d) {
    return d.size() >= kArrayHeaderSize + kFileHeaderSize && d.startsWith("BA") &&
           (d.sliced(kArrayHeaderSize).startsWith("BM") ||
            d.sliced(kArrayHeaderSize).startsWith("CI") ||
            d.sliced(kArrayHeaderSize).startsWith("IC") ||
            d.sliced(kArrayHeaderSize).startsWith("CP") ||
            d.sliced(kArrayHeaderSize).startsWith("PT"));
}

Image decode(const QByteArray& source, const CodecOptions& options) {
    const QByteArrayView d(source);
    if (isBitmapArray(d)) return decodeArray(source, options);
    const Directory directory = readDirectory(d);
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < directory.entries.size(); ++i) {
        const DirectoryEntry& e = directory.entries[i];
        if (e.offset >= std::uint64_t(d.size())) continue;
        // The listed size is often wrong, too large or too small; other
        // readers go by the entry's own header, and so does this one.
        candidates.push_back(describe(int(i), d.sliced(qsizetype(e.offset)), e.listedWidth(),
                                      e.listedHeight(), e.bitCountOrHotY));
    }
    if (candidates.empty())
        throw damagedIcon(QStringLiteral("none of its pictures lies inside the file"));
    return decodeEntry(best(candidates), options);
}

}  // namespace tarnwick::ico
