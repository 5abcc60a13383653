// SPDX-License-Identifier: MIT
#include "engine/io/spillfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "engine/io/nativename.h"

namespace tarnwick::io {

// Closes only a descriptor that open() obtained; a SpillFile that was never opened, or whose open
// failed, still holds -1 and closes nothing.
SpillFile::~SpillFile() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// O_TMPFILE makes an unnamed regular file in the directory that `path` names, resolved against
// `dir`; O_CLOEXEC keeps child processes from inheriting it.
int anonymousFileIn(int dir, const char* path) {
    return ::openat(dir, path, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

}  // namespace

bool SpillFile::open(int besideFolder, QString* reason) {
    // A second call on an open file succeeds without making another file.
    if (fd_ >= 0) return true;
    const char* tmp = std::getenv("TMPDIR");
    const char* folder = tmp != nullptr && tmp[0] != 0 ? tmp : "/tmp";
    fd_ = anonymousFileIn(AT_FDCWD, folder);
    if (fd_ >= 0) return true;
    // errno is saved before the fallback can overwrite it, so the reported reason always names the
    // TMPDIR folder's failure.
    const int tmpError = errno;
    // A negative besideFolder skips the fallback.
    if (besideFolder >= 0) {
        fd_ = anonymousFileIn(besideFolder, ".");
        if (fd_ >= 0) return true;
    }
    *reason = QStringLiteral("cannot make a temporary file in %1: %2")
                  .arg(fromNativeName(folder), errorText(tmpError));
    // `reason` is written only on failure, and must then be non-null.
    return false;
}

namespace {

// pread or pwrite taken up where a short transfer left off; `none` is the
// error for a transfer that moves nothing.
template <typename Byte, typename Transfer>
int transferFully(Transfer transfer, int fd, Byte* at, std::size_t size, std::uint64_t offset,
                  int none) {
    while (size > 0) {
        const ssize_t n = transfer(fd, at, size, off_t(offset));
        // An interrupted call is retried with the same size and offset.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // With bytes still left, zero means end of file for pread or nothing accepted for pwrite;
        // returning `none` here keeps the loop from spinning.
        if (n == 0) return none;
        // Example: a 10-byte write that moves 6 bytes continues with 4 bytes at offset + 6.
        at += n;
        size -= std::size_t(n);
        offset += std::uint64_t(n);
    }
    return 0;
}

}  // namespace

int readFully(int fd, void* out, std::size_t size, std::uint64_t at) {
    return transferFully(::pread, fd, static_cast<char*>(out), size, at, EIO);
}

int writeFully(int fd, const void* data, std::size_t size, std::uint64_t at) {
    return transferFully(::pwrite, fd, static_cast<const char*>(data), size, at, ENOSPC);
}

QString errorText(int error) {
    return QString::fromStdString(std::generic_category().message(error));
}

}  // namespace tarnwick::io
