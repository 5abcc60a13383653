// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/formats/bmp/dib.h"
#include "engine/formats/ico/directory.h"
#include "engine/formats/ico/ico.h"
#include "engine/formats/png/png.h"

namespace tarnwick::ico {
namespace {

using bmp::appendLittleEndian;
using bmp::littleEndian;
using bmp::putLittleEndian;

constexpr qsizetype kInfoHeaderSize = 40;
// Where a V5 header keeps its profile's offset, counted from the header.
constexpr qsizetype kProfileOffsetAt = 112;

std::uint64_t rowBytes(std::uint64_t width, int bitCount) {
    return (width * std::uint64_t(bitCount) + 31) / 32 * 4;
}

// A pixel's stored bits, whatever they mean: indices, masks' halves or
// channels are moved as they are.
std::uint32_t pixelBits(const std::uint8_t* row, std::uint64_t x, int bitCount) {
    if (bitCount >= 8) {
        std::uint32_t v = 0;
        const std::uint8_t* p = row + x * std::uint64_t(bitCount / 8);
        for (int b = 0; b < bitCount / 8; ++b) v |= std::uint32_t(p[b]) << (8 * b);
        return v;
    }
    const std::uint64_t bit = x * std::uint64_t(bitCount);
    const int shift = 8 - bitCount - int(bit % 8);
    return std::uint32_t(row[bit / 8] >> shift) & ((1u << bitCount) - 1);
}

void setPixelBits(std::uint8_t* row, std::uint64_t x, int bitCount, std::uint32_t v) {
    if (bitCount >= 8) {
        std::uint8_t* p = row + x * std::uint64_t(bitCount / 8);
        for (int b = 0; b < bitCount / 8; ++b) p[b] = std::uint8_t(v >> (8 * b));
        return;
    }
    const std::uint64_t bit = x * std::uint64_t(bitCount);
    const int shift = 8 - bitCount - int(bit % 8);
    row[bit / 8] = std::uint8_t(row[bit / 8] | v << shift);
}

// Rows of `bitCount` bits a pixel, padded to four bytes, moved by `t`; both
// bottom row first or both top row first.
std::vector<std::uint8_t> turnRows(const std::uint8_t* rows, std::uint64_t width,
                                   std::uint64_t height, int bitCount, bool bottomFirst,
                                   Transform t) {
    const bool swap = swapsAxes(t);
    const std::uint64_t outWidth = swap ? height : width, outHeight = swap ? width : height;
    const std::uint64_t inStride = rowBytes(width, bitCount),
                        outStride = rowBytes(outWidth, bitCount);
    std::vector<std::uint8_t> out(outStride * outHeight, 0);
    for (std::uint64_t y = 0; y < height; ++y) {
        const std::uint8_t* row = rows + (bottomFirst ? height - 1 - y : y) * inStride;
        for (std::uint64_t x = 0; x < width; ++x) {
            const Point p = mapPoint(t, int(width), int(height), {int(x), int(y)});
            const std::uint64_t outRow =
                bottomFirst ? outHeight - 1 - std::uint64_t(p.y) : std::uint64_t(p.y);
            setPixelBits(out.data() + outRow * outStride, std::uint64_t(p.x), bitCount,
                         pixelBits(row, x, bitCount));
        }
    }
    return out;
}

struct TurnedEntry {
    QByteArray data;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Written as a 32-bit bitmap, whatever the source's depth was.
    bool madeDeep = false;
};

// A picture whose depth or coding a bitmap entry cannot keep goes in as
// 32-bit BGRA with alpha: ImageMagick, libvips and Pillow all read such an
// entry's alpha, and the AND mask written beside it (set where alpha is 0)
// serves readers that go by the mask alone. PNG would be smaller, but
// readers that predate PNG entries would lose the picture.
QByteArray deepBitmapEntry(const Image& image) {
    const auto w = std::uint64_t(image.width), h = std::uint64_t(image.height);
    const std::uint64_t maskStride = rowBytes(w, 1);
    QByteArray out;
    out.reserve(qsizetype(kInfoHeaderSize + (4 * w + maskStride) * h));
    appendLittleEndian(out, std::uint32_t(kInfoHeaderSize), 4);
    appendLittleEndian(out, std::uint32_t(w), 4);
    appendLittleEndian(out, std::uint32_t(2 * h), 4);  // the colours and the mask
    appendLittleEndian(out, 1, 2);
    appendLittleEndian(out, 32, 2);
    appendLittleEndian(out, bmp::kBiRgb, 4);
    appendLittleEndian(out, std::uint32_t((4 * w + maskStride) * h), 4);
    out.append(QByteArray(16, '\0'));  // densities, palette counts
    std::vector<std::uint8_t> mask(maskStride * h, 0);
    for (std::uint64_t row = 0; row < h; ++row) {
        const std::uint64_t y = h - 1 - row;  // bottom row first
        for (std::uint64_t x = 0; x < w; ++x) {
            const Image::Rgba p = image.rgbaAt(std::size_t(y * w + x));
            out.append(char(p.b)).append(char(p.g)).append(char(p.r)).append(char(p.a));
            if (p.a == 0) mask[row * maskStride + x / 8] |= std::uint8_t(0x80 >> (x % 8));
        }
    }
    out.append(reinterpret_cast<const char*>(mask.data()), qsizetype(mask.size()));
    return out;
}

TurnedEntry deepEntry(const Image& turned) {
    return {deepBitmapEntry(turned), std::uint32_t(turned.width), std::uint32_t(turned.height),
            true};
}

// A bitmap entry keeps its header, palette, bit depth and AND mask: the
// stored bits move, nothing is decoded into colours and coded again.
TurnedEntry turnBitmapEntry(QByteArrayView entry, Transform t, const Limits& limits) {
    // Read whole first, as a decode would: what it refuses is refused here
    // in the same words, and a layout kept below is known to be sound.
    const Image shown = decodeBitmapEntry(entry, limits);
    const std::int64_t storedHeight = std::int32_t(littleEndian(entry, 8, 4));
    const std::int64_t rows = std::max<std::int64_t>(1, std::abs(storedHeight) / 2);
    const bmp::DibLayout layout = bmp::readLayout(entry, {0, -1, rows});
    const int bits = layout.bitCount;
    // An OS/2 core header has no room for the fields written below.
    const bool storedAsBits =
        layout.headerSize >= kInfoHeaderSize &&
        (layout.compression == bmp::kBiRgb || layout.compression == bmp::kBiBitfields ||
         layout.compression == bmp::kBiAlphaBitfields) &&
        (bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 || bits == 24 ||
         bits == 32);
    if (!storedAsBits) return deepEntry(shown.transformed(t));

    const auto width = std::uint64_t(layout.width), height = layout.rows();
    const bool bottomFirst = layout.height > 0;
    const std::uint64_t colourBytes = rowBytes(width, bits) * height;
    const std::uint64_t maskBytes = rowBytes(width, 1) * height;
    const std::uint64_t colourAt = std::uint64_t(layout.pixelsAt);
    if (colourAt + colourBytes > std::uint64_t(entry.size()))
        throw damagedIcon(QStringLiteral("a picture ends before its last row"));
    const auto* data = reinterpret_cast<const std::uint8_t*>(entry.data());
    const bool hasProfile = layout.headerSize >= 124 && !layout.iccProfile.isEmpty();
    const std::uint64_t profileAt =
        hasProfile ? littleEndian(entry, kProfileOffsetAt, 4) : std::uint64_t(entry.size());
    const std::uint64_t maskAt = colourAt + colourBytes;
    // Without a whole mask every pixel shows, as the reader takes it: an
    // empty mask says the same.
    const bool hasMask =
        maskAt + maskBytes <= std::uint64_t(entry.size()) && maskAt + maskBytes <= profileAt;

    const bool swap = swapsAxes(t);
    const std::uint64_t outWidth = swap ? height : width, outHeight = swap ? width : height;
    const std::vector<std::uint8_t> colours =
        turnRows(data + colourAt, width, height, bits, bottomFirst, t);
    const std::vector<std::uint8_t> mask =
        hasMask ? turnRows(data + maskAt, width, height, 1, bottomFirst, t)
                : std::vector<std::uint8_t>(rowBytes(outWidth, 1) * outHeight, 0);

    QByteArray out = entry.first(layout.pixelsAt).toByteArray();
    const auto signedRows = std::int32_t(2 * outHeight) * (bottomFirst ? 1 : -1);
    putLittleEndian(out.data() + 4, std::uint32_t(outWidth), 4);
    putLittleEndian(out.data() + 8, std::uint32_t(signedRows), 4);
    putLittleEndian(out.data() + 20, std::uint32_t(colours.size() + mask.size()), 4);
    out.append(reinterpret_cast<const char*>(colours.data()), qsizetype(colours.size()));
    out.append(reinterpret_cast<const char*>(mask.data()), qsizetype(mask.size()));
    if (hasProfile) {
        putLittleEndian(out.data() + kProfileOffsetAt, std::uint32_t(out.size()), 4);
        out.append(layout.iccProfile);
    }
    return {out, std::uint32_t(outWidth), std::uint32_t(outHeight), false};
}

TurnedEntry turnPngEntry(QByteArrayView entry, Transform t, const CodecOptions& options,
                         TurnNotes* notes) {
    // Icons carry no orientation: the request's turn is the turn.
    TurnRequest own(t, false);
    TurnNotes entryNotes;
    own.notes = &entryNotes;
    const QByteArray turned =
        png::turnFile(QByteArray::fromRawData(entry.data(), entry.size()), own, options);
    if (notes) notes->metadataNotices.append(entryNotes.metadataNotices);
    const auto be32 = [&](qsizetype at) {
        return std::uint32_t(std::uint8_t(turned[at])) << 24 |
               std::uint32_t(std::uint8_t(turned[at + 1])) << 16 |
               std::uint32_t(std::uint8_t(turned[at + 2])) << 8 | std::uint8_t(turned[at + 3]);
    };
    return {turned, be32(16), be32(20), false};
}

std::uint8_t listedSide(std::uint32_t pixels) {
    return pixels >= 256 ? 0 : std::uint8_t(pixels);
}

QByteArray directoryHead(std::uint16_t type, std::size_t count) {
    QByteArray out;
    appendLittleEndian(out, 0, 2);
    appendLittleEndian(out, type, 2);
    appendLittleEndian(out, std::uint32_t(count), 2);
    return out;
}

void appendDirectoryEntry(QByteArray& out, const DirectoryEntry& e) {
    out.append(char(e.width))
        .append(char(e.height))
        .append(char(e.colours))
        .append(char(e.reserved));
    appendLittleEndian(out, e.planesOrHotX, 2);
    appendLittleEndian(out, e.bitCountOrHotY, 2);
    appendLittleEndian(out, e.size, 4);
    appendLittleEndian(out, e.offset, 4);
}

}  // namespace

QByteArray turnFile(const QByteArray& source, const TurnRequest& request,
                    const CodecOptions& options) {
    const QByteArrayView d(source);
    const Directory directory = readDirectory(d);
    const Transform t = request.turn;
    const std::size_t count = directory.entries.size();
    std::vector<TurnedEntry> turned;
    turned.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const DirectoryEntry& e = directory.entries[i];
        if (e.offset >= std::uint64_t(d.size()))
            throw damagedIcon(
                QStringLiteral("picture %1 of %2 lies outside the file").arg(i + 1).arg(count));
        // The listed size is often wrong; each reader below finds the end
        // of its picture itself, a PNG's at its end chunk.
        const QByteArrayView entry = d.sliced(qsizetype(e.offset));
        checkCancelled(options.limits);
        turned.push_back(isPngEntry(entry) ? turnPngEntry(entry, t, options, request.notes)
                                           : turnBitmapEntry(entry, t, options.limits));
    }

