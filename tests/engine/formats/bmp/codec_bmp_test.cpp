// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <QBuffer>
#include <QColorSpace>
#include <QImage>
#include <algorithm>
#include <cstring>
#include <functional>

#include "engine/formats/bmp/bmp.h"
#include "engine/formats/formattable.h"
#include "engine/formats/qt/qtreader.h"
#include "engine/pipeline/convert.h"
#include "tests/support/iconfile.h"
#include "tests/support/imagetest.h"

namespace tarnwick {
namespace {

Image makeImage(Image::Layout layout, int w, int h) {
    Image image;
    image.layout = layout;
    image.width = w;
    image.height = h;
    image.pixels.resize(std::size_t(image.stride() * h));
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = std::uint8_t(i * 53 % 251);
    return image;
}

QColor colorAt(const Image& image, int x, int y) {
    const std::uint8_t* p =
        &image.pixels[std::size_t(y * image.stride() + x * image.bytesPerPixel())];
    switch (image.layout) {
        case Image::Layout::Gray8:
            return QColor(p[0], p[0], p[0]);
        case Image::Layout::Rgb8:
            return QColor(p[0], p[1], p[2]);
        case Image::Layout::Rgba8:
            return QColor(p[0], p[1], p[2], p[3]);
        case Image::Layout::Cmyk8:
            break;
    }
    return {};
}

quint32 u32At(const QByteArray& bytes, qsizetype at) {
    quint32 v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | quint8(bytes[at + i]);
    return v;
}

QByteArray saved(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, format));
    return bytes;
}

QImage testPicture(QImage::Format format) {
    QImage image(7, 5, format);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixelColor(x, y, QColor(x * 36, y * 60, (x * y * 17) % 256));
    return image;
}

TEST(BmpEncode, EveryLayoutAndRowPaddingReadsBack) {
    for (Image::Layout layout : {Image::Layout::Gray8, Image::Layout::Rgb8, Image::Layout::Rgba8}) {
        for (int width : {1, 3, 5}) {
            SCOPED_TRACE(testing::Message() << "layout " << int(layout) << ", width " << width);
            const Image image = makeImage(layout, width, 3);
            const QByteArray bmp = bmp::encode(image);
            // The plain header for opaque pictures, the V5 header for alpha.
            EXPECT_EQ(u32At(bmp, 14), image.hasAlpha() ? 124u : 40u);
            EXPECT_EQ(quint8(bmp[28]), image.hasAlpha() ? 32 : 24);

            const QImage read = QImage::fromData(bmp, "BMP");
            ASSERT_EQ(read.size(), QSize(width, 3));
            EXPECT_EQ(read.hasAlphaChannel(), image.hasAlpha());
            for (int y = 0; y < 3; ++y)
                for (int x = 0; x < width; ++x)
                    ASSERT_EQ(read.pixelColor(x, y), colorAt(image, x, y)) << x << "," << y;
        }
    }
}

TEST(BmpEncode, EmbedsTheIccProfile) {
    Image image = makeImage(Image::Layout::Rgb8, 5, 3);
    image.iccProfile = QColorSpace(QColorSpace::AdobeRgb).iccProfile();
    ASSERT_FALSE(image.iccProfile.isEmpty());
    const QByteArray bmp = bmp::encode(image);

    ASSERT_EQ(u32At(bmp, 14), 124u);
    EXPECT_EQ(u32At(bmp, 14 + 56), 0x4D424544u);  // bV5CSType: PROFILE_EMBEDDED
    const quint32 offset = u32At(bmp, 14 + 112);  // bV5ProfileData, from the info header
    const quint32 size = u32At(bmp, 14 + 116);
    EXPECT_EQ(offset % 4, 0u);
    EXPECT_EQ(u32At(bmp, 2), quint32(bmp.size()));
    EXPECT_EQ(bmp.mid(14 + offset, size), image.iccProfile);
    EXPECT_EQ(14 + offset + size, quint32(bmp.size()));
    const QImage read = QImage::fromData(bmp, "BMP");
    ASSERT_EQ(read.size(), QSize(5, 3));
    EXPECT_EQ(read.pixelColor(4, 2), colorAt(image, 4, 2));
}

