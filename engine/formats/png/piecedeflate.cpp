// SPDX-License-Identifier: MIT
#include "engine/formats/png/piecedeflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <QString>
#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <new>

#include "engine/core/image.h"
#include "engine/core/pooledjob.h"

namespace tarnwick::png {
namespace {

constexpr std::size_t kWindow = 32768;

ImageError compressorFailed() {
    return ImageError(Stage::Save,
                      QStringLiteral("Could not write the PNG file: the compressor failed"));
}

// A raw deflate of `size` bytes after `dictionary`, ended by a sync flush
// (or the final block), into the start of `out`, which grows as needed;
// its length, 0 when zlib fails.
std::size_t deflatePiece(const std::uint8_t* data, std::size_t size,
                         const std::vector<std::uint8_t>& dictionary, int level, int strategy,
                         bool last, std::vector<std::uint8_t>& out) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) return 0;
    const std::unique_ptr<z_stream, int (*)(z_stream*)> end(&z, deflateEnd);
    if (!dictionary.empty() &&
        deflateSetDictionary(&z, dictionary.data(), static_cast<uInt>(dictionary.size())) != Z_OK)
        return 0;
    out.resize(std::max<std::size_t>(out.size(), deflateBound(&z, static_cast<uLong>(size)) + 64));
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    std::size_t produced = 0;
    for (;;) {
        z.next_out = out.data() + produced;
        z.avail_out = static_cast<uInt>(out.size() - produced);
        const int result = ::deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
        produced = out.size() - z.avail_out;
        if (result == Z_STREAM_ERROR) return 0;
        if (last ? result == Z_STREAM_END : (z.avail_in == 0 && z.avail_out > 0)) break;
        out.resize(out.size() * 2);
    }
    return produced;
}

// The length of a whole raw deflate of `size` bytes.
std::size_t deflatedLength(const std::uint8_t* data, std::size_t size, int level, int strategy) {
    std::vector<std::uint8_t> out;
    return deflatePiece(data, size, {}, level, strategy, true, out);
}

}  // namespace

struct PieceDeflater::Piece : PooledJob {
    std::shared_ptr<const std::vector<std::uint8_t>> band;
    std::size_t from = 0;
    std::size_t size = 0;
    std::vector<std::uint8_t> dictionary;
    Compression compression;
    bool last = false;

    std::vector<std::uint8_t> out;  // the first `produced` bytes
    std::size_t produced = 0;
    std::uint32_t adler = 1;
    bool ok = false;

    void work() noexcept override {
        const std::uint8_t* data = band->data() + from;
        try {
            produced = deflatePiece(data, size, dictionary, compression.level, compression.strategy,
                                    last, out);
        } catch (const std::bad_alloc&) {
            produced = 0;
        }
        ok = produced != 0;
        // libdeflate's checksum is several times faster than zlib's.
        adler = libdeflate_adler32(1, data, size);
    }
};

std::size_t PieceDeflater::piecesInFlight() {
    // Enough queued that a pool thread finds the next piece while the
    // caller's thread makes the next band.
    return 2 * std::size_t(std::max(QThread::idealThreadCount(), 1)) + 1;
}

PieceDeflater::PieceDeflater(Compression compression, Sink sink)
    : compression_(compression), sink_(std::move(sink)) {}

PieceDeflater::~PieceDeflater() {
    // Pieces still queued are never handed on (a cancelled turn, a failed
    // write): not worth deflating.
    for (const std::shared_ptr<Piece>& piece : inFlight_) piece->dropOrWait();
}