    QByteArray out = directoryHead(directory.type, count);
    std::uint64_t dataAt = std::uint64_t(kDirectoryAt + kEntrySize * qsizetype(count));
    std::uint64_t total = dataAt;
    for (const TurnedEntry& entry : turned) total += std::uint64_t(entry.data.size());
    if (total > 0xFFFFFFFFu)
        throw ImageError(Stage::Save, QStringLiteral("The turned icon would be larger than an "
                                                     "icon file can hold (4 GiB)"));
    out.reserve(qsizetype(total));
    for (std::size_t i = 0; i < count; ++i) {
        const DirectoryEntry& listed = directory.entries[i];
        const TurnedEntry& entry = turned[i];
        DirectoryEntry e = listed;
        e.width = listedSide(entry.width);
        e.height = listedSide(entry.height);
        if (directory.type == kCursorType) {
            // The hot spot is a pixel of the picture and moves with it.
            const bool swap = swapsAxes(t);
            const int w = int(swap ? entry.height : entry.width);
            const int h = int(swap ? entry.width : entry.height);
            const Point hot = mapPoint(t, w, h,
                                       {std::min<int>(listed.planesOrHotX, w - 1),
                                        std::min<int>(listed.bitCountOrHotY, h - 1)});
            e.planesOrHotX = std::uint16_t(hot.x);
            e.bitCountOrHotY = std::uint16_t(hot.y);
        } else if (entry.madeDeep) {
            e.colours = 0;
            e.planesOrHotX = 1;
            e.bitCountOrHotY = 32;
        }
        e.size = std::uint32_t(entry.data.size());
        e.offset = std::uint32_t(dataAt);
        dataAt += e.size;
        appendDirectoryEntry(out, e);
    }
    for (const TurnedEntry& entry : turned) out.append(entry.data);
    return out;
}

QByteArray encode(const Image& image) {
    requireEncodable(image, "ICO");
    const bool fitsBitmap = image.width <= 256 && image.height <= 256;
    const QByteArray entry = fitsBitmap ? deepBitmapEntry(image) : png::encode(image);
    QByteArray out = directoryHead(kIconType, 1);
    DirectoryEntry e;
    e.width = listedSide(std::uint32_t(image.width));
    e.height = listedSide(std::uint32_t(image.height));
    e.planesOrHotX = 1;
    e.bitCountOrHotY = 32;
    e.size = std::uint32_t(entry.size());
    e.offset = std::uint32_t(kDirectoryAt + kEntrySize);
    appendDirectoryEntry(out, e);
    out.append(entry);
    return out;
}

}  // namespace tarnwick::ico
