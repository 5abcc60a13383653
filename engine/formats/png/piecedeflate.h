// SPDX-License-Identifier: MIT
#pragma once
// Private to the PNG folder: one zlib stream made of pieces deflated at once
// on several cores.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace tarnwick::png {

// Deflates bytes handed in band by band into one valid zlib stream. Each
// piece of up to kPieceBytes is deflated on its own on the shared thread
// pool, primed with the 32 KiB before it as its dictionary and ended with a
// sync flush, so the pieces join into one stream that loses little against
// a single deflate; the checksum is put together from the pieces'. While
// the caller's thread waits for the oldest piece it deflates those no pool
// thread has started, so it works beside the pool, and a pool whose threads
// are all busy (on other files) never stalls it.
class PieceDeflater {
  public:
    // Bytes of a piece, and of the buffers the pieces in flight hold at
    // most besides the bands they are cut from: an output each and one
    // kept for the next piece, zlib's state and a dictionary each.
    static constexpr std::size_t kPieceBytes = std::size_t{4} << 20;
    static std::size_t piecesInFlight();
    static std::size_t heldBytes() { return (piecesInFlight() + 1) * (kPieceBytes + (600 << 10)); }

    // zlib's level and strategy.
    struct Compression {
        int level = 6;
        int strategy = 0;
    };

    // Gets the stream in order, on the caller's thread.
    using Sink = std::function<void(const std::uint8_t* data, std::size_t size)>;
    // Throws std::bad_alloc when zlib cannot set up.
    PieceDeflater(Compression compression, Sink sink);
    // Waits for pieces still being deflated and hands nothing more on.
    ~PieceDeflater();
    PieceDeflater(const PieceDeflater&) = delete;
    PieceDeflater& operator=(const PieceDeflater&) = delete;

    // Bytes to go next in the stream; the band is shared with the pieces
    // until they are done. Throws ImageError(Save) when zlib fails.
    void add(std::shared_ptr<const std::vector<std::uint8_t>> band);
    // How the pieces added from now on are compressed: pieces are
    // independent, so each part of a picture can have what suits it.
    void setCompression(Compression compression) { compression_ = compression; }
    // Ends the stream after everything added.
    void finish();

    // The length of `compression`'s stream of `sample` against the sample's.
    static double ratio(const std::uint8_t* sample, std::size_t size, Compression compression);

    struct Choice {
        Compression compression;
        double ratio = 1;  // on the sample it was chosen on
    };
    // The cheapest compression whose stream of `sample` is at most a
    // percent longer than `thorough`'s: on rows of noise, Huffman codes
    // alone come within that of level 6 at a tenth of its time, and on
    // smooth rows runs of repeated bytes often do.
    static Choice choose(const std::uint8_t* sample, std::size_t size, Compression thorough);

  private:
    struct Piece;
    void handOn(Piece& piece);
    void drainOne();

    Compression compression_;
    Sink sink_;
    std::deque<std::shared_ptr<Piece>> inFlight_;
    std::vector<std::uint8_t> window_;  // the last 32 KiB added
    std::vector<std::vector<std::uint8_t>> spareOutputs_;
    std::uint32_t adler_ = 1;
    bool headerWritten_ = false;
};

}  // namespace tarnwick::png