TEST(BmpEncode, RefusesWhatBmpCannotHold) {
    Image empty;
    Image huge;  // 40000 x 40000 x 3 bytes is past the 4 GiB a BMP can address
    huge.width = 40000;
    huge.height = 40000;
    for (const Image* image : {&empty, &huge}) {
        try {
            bmp::encode(*image);
            ADD_FAILURE() << "encoded " << image->width << " x " << image->height;
        } catch (const ImageError& e) {
            EXPECT_EQ(e.stage(), Stage::Save);
        }
    }
}

// Little-endian bytes, as BMP, ICO and WebP store numbers.
QByteArray le(quint32 v, int size) {
    QByteArray out;
    for (int i = 0; i < size; ++i) out += char(v >> (8 * i));
    return out;
}

// A BMP as older and smaller writers make it: `header` bytes of info header
// (12 for OS/2 1.x, 64 for OS/2 2.x, 40 for Windows), then the palette
// entries or bit masks in `extra`, then the rows, each padded to 4 bytes and
// stored bottom row first.
QByteArray bmpFile(int header, int w, int h, int bits, int compression, const QByteArray& extra,
                   const std::vector<QByteArray>& rowsTopFirst) {
    QByteArray info = le(quint32(header), 4);
    if (header == 12) {
        info += le(quint32(w), 2) + le(quint32(h), 2) + le(1, 2) + le(quint32(bits), 2);
    } else {
        info += le(quint32(w), 4) + le(quint32(h), 4) + le(1, 2) + le(quint32(bits), 2) +
                le(quint32(compression), 4);
        info += QByteArray(header - info.size(), '\0');
    }
    const int offset = 14 + header + int(extra.size());
    QByteArray pixels;
    for (auto row = rowsTopFirst.rbegin(); row != rowsTopFirst.rend(); ++row)
        pixels += *row + QByteArray((4 - row->size() % 4) % 4, '\0');
    return "BM" + le(quint32(offset + pixels.size()), 4) + le(0, 4) + le(quint32(offset), 4) +
           info + extra + pixels;
}

