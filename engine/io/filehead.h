// SPDX-License-Identifier: MIT
#pragma once
// Private to the engine.

#include <QByteArrayView>
#include <QString>
#include <array>
#include <cstddef>
#include <cstdint>

namespace tarnwick::io {

// The head of a file, read once through a descriptor opened without
// following it into a FIFO or device, for estimates made before a file is
// read whole; reads further in go to the file.
class FileHead {
  public:
    // Bytes read at once; a JPEG whose frame header sits further back
    // (behind large metadata segments) is read segment by segment.
    static constexpr std::size_t kBytes = 64 * 1024;

    explicit FileHead(const QString& path);
    ~FileHead();
    FileHead(const FileHead&) = delete;
    FileHead& operator=(const FileHead&) = delete;

    std::uint64_t size() const { return size_; }
    // A regular file of which something was read.
    bool ok() const { return headSize_ > 0; }

    // What was read at once, for readers that take a whole header.
    QByteArrayView head() const {
        return QByteArrayView(reinterpret_cast<const char*>(head_.data()), qsizetype(headSize_));
    }

    // `n` bytes at `at`; false past the end of the file.
    bool read(std::uint64_t at, void* out, std::size_t n) const;

  private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::array<std::uint8_t, kBytes> head_{};
    std::size_t headSize_ = 0;
};

}  // namespace tarnwick::io
