// SPDX-License-Identifier: MIT
// The same-format turn of a PNG too large to hold: rows inflated as they are
// read from the file, the decoded picture spilled in tiles to an unlinked
// temporary file where the turn needs it in another order, and the output
// filtered and deflated band by band on every core, straight into the
// output's file. Metadata goes exactly as the whole turn writes it.
#include <fcntl.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>

#include "engine/core/orientation.h"
#include "engine/core/pooledjob.h"
#include "engine/core/raster.h"
#include "engine/formats/png/internal.h"
#include "engine/formats/png/piecedeflate.h"
#include "engine/io/spillfile.h"

namespace tarnwick::png {
namespace {

using namespace detail;

// Tiles of the spilled picture are this many pixels a side; a band of the
// output is one tile wide.
constexpr std::size_t kTileSide = io::TiledSpill::kTileSide;
// Deflate cannot make data shrink by more than this.
constexpr std::uint64_t kMostInflation = 1032;
// The compression is chosen on this much of a band: every so many bands,
// and where the chosen one's ratio on a band's sample has moved by more
// than kDrift since, as where a plain sky gives way to a busy scene.
constexpr std::size_t kSampleBytes = std::size_t{256} << 10;
constexpr std::size_t kBandsPerChoice = 8;
constexpr double kDrift = 0.05;
// The stream is cut into IDAT chunks of this size.
constexpr std::size_t kDataChunkBytes = std::size_t{1} << 20;

ImageError endsEarly() {
    return damagedImageData("the file ends too early");
}

void readAt(int fd, void* out, std::size_t size, std::uint64_t at) {
    if (io::readFully(fd, out, size, at) != 0) throw endsEarly();
}

// The file without its image data: every other chunk as it is, the run of
// IDAT chunks left as one empty IDAT chunk, and where the data lies.
struct Layout {
    QByteArray skeleton;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> imageData;  // where each IDAT's data is
    std::uint64_t imageDataBytes = 0;
    bool animated = false;
};

Layout readLayout(int fd, std::uint64_t size, const Limits& limits) {
    Layout layout;
    layout.skeleton.resize(8);
    readAt(fd, layout.skeleton.data(), 8, 0);
    const std::uint64_t chunkMax = std::min<std::uint64_t>(limits.maxDecodedBytes, PNG_UINT_31_MAX);
    bool imageDataEnded = false;
    int chunks = 0;
    for (std::uint64_t pos = 8;;) {
        if (size < pos + 12) throw endsEarly();
        std::uint8_t head[8];
        readAt(fd, head, sizeof head, pos);
        const std::uint32_t length = be32(head);
        if (length > PNG_UINT_31_MAX) throw damagedImageData("PNG unsigned integer out of range");
        if (size < pos + 12 + length) throw endsEarly();
        const bool imageData = std::memcmp(head + 4, "IDAT", 4) == 0;
        if (imageData) {
            if (imageDataEnded && length > 0) throw damagedImageData("IDAT: Too many IDATs found");
            if (layout.imageData.empty()) appendChunk(layout.skeleton, "IDAT", nullptr, 0);
            layout.imageData.emplace_back(pos + 8, length);
            layout.imageDataBytes += length;
        } else {
            if (!layout.imageData.empty()) imageDataEnded = true;
            if (length > chunkMax)
                throw damagedImageData(QByteArray(reinterpret_cast<const char*>(head + 4), 4)
                                           .append(": chunk data is too large")
                                           .constData());
            if (++chunks > 20000) throw damagedImageData("too many chunks");
            const qsizetype at = layout.skeleton.size();
            layout.skeleton.resize(at + 12 + qsizetype(length));
            readAt(fd, layout.skeleton.data() + at, 12 + std::size_t(length), pos);
            for (const char* name : {"acTL", "fcTL", "fdAT"})
                if (std::memcmp(head + 4, name, 4) == 0) layout.animated = true;
        }
        pos += 12 + std::uint64_t{length};
        if (std::memcmp(head + 4, "IEND", 4) == 0) break;
    }
    return layout;
}

// The rows of the image data, inflated and unfiltered one at a time as the
// IDAT chunks are read, every chunk's CRC checked. zlib inflates the raw
// deflate data and libdeflate checks the stream's checksum, several times
// faster than zlib's own.
class RowReader {
  public:
    RowReader(int fd, const Layout& layout, std::size_t rowBytes, std::size_t filterDistance)
        : fd_(fd),
          layout_(layout),
          rowBytes_(rowBytes),
          distance_(filterDistance),
          above_(rowBytes, 0),
          buffer_(std::size_t{1} << 20) {
        if (inflateInit2(&z_, -15) != Z_OK) throw std::bad_alloc();
    }
    ~RowReader() { inflateEnd(&z_); }
    RowReader(const RowReader&) = delete;
    RowReader& operator=(const RowReader&) = delete;

