// SPDX-License-Identifier: MIT
// Writes the seed corpus: small files of every format the pipeline reads,
// made by the project's own encoders and by Qt's writers, one folder per
// format (fuzz/make-seeds runs it). Nothing is copied from elsewhere.
#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <cstdio>
#include <utility>
#include <vector>

#include "engine/formats/bmp/bmp.h"
#include "engine/formats/gif/gif.h"
#include "engine/formats/heif/heif.h"
#include "engine/formats/jpeg/jpeg.h"
#include "engine/formats/png/png.h"
#include "engine/formats/tiff/tiff.h"
#include "engine/init.h"

namespace {

using tarnwick::Image;

Image pattern(int width, int height, Image::Layout layout) {
    Image image;
    image.width = width;
    image.height = height;
    image.layout = layout;
    image.pixels.resize(std::size_t(image.stride()) * std::size_t(height));
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = std::uint8_t(i * 37 + i / 7);
    return image;
}

bool save(const QString& folder, const QString& name, const QByteArray& bytes) {
    QDir().mkpath(folder);
    QFile file(folder + QLatin1Char('/') + name);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray qtWritten(const char* format, int width, int height) {
    QImage picture(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) picture.setPixel(x, y, qRgba(x * 40, y * 30, x ^ y, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    return writer.write(picture) ? bytes : QByteArray();
}

QByteArray littleEndian(quint32 v, int size) {
    QByteArray out;
    for (int i = 0; i < size; ++i) out += char(v >> (8 * i));
    return out;
}

// A 4 x 2 bitmap of two colours, `at` bytes into its file.
QByteArray twoColourBitmap(int bits, int compression, const QByteArray& pixels, int at = 0) {
    const quint32 offset = 14 + 40 + 8;
    return "BM" + littleEndian(offset + quint32(pixels.size()), 4) + littleEndian(0, 4) +
           littleEndian(quint32(at) + offset, 4) + littleEndian(40, 4) + littleEndian(4, 4) +
           littleEndian(2, 4) + littleEndian(1, 2) + littleEndian(quint32(bits), 2) +
           littleEndian(quint32(compression), 4) + QByteArray(20, '\0') +
           littleEndian(0x3366CC, 4) + littleEndian(0xFFFFFF, 4) + pixels;
}

// Bitmaps the encoder never writes: palettes, run lengths with a skip, and
// an OS/2 bitmap array, which the reader and the paletted turn take on.
std::vector<std::pair<const char*, QByteArray>> handmadeBitmaps() {
    const QByteArray runs("\x04\x01\x00\x00\x00\x02\x01\x00\x02\x01\x00\x01", 12);
    return {
        {"pal1.seed", twoColourBitmap(1, 0, QByteArray("\xA0\0\0\0\x50\0\0\0", 8))},
        {"rle8.seed", twoColourBitmap(8, 1, runs)},
        {"array.seed", "BA" + littleEndian(40, 4) + littleEndian(0, 4) + littleEndian(0, 4) +
                           twoColourBitmap(4, 0, QByteArray("\x01\x10\0\0\x10\x01\0\0", 8), 14)},
    };
}

// An icon (type 1) or cursor (type 2) of the given pictures, each listed
// as `side` pixels square with `last` in the directory's last two fields.
QByteArray iconOf(int type, const std::vector<std::pair<QByteArray, int>>& pictures) {
    QByteArray directory = littleEndian(0, 2) + littleEndian(quint32(type), 2) +
                           littleEndian(quint32(pictures.size()), 2);
    QByteArray data;
    const auto first = quint32(6 + 16 * pictures.size());
    for (const auto& [bytes, side] : pictures) {
        directory += char(side) + QByteArray(1, char(side)) + QByteArray(2, '\0') +
                     littleEndian(1, 2) + littleEndian(quint32(side), 2) +
                     littleEndian(quint32(bytes.size()), 4) +
                     littleEndian(first + quint32(data.size()), 4);
        data += bytes;
    }
    return directory + data;
}

// Icon pictures as icons hold them: a bitmap without its file header whose
// height counts its AND mask too, and PNG.
std::vector<std::pair<const char*, QByteArray>> handmadeIcons() {
    const QByteArray header1 = littleEndian(40, 4) + littleEndian(4, 4) + littleEndian(4, 4) +
                               littleEndian(1, 2) + littleEndian(1, 2) + QByteArray(24, '\0');
    const QByteArray palette = littleEndian(0x3366CC, 4) + littleEndian(0xFFFFFF, 4);
    const QByteArray oneBit = header1 + palette + QByteArray("\xA0\0\0\0\x50\0\0\0", 8) +
                              QByteArray("\x80\0\0\0\x10\0\0\0", 8);
    const QByteArray header24 = littleEndian(40, 4) + littleEndian(2, 4) + littleEndian(4, 4) +
                                littleEndian(1, 2) + littleEndian(24, 2) + QByteArray(24, '\0');
    const QByteArray deep = header24 + QByteArray("\x10\x20\x30\x40\x50\x60\0\0", 8) +
                            QByteArray("\x70\x80\x90\xA0\xB0\xC0\0\0", 8) +
                            QByteArray("\x40\0\0\0\x80\0\0\0", 8);
    const QByteArray png = tarnwick::png::encode(pattern(5, 3, Image::Layout::Rgba8));
    return {
        {"kinds.seed", iconOf(1, {{oneBit, 4}, {deep, 2}, {png, 5}})},
        {"cursor.seed", iconOf(2, {{deep, 2}})},
    };
}

// EXIF as cameras lay it out, written byte by byte (little-endian): IFD0
// with an orientation, resolutions and a pointer to the EXIF directory,
// then IFD1 with a JPEG thumbnail at the end.
QByteArray cameraExif(const QByteArray& thumbnail) {
    QByteArray t("II*\0\x08\0\0\0", 8);
    const auto u16 = [&](int v) { t.append(char(v & 0xFF)).append(char((v >> 8) & 0xFF)); };
    const auto u32 = [&](quint32 v) {
        for (int i = 0; i < 4; ++i) t.append(char((v >> (8 * i)) & 0xFF));
    };
    const auto entry = [&](int tag, int type, quint32 count, quint32 value) {
        u16(tag);
        u16(type);
        u32(count);
        u32(value);
    };
    // IFD0 at 8: 5 entries and the next offset (66 bytes), its rationals
    // at 74 and 82.
    u16(5);
    entry(0x0112, 3, 1, 6);
    entry(0x011A, 5, 1, 74);
    entry(0x011B, 5, 1, 82);
    entry(0x8769, 4, 1, 90);
    entry(0x9A00, 0, 1, 0x12345678);  // a format code no reader knows
    u32(120);                         // IFD1
    for (const quint32 v : {72, 1, 144, 1}) u32(v);
    // The EXIF directory at 90: pixel dimensions.
    u16(2);
    entry(0xA002, 4, 1, 16);
    entry(0xA003, 4, 1, 9);
    u32(0);
    // IFD1 at 120: the thumbnail after it, at 150.
    u16(2);
    entry(0x0201, 4, 1, 150);
    entry(0x0202, 4, 1, quint32(thumbnail.size()));
    u32(0);
    return t + thumbnail;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: tarnwick_fuzz_seeds OUTPUT-FOLDER\n");
        return 2;
    }
    tarnwick::initializeEngine();
    const QString out = QFile::decodeName(argv[1]);
    bool ok = true;
    using Layout = Image::Layout;
    const struct {
        int width, height;
        Layout layout;
    } shapes[] = {{1, 1, Layout::Gray8},
                  {7, 5, Layout::Rgb8},
                  {16, 9, Layout::Rgba8},
                  {9, 16, Layout::Cmyk8}};
    int n = 0;
    for (const auto& shape : shapes) {
        const Image image = pattern(shape.width, shape.height, shape.layout);
        const QString stem = QStringLiteral("seed%1").arg(++n);
        // Not every format holds every layout; an encoder that refuses is skipped.
        const auto tryEncode = [&](const char* folder, auto encode) {
            try {
                ok =
                    save(out + QLatin1Char('/') + QLatin1String(folder), stem, encode(image)) && ok;
            } catch (const tarnwick::ImageError&) {
            }
        };
        tryEncode("jpeg", tarnwick::jpeg::encode);
        tryEncode("png", tarnwick::png::encode);
        tryEncode("gif", tarnwick::gif::encode);
        tryEncode("tiff", tarnwick::tiff::encode);
        tryEncode("bmp", tarnwick::bmp::encode);
        // HEIF seeds, some with rotation and mirror properties of their
        // own, made by the lossless turn.
        for (const auto turn : {tarnwick::Transform::Identity, tarnwick::Transform::Rotate90,
                                tarnwick::Transform::Transverse}) {
            try {
                const QByteArray file = tarnwick::heif::transform(tarnwick::heif::encode(image),
                                                                  tarnwick::TurnRequest(turn), {});
                ok = save(out + QStringLiteral("/heif"),
                          stem + QStringLiteral("-%1").arg(int(turn)), file) &&
                     ok;
            } catch (const tarnwick::ImageError&) {
            }
        }
    }
    for (const auto& [name, bytes] : handmadeBitmaps())
        ok = save(out + QStringLiteral("/bmp"), QLatin1String(name), bytes) && ok;
    for (const auto& [name, bytes] : handmadeIcons())
        ok = save(out + QStringLiteral("/ico"), QLatin1String(name), bytes) && ok;
    // Camera metadata: bare, and in a JPEG's APP1.
    const QByteArray thumbnail = tarnwick::jpeg::encode(pattern(8, 6, Layout::Rgb8));
    const QByteArray exif = cameraExif(thumbnail);
    const QByteArray jpeg = tarnwick::jpeg::encode(pattern(16, 9, Layout::Rgb8));
    const int length = int(exif.size()) + 8;
    const QByteArray app1 = QByteArray("\xFF\xE1", 2) + char(length >> 8) + char(length & 0xFF) +
                            QByteArray("Exif\0\0", 6) + exif;
    ok = save(out + QStringLiteral("/exif"), QStringLiteral("camera.exif"), exif) && ok;
    ok = save(out + QStringLiteral("/exif"), QStringLiteral("camera.jpg"),
              jpeg.left(2) + app1 + jpeg.mid(2)) &&
         ok;
    for (const char* format : {"ico", "webp", "ppm", "pgm", "xpm", "tga"}) {
        const QByteArray bytes = qtWritten(format, 6, 4);
        if (!bytes.isEmpty())
            ok = save(out + QStringLiteral("/qt"), QLatin1String(format) + QStringLiteral(".seed"),
                      bytes) &&
                 ok;
    }
    std::printf("seeds written to %s\n", argv[1]);
    return ok ? 0 : 1;
}
