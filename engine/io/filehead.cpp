// SPDX-License-Identifier: MIT
#include "engine/io/filehead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "engine/io/nativename.h"

namespace tarnwick::io {

// Opens without blocking or taking a controlling terminal. A failed open or fstat, or anything but
// a regular file, leaves size_ and headSize_ at 0, so ok() is false.
FileHead::FileHead(const QString& path)
    : fd_(::open(toNativeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)) {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return;
    size_ = static_cast<std::uint64_t>(st.st_size);
    const ssize_t got = ::pread(fd_, head_.data(), head_.size(), 0);
    headSize_ = got > 0 ? static_cast<std::size_t>(got) : 0;
}

FileHead::~FileHead() {
    if (fd_ >= 0) ::close(fd_);
}

bool FileHead::read(std::uint64_t at, void* out, std::size_t n) const {
    // Served from the buffer only when the whole range lies inside it. With 65536 bytes held, `at`
    // 65530 and `n` 10 goes to pread, which must return all `n` bytes.
    if (at + n <= headSize_) {
        std::memcpy(out, head_.data() + at, n);
        return true;
    }
    return fd_ >= 0 && ::pread(fd_, out, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
}

}  // namespace tarnwick::io
