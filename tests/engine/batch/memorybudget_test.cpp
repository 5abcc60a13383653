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
    // 900 MB of pixels are turned band by band from the one raster.
    const std::uint64_t hugeRaster = 20000u * 15000u * 3u;
    const std::uint64_t huge = estimateWorkingSet(pngFile("huge.png", 20000, 15000), limits);
    EXPECT_GE(huge, hugeRaster);
    EXPECT_LT(huge, hugeRaster + hugeRaster / 2);

    // A TIFF page is turned from one raster of its own samples; one libtiff
    // renders (subsampled YCbCr here) holds four bytes a pixel and a result
    // about as large.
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
        EXPECT_EQ(estimateWorkingSet(path, limits), 2u * std::uint64_t(tif.size()) + t.rasterBytes)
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

    // Past the size limit the file is refused at once and holds only itself.
    Limits small;
    small.maxDecodedBytes = 1 << 20;
    EXPECT_EQ(estimateWorkingSet(bigPng, small), std::uint64_t(QFileInfo(bigPng).size()));
    EXPECT_EQ(estimateWorkingSet(dir.filePath("missing.png"), limits), 0u);
}

// Runs files with given estimates through the scheduler and records, while
// each works, what else was working.
class ScheduleProbe {
  public:
    explicit ScheduleProbe(std::map<QString, std::uint64_t> sizes) : sizes_(std::move(sizes)) {}

    std::uint64_t estimate(const PlannedFile& f) { return sizes_.at(f.source); }

    void work(const PlannedFile& f) {
        std::unique_lock lock(mutex_);
        running_.insert(f.source);
        held_ += sizes_.at(f.source);
        peakHeld_ = std::max(peakHeld_, held_);
        if (running_.size() > 1)
            for (const QString& s : running_) together_.insert(s);
        started_.push_back(f.source);
        changed_.notify_all();
        // A big file holds its room until the files named to overtake it have
        // started, or gives up after a while (the check then fails).
        if (const auto wait = waitFor_.find(f.source); wait != waitFor_.end())
            changed_.wait_for(lock, std::chrono::seconds(5), [&] {
                return std::all_of(wait->second.begin(), wait->second.end(), [&](const QString& s) {
                    return std::find(started_.begin(), started_.end(), s) != started_.end();
                });
            });
        running_.erase(f.source);
        held_ -= sizes_.at(f.source);
    }

    std::map<QString, std::vector<QString>> waitFor_;
    std::set<QString> together_;
    std::vector<QString> started_;
    std::uint64_t peakHeld_ = 0;

  private:
    std::map<QString, std::uint64_t> sizes_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<QString> running_;
    std::uint64_t held_ = 0;
};

QList<PlannedFile> files(std::initializer_list<const char*> names) {
    QList<PlannedFile> list;
    for (const char* n : names) list.append(PlannedFile{int(list.size()), n, {}, FileFormat::Bmp});
    return list;
}

TEST(MemoryBudget, SmallFilesOvertakeAWaitingBigOneAndTheBudgetHolds) {
    ScheduleProbe probe({{"big1", 60}, {"big2", 60}, {"small1", 10}, {"small2", 10}});
    // Workers estimate files side by side, so either big file may be the
    // first to start; whichever it is holds its room until both small ones
    // have gone past the other.
    probe.waitFor_ = {{"big1", {"small1", "small2"}}, {"big2", {"small1", "small2"}}};
    QThreadPool pool;
    pool.setMaxThreadCount(4);
    MemoryScheduler scheduler(
        100, [&](const PlannedFile& f) { return probe.estimate(f); },
        [&](const PlannedFile& f, int) { probe.work(f); });
    scheduler.start(pool, 4, files({"big1", "big2", "small1", "small2"}));
    pool.waitForDone();
    ASSERT_EQ(probe.started_.size(), 4u);
    // The later big file waited for the earlier one, while the small ones went.
    EXPECT_TRUE(probe.started_.back() == "big1" || probe.started_.back() == "big2");
    EXPECT_LE(probe.peakHeld_, 100u);
    EXPECT_LE(scheduler.peakReserved(), 100u);
}

TEST(MemoryBudget, AFileLargerThanTheBudgetRunsAlone) {
    ScheduleProbe probe({{"huge", 500}, {"a", 10}, {"b", 10}});
    QThreadPool pool;
    pool.setMaxThreadCount(3);
    MemoryScheduler scheduler(
        100, [&](const PlannedFile& f) { return probe.estimate(f); },
        [&](const PlannedFile& f, int) { probe.work(f); });
    scheduler.start(pool, 3, files({"a", "huge", "b"}));
    pool.waitForDone();
    EXPECT_EQ(probe.started_.size(), 3u);
    EXPECT_FALSE(probe.together_.count("huge"));
}

}  // namespace
