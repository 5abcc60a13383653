// SPDX-License-Identifier: MIT
#include "engine/formats/png/chunks.h"

#include <libdeflate.h>

#include <algorithm>

namespace tarnwick::png {

std::uint32_t crc(std::uint32_t running, const void* bytes, std::size_t size) {
    // libdeflate gives 0 back for no buffer at all, whatever the running value.
    if (size == 0) return running;
    // The running value is passed straight on, so a CRC can be carried across separate buffers, as
    // appendChunk does with the header bytes and then the data.
    return static_cast<std::uint32_t>(libdeflate_crc32(running, bytes, size));
}

void appendChunk(QByteArray& out, const char* type, const void* data, std::size_t size,
                 std::optional<std::uint32_t> sequence) {
    const std::size_t prefix = sequence ? 4 : 0;
    std::uint8_t head[12];
    // The length counts the data plus the sequence prefix, but not the type or the CRC: 100 data
    // bytes with a sequence number give 104.
    putBe32(head, static_cast<std::uint32_t>(size + prefix));
    for (int i = 0; i < 4; ++i) head[4 + i] = std::uint8_t(type[i]);
    if (sequence) putBe32(head + 8, *sequence);
    // The CRC covers the type, then the prefix, then the data, and never the length field, so it
    // starts at head + 4.
    const std::uint32_t sum = crc(crc(0, head + 4, 4 + prefix), data, size);
    std::uint8_t tail[4];
    putBe32(tail, sum);
    out.append(reinterpret_cast<const char*>(head), qsizetype(8 + prefix));
    if (size > 0) out.append(static_cast<const char*>(data), static_cast<qsizetype>(size));
    out.append(reinterpret_cast<const char*>(tail), 4);
}

std::optional<Chunk> chunkAt(QByteArrayView file, std::uint64_t at) {
    const auto size = static_cast<std::uint64_t>(file.size());
    // The first test keeps size - at from wrapping; eight bytes are needed for the length and the
    // type.
    if (at > size || size - at < 8) return std::nullopt;
    Chunk c;
    c.at = at;
    c.length = be32(reinterpret_cast<const std::uint8_t*>(file.data()) + at);
    c.type = file.sliced(qsizetype(at + 4), 4);
    const std::uint64_t available = size - at - 8;
    c.data =
        file.sliced(qsizetype(at + 8), qsizetype(std::min<std::uint64_t>(c.length, available)));
    // A chunk is complete only when its data and the four CRC bytes fit: with 10 bytes after the
    // type, a length of 6 is complete and a length of 7 is not. The available >= 4 test keeps
    // available - 4 from wrapping.
    c.complete = available >= 4 && c.length <= available - 4;
    return c;
}

void forEachChunk(QByteArrayView file, const std::function<bool(const Chunk&)>& visit) {
    if (!file.startsWith(kSignature)) return;
    // Incomplete chunks are still visited. The walk stops only when the next offset leaves no room
    // for a length and a type.
    for (std::optional<Chunk> c = chunkAt(file, 8); c; c = chunkAt(file, c->next()))
        if (!visit(*c)) return;
}

std::uint32_t HeaderFields::channels() const {
    switch (colorType) {
        case 2:
            return 3;
        case 4:
            return 2;
        case 6:
            return 4;
        default:
            return 1;
    }
}

std::optional<HeaderFields> headerFields(QByteArrayView first) {
    const std::optional<Chunk> ihdr = chunkAt(first, kSignature.size());
    // 29 bytes are the 8-byte signature, the length and the type, then the 13 bytes of IHDR data.
    // The IHDR length field itself is not checked.
    if (!ihdr || ihdr->type != "IHDR" || first.size() < 29) return std::nullopt;
    const auto* h = reinterpret_cast<const std::uint8_t*>(first.data());
    HeaderFields fields;
    fields.width = be32(h + 16);
    fields.height = be32(h + 20);
    fields.bitDepth = h[24];
    fields.colorType = h[25];
    // Offsets 26 and 27, the compression and filter methods, are not read.
    fields.interlace = h[28];
    return fields;
}

}  // namespace tarnwick::png
