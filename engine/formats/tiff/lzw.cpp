// SPDX-License-Identifier: MIT
#include "engine/formats/tiff/lzw.h"

#include <array>
#include <bit>
#include <cstring>

namespace tarnwick::tiff {

namespace {

constexpr std::uint32_t kClear = 256;
constexpr std::uint32_t kEnd = 257;
constexpr std::uint32_t kFirstFree = 258;
constexpr int kMinWidth = 9;
// libtiff's reader grows to 12 bits as the table reaches 4095 codes and
// has no wider codes: the table starts again before its last two.
constexpr std::uint32_t kTableFull = 4094;
constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

// A node's child for a byte sits at node * 9 + kSpread[byte]: one step
// (lea and add) from its parent, where a full hash would cost a multiply in
// every byte's chain. The spread, fixed pseudo-random values, keeps the
// children of one node and the same byte after different nodes apart.
constexpr auto kSpread = [] {
    std::array<std::uint32_t, 256> spread{};
    std::uint32_t x = 0x9E3779B9u;
    for (auto& s : spread) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s = x;
    }
    return spread;
}();

// Codes packed most significant bit first. Every code stores eight bytes
// and moves on by the whole bytes it completed, with no branch to
// mispredict; the output has room for the bytes stored past its end.
class BitWriter {
  public:
    explicit BitWriter(std::uint8_t* out) : out_(out), start_(out) {}

    void put(std::uint32_t code, int width) {
        count_ += width;
        bits_ |= std::uint64_t{code} << (64 - count_);
        std::uint64_t word = bits_;
        if constexpr (std::endian::native == std::endian::little) word = byteSwapped(word);
        std::memcpy(out_, &word, 8);
        const int whole = count_ & ~7;
        out_ += whole >> 3;
        bits_ <<= whole;
        count_ &= 7;
    }

    // The last bits, padded with zeros to a whole byte.
    std::size_t finish() {
        if (count_ > 0) *out_++ = std::uint8_t(bits_ >> 56);
        return std::size_t(out_ - start_);
    }

  private:
    static std::uint64_t byteSwapped(std::uint64_t v) { return __builtin_bswap64(v); }

    std::uint8_t* out_;
    std::uint8_t* const start_;
    std::uint64_t bits_ = 0;  // pending bits, from the top
    int count_ = 0;           // how many; fewer than 8 between codes
};

}  // namespace

LzwCoder::LzwCoder()
    : keys_(std::make_unique<std::uint32_t[]>(kRoots)),
      codes_(std::make_unique<std::uint16_t[]>(kRoots + 256)) {
    for (std::uint32_t byte = 0; byte < 256; ++byte) codes_[kRoots + byte] = std::uint16_t(byte);
}

std::size_t LzwCoder::worstSize(std::size_t size) {
    // A code per byte at most, a clear code every few thousand, the first
    // clear and the end code: never wider than 12 bits.
    const std::size_t codes = size + size / 1024 + 4;
    return codes / 2 * 3 + 16;
}

std::size_t LzwCoder::code(const std::uint8_t* data, std::size_t size, std::uint8_t* out) {
    BitWriter bits(out);
    bits.put(kClear, kMinWidth);
    if (size == 0) {
        bits.put(kEnd, kMinWidth);
        return bits.finish();
    }
    constexpr std::uint32_t mask = kRoots - 1;
    std::uint32_t* const keys = keys_.get();
    std::uint16_t* const codes = codes_.get();
    const auto empty = [&] { std::memset(keys, 0xFF, sizeof(std::uint32_t) * kRoots); };
    empty();
    std::uint32_t free = kFirstFree;
    int width = kMinWidth;
    std::uint32_t node = kRoots + data[0];
    std::size_t i = 1;
    std::uint32_t byte = 0, key = 0, slot = 0;
    // Extends the string at `node` by byte i; false where no code is made
    // for that string yet, with `slot` the empty slot it would take.
    const auto extend = [&](std::size_t at) {
        byte = data[at];
        key = node << 8 | byte;
        slot = (node * 9 + kSpread[byte]) & mask;
        std::uint32_t held = keys[slot];
        if (held == key) [[likely]]
            return true;
        while (held != kEmpty) {
            slot = (slot + 1) & mask;
            held = keys[slot];
            if (held == key) return true;
        }
        return false;
    };
    // Two bytes a turn: most bytes extend the string, and the loop's own
    // test is then paid half as often.
    while (i < size) {
        if (extend(i)) {
            node = slot;
            ++i;
            if (i == size) break;
            if (extend(i)) {
                node = slot;
                ++i;
                continue;
            }
        }
        ++i;
        bits.put(codes[node], width);
        keys[slot] = key;
        codes[slot] = std::uint16_t(free);
        ++free;
        node = kRoots + byte;
        if (free == kTableFull) [[unlikely]] {
            bits.put(kClear, width);
            free = kFirstFree;
            width = kMinWidth;
            empty();
        } else if (free == (1u << width)) [[unlikely]] {
            ++width;
        }
    }
    const std::uint32_t ent = codes[node];
    bits.put(ent, width);
    // The reader makes one more code from the last one it reads, and widens
    // its codes by that count before it reads the end code; where that
    // fills its table, the table starts again first, as libtiff's own
    // coder does.
    if (free + 1 == kTableFull) {
        bits.put(kClear, width);
        width = kMinWidth;
    } else if (free + 1 == (1u << width)) {
        ++width;
    }
    bits.put(kEnd, width);
    return bits.finish();
}

bool samplesChangeForFile(int bits, bool difference, bool bigEndianFile) {
    return difference || (bits == 16 && bigEndianFile != (std::endian::native == std::endian::big));
}

void fileSamples(const std::uint8_t* in, std::uint8_t* out, std::size_t rows, std::size_t stride,
                 int samples, int bits, bool difference, bool bigEndianFile) {
    // Where the samples stay as they are, the whole rows are one run.
    const auto s = difference ? std::size_t(samples) : stride;
    if (bits == 8) {
        for (std::size_t r = 0; r < rows; ++r) {
            const std::uint8_t* from = in + r * stride;
            std::uint8_t* to = out + r * stride;
            std::memcpy(to, from, std::min(s, stride));
            for (std::size_t i = s; i < stride; ++i) to[i] = std::uint8_t(from[i] - from[i - s]);
        }
        return;
    }
    const bool swap = bigEndianFile != (std::endian::native == std::endian::big);
    const std::size_t count = stride / 2;
    const std::size_t step = difference ? std::size_t(samples) : count;
    for (std::size_t r = 0; r < rows; ++r) {
        const std::uint8_t* from = in + r * stride;
        std::uint8_t* to = out + r * stride;
        for (std::size_t i = 0; i < count; ++i) {
            std::uint16_t v;
            std::memcpy(&v, from + 2 * i, 2);
            if (i >= step) {
                std::uint16_t before;
                std::memcpy(&before, from + 2 * (i - step), 2);
                v = std::uint16_t(v - before);
            }
            if (swap) v = std::uint16_t(v << 8 | v >> 8);
            std::memcpy(to + 2 * i, &v, 2);
        }
    }
}

}  // namespace tarnwick::tiff
