// SPDX-License-Identifier: MIT
#pragma once
// Private to the engine.

#include <QByteArrayView>
#include <cstdint>
#include <optional>
#include <vector>

namespace tarnwick::io {

// Stores a 4-byte or 2-byte value in the byte order a TIFF header named.
void putTiff32(bool littleEndian, char* at, std::uint32_t v);
void putTiff16(bool littleEndian, char* at, std::uint16_t v);

// The directories of a classic TIFF structure held in memory: a TIFF file,
// EXIF data, or a JPEG's multi-picture index. Every read is checked against
// the end of the bytes given; offsets count from the header.
class TiffDirectoryReader {
  public:
    // `bytes` must begin with a classic TIFF header ("II*\0" or "MM\0*");
    // nullopt otherwise (BigTIFF included).
    static std::optional<TiffDirectoryReader> open(QByteArrayView bytes);

    bool littleEndian() const { return little_; }

    // The unsigned value of `width` bytes (1 to 4) at `offset`; nullopt past
    // the end.
    std::optional<std::uint32_t> value(std::uint64_t offset, int width) const;
    std::optional<std::uint32_t> firstDirectory() const { return value(4, 4); }

    struct Entry {
        std::uint32_t tag = 0;
        std::uint32_t type = 0;
        std::uint32_t count = 0;
        std::uint32_t value = 0;   // the value itself, or where it is
        std::uint64_t offset = 0;  // of the entry
    };
    // The entries of the directory at `offset`, up to the first that does
    // not fit in the bytes.
    std::vector<Entry> entries(std::uint64_t offset) const;

    // Stores a 4-byte value in this structure's byte order.
    void put32(char* at, std::uint32_t v) const { putTiff32(little_, at, v); }
    // Stores a 2-byte value in this structure's byte order.
    void put16(char* at, std::uint16_t v) const { putTiff16(little_, at, v); }

  private:
    TiffDirectoryReader(QByteArrayView bytes, bool little) : bytes_(bytes), little_(little) {}
    QByteArrayView bytes_;
    bool little_;
};

}  // namespace tarnwick::io
