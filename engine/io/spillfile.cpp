// SPDX-License-Identifier: MIT
#include "engine/io/spillfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "engine/io/nativename.h"

namespace tarnwick::io {

SpillFile::~SpillFile() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

int anonymousFileIn(int dir, const char* path) {
    return ::openat(dir, path, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

}  // namespace

bool SpillFile::open(int besideFolder, QString* reason) {
    if (fd_ >= 0) return true;
    const char* tmp = std::getenv("TMPDIR");
    const char* folder = tmp != nullptr && tmp[0] != 0 ? tmp : "/tmp";
    fd_ = anonymousFileIn(AT_FDCWD, folder);
    if (fd_ >= 0) return true;
    const int tmpError = errno;
    if (besideFolder >= 0) {
        fd_ = anonymousFileIn(besideFolder, ".");
        if (fd_ >= 0) return true;
    }
    *reason = QStringLiteral("cannot make a temporary file in %1: %2")
                  .arg(fromNativeName(folder), errorText(tmpError));
    return false;
}

int readFully(int fd, void* out, std::size_t size, std::uint64_t at) {
    auto* to = static_cast<char*>(out);
    while (size > 0) {
        const ssize_t n = ::pread(fd, to, size, off_t(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        to += n;
        size -= std::size_t(n);
        at += std::uint64_t(n);
    }
    return 0;
}

int writeFully(int fd, const void* data, std::size_t size, std::uint64_t at) {
    const auto* from = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, from, size, off_t(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return ENOSPC;
        from += n;
        size -= std::size_t(n);
        at += std::uint64_t(n);
    }
    return 0;
}

QString errorText(int error) {
    return QString::fromStdString(std::generic_category().message(error));
}

}  // namespace tarnwick::io
