// SPDX-License-Identifier: MIT
#pragma once
// Private to the engine: room on disk for a picture too large to hold, and
// the reading and writing of open files a piece at a time.

#include <QString>
#include <cstddef>
#include <cstdint>

namespace tarnwick::io {

// An unlinked temporary file: it has no name from the moment it is made, so
// it never outlives the descriptor, whatever ends the process. It is made in
// TMPDIR (/tmp when unset), or, where that cannot take one, in `besideFolder`
// (an open folder descriptor, usually the output's). Read and written with
// pread and pwrite, never mapped, so that what it holds stays on disk and
// out of the process's resident memory.
class SpillFile {
  public:
    SpillFile() = default;
    ~SpillFile();
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;

    // False with `reason` set when neither place takes a file.
    bool open(int besideFolder, QString* reason);
    bool isOpen() const { return fd_ >= 0; }
    int descriptor() const { return fd_; }

  private:
    int fd_ = -1;
};

// Every byte or an error number: pread and pwrite taken up where a short
// transfer left off. A read past the end of the file fails with EIO; a
// write that takes nothing is a full device (ENOSPC).
int readFully(int fd, void* out, std::size_t size, std::uint64_t at);
int writeFully(int fd, const void* data, std::size_t size, std::uint64_t at);

// The system's words for an error number: "No space left on device".
QString errorText(int error);

}  // namespace tarnwick::io
