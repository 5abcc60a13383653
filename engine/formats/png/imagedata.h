// SPDX-License-Identifier: MIT
#pragma once
// Private to the engine.

#include <cstddef>
#include <cstdint>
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

// Inflates the zlib stream of the joined IDAT chunks into exactly
// layout.total() bytes and unfilters the rows in place. Returns an empty
// text on success, else what is wrong, worded as libpng words its IDAT
// complaints.
const char* inflateRows(const std::uint8_t* compressed, std::size_t size, const RowLayout& layout,
                        std::vector<std::uint8_t>& rows);

// Chooses and applies a filter to each row in place (the pixels follow each
// row's filter byte), the way libpng does at its defaults: the adaptive
// choice among all five filters, or none at all for palette pictures and
// those of fewer than eight bits a sample.
void filterRows(std::uint8_t* rows, const RowLayout& layout, bool adaptive);

// Deflates filtered rows into one zlib stream; empty when memory runs out.
std::vector<std::uint8_t> deflateRows(const std::uint8_t* rows, std::size_t size);

}  // namespace tarnwick::png