    // The next row into `row`: its filter byte, then its pixels.
    void next(std::uint8_t* row) {
        if (!headerRead_) readHeader();
        z_.next_out = row;
        z_.avail_out = static_cast<uInt>(rowBytes_ + 1);
        while (z_.avail_out > 0) {
            if (z_.avail_in == 0) refill();
            const int result = ::inflate(&z_, Z_NO_FLUSH);
            if (result == Z_STREAM_END && z_.avail_out > 0)
                throw damagedImageData("Not enough image data");
            if (result == Z_NEED_DICT || result == Z_DATA_ERROR || result == Z_STREAM_ERROR)
                throw damagedImageData("IDAT: invalid compressed data");
            if (result == Z_MEM_ERROR) throw std::bad_alloc();
            ended_ = result == Z_STREAM_END;
        }
        adler_ = libdeflate_adler32(adler_, row, rowBytes_ + 1);
        if (!unfilterRow(row, above_.data(), rowBytes_, distance_))
            throw damagedImageData("IDAT: bad adaptive filter value");
        std::memcpy(above_.data(), row + 1, rowBytes_);
    }

    // After the last row: the stream must end there, its checksum right.
    void finish() {
        std::uint8_t extra = 0;
        while (!ended_) {
            if (z_.avail_in == 0) refill();
            z_.next_out = &extra;
            z_.avail_out = 1;
            const int result = ::inflate(&z_, Z_NO_FLUSH);
            if (z_.avail_out == 0) throw damagedImageData("IDAT: Too much image data");
            if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
                throw damagedImageData("IDAT: invalid compressed data");
            ended_ = result == Z_STREAM_END;
        }
        std::uint32_t stored = 0;
        for (int i = 0; i < 4; ++i) stored = stored << 8 | takeByte();
        if (stored != adler_) throw damagedImageData("IDAT: invalid compressed data");
        // Bytes after the end of the stream are padding some writers leave.
    }

  private:
    // The zlib header: deflate with a window of at most 32 KiB, no preset
    // dictionary, its check bits right.
    void readHeader() {
        const unsigned method = takeByte();
        const unsigned flags = takeByte();
        if ((method & 0x0F) != Z_DEFLATED || (method >> 4) > 7 || (method << 8 | flags) % 31 != 0 ||
            (flags & 0x20) != 0)
            throw damagedImageData("IDAT: invalid compressed data");
        headerRead_ = true;
    }

    std::uint8_t takeByte() {
        if (z_.avail_in == 0) refill();
        --z_.avail_in;
        return *z_.next_in++;
    }

    void refill() {
        while (chunk_ < layout_.imageData.size()) {
            const auto [at, length] = layout_.imageData[chunk_];
            if (offset_ == 0) crc_ = crc(0, "IDAT", 4);
            if (offset_ < length) {
                const std::size_t n = std::min<std::size_t>(buffer_.size(), length - offset_);
                readAt(fd_, buffer_.data(), n, at + offset_);
                crc_ = crc(crc_, buffer_.data(), n);
                offset_ += static_cast<std::uint32_t>(n);
                z_.next_in = buffer_.data();
                z_.avail_in = static_cast<uInt>(n);
                if (offset_ == length) checkCrc(at + length);
                return;
            }
            checkCrc(at + length);
        }
        throw damagedImageData("Not enough image data");
    }

    void checkCrc(std::uint64_t at) {
        std::uint8_t stored[4];
        readAt(fd_, stored, 4, at);
        if (be32(stored) != crc_) throw damagedImageData("IDAT: CRC error");
        ++chunk_;
        offset_ = 0;
    }

