// SPDX-License-Identifier: MIT
#pragma once

// Helpers shared by the format tests: an independent reference for every
// transform (Qt's own QImage operations, not the engine's kernel) and
// pixel-by-pixel comparison.
#include <gtest/gtest.h>

#include <QImage>
#include <QTransform>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/core/orientation.h"
#include "engine/core/transform.h"
#include "engine/formats/bmp/bmp.h"
#include "engine/formats/formattable.h"
#include "engine/formats/gif/gif.h"
#include "engine/formats/jpeg/jpeg.h"
#include "engine/formats/png/png.h"
#include "engine/formats/qt/qtreader.h"
#include "engine/formats/tiff/tiff.h"

namespace tarnwick {

// A transform's name, for test traces.
inline QString transformName(Transform t) {
    static const char* const names[] = {"identity",   "flip horizontal", "flip vertical",
                                        "transpose",  "transverse",      "rotate 90",
                                        "rotate 180", "rotate 270"};
    return QString::fromLatin1(names[static_cast<int>(t)]);
}

}  // namespace tarnwick

namespace tarnwick::test {

// Where pixel (x, y) of a w x h picture lands, written out per transform
// rather than taken from the engine.
inline Point expectedPlace(Transform t, int w, int h, int x, int y) {
    switch (t) {
        case Transform::Identity:
            return {x, y};
        case Transform::FlipHorizontal:
            return {w - 1 - x, y};
        case Transform::FlipVertical:
            return {x, h - 1 - y};
        case Transform::Transpose:
            return {y, x};
        case Transform::Transverse:
            return {h - 1 - y, w - 1 - x};
        case Transform::Rotate90:
            return {h - 1 - y, x};
        case Transform::Rotate180:
            return {w - 1 - x, h - 1 - y};
        case Transform::Rotate270:
            return {y, w - 1 - x};
    }
    return {x, y};
}

// The expected picture after `t`, computed with Qt's exact quarter-turn and
// mirror operations.
inline QImage referenceTransform(const QImage& source, Transform t) {
    const auto rotated = [&](int degrees, const QImage& img) {
        return img.transformed(QTransform().rotate(degrees), Qt::FastTransformation);
    };
    switch (t) {
        case Transform::Identity:
            return source;
        case Transform::FlipHorizontal:
            return source.mirrored(true, false);
        case Transform::FlipVertical:
            return source.mirrored(false, true);
        case Transform::Rotate90:
            return rotated(90, source);  // Qt's +90 is clockwise on screen
        case Transform::Rotate180:
            return rotated(180, source);
        case Transform::Rotate270:
            return rotated(270, source);
        case Transform::Transpose:
            return rotated(90, source).mirrored(true, false);
        case Transform::Transverse:
            return rotated(270, source).mirrored(true, false);
    }
    return source;
}

// Number of pixels whose values differ, compared at 16 bits a channel (which
// covers 8-bit pictures exactly too); -1 when the sizes differ.
inline qint64 differingPixels(const QImage& a, const QImage& b) {
    if (a.size() != b.size()) return -1;
    const QImage x = a.convertToFormat(QImage::Format_RGBA64);
    const QImage y = b.convertToFormat(QImage::Format_RGBA64);
    qint64 n = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto* p = reinterpret_cast<const quint64*>(x.constScanLine(row));
        const auto* q = reinterpret_cast<const quint64*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) n += p[col] != q[col];
    }
    return n;
}

// Largest difference of any channel of any pixel; -1 when the sizes differ.
inline int maxChannelDifference(const QImage& a, const QImage& b) {
    if (a.size() != b.size()) return -1;
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    int worst = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            worst = std::max({worst, std::abs(qRed(p[col]) - qRed(q[col])),
                              std::abs(qGreen(p[col]) - qGreen(q[col])),
                              std::abs(qBlue(p[col]) - qBlue(q[col])),
                              std::abs(qAlpha(p[col]) - qAlpha(q[col]))});
        }
    }
    return worst;
}

// Mean absolute channel difference; a wrong turn gives tens, recoding ~1.
inline double meanDifference(const QImage& a, const QImage& b) {
    if (a.size() != b.size()) return 1e9;
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    double sum = 0;
    for (int r = 0; r < x.height(); ++r)
        for (int c = 0; c < x.width(); ++c) {
            const QRgb p = x.pixel(c, r), q = y.pixel(c, r);
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) +
                   std::abs(qBlue(p) - qBlue(q));
        }
    return sum / (3.0 * x.width() * x.height());
}

// Peak signal-to-noise ratio over the colour channels in dB, as image tools
// report it; infinity for equal pictures, 0 when the sizes differ.
inline double psnr(const QImage& a, const QImage& b) {
    if (a.size() != b.size()) return 0;
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    double squares = 0;
    for (int r = 0; r < x.height(); ++r) {
        const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(r));
        const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(r));
        for (int c = 0; c < x.width(); ++c) {
            const int d[] = {qRed(p[c]) - qRed(q[c]), qGreen(p[c]) - qGreen(q[c]),
                             qBlue(p[c]) - qBlue(q[c])};
            for (int v : d) squares += double(v) * v;
        }
    }
    if (squares == 0) return std::numeric_limits<double>::infinity();
    const double mse = squares / (3.0 * x.width() * x.height());
    return 10 * std::log10(255.0 * 255.0 / mse);
}

// Bad data for a format: each case must be refused by both the format's
// transform and its decode with a Load error and a message.
struct BadInput {
    const char* name;
    QByteArray data;
    std::uint64_t limit = std::uint64_t{1} << 30;
};

template <class TransformFn, class DecodeFn>
void expectLoadErrors(const std::vector<BadInput>& cases, TransformFn transformFn,
                      DecodeFn decodeFn) {
    for (const BadInput& c : cases) {
        SCOPED_TRACE(c.name);
        CodecOptions options;
        options.limits.maxDecodedBytes = c.limit;
        for (int decode = 0; decode < 2; ++decode) {
            try {
                if (decode)
                    decodeFn(c.data, options);
                else
                    transformFn(c.data, Transform::Rotate90, options);
                ADD_FAILURE() << "no error";
            } catch (const ImageError& e) {
                EXPECT_EQ(e.stage(), Stage::Load);
                EXPECT_FALSE(e.message().isEmpty());
            }
        }
    }
}

}  // namespace tarnwick::test