// OS/2 files keep only the palette entries they use, so the pixels start
// where the file header says; 16-bit channels widen by repeating their bits
// (31 of 31 is 255, 16 of 31 is 132), as other decoders give them.
TEST(BmpDecode, ShortOs2PalettesAndSixteenBitChannelsReadAsOtherDecodersRead) {
    // BGR triples for OS/2 1.x, BGR and a reserved byte for 2.x.
    const QByteArray triples(
        "\x00\x00\xFF"
        "\x00\xFF\x00"
        "\xFF\x00\x00",
        9);
    const QByteArray quads(
        "\x00\x00\xFF\x00"
        "\x00\xFF\x00\x00"
        "\xFF\x00\x00\x00",
        12);
    const QColor red(255, 0, 0), green(0, 255, 0), blue(0, 0, 255);
    const auto u16 = [](quint16 v) { return QByteArray(1, char(v & 0xFF)) + char(v >> 8); };
    const QByteArray masks565 = QByteArray(
        "\x00\xF8\x00\x00"
        "\xE0\x07\x00\x00"
        "\x1F\x00\x00\x00",
        12);
    const struct {
        const char* name;
        QByteArray file;
        std::vector<std::vector<QColor>> want;
    } cases[] = {
        {"OS/2 1.x, 8 bits, 3 colours",
         bmpFile(12, 3, 2, 8, 0, triples,
                 {QByteArray("\x00\x01\x02", 3), QByteArray("\x02\x02\x00", 3)}),
         {{red, green, blue}, {blue, blue, red}}},
        {"OS/2 2.x, 4 bits, 3 colours",
         bmpFile(64, 3, 1, 4, 0, quads, {QByteArray("\x12\x00", 2)}),
         {{green, blue, red}}},
        {"OS/2 1.x, 1 bit",
         bmpFile(12, 3, 1, 1, 0, triples.left(6), {QByteArray("\xA0", 1)}),
         {{green, red, green}}},
        {"16 bits, 5-5-5",
         bmpFile(40, 3, 1, 16, 0, {}, {u16(0x7C00) + u16(0x0210) + u16(0x001F)}),
         {{QColor(255, 0, 0), QColor(0, 132, 132), QColor(0, 0, 255)}}},
        {"16 bits, 5-6-5 bit fields",
         bmpFile(40, 3, 1, 16, 3, masks565, {u16(0xF800) + u16(0x07E0) + u16(0x0821)}),
         {{QColor(255, 0, 0), QColor(0, 255, 0), QColor(8, 4, 8)}}},
        // Run-length codes, bottom row first: a run, an absolute run cut at
        // the row's end (padded to a word), the end of the row, a move that
        // skips a pixel, and an early end; what they skip is transparent.
        {"8-bit run lengths",
         bmpFile(40, 4, 2, 8, 1, quads,
                 {QByteArray("\x02\x01"
                             "\x00\x03\x02\x00\x01\x00"
                             "\x00\x00"
                             "\x00\x02\x01\x00"
                             "\x01\x02"
                             "\x00\x01",
                             18)}),
         {{QColor(0, 0, 0, 0), blue, QColor(0, 0, 0, 0), QColor(0, 0, 0, 0)},
          {green, green, blue, red}}},
        {"4-bit run lengths",
         bmpFile(40, 5, 1, 4, 2, quads,
                 {QByteArray("\x03\x12"
                             "\x00\x03\x01\x20"
                             "\x00\x01",
                             8)}),
         {{green, blue, green, red, green}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Image image = formatRow(FileFormat::Bmp).decode(c.file, {});
        ASSERT_EQ(image.height, int(c.want.size()));
        ASSERT_EQ(image.width, int(c.want[0].size()));
        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < image.width; ++x)
                EXPECT_EQ(colorAt(image, x, y), c.want[std::size_t(y)][std::size_t(x)])
                    << x << "," << y;
    }
    // Cut short, the same variants are refused rather than filled in.
    const QByteArray cut =
        bmpFile(12, 3, 2, 8, 0, triples, {QByteArray(3, '\0'), QByteArray(3, '\0')});
    EXPECT_THROW(formatRow(FileFormat::Bmp).decode(cut.chopped(3), {}), ImageError);
}

// Masks go inside a header of 52 bytes or more, after a 40-byte one.
QByteArray withMasksInHeader(QByteArray file, std::initializer_list<quint32> masks) {
    qsizetype at = 14 + 40;
    for (const quint32 mask : masks) {
        file.replace(at, 4, le(mask, 4));
        at += 4;
    }
    return file;
}

QByteArray u32Pixels(std::initializer_list<quint32> pixels) {
    QByteArray row;
    for (const quint32 p : pixels) row += le(p, 4);
    return row;
}

QByteArray u16Pixels(std::initializer_list<quint32> pixels) {
    QByteArray row;
    for (const quint32 p : pixels) row += le(p, 2);
    return row;
}

// Channels narrower than 8 bits widen by repeating their bits, wider ones
// keep their top 8; a 1-bit alpha of 1 is opaque. Headers of every size
// carry the masks where the format puts them.
TEST(BmpDecode, EveryChannelMaskAndHeaderSize) {
    const struct {
        const char* name;
        QByteArray file;
        std::vector<QColor> want;
    } cases[] = {
        {"32 bits, 10-10-10-2, 56-byte header",
         withMasksInHeader(
             bmpFile(56, 2, 1, 32, 3, {},
                     {u32Pixels({0x3FF << 20 | 0x200 << 10 | 0x0FF | 2u << 30, 0xC0000000})}),
             {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000}),
         {QColor(255, 128, 63, 170), QColor(0, 0, 0, 255)}},
        {"32 bits, 7-1-8, masks after a 40-byte header",
         bmpFile(40, 2, 1, 32, 3, u32Pixels({0xFE000000, 0x01000000, 0x00FF0000}),
                 {u32Pixels({0x40u << 25 | 1u << 24 | 0x12u << 16, 0x7Fu << 25})}),
         {QColor(129, 255, 0x12), QColor(255, 0, 0)}},
        {"16 bits, 5-5-5-1 alpha bit fields",
         bmpFile(40, 2, 1, 16, 6, u32Pixels({0x7C00, 0x03E0, 0x001F, 0x8000}),
                 {u16Pixels({0xFC00, 0x001F})}),
         {QColor(255, 0, 0, 255), QColor(0, 0, 255, 0)}},
        {"32 bits, 56-byte header without bit fields",
         bmpFile(56, 1, 1, 32, 0, {}, {u32Pixels({0x00102030})}),
         {QColor(0x10, 0x20, 0x30)}},
        {"32 bits, 52-byte header, blue and red swapped",
         withMasksInHeader(bmpFile(52, 1, 1, 32, 3, {}, {u32Pixels({0x00102030})}),
                           {0x000000FF, 0x0000FF00, 0x00FF0000}),
         {QColor(0x30, 0x20, 0x10)}},
        {"24 bits, 108-byte header",
         bmpFile(108, 1, 1, 24, 0, {}, {QByteArray("\x30\x20\x10", 3)}),
         {QColor(0x10, 0x20, 0x30)}},
        {"2 bits",
         bmpFile(40, 3, 1, 2, 0, u32Pixels({0x000000, 0xFF0000, 0x00FF00, 0x0000FF}),
                 {QByteArray("\x6C", 1)}),  // 01 10 11
         {QColor(255, 0, 0), QColor(0, 255, 0), QColor(0, 0, 255)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Image image = formatRow(FileFormat::Bmp).decode(c.file, {});
        ASSERT_EQ(image.width, int(c.want.size()));
        ASSERT_EQ(image.height, 1);
        for (int x = 0; x < image.width; ++x) {
            const QColor got = colorAt(image, x, 0);
            EXPECT_EQ(got.rgba(), c.want[std::size_t(x)].rgba()) << x;
        }
    }
}

// An 8-bit run-length picture of `w` x `h` whose codes draw `rowsDrawn`
// rows of one colour, then stop with or without the picture's end code.
QByteArray runLengthPicture(int w, int h, int rowsDrawn, bool endCode) {
    QByteArray codes;
    for (int y = 0; y < rowsDrawn; ++y)
        codes += char(w) + QByteArray(1, '\1') + QByteArray(2, '\0');
    if (endCode) codes += QByteArray("\0\1", 2);
    const QByteArray palette = u32Pixels({0x000000, 0x3366CC});
    QByteArray file = bmpFile(40, w, h, 8, 1, palette, {});
    return file + codes;
}

TEST(BmpDecode, RunLengthCodesEndingLongBeforeThePictureAreRefused) {
    // A picture whose codes end early with the end code keeps what it drew.
    const Image drawn = formatRow(FileFormat::Bmp).decode(runLengthPicture(4, 3, 1, true), {});
    EXPECT_EQ(colorAt(drawn, 0, 2), QColor(0x33, 0x66, 0xCC));
    EXPECT_EQ(colorAt(drawn, 0, 0), QColor(0, 0, 0, 0));
    // The same codes without it, claiming a huge picture, are a file cut short.
    for (const QByteArray& cut :
         {runLengthPicture(4, 3, 1, false), runLengthPicture(2554, 18803, 1, false)}) {
        try {
            formatRow(FileFormat::Bmp).decode(cut, {});
            ADD_FAILURE() << "accepted";
        } catch (const ImageError& e) {
            EXPECT_TRUE(e.message().contains("run-length codes end at row 2 of"))
                << e.message().toStdString();
        }
    }
}

struct PaletteHeader {
    int bits = 0;
    int compression = 0;
    quint32 colours = 0;
    bool operator==(const PaletteHeader&) const = default;
};

// The colours a file stores: as many as it lists (0 for every colour the
// bit depth can index), up to where its pixels start.
PaletteHeader paletteHeader(const QByteArray& bmp) {
    const int bits = quint8(bmp[28]);
    const quint32 listed = u32At(bmp, 46) ? u32At(bmp, 46) : 1u << bits;
    return {bits, int(u32At(bmp, 30)), std::min(listed, (u32At(bmp, 10) - 54) / 4)};
}

// Paletted pictures turned stay paletted: the same bit depth, colours and
// run-length coding, every pixel where the turn puts it, pixels the codes
// skip skipped still.
TEST(BmpTransform, PalettedBitmapsKeepDepthPaletteAndRunLengths) {
    const QByteArray palette16 = [] {
        QByteArray p;
        for (int i = 0; i < 16; ++i) p += le(quint32(i * 0x0F0D0B), 4);
        return p;
    }();
    std::vector<QByteArray> oneBitRows, fourBitRows, eightBitRows;
    for (int y = 0; y < 5; ++y) {
        oneBitRows.push_back(QByteArray(1, char(0xA5 >> y)) + char(y * 37));
        fourBitRows.push_back(QByteArray(1, char(0x12 + y)) + char(0x34 * y) + char(0xF0 | y));
        QByteArray row;
        for (int x = 0; x < 7; ++x) row += char((x * 3 + y * 5) % 16);
        eightBitRows.push_back(row);
    }
    // Runs, an absolute stretch, a move that skips pixels, and an early end.
    const QByteArray rle8 = bmpFile(40, 7, 4, 8, 1, palette16, {}) + QByteArray(
                                                                         "\x03\x05"
                                                                         "\x00\x04\x01\x02\x03\x04"
                                                                         "\x00\x00"
                                                                         "\x00\x02\x02\x01"
                                                                         "\x02\x07"
                                                                         "\x00\x01",
                                                                         18);
    const QByteArray rle4 = bmpFile(40, 7, 2, 4, 2, palette16, {}) + QByteArray(
                                                                         "\x05\x12"
                                                                         "\x00\x00"
                                                                         "\x00\x03\x9A\xB0"
                                                                         "\x00\x01",
                                                                         10);
    const struct {
        const char* name;
        QByteArray file;
    } cases[] = {
        {"1 bit", bmpFile(40, 13, 5, 1, 0, palette16.left(8), oneBitRows)},
        {"4 bits", bmpFile(40, 6, 5, 4, 0, palette16, fourBitRows)},
        {"8 bits", bmpFile(40, 7, 5, 8, 0, palette16, eightBitRows)},
        {"8-bit run lengths", rle8},
        {"4-bit run lengths", rle4},
    };
    for (const auto& c : cases) {
        const Image source = bmp::decode(c.file, {});
        for (const Transform t : kAllTransforms) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << transformName(t).toStdString());
            const QByteArray turned = bmp::transform(c.file, TurnRequest(t), {});
            const PaletteHeader header = paletteHeader(c.file);
            EXPECT_EQ(paletteHeader(turned), header);
            EXPECT_EQ(turned.mid(54, 4 * int(header.colours)),
                      c.file.mid(54, 4 * int(header.colours)));
            const Image read = bmp::decode(turned, {});
            const Image expected = source.transformed(t);
            ASSERT_EQ(read.layout, expected.layout);
            ASSERT_EQ(read.width, expected.width);
            EXPECT_EQ(read.pixels, expected.pixels);
            // A second opinion on the coding: Qt's own reader.
            if (!source.hasAlpha()) {
                const QImage qt = QImage::fromData(turned, "BMP");
                ASSERT_FALSE(qt.isNull());
                EXPECT_EQ(qt.pixelColor(0, 0), colorAt(expected, 0, 0));
            }
        }
    }
}

// An icon with one 32-bit entry per size: BGRA rows bottom first, then the
// 1-bit mask, as icon editors write them. Every entry is filled with
// `colour` (semi-transparent), and the largest also has a red corner.
QByteArray deepIcon(const std::vector<int>& sizes, QColor colour) {
    std::vector<test::IconPicture> pictures;
    const int largest = *std::max_element(sizes.begin(), sizes.end());
    for (int n : sizes) {
        QByteArray entry = le(40, 4) + le(quint32(n), 4) + le(quint32(2 * n), 4) + le(1, 2) +
                           le(32, 2) + QByteArray(24, '\0');
        for (int y = n - 1; y >= 0; --y)
            for (int x = 0; x < n; ++x) {
                const QColor c = n == largest && x < 4 && y < 4 ? QColor(255, 0, 0) : colour;
                entry += char(c.blue()) + QByteArray(1, char(c.green())) + char(c.red()) +
                         char(c.alpha());
            }
        entry += QByteArray(n * ((n + 31) / 32 * 4), '\0');  // mask: nothing masked
        pictures.push_back({entry, n, n, 1, 32});
    }
    return test::iconFile(pictures);
}

// A bitmap entry of `n` x `n` pixels of `header` bytes of info header:
// `colour(x, y)` gives each pixel's stored bytes (BGR or BGRA, or a palette
// index byte for 4 bits, packed here), `hidden(x, y)` its mask bit.
QByteArray bitmapEntry(int header, int n, int bits, const QByteArray& palette,
                       const std::function<QByteArray(int, int)>& colour,
                       const std::function<bool(int, int)>& hidden) {
    QByteArray entry = le(quint32(header), 4) + le(quint32(n), 4) + le(quint32(2 * n), 4) +
                       le(1, 2) + le(quint32(bits), 2);
    entry += QByteArray(header - entry.size(), '\0');
    entry += palette;
    for (int y = n - 1; y >= 0; --y) {
        QByteArray row;
        for (int x = 0; x < n; ++x) {
            if (bits == 4) {
                if (x % 2 == 0)
                    row += char(colour(x, y)[0] << 4);
                else
                    row[row.size() - 1] = char(row.back() | colour(x, y)[0]);
            } else {
                row += colour(x, y);
            }
        }
        entry += row + QByteArray((4 - row.size() % 4) % 4, '\0');
    }
    for (int y = n - 1; y >= 0; --y) {
        QByteArray row((n + 31) / 32 * 4, '\0');
        for (int x = 0; x < n; ++x)
            if (hidden(x, y)) row[x / 8] = char(row[x / 8] | (0x80 >> (x % 8)));
        entry += row;
    }
    return entry;
}

QByteArray bgr(QColor c) {
    return QByteArray(1, char(c.blue())) + char(c.green()) + char(c.red());
}

// The largest entry wins, the deepest among equals; every kind of entry is
// read with its own transparency: a 24-bit entry's mask, a V5 header, a PNG
// whose directory states a bit depth no picture has.
TEST(IconDecode, LargestThenDeepestEntryOfEveryKind) {
    const QColor teal(0, 128, 128), plum(142, 69, 133);
    const auto never = [](int, int) { return false; };
    const auto corner = [](int x, int y) { return x < 3 && y < 2; };
    const QByteArray posterised = bitmapEntry(
        40, 16, 4, le(0x008080, 4) + QByteArray(60, '\0'),
        [](int, int) { return QByteArray(1, '\0'); }, never);
    const QByteArray deep = bitmapEntry(
        40, 16, 32, {}, [&](int, int) { return bgr(plum) + char(255); }, never);
    QImage png(20, 20, QImage::Format_ARGB32);
    png.fill(QColor(10, 20, 30, 40));
    const struct {
        const char* name;
        QByteArray icon;
        QSize size;
        QColor atOrigin, atMiddle;
    } cases[] = {
        {"4 and 32 bits of one size",
         test::iconFile({{posterised, 16, 16, 1, 4}, {deep, 16, 16, 1, 32}}),
         {16, 16},
         plum,
         plum},
        {"32 bits listed with no depth",
         test::iconFile({{deep, 16, 16, 1, 0}, {posterised, 16, 16, 1, 0}}),
         {16, 16},
         plum,
         plum},
        {"24 bits with a mask",
         test::iconFile({{bitmapEntry(
                              40, 8, 24, {}, [&](int, int) { return bgr(teal); }, corner),
                          8, 8, 1, 24}}),
         {8, 8},
         QColor(0, 0, 0, 0),
         teal},
        {"V5 header",
         test::iconFile(
             {{bitmapEntry(
                   124, 8, 24, {}, [&](int, int) { return bgr(teal); }, never),
               8, 8, 1, 24},
              {bitmapEntry(
                   40, 4, 32, {}, [&](int, int) { return bgr(plum) + char(255); }, never),
               4, 4, 1, 32}}),
         {8, 8},
         teal,
         teal},
        {"PNG with an impossible listed depth",
         test::iconFile({{saved(png, "PNG"), 20, 20, 1, 500}, {deep, 16, 16, 1, 32}}),
         {20, 20},
         QColor(10, 20, 30, 40),
         QColor(10, 20, 30, 40)},
        {"cursor, hot spot where icons list the depth",
         test::iconFile({{posterised, 16, 16, 1, 7}, {deep, 16, 16, 1, 2}}, 2),
         {16, 16},
         plum,
         plum},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const Image image = formatRow(FileFormat::Other).decode(c.icon, {});
            ASSERT_EQ(QSize(image.width, image.height), c.size);
            // Hidden pixels keep whatever colour they store.
            const auto shown = [](QColor colour) { return colour.alpha() ? colour.rgba() : 0u; };
            EXPECT_EQ(shown(colorAt(image, 0, 0)), c.atOrigin.rgba());
            EXPECT_EQ(shown(colorAt(image, image.width / 2, image.height / 2)), c.atMiddle.rgba());
        } catch (const ImageError& e) {
            ADD_FAILURE() << e.message().toStdString();
        }
    }
}