    int fd_;
    const Layout& layout_;
    std::size_t rowBytes_;
    std::size_t distance_;
    std::vector<std::uint8_t> above_;
    std::vector<std::uint8_t> buffer_;
    z_stream z_{};
    std::size_t chunk_ = 0;
    std::uint32_t offset_ = 0;
    std::uint32_t crc_ = 0;
    std::uint32_t adler_ = 1;
    bool headerRead_ = false;
    bool ended_ = false;
};

// The output file, written in order from its start.
class Output {
  public:
    explicit Output(int fd) : fd_(fd) {}
    void write(const void* data, std::size_t size) {
        if (const int error = io::writeFully(fd_, data, size, at_); error != 0)
            throw ImageError(
                Stage::Save,
                QStringLiteral("Could not write the PNG file: %1").arg(io::errorText(error)));
        at_ += size;
    }
    // The stream into IDAT chunks of kDataChunkBytes.
    void imageData(const std::uint8_t* data, std::size_t size) {
        while (size > 0) {
            const std::size_t n = std::min(size, kDataChunkBytes - pending_.size());
            pending_.insert(pending_.end(), data, data + n);
            data += n;
            size -= n;
            if (pending_.size() == kDataChunkBytes) flushImageData();
        }
    }
    void flushImageData() {
        if (pending_.empty()) return;
        QByteArray chunk;
        appendChunk(chunk, "IDAT", pending_.data(), pending_.size());
        write(chunk.constData(), std::size_t(chunk.size()));
        pending_.clear();
    }

  private:
    int fd_;
    std::uint64_t at_ = 0;
    std::vector<std::uint8_t> pending_;
};

// The turned picture's rows, band after band, filtered and handed to the
// deflater with the compression chosen for them.
class BandWriter {
  public:
    BandWriter(Output& output, std::size_t outRowBytes, std::size_t filterDistance, bool adaptive)
        : output_(output), adaptive_(adaptive), above_(outRowBytes) {
        layout_.rowBytes = outRowBytes;
        layout_.filterDistance = filterDistance;
    }

    // `rows` whole rows, each behind the room for its filter byte.
    void add(std::shared_ptr<std::vector<std::uint8_t>> band, std::size_t rows) {
        RowLayout layout = layout_;
        layout.rows = rows;
        const std::size_t stride = layout.stride();
        std::vector<std::uint8_t> lastRow(band->data() + (rows - 1) * stride + 1,
                                          band->data() + rows * stride);
        filterRows(band->data(), layout, adaptive_, first_ ? nullptr : above_.data());
        first_ = false;
        above_.swap(lastRow);
        // libpng's defaults are the measure: level 6, and its strategy for
        // filtered rows where they are.
        const PieceDeflater::Compression thorough{6, adaptive_ ? Z_FILTERED : Z_DEFAULT_STRATEGY};
        const std::size_t sampleSize = std::min(band->size(), kSampleBytes);
        const std::uint8_t* sample = band->data() + (band->size() - sampleSize) / 2;
        const bool due =
            bands_ % kBandsPerChoice == 0 ||
            std::abs(PieceDeflater::ratio(sample, sampleSize, chosen_.compression) / chosen_.ratio -
                     1) > kDrift;
        if (due) chosen_ = PieceDeflater::choose(sample, sampleSize, thorough);
        if (!deflater_)
            deflater_ = std::make_unique<PieceDeflater>(
                chosen_.compression, [this](const std::uint8_t* data, std::size_t size) {
                    output_.imageData(data, size);
                });
        else
            deflater_->setCompression(chosen_.compression);
        ++bands_;
        deflater_->add(std::move(band));
    }

    void finish() {
        deflater_->finish();
        output_.flushImageData();
    }

  private:
    Output& output_;
    bool adaptive_;
    RowLayout layout_;
    std::vector<std::uint8_t> above_;
    bool first_ = true;
    std::size_t bands_ = 0;
    PieceDeflater::Choice chosen_;
    std::unique_ptr<PieceDeflater> deflater_;
};

struct Picture {
    std::size_t width = 0, height = 0, bytesPerPixel = 0;
};

// Rows of the source in bands of kTileSide, each row behind its filter byte;
// `eachBand` may keep the band's buffer, swapping in one of the same size.
template <typename EachBand>
void readBands(RowReader& reader, const Picture& pic, const Limits& limits,
               const EachBand& eachBand) {
    const std::size_t stride = pic.width * pic.bytesPerPixel + 1;
    std::vector<std::uint8_t> band(kTileSide * stride);
    for (std::size_t first = 0, ty = 0; first < pic.height; first += kTileSide, ++ty) {
        checkCancelled(limits);
        const std::size_t rows = std::min(kTileSide, pic.height - first);
        for (std::size_t y = 0; y < rows; ++y) reader.next(band.data() + y * stride);
        eachBand(ty, band, rows, stride);
    }
    reader.finish();
}

// A band of source rows on its way into the spill on the pool, while the
// next one is inflated.
struct SpillWrite : PooledJob {
    io::TiledSpill* spill = nullptr;
    std::size_t ty = 0;
    std::vector<std::uint8_t> rows;
    std::size_t stride = 0;
    std::exception_ptr failed;

