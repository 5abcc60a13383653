// SPDX-License-Identifier: MIT
#include "engine/batch/memorybudget.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QSize>
#include <QThreadPool>
#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>

#include "engine/formats/codecs.h"
#include "engine/formats/formattable.h"
#include "engine/formats/heif/heif.h"

namespace tarnwick {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Header bytes read at once; a JPEG whose frame header sits further back
// (behind large metadata segments) is walked segment by segment.
constexpr std::size_t kHeadBytes = 64 * 1024;

// A lossless JPEG turn holds the source's coefficient arrays only (two bytes
// a coefficient: for three full-size components 1.5 times the decoded
// pixels), the turned blocks being built a few rows at a time as they are
// written; measured peaks of 100-megapixel files match the one copy.
// Decoding for another format instead holds two rasters.
constexpr std::uint64_t kJpegCoefficientCopies = 1;

class HeaderReader {
  public:
    explicit HeaderReader(const QString& path)
        : fd_(::open(QFile::encodeName(path).constData(),
                     O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)) {
        struct stat st {};
        if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return;
        size_ = static_cast<std::uint64_t>(st.st_size);
        const ssize_t got = ::pread(fd_, head_.data(), head_.size(), 0);
        headSize_ = got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    ~HeaderReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeaderReader(const HeaderReader&) = delete;
    HeaderReader& operator=(const HeaderReader&) = delete;

    std::uint64_t size() const { return size_; }
    bool ok() const { return headSize_ > 0; }
    QByteArray head() const {
        return QByteArray(reinterpret_cast<const char*>(head_.data()), qsizetype(headSize_));
    }

    // `n` bytes at `at`; false past the end of the file.
    bool read(std::uint64_t at, void* out, std::size_t n) const {
        if (at + n <= headSize_) {
            std::memcpy(out, head_.data() + at, n);
            return true;
        }
        return fd_ >= 0 && ::pread(fd_, out, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
    }

  private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::array<std::uint8_t, kHeadBytes> head_{};
    std::size_t headSize_ = 0;
};

std::uint32_t be16(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 8 | p[1];
}
std::uint32_t be32(const std::uint8_t* p) {
    return be16(p) << 16 | be16(p + 2);
}
std::uint32_t le16(const std::uint8_t* p) {
    return std::uint32_t{p[1]} << 8 | p[0];
}
std::uint32_t le32(const std::uint8_t* p) {
    return le16(p + 2) << 16 | le16(p);
}

struct Raster {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t bytesPerPixel = 0;
    std::uint64_t factor = 2;            // rasters held at once
    std::uint64_t coefficientBytes = 0;  // of a JPEG, for a lossless turn

    std::uint64_t bytes() const { return width * height * bytesPerPixel; }
    std::uint64_t held() const {
        return std::max(bytes() * factor, coefficientBytes * kJpegCoefficientCopies);
    }
};

Raster jpegRaster(const HeaderReader& in) {
    std::uint64_t at = 2;
    for (int segments = 0; segments < 4096; ++segments) {
        std::uint8_t m[4];
        if (!in.read(at, m, 4) || m[0] != 0xFF) return {};
        if (m[1] == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        const std::uint8_t marker = m[1];
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
            marker != 0xCC) {
            std::uint8_t f[6 + 3 * 255];
            if (!in.read(at + 4, f, 6)) return {};
            const std::uint32_t count = f[5];
            if (count == 0 || !in.read(at + 10, f + 6, 3 * std::size_t{count})) return {};
            const std::uint64_t width = be16(f + 3);
            const std::uint64_t height = be16(f + 1);
            std::uint64_t hMax = 1;
            std::uint64_t vMax = 1;
            for (std::uint32_t c = 0; c < count; ++c) {
                hMax = std::max<std::uint64_t>(hMax, f[6 + 3 * c + 1] >> 4);
                vMax = std::max<std::uint64_t>(vMax, f[6 + 3 * c + 1] & 15);
            }
            // Coefficient blocks of every component, whole MCUs, two bytes
            // a coefficient.
            const std::uint64_t mcusWide = (width + 8 * hMax - 1) / (8 * hMax);
            const std::uint64_t mcusHigh = (height + 8 * vMax - 1) / (8 * vMax);
            std::uint64_t blocks = 0;
            for (std::uint32_t c = 0; c < count; ++c)
                blocks += mcusWide * (f[6 + 3 * c + 1] >> 4) * mcusHigh * (f[6 + 3 * c + 1] & 15);
            Raster r{width, height, 4, 1};
            r.coefficientBytes = blocks * 64 * 2;
            return r;
        }
        if (marker == 0xD9 || marker == 0xDA) return {};
        at += 2 + be16(m + 2);
    }
    return {};
}

Raster pngRaster(const std::uint8_t* h, std::size_t n, bool turnedAsPng, const Limits& limits) {
    if (n < 29 || std::memcmp(h + 12, "IHDR", 4) != 0) return {};
    const std::uint32_t depth = h[24];
    std::uint32_t channels = 1;
    switch (h[25]) {
        case 2:
            channels = 3;
            break;
        case 4:
            channels = 2;
            break;
        case 6:
            channels = 4;
            break;
        default:
            break;
    }
    const std::uint64_t width = be32(h + 16);
    const std::uint64_t height = be32(h + 20);
    // Decoding for another format widens to four bytes a pixel.
    if (!turnedAsPng)
        return Raster{width, height, std::max<std::uint64_t>(channels * depth / 8, 4)};
    // A turn keeps the samples as stored, below eight bits one a byte. It
    // holds the inflated source and the turned rows (the compressed source
    // and result, as large as the file, come on top); a picture whose
    // second raster would cost too much is written band by band from one.
    Raster r{width, height, channels * (depth == 16 ? 2 : 1)};
    r.factor = png::turnsInBands(r.bytes(), limits) ? 1 : 2;
    return r;
}

// Any other picture is read through Qt's plugins into a raster of four
// bytes a pixel, whatever the file stores (an SVG, a 1-bit picture), and
// written from there: the size its header claims, as Qt reads it.
Raster qtRaster(const HeaderReader& in) {
    QByteArray head = in.head();
    QBuffer buffer(&head);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty()) return {};
    return Raster{std::uint64_t(size.width()), std::uint64_t(size.height()), 4};
}

Raster tiffRaster(const HeaderReader& in, const std::uint8_t* h, std::size_t n) {
    if (n < 8) return {};
    const bool little = h[0] == 'I';
    const auto u16 = [&](const std::uint8_t* p) { return little ? le16(p) : be16(p); };
    const auto u32 = [&](const std::uint8_t* p) { return little ? le32(p) : be32(p); };
    if (u16(h + 2) != 42) return {};  // BigTIFF and others: guessed from the size
    const std::uint32_t ifd = u32(h + 4);
    std::uint8_t countBytes[2];
    if (!in.read(ifd, countBytes, 2)) return {};
    const std::uint32_t count = std::min<std::uint32_t>(u16(countBytes), 512);
    std::vector<std::uint8_t> entries(std::size_t{count} * 12);
    if (!in.read(ifd + 2, entries.data(), entries.size())) return {};
    Raster r;
    std::uint64_t bits = 1;  // the format's default
    std::uint64_t samples = 1;
    std::uint32_t compression = 1;
    std::uint32_t photometric = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* e = entries.data() + std::size_t{i} * 12;
        const std::uint32_t tag = u16(e);
        const bool isShort = u16(e + 2) == 3;
        const std::uint32_t value = isShort ? u16(e + 8) : u32(e + 8);
        if (tag == 256) r.width = value;
        if (tag == 257) r.height = value;
        if (tag == 258) {
            // One size a sample: up to two fit in the entry, more are stored
            // elsewhere. The first stands for all.
            std::uint8_t first[2];
            if (!isShort)
                bits = value;
            else if (u32(e + 4) <= 2)
                bits = u16(e + 8);
            else if (in.read(u32(e + 8), first, 2))
                bits = u16(first);
        }
        if (tag == 259) compression = value;
        if (tag == 262) photometric = value;
        if (tag == 277) samples = value;
    }
    // A page is turned from its decoded samples as stored, strip by strip
    // into the result: one raster is held. Pages libtiff must render for us
    // (old-style JPEG, log-luminance and PixarLog coding, subsampled YCbCr
    // outside JPEG, odd sample sizes) hold four bytes a pixel instead.
    // YCbCr outside JPEG is rendered when subsampled, which the estimate
    // takes it to be.
    constexpr std::uint32_t kYCbCr = 6, kJpeg = 7;
    const bool rendered = tiff::rendersCoding(compression, photometric) ||
                          !tiff::keepsSampleSize(std::uint32_t(bits)) ||
                          (photometric == kYCbCr && compression != kJpeg);
    r.bytesPerPixel = std::max<std::uint64_t>((bits * samples + 7) / 8, rendered ? 4 : 1);
    // A rendered page is written anew (8-bit LZW), a result that can be far
    // larger than its source: counted as a second raster.
    r.factor = rendered ? 2 : 1;
    return r;
}

}  // namespace

