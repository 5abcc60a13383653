// SPDX-License-Identifier: MIT
#include "engine/io/tiffdirectory.h"

namespace tarnwick::io {

// Only the first four bytes are checked, and their first two letters set the byte order; the
// first-directory offset is read later, by firstDirectory().
std::optional<TiffDirectoryReader> TiffDirectoryReader::open(QByteArrayView bytes) {
    if (bytes.startsWith(QByteArrayView("II*\0", 4))) return TiffDirectoryReader(bytes, true);
    if (bytes.startsWith(QByteArrayView("MM\0*", 4))) return TiffDirectoryReader(bytes, false);
    return std::nullopt;
}

std::optional<std::uint32_t> TiffDirectoryReader::value(std::uint64_t offset, int width) const {
    // A width outside 1..4, or a read that would end past the bytes, gives nullopt.
    if (width < 1 || width > 4 || offset + std::uint64_t(width) > std::uint64_t(bytes_.size()))
        return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < width; ++i) {
        // Bytes are gathered from the most significant one down, so little-endian reads run from
        // the last byte back; for example, little-endian 01 02 gives 0x0201.
        const auto at = qsizetype(offset) + (little_ ? width - 1 - i : i);
        v = (v << 8) | std::uint8_t(bytes_[at]);
    }
    return v;
}

std::vector<TiffDirectoryReader::Entry> TiffDirectoryReader::entries(std::uint64_t offset) const {
    std::vector<Entry> list;
    const auto count = value(offset, 2);
    for (std::uint32_t i = 0; count && i < *count; ++i) {
        // Each entry is 12 bytes after the 2-byte count: tag(2), type(2), count(4), value(4).
        const std::uint64_t at = offset + 2 + 12 * std::uint64_t(i);
        const auto tag = value(at, 2), type = value(at + 2, 2), n = value(at + 4, 4),
                   v = value(at + 8, 4);
        // A truncated entry ends the list with the earlier entries kept; a count that cannot be
        // read gives an empty list.
        if (!tag || !type || !n || !v) break;
        list.push_back({*tag, *type, *n, *v, at});
    }
    return list;
}

void putTiff32(bool littleEndian, char* at, std::uint32_t v) {
    // Byte i of v, least significant first, goes to position i for little-endian and to 3-i for
    // big-endian; for example, 0x11223344 big-endian gives 11 22 33 44.
    for (int i = 0; i < 4; ++i) at[littleEndian ? i : 3 - i] = char((v >> (8 * i)) & 0xFF);
}

void putTiff16(bool littleEndian, char* at, std::uint16_t v) {
    at[littleEndian ? 0 : 1] = char(v & 0xFF);
    at[littleEndian ? 1 : 0] = char(v >> 8);
}

}  // namespace tarnwick::io