void PieceDeflater::add(std::shared_ptr<const std::vector<std::uint8_t>> band) {
    for (std::size_t from = 0; from < band->size(); from += kPieceBytes) {
        auto piece = std::make_shared<Piece>();
        piece->band = band;
        piece->from = from;
        piece->size = std::min(kPieceBytes, band->size() - from);
        piece->dictionary = window_;
        piece->compression = compression_;
        // A buffer a piece before filled, its pages already mapped in.
        if (!spareOutputs_.empty()) {
            piece->out = std::move(spareOutputs_.back());
            spareOutputs_.pop_back();
        }
        // The window moves on past the piece.
        const std::uint8_t* end = band->data() + from + piece->size;
        const std::size_t fresh = std::min(piece->size, kWindow);
        const std::size_t kept = std::min(window_.size(), kWindow - fresh);
        window_.erase(window_.begin(), window_.end() - std::ptrdiff_t(kept));
        window_.insert(window_.end(), end - fresh, end);
        while (inFlight_.size() >= piecesInFlight()) drainOne();
        inFlight_.push_back(piece);
        QThreadPool::globalInstance()->start(piece.get());
    }
}

void PieceDeflater::finish() {
    // The last block of the stream, empty, after the sync-flushed pieces.
    auto closing = std::make_shared<Piece>();
    closing->band = std::make_shared<const std::vector<std::uint8_t>>();
    closing->compression = compression_;
    closing->last = true;
    closing->run();  // a few bytes: not worth a thread
    inFlight_.push_back(closing);
    while (!inFlight_.empty()) drainOne();
    const std::uint8_t trailer[4] = {std::uint8_t(adler_ >> 24), std::uint8_t(adler_ >> 16),
                                     std::uint8_t(adler_ >> 8), std::uint8_t(adler_)};
    sink_(trailer, sizeof trailer);
}

void PieceDeflater::drainOne() {
    const std::shared_ptr<Piece> piece = inFlight_.front();
    PooledJob::waitHelping(*piece, inFlight_.begin() + 1, inFlight_.end());
    inFlight_.pop_front();
    handOn(*piece);
}

void PieceDeflater::handOn(Piece& piece) {
    if (!piece.ok) throw compressorFailed();
    if (!headerWritten_) {
        // The first piece's hint as zlib writes it; the window is 32 KiB.
        const int level = piece.compression.level;
        const bool fastest = level <= 1 || piece.compression.strategy == Z_HUFFMAN_ONLY ||
                             piece.compression.strategy == Z_RLE;
        const std::uint8_t levelHint = fastest ? 0 : level <= 5 ? 1 : level == 6 ? 2 : 3;
        std::uint8_t header[2] = {0x78, std::uint8_t(levelHint << 6)};
        header[1] = std::uint8_t(header[1] + (31 - (header[0] * 256 + header[1]) % 31) % 31);
        sink_(header, sizeof header);
        headerWritten_ = true;
    }
    adler_ = static_cast<std::uint32_t>(adler32_combine(adler_, piece.adler, z_off_t(piece.size)));
    sink_(piece.out.data(), piece.produced);
    if (spareOutputs_.size() < piecesInFlight()) spareOutputs_.push_back(std::move(piece.out));
    piece.out = {};
}

double PieceDeflater::ratio(const std::uint8_t* sample, std::size_t size, Compression compression) {
    const std::size_t got = deflatedLength(sample, size, compression.level, compression.strategy);
    return size == 0 ? 1 : double(got) / double(size);
}

PieceDeflater::Choice PieceDeflater::choose(const std::uint8_t* sample, std::size_t size,
                                            Compression thorough) {
    const std::size_t best = deflatedLength(sample, size, thorough.level, thorough.strategy);
    if (best == 0 || size == 0) return {thorough, 1};
    // From the cheapest on; the strategies that look for no matches, or
    // only for runs, ignore the level.
    std::vector<Compression> cheaper = {{1, Z_HUFFMAN_ONLY}, {1, Z_RLE}};
    for (int level = 1; level < thorough.level; ++level)
        cheaper.push_back({level, thorough.strategy});
    for (const Compression c : cheaper) {
        const std::size_t got = deflatedLength(sample, size, c.level, c.strategy);
        if (got != 0 && got * 100 <= best * 101) return {c, double(got) / double(size)};
    }
    return {thorough, double(best) / double(size)};
}

}  // namespace tarnwick::png
