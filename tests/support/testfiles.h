// SPDX-License-Identifier: MIT
#pragma once
// Whole-file reads and writes for tests that set up folders by hand, and
// the pictures and files they put there.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QString>

namespace tarnwick::test {

inline void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(bytes);
}

// Empty when the file cannot be read.
inline QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Noise from a fixed seed: compresses hardly at all, so a file of it is about
// as large as its pixels and takes some milliseconds to turn.
inline QImage noisyPicture(int w, int h) {
    QImage img(w, h, QImage::Format_RGB32);
    quint32 state = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            state = state * 1664525u + 1013904223u;
            img.setPixel(x, y, state >> 8);
        }
    return img;
}

// `image` as Qt's own writer encodes it in `format` ("JPEG", "PNG") at
// `quality` (-1: Qt's default).
inline QByteArray qtEncoded(const QImage& image, const char* format, int quality = -1) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, quality);
    return out;
}

}  // namespace tarnwick::test