TEST(IconDecode, DamageIsNamedInWords) {
    QByteArray outside = deepIcon({16}, QColor(1, 2, 3));
    outside.replace(6 + 12, 4, le(1u << 20, 4));  // the entry's offset
    const QByteArray cut = deepIcon({16}, QColor(1, 2, 3)).left(22 + 40 + 100);
    const struct {
        const char* name;
        QByteArray icon;
        const char* says;
    } cases[] = {
        {"entry outside the file", outside, "The icon is damaged: none of its pictures"},
        {"list cut short", deepIcon({16, 32}, QColor(1, 2, 3)).left(30),
         "The icon is damaged: its list of 2 pictures is cut short"},
        {"pixels cut short", cut, "The bitmap is incomplete"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            formatRow(FileFormat::Other).decode(c.icon, {});
            ADD_FAILURE() << "accepted";
        } catch (const ImageError& e) {
            EXPECT_TRUE(e.message().startsWith(QLatin1String(c.says))) << e.message().toStdString();
        }
    }
}

// An OS/2 bitmap array of two bitmaps: the larger is the picture. Pixel
// offsets count from the start of the whole file.
TEST(IconDecode, Os2BitmapArraysGiveTheirLargestBitmap) {
    const QByteArray palette("\x00\x00\xFF\x00\xFF\x00", 6);  // red, green (BGR triples)
    const auto bitmap = [&](int n, qsizetype at, char index) {
        const int rowBytes = (n + 3) / 4 * 4;
        const QByteArray header =
            le(12, 4) + le(quint32(n), 2) + le(quint32(n), 2) + le(1, 2) + le(8, 2);
        const quint32 pixels = quint32(at + 14 + header.size() + palette.size());
        return "BM" + le(quint32(14 + header.size() + palette.size() + rowBytes * n), 4) +
               le(0, 4) + le(pixels, 4) + header + palette + QByteArray(rowBytes * n, index);
    };
    const QByteArray small = bitmap(2, 14, '\0');
    const qsizetype second = 14 + small.size();
    const QByteArray large = bitmap(5, second + 14, '\1');
    const QByteArray array = "BA" + le(40, 4) + le(quint32(second), 4) + le(0, 4) + small + "BA" +
                             le(40, 4) + le(0, 4) + le(0, 4) + large;
    const Image image = formatRow(FileFormat::Other).decode(array, {});
    ASSERT_EQ(image.width, 5);
    EXPECT_EQ(colorAt(image, 4, 4), QColor(0, 255, 0));
}

