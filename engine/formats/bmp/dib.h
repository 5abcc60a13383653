// SPDX-License-Identifier: MIT
#pragma once
// Private to the BMP and icon readers: the device-independent bitmap that
// BMP files, icon entries and OS/2 bitmap arrays all hold, read by one
// reader. Every layout Windows and OS/2 define is taken on: 1, 2, 4 and
// 8-bit palettes, 16, 24 and 32-bit pixels with any channel masks, 4 and
// 8-bit run lengths, and JPEG or PNG data in a bitmap's clothes.

#include <QByteArray>
#include <QByteArrayView>
#include <QRgb>
#include <cstdint>
#include <vector>

#include "engine/core/image.h"

namespace tarnwick::bmp {

inline constexpr std::uint32_t kBiRgb = 0;
inline constexpr std::uint32_t kBiRle8 = 1;
inline constexpr std::uint32_t kBiRle4 = 2;
inline constexpr std::uint32_t kBiBitfields = 3;
inline constexpr std::uint32_t kBiJpeg = 4;
inline constexpr std::uint32_t kBiPng = 5;
inline constexpr std::uint32_t kBiAlphaBitfields = 6;

inline std::uint32_t littleEndian(QByteArrayView d, qsizetype at, int size) {
    std::uint32_t v = 0;
    for (int i = size - 1; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(d[at + i]);
    return v;
}

inline void putLittleEndian(char* at, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) at[i] = char(value >> (8 * i) & 0xFF);
}

inline void appendLittleEndian(QByteArray& out, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) out.append(char(value >> (8 * i) & 0xFF));
}

// What an info header says, with the places it points to made absolute.
struct DibLayout {
    std::uint32_t headerSize = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;  // negative: top row first
    int bitCount = 0;
    std::uint32_t compression = kBiRgb;
    std::uint32_t xPixelsPerMeter = 0, yPixelsPerMeter = 0;
    // Red, green, blue and alpha, for 16 and 32-bit pixels.
    std::uint32_t masks[4] = {0, 0, 0, 0};
    std::vector<QRgb> palette;  // the colours the file stores, for 8 bits or fewer
    qsizetype pixelsAt = 0;
    QByteArray iccProfile;

    std::uint64_t rows() const { return std::uint64_t(height < 0 ? -height : height); }
    bool indexed() const { return bitCount >= 1 && bitCount <= 8; }
    bool runLengths() const { return compression == kBiRle8 || compression == kBiRle4; }
};

// Where the pixels of a bitmap are: after its palette (icon entries,
// -1), or where its file header says (BMP files and arrays).
// `rowsInData` overrides the header's height for icon entries, whose header
// counts the transparency mask's rows too.
struct DibPlace {
    qsizetype headerAt = 0;
    qsizetype pixelsAt = -1;
    std::int64_t rowsInData = 0;
};

// Reads an info header; throws ImageError(Load) in words for a layout that
// is damaged or not a bitmap at all.
DibLayout readLayout(QByteArrayView data, const DibPlace& place);

// A bitmap's pixels, top row first: palette indices for 8 bits or fewer
// (-1 where run-length codes skip a pixel), or decoded colours.
struct Bitmap {
    DibLayout layout;
    int width = 0;
    int height = 0;
    std::vector<std::int16_t> indices;
    Image colours;  // for more than 8 bits, and for JPEG or PNG data
    bool skipsPixels() const;
};

Bitmap readBitmap(QByteArrayView data, const DibLayout& layout, const Limits& limits);
// A whole BMP file.
Bitmap readBmpFile(const QByteArray& source, const Limits& limits);
// The picture a bitmap shows: skipped pixels are transparent, as browsers
// show them.
Image toImage(Bitmap bitmap);

// A turned copy of a paletted bitmap written as a BMP file of the same bit
// depth and palette, run-length coded when the source is.
QByteArray encodeIndexed(const Bitmap& bitmap);

}  // namespace tarnwick::bmp
