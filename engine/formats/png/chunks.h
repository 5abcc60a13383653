// SPDX-License-Identifier: MIT
#pragma once
// Private to the PNG folder: the one walk over a PNG file's chunks, the
// one way a chunk is written and the one reading of the header's fields
// from the file's first bytes, shared by the codec, the metadata splicing
// and the estimate. None needs libpng.

#include <QByteArray>
#include <QByteArrayView>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "engine/core/image.h"

namespace tarnwick::png {

inline constexpr QByteArrayView kSignature("\x89PNG\r\n\x1A\n", 8);

inline std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

inline void putBe32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

// A chunk's CRC, run on over `size` more bytes of its type and data; a new
// chunk's starts from 0.
std::uint32_t crc(std::uint32_t running, const void* bytes, std::size_t size);

// Appends a whole chunk: length, type, the sequence number when given (an
// animation's fdAT), the data and the CRC.
void appendChunk(QByteArray& out, const char* type, const void* data, std::size_t size,
                 std::optional<std::uint32_t> sequence = std::nullopt);

struct Chunk {
    std::uint64_t at = 0;  // where its length field starts
    std::uint32_t length = 0;
    QByteArrayView type;  // four bytes
    // Its data, as much of it as the file holds.
    QByteArrayView data;
    // Data and CRC lie within the file.
    bool complete = false;

    std::uint64_t next() const { return at + 12 + std::uint64_t{length}; }
};

// The chunk whose length field starts at `at`, when its length and type lie
// within the file.
std::optional<Chunk> chunkAt(QByteArrayView file, std::uint64_t at);

// Every chunk after the signature in file order, lenient: the walk ends at
// the end of the file, or when `visit` returns false. CRCs are not checked.
void forEachChunk(QByteArrayView file, const std::function<bool(const Chunk&)>& visit);

// What IHDR says, as the estimate and the streamed turn take it before
// anything else of the file is read.
struct HeaderFields {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    int bitDepth = 0;
    int colorType = 0;
    int interlace = 0;

    std::uint32_t channels() const;
    // A pixel's bytes as a turn keeps the samples: below eight bits, one a
    // sample.
    std::uint64_t bytesPerPixel() const { return channels() * (bitDepth == 16 ? 2 : 1); }
    std::uint64_t rasterBytes() const { return width * height * bytesPerPixel(); }
    // Whether a same-format turn goes from file to file (see
    // Limits::streamAboveBytes): a non-interlaced picture of eight or
    // sixteen bits a sample whose raster is past the threshold.
    bool streams(const Limits& limits) const {
        return interlace == 0 && bitDepth >= 8 && rasterBytes() > limits.streamAboveBytes;
    }
};

// The fields of the IHDR chunk that follows the signature in `first`, the
// file's first 29 bytes (or more); nothing when no IHDR is there. The
// signature itself is not looked at.
std::optional<HeaderFields> headerFields(QByteArrayView first);

}  // namespace tarnwick::png
