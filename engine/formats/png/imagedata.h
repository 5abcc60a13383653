// SPDX-License-Identifier: MIT
#pragma once
// Private to the engine.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace tarnwick::png {

// The image data of a non-interlaced PNG as whole buffers: libdeflate
// inflates and deflates the joined IDAT contents in one call each, several
// times faster than libpng's zlib stream at the same ratio. Every row keeps
// its filter-type byte in front, so a row of `rowBytes` pixel bytes takes
// rowBytes + 1 bytes and the pixels are unfiltered and filtered in place.
struct RowLayout {
    std::size_t rowBytes = 0;  // packed pixel bytes of one row, without the filter byte
    std::size_t rows = 0;
    std::size_t filterDistance = 1;  // bytes per pixel, at least 1

    std::size_t stride() const { return rowBytes + 1; }
    std::size_t total() const { return stride() * rows; }
};

// Inflates the zlib stream of the joined IDAT chunks into exactly the
// layout.total() bytes at `rows` and unfilters the rows in place. Returns an empty
// text on success, else what is wrong, worded as libpng words its IDAT
// complaints.
const char* inflateRows(const std::uint8_t* compressed, std::size_t size, const RowLayout& layout,
                        std::uint8_t* rows);

// Unfilters one row in place: `row` starts with its filter byte, followed
// by `rowBytes` pixel bytes; `prev` holds the unfiltered pixel bytes of the
// row above, zeros for the first row. False for a filter type PNG has not.
bool unfilterRow(std::uint8_t* row, const std::uint8_t* prev, std::size_t rowBytes,
                 std::size_t filterDistance);

// Chooses and applies a filter to each row in place (the pixels follow each
// row's filter byte), the way libpng does at its defaults: the adaptive
// choice among all five filters, or none at all for palette pictures and
// those of fewer than eight bits a sample. `rowAbove` holds the unfiltered
// pixels of the row before the first, for a band in the middle of a
// picture; none means the first row of the picture.
void filterRows(std::uint8_t* rows, const RowLayout& layout, bool adaptive,
                const std::uint8_t* rowAbove = nullptr);

// The room deflateRows needs for `size` bytes of filtered rows.
std::size_t deflatedRoom(std::size_t size);

// Deflates filtered rows into one zlib stream written to `out`, which has
// room for deflatedRoom(size) bytes. Returns the stream's length, 0 when
// memory runs out.
std::size_t deflateRows(const std::uint8_t* rows, std::size_t size, std::uint8_t* out);

// Deflates filtered rows handed in band by band into one zlib stream, for
// pictures too large to hold a second whole copy of. libdeflate has no
// streaming interface, so this is zlib at libpng's own defaults: slower,
// and the same size as libpng's output. The stream is handed to `sink` in
// pieces of exactly `pieceBytes`, but for the last.
class StreamingDeflater {
  public:
    using Sink = std::function<void(const std::uint8_t* data, std::size_t size)>;
    // Throws std::bad_alloc when zlib cannot set up.
    StreamingDeflater(bool filtered, std::size_t pieceBytes, Sink sink);
    ~StreamingDeflater();
    StreamingDeflater(const StreamingDeflater&) = delete;
    StreamingDeflater& operator=(const StreamingDeflater&) = delete;

    // `last` ends the stream. Returns false when zlib fails.
    bool add(const std::uint8_t* rows, std::size_t size, bool last);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tarnwick::png