std::uint64_t defaultMemoryBudget() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    std::uint64_t physical = pages > 0 && pageSize > 0
                                 ? static_cast<std::uint64_t>(pages) * std::uint64_t(pageSize)
                                 : 4096 * kMiB;
    std::ifstream limit("/sys/fs/cgroup/memory.max");
    std::uint64_t cgroup = 0;
    if (limit >> cgroup && cgroup > 0) physical = std::min(physical, cgroup);
    return std::max<std::uint64_t>(physical / 10, 512 * kMiB);
}

std::uint64_t estimateWorkingSet(const QString& path, const Limits& limits) {
    const HeaderReader in(path);
    if (!in.ok()) return 0;  // fails at once when it is read
    std::uint8_t h[32] = {};
    const std::size_t n = in.size() < sizeof h ? std::size_t(in.size()) : sizeof h;
    in.read(0, h, n);
    Raster r;
    if (n >= 3 && h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF)
        r = jpegRaster(in);
    else if (n >= 8 && std::memcmp(h, "\x89PNG\r\n\x1a\n", 8) == 0)
        r = pngRaster(
            h, n, outputFormatForExtension(QFileInfo(path).suffix().toLower()) == FileFormat::Png,
            limits);
    else if (n >= 10 && (std::memcmp(h, "GIF87a", 6) == 0 || std::memcmp(h, "GIF89a", 6) == 0))
        r = Raster{le16(h + 6), le16(h + 8), 4};
    else if (n >= 26 && h[0] == 'B' && h[1] == 'M')
        r = Raster{le32(h + 18),
                   static_cast<std::uint64_t>(std::abs(static_cast<std::int32_t>(le32(h + 22)))),
                   4};
    else if (n >= 8 && (std::memcmp(h, "II", 2) == 0 || std::memcmp(h, "MM", 2) == 0))
        r = tiffRaster(in, h, n);
    else if (heif::sniff(QByteArrayView(h, qsizetype(n))))
        // Turned by its properties: the file and its result, no raster.
        return heif::footprint(in.size());

    else
        r = qtRaster(in);

    const std::uint64_t source = in.size();
    const long double raster = static_cast<long double>(r.width) * r.height * r.bytesPerPixel;
    if (r.bytes() == 0) {
        // Unknown layout: compressed pictures rarely grow past ten times
        // their file, and the size limit caps what a file may decode to.
        return source + std::min<std::uint64_t>(source * 10, limits.maxDecodedBytes);
    }
    if (raster > static_cast<long double>(limits.maxDecodedBytes)) return source;
    return 2 * source + r.held();
}