    void work() noexcept override {
        try {
            spill->writeBand(ty, rows.data() + 1, stride);
        } catch (...) {
            failed = std::current_exception();
        }
    }
    void finish() {
        wait();
        if (failed) std::rethrow_exception(std::exchange(failed, nullptr));
    }
};

// The source's rows into the spill, a band at a time.
void spillBands(RowReader& reader, const Picture& pic, const Limits& limits,
                io::TiledSpill& spill) {
    std::shared_ptr<SpillWrite> writing;
    // However reading ends, the spill outlives the write.
    struct Settle {
        std::shared_ptr<SpillWrite>& job;
        ~Settle() {
            if (job) job->dropOrWait();
        }
    } const settle{writing};
    readBands(
        reader, pic, limits,
        [&](std::size_t ty, std::vector<std::uint8_t>& band, std::size_t, std::size_t stride) {
            std::vector<std::uint8_t> spare;
            if (writing) {
                writing->finish();
                spare = std::move(writing->rows);
            }
            auto next = std::make_shared<SpillWrite>();
            next->spill = &spill;
            next->ty = ty;
            next->stride = stride;
            next->rows.swap(band);
            spare.resize(next->rows.size());
            band.swap(spare);
            writing = std::move(next);
            QThreadPool::globalInstance()->start(writing.get());
        });
    if (writing) writing->finish();
}

// Buffers of bands whose pieces are all deflated, taken again for the next
// bands: a new buffer of this size is new pages from the system, each
// cleared and mapped in on its first touch, which costs more than the turn.
class BandBuffers {
  public:
    using Band = std::shared_ptr<std::vector<std::uint8_t>>;

    Band take(std::size_t size) {
        std::unique_ptr<std::vector<std::uint8_t>> buffer;
        {
            const std::lock_guard lock(free_->mutex);
            if (!free_->buffers.empty()) {
                buffer = std::move(free_->buffers.back());
                free_->buffers.pop_back();
            }
        }
        if (!buffer) buffer = std::make_unique<std::vector<std::uint8_t>>();
        buffer->resize(size);
        // Given back by whichever thread lets go of the band last.
        return Band(buffer.release(), [free = free_](std::vector<std::uint8_t>* released) {
            std::unique_ptr<std::vector<std::uint8_t>> owned(released);
            const std::lock_guard lock(free->mutex);
            if (free->buffers.size() < free->buffers.capacity())
                free->buffers.push_back(std::move(owned));
        });
    }

