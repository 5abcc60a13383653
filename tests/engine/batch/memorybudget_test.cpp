// SPDX-License-Identifier: MIT
#include "engine/batch/memorybudget.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>
#include <QThreadPool>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "engine/formats/png/png.h"

using namespace tarnwick;

namespace {

QString writeImage(const QTemporaryDir& dir, const QString& name, int w, int h,
                   const char* format) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(qRgb(10, 200, 30));
    const QString path = dir.filePath(name);
    EXPECT_TRUE(image.save(path, format));
    return path;
}

// A minimal PNG header claiming a size, enough for the estimate.
QByteArray pngHeader(quint32 w, quint32 h, char colorType, char depth) {
    QByteArray b("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    for (quint32 v : {w, h})
        for (int shift = 24; shift >= 0; shift -= 8) b.append(char((v >> shift) & 0xFF));
    b.append(depth).append(colorType).append(QByteArray(3, '\0')).append(QByteArray(4, '\0'));
    return b;
}

// A little-endian TIFF header of one page: size, sample size (three values
// stored behind the directory), samples and colour model.
QByteArray tiffHeader(quint32 w, quint32 h, quint16 bits, quint16 photometric) {
    QByteArray b("II*\0", 4);
    const auto put = [&](quint32 v, int bytes) {
        for (int i = 0; i < bytes; ++i) b.append(char((v >> (8 * i)) & 0xFF));
    };
    put(8, 4);
    put(5, 2);
    const quint32 bitsAt = 8 + 2 + 5 * 12 + 4;
    const quint32 entries[5][4] = {{256, 4, 1, w},
                                   {257, 4, 1, h},
                                   {258, 3, 3, bitsAt},
                                   {262, 3, 1, photometric},
                                   {277, 3, 1, 3}};
    for (const auto& e : entries) {
        put(e[0], 2), put(e[1], 2), put(e[2], 4), put(e[3], 4);
    }
    put(0, 4);
    for (int i = 0; i < 3; ++i) put(bits, 2);
    return b;
}

TEST(MemoryBudget, EstimatesFollowTheHeaderNotTheFileSize) {
    QTemporaryDir dir;
    const Limits limits;
    const QString jpeg = writeImage(dir, "a.jpg", 400, 300, "JPG");
    const qint64 jpegSize = QFileInfo(jpeg).size();
    // One copy of the coefficients (3 to 6 bytes a pixel by the chroma
    // sampling) or the decoded picture, whichever is larger, plus source and
    // result.
    const std::uint64_t jpegEstimate = estimateWorkingSet(jpeg, limits);
    EXPECT_GE(jpegEstimate, std::uint64_t(2 * jpegSize) + 400u * 300u * 4u);
    EXPECT_GE(jpegEstimate, std::uint64_t(2 * jpegSize) + 400u * 304u * 3u);
    EXPECT_LE(jpegEstimate, std::uint64_t(2 * jpegSize) + 400u * 304u * 6u);

    const auto pngFile = [&](const QString& name, quint32 w, quint32 h) {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(pngHeader(w, h, 2, 8));
        return path;
    };
    // 144 MB of RGB pixels behind a 33-byte file: a PNG turn holds the
    // source raster and the turned one as stored, three bytes a pixel; the
    // same content written as BMP is decoded to four.
    const QString bigPng = pngFile("big.png", 8000, 6000);
    const std::uint64_t bigRaster = 8000u * 6000u * 3u;
    EXPECT_GE(estimateWorkingSet(bigPng, limits), 2 * bigRaster);
    EXPECT_LT(estimateWorkingSet(bigPng, limits), 3 * bigRaster);
    EXPECT_GE(estimateWorkingSet(pngFile("big.data", 8000, 6000), limits), 2u * 8000u * 6000u * 4u);
    // 900 MB of pixels go from file to file in bands a few hundred rows
    // deep, neither file held; past the size limit as well.
    const std::uint64_t hugeRaster = 20000u * 15000u * 3u;
    const std::uint64_t huge = estimateWorkingSet(pngFile("huge.png", 20000, 15000), limits);
    EXPECT_GE(huge, 256u * 20000u * 3u);
    EXPECT_LT(huge, hugeRaster / 8);
    EXPECT_EQ(estimateWorkingSet(pngFile("giant.png", 40000, 30000), limits),
              png::streamedTurnBytes(40000, 30000, 3));

    // A TIFF page is turned from one raster of its own samples; one libtiff
    // renders (subsampled YCbCr here) holds four bytes a pixel and a result
    // about as large. The result's buffer grows as libtiff writes it, by up
    // to the source's size again.
    const struct {
        quint16 bits, photometric;
        std::uint64_t rasterBytes;
    } tiffs[] = {
        {16, 2, 4000u * 3000u * 6u}, {8, 2, 4000u * 3000u * 3u}, {8, 6, 2u * 4000u * 3000u * 4u}};
    for (const auto& t : tiffs) {
        const QString path = dir.filePath("page.tif");
        QFile tif(path);
        ASSERT_TRUE(tif.open(QIODevice::WriteOnly | QIODevice::Truncate));
        tif.write(tiffHeader(4000, 3000, t.bits, t.photometric));
        tif.close();
        EXPECT_EQ(estimateWorkingSet(path, limits), 3u * std::uint64_t(tif.size()) + t.rasterBytes)
            << t.bits << " bits, photometric " << t.photometric;
    }

    // Pictures read through Qt's plugins become four bytes a pixel, however
    // small the file or few its bits: a 1-bit PNG written as BMP, a WebP
    // whose header claims a huge canvas.
    EXPECT_GE(estimateWorkingSet(
                  [&] {
                      const QString path = dir.filePath("grey.tga");
                      QFile f(path);
                      EXPECT_TRUE(f.open(QIODevice::WriteOnly));
                      f.write(pngHeader(16000, 16000, 0, 1));
                      return path;
                  }(),
                  limits),
              2u * 16000u * 16000u * 4u);
    {
        QByteArray webp("RIFF\x16\0\0\0WEBPVP8X\x0a\0\0\0\0\0\0\0", 24);
        for (int side = 0; side < 2; ++side) webp.append("\xfe\x3f\0", 3);  // 16383 - 1
        const QString path = dir.filePath("canvas.webp");
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(webp);
        f.close();
        Limits roomy;
        roomy.maxDecodedBytes = std::uint64_t{4} << 30;
        EXPECT_GE(estimateWorkingSet(path, roomy), 2u * 16383u * 16383u * 4u);
    }
    {
        // An icon is decoded at its largest picture, not the first one
        // listed: here 16 x 16, then 256 x 256 (listed as 0).
        QByteArray icon("\0\0\1\0\2\0", 6);
        for (const char side : {'\x10', '\0'})
            icon.append(side).append(side).append(QByteArray(14, '\0'));
        const QString path = dir.filePath("sizes.ico");
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(icon);
        f.close();
        EXPECT_GE(estimateWorkingSet(path, limits), 2u * 256u * 256u * 4u);
    }

    // Past the size limit the file is refused at once and holds only itself.
    Limits small;
    small.maxDecodedBytes = 1 << 20;
    EXPECT_EQ(estimateWorkingSet(bigPng, small), std::uint64_t(QFileInfo(bigPng).size()));
    EXPECT_EQ(estimateWorkingSet(dir.filePath("missing.png"), limits), 0u);
}

}  // namespace