MemoryScheduler::MemoryScheduler(std::uint64_t budget, Estimate estimate, Work work, Idle idle)
    : budget_(budget),
      estimate_(std::move(estimate)),
      work_(std::move(work)),
      idle_(std::move(idle)) {}

namespace {

// Workers allocate and free buffers of a few to a few tens of megabytes for
// every file. Kept in the heap for the next file, they leave holes of the
// wrong sizes when the next file differs, and the heap grows past them; so
// every large block is mapped for itself and goes back to the system when
// freed. The one kind of block worth keeping, a lossless JPEG turn's
// coefficients, is kept by the JPEG codec itself (see
// releaseKeptCoefficients). Setting the threshold stops glibc from raising
// it as blocks are freed. The smaller blocks left in the heap come and go
// with every file: a few megabytes free on top are kept rather than given
// back and faulted in again each time.
void mapLargeBlocks() {
    static std::once_flag once;
    std::call_once(once, [] {
        mallopt(M_MMAP_THRESHOLD, 4 << 20);
        mallopt(M_TRIM_THRESHOLD, 8 << 20);
    });
}

}  // namespace

void MemoryScheduler::start(QThreadPool& pool, int workers, QList<PlannedFile> order) {
    mapLargeBlocks();
    {
        std::lock_guard lock(mutex_);
        order_ = std::move(order);
        next_ = 0;
    }
    for (int i = 0; i < std::max(workers, 1); ++i) pool.start([this, i] { workerLoop(i); });
}

std::uint64_t MemoryScheduler::peakReserved() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

void MemoryScheduler::workerLoop(int worker) {
    std::optional<FileFormat> lastFormat;
    bool idle = true;  // nothing left unfinished or kept since its last file
    for (;;) {
        Waiting job;
        {
            std::unique_lock lock(mutex_);
            for (;;) {
                // Waiting files first, in order: the first that fits, or the
                // first at all when nothing runs (it may be over the budget).
                const auto fits = [&](const Waiting& w) {
                    return running_ == 0 || reserved_ + w.bytes <= budget_;
                };
                const auto ready = std::find_if(waiting_.begin(), waiting_.end(), fits);
                if (ready != waiting_.end()) {
                    job = *ready;
                    waiting_.erase(ready);
                    break;
                }
                if (next_ < order_.size()) {
                    const PlannedFile file = order_[next_++];
                    lock.unlock();
                    const std::uint64_t bytes = estimate_(file);
                    lock.lock();
                    waiting_.append(Waiting{file, bytes});
                    continue;
                }
                // Nothing it may start now: it finishes what it left, and
                // lets go of what it kept for its next file, which is outside
                // the budget, before it waits or ends.
                if (!idle) {
                    lock.unlock();
                    if (idle_) idle_(worker);
                    jpeg::releaseKeptCoefficients();
                    lock.lock();
                    idle = true;
                    continue;
                }
                if (waiting_.isEmpty()) return;
                changed_.wait(lock);
            }
            reserved_ += job.bytes;
            peak_ = std::max(peak_, reserved_);
            ++running_;
        }
        if (lastFormat && *lastFormat != job.file.format) jpeg::releaseKeptCoefficients();
        lastFormat = job.file.format;
        idle = false;
        work_(job.file, worker);
        {
            std::lock_guard lock(mutex_);
            reserved_ -= job.bytes;
            --running_;
        }
        changed_.notify_all();
    }
}

}  // namespace tarnwick