// An animated WebP of `frames` lossless frames, made from Qt's still WebP.
QByteArray animatedWebp(int frames) {
    QImage still(8, 6, QImage::Format_RGB32);
    still.fill(Qt::darkCyan);
    QByteArray simple;
    QBuffer buffer(&simple);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(still.save(&buffer, "WEBP", 100));
    const QByteArray frameData = simple.mid(12);  // the VP8L chunk
    QByteArray chunks = "VP8X" + le(10, 4) + char(0x02) + QByteArray(3, '\0') + le(7, 3) +
                        le(5, 3) + "ANIM" + le(6, 4) + le(0, 4) + le(0, 2);
    for (int i = 0; i < frames; ++i) {
        const QByteArray frame = le(0, 3) + le(0, 3) + le(7, 3) + le(5, 3) + le(100, 3) +
                                 QByteArray(1, '\0') + frameData;
        chunks += "ANMF" + le(quint32(frame.size()), 4) + frame;
        if (frame.size() % 2) chunks += '\0';
    }
    return "RIFF" + le(quint32(chunks.size() + 4), 4) + "WEBP" + chunks;
}

// Several pictures in one file: an icon's sizes are one picture, and its
// largest is kept, alpha and all; an animation cannot go into BMP, which
// holds one frame, so it is refused rather than cut to its first frame.
TEST(QtReader, IconsGiveTheirLargestEntryAndAnimationsAreNotCutToOneFrame) {
    const QColor glass(200, 100, 50, 128);
    const Image icon = formatRow(FileFormat::Other).decode(deepIcon({16, 48, 32}, glass), {});
    ASSERT_EQ(icon.width, 48);
    ASSERT_EQ(icon.height, 48);
    ASSERT_EQ(icon.layout, Image::Layout::Rgba8);
    EXPECT_EQ(colorAt(icon, 0, 0), QColor(255, 0, 0));
    EXPECT_EQ(colorAt(icon, 20, 30), glass);
    EXPECT_EQ(icon.frames, 1);

    const QByteArray animation = animatedWebp(3);
    EXPECT_EQ(formatRow(FileFormat::Other).decode(animation, {}).frames, 3);
    try {
        convert(animation, FileFormat::Bmp, TurnRequest(Transform::Rotate90), {});
        ADD_FAILURE() << "an animation was written as one frame";
    } catch (const ImageError& e) {
        EXPECT_TRUE(e.message().contains("animation of 3 frames")) << e.message().toStdString();
    }
    // A still WebP is still turned.
    EXPECT_FALSE(
        convert(animatedWebp(1), FileFormat::Bmp, TurnRequest(Transform::Rotate90), {}).isEmpty());
}

