// SPDX-License-Identifier: MIT
#pragma once
// Strips coded as a TIFF page's LZW, for the turns that write pages strip
// by strip: libtiff's own coder hashes every byte into a table it clears
// again and again, and took most of the time of turning a large LZW page. Any LZW
// stream of the same samples is as good to a reader; this one differs from
// libtiff's only in when it starts its table afresh.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tarnwick::tiff {

class LzwCoder {
  public:
    LzwCoder();

    // The most bytes `code` writes for `size` bytes of input.
    static std::size_t worstSize(std::size_t size);

    // Codes `size` bytes into `out`, which has room for worstSize(size)
    // bytes, as one strip: a clear code, the data, and an end code, with
    // codes most significant bit first and widths growing one code early,
    // as every TIFF reader expects. Returns the bytes written.
    std::size_t code(const std::uint8_t* data, std::size_t size, std::uint8_t* out);

  private:
    // The strings made so far form a tree: a string is its prefix and one
    // byte more. A node is known by the slot of the hash table it sits in,
    // found from its prefix's node and its last byte; a one-byte string by
    // kRoots plus its byte. The next node follows from the slot computed,
    // not from a value loaded, so looking up one byte need not wait for the
    // look-up of the byte before it. The table holds fewer than 4096 codes
    // in four times as many slots: a search always meets an empty slot soon.
    static constexpr int kSlotBits = 14;
    static constexpr std::uint32_t kRoots = 1u << kSlotBits;
    std::unique_ptr<std::uint32_t[]> keys_;   // prefix node << 8 | byte, per slot
    std::unique_ptr<std::uint16_t[]> codes_;  // the code given to the slot's node
};

// Whether an LZW page stores its samples otherwise than the machine holds
// them: differenced (predictor 2), or 16-bit in the other byte order.
bool samplesChangeForFile(int bits, bool difference, bool bigEndianFile);

// `rows` rows of `stride` bytes from `in` into `out` as such a page stores
// them: with `difference`, each sample less the same sample of the pixel
// before it; 16-bit samples read in the machine's order and written in the
// file's. 8- or 16-bit samples, `samples` to a pixel.
void fileSamples(const std::uint8_t* in, std::uint8_t* out, std::size_t rows, std::size_t stride,
                 int samples, int bits, bool difference, bool bigEndianFile);

}  // namespace tarnwick::tiff
