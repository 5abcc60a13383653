// SPDX-License-Identifier: MIT
#pragma once
// Private to the engine.

#include <QByteArray>
#include <cstddef>
#include <cstdint>

namespace tarnwick::io {

// A file held in memory, behind the read, write and seek callbacks of the C
// libraries (libtiff, libpng, giflib). Nothing here throws: those libraries
// cannot unwind, so running out of memory is a failed write, which each
// callback reports in its library's own way.
class MemoryStream {
  public:
    // Reads `source`, which must outlive the stream; writes fail.
    static MemoryStream reading(const QByteArray& source) noexcept;
    // Writes into `target` from its start, growing it; reads give back what
    // was written (libtiff follows the page chain it has written so far).
    static MemoryStream writingInto(QByteArray& target) noexcept;

    std::uint64_t size() const noexcept;
    std::uint64_t position() const noexcept { return pos_; }

    // Copies up to `wanted` bytes from the position on and moves past them;
    // the number copied, short at the end.
    std::size_t read(void* dst, std::size_t wanted) noexcept;
    // Writes at the position, filling any gap after the end with zeros;
    // false for a reading stream or when memory runs out.
    bool write(const void* src, std::size_t n) noexcept;
    // SEEK_SET, SEEK_CUR or SEEK_END; past the end is allowed (a later write
    // fills the gap), before the start is not.
    bool seek(std::int64_t offset, int whence) noexcept;

  private:
    const QByteArray* input_ = nullptr;
    QByteArray* output_ = nullptr;
    std::uint64_t pos_ = 0;
};

}  // namespace tarnwick::io