TEST(QtReader, ReadsWhatQtReads) {
    const QImage opaque = testPicture(QImage::Format_RGB32);
    Image withAlpha = makeImage(Image::Layout::Rgba8, 5, 4);
    const struct {
        const char* name;
        QByteArray bytes;
        Image::Layout layout;
        QImage expected;
    } cases[] = {
        {"ppm", saved(opaque, "PPM"), Image::Layout::Rgb8, opaque},
        {"bmp", saved(opaque, "BMP"), Image::Layout::Rgb8, opaque},
        {"bmp with alpha", bmp::encode(withAlpha), Image::Layout::Rgba8,
         QImage(withAlpha.pixels.data(), 5, 4, 20, QImage::Format_RGBA8888)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Image image = qtreader::decode(c.bytes, {});
        ASSERT_EQ(image.layout, c.layout);
        ASSERT_EQ(image.pixels.size(), std::size_t(image.stride() * image.height));
        const QImage ours(image.pixels.data(), image.width, image.height, int(image.stride()),
                          image.hasAlpha() ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
        EXPECT_EQ(test::differingPixels(ours, c.expected), 0);
    }
}

TEST(QtReader, RefusesBadInputAndLargePicturesBeforeDecoding) {
    const QByteArray bmp = saved(testPicture(QImage::Format_RGB32), "BMP");
    const QByteArray ppm = saved(testPicture(QImage::Format_RGB32), "PPM");
    // A valid header promising 12000 x 12000 pixels (Qt's BMP reader takes up
    // to 16384 a side) and no pixel data at all.
    QByteArray promise = saved(QImage(1, 1, QImage::Format_RGB32), "BMP").left(54);
    const auto put32 = [&](qsizetype at, quint32 v) {
        for (int i = 0; i < 4; ++i) promise[at + i] = char(v >> (8 * i));
    };
    put32(18, 12000);
    put32(22, 12000);
    CodecOptions small;
    small.limits.maxDecodedBytes = std::uint64_t{256} << 20;
    CodecOptions tiny;
    tiny.limits.maxDecodedBytes = 100;
    const struct {
        const char* name;
        QByteArray bytes;
        CodecOptions options;
        bool tooLarge;
    } cases[] = {
        {"garbage", QByteArray(300, '\x5A'), {}, false},
        {"truncated bmp", bmp.left(bmp.size() / 2), {}, false},
        // Rows of 7 x 3 bytes and 3 of padding: the last pixel's blue is lost.
        {"last bmp row cut short", bmp.chopped(4), {}, false},
        {"truncated ppm", ppm.left(ppm.size() / 2), {}, false},
        {"header only", bmp.left(20), {}, false},
        {"over a tiny limit", bmp, tiny, true},
        {"huge promise", promise, small, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            qtreader::decode(c.bytes, c.options);
            ADD_FAILURE() << "accepted";
        } catch (const ImageError& e) {
            EXPECT_EQ(e.stage(), Stage::Load);
            EXPECT_EQ(e.message().contains("too large"), c.tooLarge) << e.message().toStdString();
        }
    }
}

// Each refusal says what is wrong with the file.
TEST(QtReader, RefusalsSayWhatIsWrongWithTheFile) {
    const QByteArray webp = animatedWebp(1);
    QByteArray png = saved(testPicture(QImage::Format_RGB32), "PNG");
    png[3] = 'X';
    const struct {
        const char* name;
        QByteArray bytes;
        const char* says;
    } cases[] = {
        {"webp cut short", webp.left(webp.size() - 20), "The WEBP file is damaged or incomplete"},
        {"png signature broken", png, "The PNG file is damaged: its first bytes"},
        {"icon without pictures", QByteArray("\0\0\1\0\0\0", 6),
         "The icon file is damaged: its list of pictures is empty"},
        {"text", QByteArray("plain words, not a picture"),
         "The file is not a picture in any format Tarnwick reads"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            qtreader::decode(c.bytes, {});
            ADD_FAILURE() << "accepted";
        } catch (const ImageError& e) {
            EXPECT_TRUE(e.message().startsWith(QLatin1String(c.says))) << e.message().toStdString();
        }
    }
}

}  // namespace
}  // namespace tarnwick
