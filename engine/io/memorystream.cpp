// SPDX-License-Identifier: MIT
#include "engine/io/memorystream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tarnwick::io {

MemoryStream MemoryStream::reading(const QByteArray& source) noexcept {
    MemoryStream s;
    s.input_ = &source;
    return s;
}

MemoryStream MemoryStream::writingInto(QByteArray& target) noexcept {
    MemoryStream s;
    s.output_ = &target;
    return s;
}

std::uint64_t MemoryStream::size() const noexcept {
    // A writing stream reads and measures its own target, so size() grows as writes extend it.
    const QByteArray* data = input_ ? input_ : output_;
    return data ? std::uint64_t(data->size()) : 0;
}

std::size_t MemoryStream::read(void* dst, std::size_t wanted) noexcept {
    const QByteArray* data = input_ ? input_ : output_;
    if (!data) return 0;
    // A position that seek left past the end gives 0 available, so the read copies nothing instead
    // of reading beyond the array.
    const std::uint64_t available = pos_ < size() ? size() - pos_ : 0;
    const auto count = std::size_t(std::min<std::uint64_t>(available, wanted));
    if (count) std::memcpy(dst, data->constData() + pos_, count);
    pos_ += count;
    return count;
}

bool MemoryStream::write(const void* src, std::size_t n) noexcept {
    if (!output_) return false;
    // Growing the array may throw when memory runs out. The catch turns that into false, because
    // no exception may reach the C library's callback.
    try {
        const auto size = std::uint64_t(output_->size());
        // Example: size 10, pos 14, n 4. Four zeros fill bytes 10 to 13, and the resize to 18 then
        // makes room for the new bytes.
        if (pos_ > size) output_->append(qsizetype(pos_ - size), '\0');
        if (pos_ + n > std::uint64_t(output_->size())) output_->resize(qsizetype(pos_ + n));
    } catch (...) {
        return false;
    }
    if (n) std::memcpy(output_->data() + pos_, src, n);
    pos_ += n;
    return true;
}

bool MemoryStream::seek(std::int64_t offset, int whence) noexcept {
    std::int64_t base = 0;
    if (whence == SEEK_CUR) base = std::int64_t(pos_);
    if (whence == SEEK_END) base = std::int64_t(size());
    // Only a position before 0 is refused, and it leaves the position unchanged. A whence other
    // than SEEK_CUR or SEEK_END counts from 0.
    if (base + offset < 0) return false;
    pos_ = std::uint64_t(base + offset);
    return true;
}

}  // namespace tarnwick::io
