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

#include "engine/formats/bmp/bmp.h"
#include "engine/formats/gif/gif.h"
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
    }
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