  private:
    struct Free {
        std::mutex mutex;
        std::vector<std::unique_ptr<std::vector<std::uint8_t>>> buffers;
        Free() { buffers.reserve(PieceDeflater::piecesInFlight() + 2); }
    };
    std::shared_ptr<Free> free_ = std::make_shared<Free>();
};

// Turns a packed sub-picture into a band of output rows, each behind the
// room for its filter byte.
BandBuffers::Band turnBand(BandBuffers& buffers, const std::uint8_t* from, std::size_t w,
                           std::size_t h, std::ptrdiff_t stride, std::size_t bpp, Transform applied,
                           std::size_t* rows) {
    const std::size_t outW = swapsAxes(applied) ? h : w;
    *rows = swapsAxes(applied) ? w : h;
    const std::size_t outStride = outW * bpp + 1;
    BandBuffers::Band band = buffers.take(*rows * outStride);
    transformPixels(from, int(w), int(h), stride, int(bpp), applied, band->data() + 1,
                    std::ptrdiff_t(outStride));
    return band;
}

void turnPixels(const StreamedFiles& files, const Layout& layout, const Header& header,
                Transform applied, Output& output, const Limits& limits) {
    Picture pic{header.width, header.height, std::size_t(bytesPerPixelOf(header))};
    const std::size_t bpp = pic.bytesPerPixel;
    RowReader reader(files.source, layout, pic.width * bpp, bpp);
    const bool adaptive = header.colorType != PNG_COLOR_TYPE_PALETTE;
    const std::size_t outWidth = swapsAxes(applied) ? pic.height : pic.width;
    BandBuffers buffers;
    BandWriter writer(output, outWidth * bpp, bpp, adaptive);
    const Point origin = mapPoint(applied, int(pic.width), int(pic.height), {0, 0});
    // The rows come out in reading order: no spill.
    if (!swapsAxes(applied) && origin.y == 0) {
        readBands(reader, pic, limits,
                  [&](std::size_t, std::vector<std::uint8_t>& rows, std::size_t count,
                      std::size_t stride) {
                      std::size_t outRows = 0;
                      auto band = turnBand(buffers, rows.data() + 1, pic.width, count,
                                           std::ptrdiff_t(stride), bpp, applied, &outRows);
                      writer.add(std::move(band), outRows);
                  });
        writer.finish();
        return;
    }
    io::TiledSpill spill(files.spillBeside, pic.width, pic.height, bpp, swapsAxes(applied));
    spillBands(reader, pic, limits, spill);
    // Source column (or row) 0 lands on output row origin: at the top, the
    // tiles are taken in order, else from the last.
    const bool backwards = origin.y != 0;
    const std::size_t count = swapsAxes(applied) ? spill.tilesAcross() : spill.tilesDown();
    std::vector<std::uint8_t> sub;
    for (std::size_t k = 0; k < count; ++k) {
        checkCancelled(limits);
        const std::size_t i = backwards ? count - 1 - k : k;
        std::size_t w = pic.width, h = pic.height;
        if (swapsAxes(applied)) {
            spill.readColumn(i, sub);
            w = spill.tileWidth(i);
        } else {
            spill.readBand(i, sub);
            h = spill.tileHeight(i);
        }
        std::size_t outRows = 0;
        auto band =
            turnBand(buffers, sub.data(), w, h, std::ptrdiff_t(w * bpp), bpp, applied, &outRows);
        writer.add(std::move(band), outRows);
    }
    sub = {};
    writer.finish();
}

}  // namespace

std::uint64_t streamedTurnBytes(std::uint64_t width, std::uint64_t height,
                                std::uint64_t bytesPerPixel) {
    // A band of source rows being read, or a column of tiles, kTileSide
    // pixels deep, beside the bands the pieces in flight are cut from: the
    // pieces' bytes, the part of the oldest band already deflated and the
    // band being turned; the pieces' own buffers; the reader's and
    // writer's small ones. Before the first piece, two bands of source
    // rows (one being read, one on its way to the spill) take less.
    const std::uint64_t band = kTileSide * std::max(width, height) * bytesPerPixel;
    const std::uint64_t piecesOfBands =
        (PieceDeflater::piecesInFlight() - 1) * PieceDeflater::kPieceBytes + 2 * band;
    return band + piecesOfBands + PieceDeflater::heldBytes() + (std::uint64_t{4} << 20);
}

bool streamedTurn(const StreamedFiles& files, const TurnRequest& request,
                  const CodecOptions& options) {
    const Limits& limits = options.limits;
    std::uint8_t first[29];
    if (io::readFully(files.source, first, sizeof first, 0) != 0 ||
        std::memcmp(first, kSignature.data(), 8) != 0)
        return false;
    const std::optional<HeaderFields> fields =
        headerFields(QByteArrayView(reinterpret_cast<const char*>(first), sizeof first));
    // Interlaced pictures and samples below a byte are turned whole.
    if (!fields || !fields->streams(limits)) return false;

    const Layout layout = readLayout(files.source, files.sourceSize, limits);
    if (layout.animated || layout.imageData.empty()) return false;
    // A picture past the size limit is taken on the file's word only as far
    // as its compressed data could hold it.
    const std::uint64_t width = fields->width, height = fields->height;
    const std::uint64_t bpp = fields->bytesPerPixel();
    const std::uint64_t inflated = height * (width * bpp + 1);
    if (fields->rasterBytes() > limits.maxDecodedBytes &&
        inflated / kMostInflation > layout.imageDataBytes)
        checkDecodedSize(width, height, bpp, limits);

    const int stored = request.applyStoredOrientation ? storedOrientation(layout.skeleton) : 1;
    const OrientedTurn plan = orientTurn(stored, request.turn, request.applyStoredOrientation);
    const TurnFrame frame = turnFrame(layout.skeleton, plan.pixels, limits);
    if (frame.header.width != width || frame.header.height != height ||
        std::uint64_t(bytesPerPixelOf(frame.header)) != bpp)
        throw damagedImageData("the header cannot be read");
    const metadata::BlobVisitor visit =
        metadata::turnedBlobs(plan.pixels, plan.resetTag, turnExifThumbnail,
                              request.notes ? &request.notes->metadataNotices : nullptr);
    const QByteArray head = rewriteBlobs(frame.head, visit);
    const QByteArray tail =
        rewriteBlobs(kSignature.toByteArray() + frame.tail, visit).sliced(kSignature.size());

    QString reason;
    const int fd = files.openOutput(&reason);
    if (fd < 0) throw ImageError(Stage::Save, reason);
    Output output(fd);
    output.write(head.constData(), std::size_t(head.size()));
    turnPixels(files, layout, frame.header, plan.pixels, output, limits);
    output.write(tail.constData(), std::size_t(tail.size()));
    return true;
}

}  // namespace tarnwick::png
