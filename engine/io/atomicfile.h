// SPDX-License-Identifier: MIT
#pragma once
// Private to the engine: how the batch run reads its sources and writes its
// outputs in folders that may be hostile (links, pipes, full disks).

#include <sys/stat.h>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace tarnwick::io {

// What became of a read or a write: ok, cancelled, or failed with the
// system's own reason ("No space left on device").
struct FileResult {
    enum class Kind { Ok, Cancelled, Failed };
    Kind kind = Kind::Ok;
    QString reason;
    bool ok() const { return kind == Kind::Ok; }
};

// Reads a whole source file. The file is opened without blocking, so a pipe
// or device swapped in for it cannot stall the caller, and its type and size
// are checked on the opened descriptor before a byte is read. A link the
// caller named is followed: sources are what the user chose. Files larger
// than `maxBytes` are refused as too large.
FileResult readSource(const QString& path, std::uint64_t maxBytes, QByteArray* data);

// Opens a source the way readSource does, for a reader that takes it a piece
// at a time (pread): a regular file or a failure, never a pipe or device.
// `fd` gets a descriptor the caller closes, `size` the file's size.
FileResult openSource(const QString& path, int* fd, std::uint64_t* size);

// The rest of a source openSource opened, `size` bytes when it was opened,
// read as readSource reads it: never more than `maxBytes`, however it grows.
FileResult readOpenedSource(int fd, std::uint64_t size, std::uint64_t maxBytes, QByteArray* data);

// Writes `data` as `path`, whole or not at all. The bytes go to a temporary
// file in the target's own folder (anonymous where the file system allows,
// otherwise a hidden name, see isTemporaryName), are flushed to disk and
// then renamed over the name. Nothing is opened through a link: a link at
// the name is replaced, never its target. An existing file's permission bits
// (read, write, execute) are kept. `cancelled` is looked at before the rename.
// An anonymous file goes straight to a name that is free, and is given a
// hidden name first only to replace an existing file, so a process killed
// outright leaves a hidden file only in that instant.
enum class Temporary {
    AnonymousWherePossible,
    Named,  // what file systems without anonymous files get; for tests
};
FileResult writeAtomically(const QString& path, QByteArrayView data,
                           const std::atomic<bool>* cancelled = nullptr,
                           Temporary temporary = Temporary::AnonymousWherePossible);

// A folder that outputs go to, opened once: every write names its file
// relative to this handle, so a folder swapped for a link while a run goes
// on never redirects the files still to come.
class OutputFolder {
  public:
    OutputFolder() = default;
    ~OutputFolder();
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;

    // The user names the folder, so a link there is followed (once, now).
    FileResult open(const QString& path);
    FileResult openNative(const QByteArray& path);
    bool isOpen() const { return fd_ >= 0; }
    int descriptor() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_ = -1;
};

// What a write adds to the bytes.
struct WriteOptions {
    Temporary temporary = Temporary::AnonymousWherePossible;
    // Stored with the file as an extended attribute (kMadeFromAttribute)
    // where the file system keeps them; empty: none.
    QByteArray madeFrom;
    // The modification time the file is given; none: the time it is written.
    std::optional<timespec> modified;
    // The owner and group the file is given, where the user may (the group
    // alone where only that is allowed, else neither).
    std::optional<std::pair<uid_t, gid_t>> owner;
    // Called once the bytes are on disk, just before the file takes its
    // name, with the finished file's identity; a failure it returns stops
    // the write, which then leaves nothing behind.
    std::function<FileResult(const struct stat& made)> beforeReplace;
};
// The extended attribute that tells what an output was made from.
inline constexpr char kMadeFromAttribute[] = "user.tarnwick.made-from";

// The kMadeFromAttribute of the regular file `name` in `folder`, never
// through a link; empty when there is none or no such file. `size` gets
// the file's size.
QByteArray madeFromOf(const OutputFolder& folder, const QByteArray& name, qint64* size);

// A write in two halves, so that the wait for the disk overlaps other work:
// startWrite puts the bytes in the temporary file and sets the disk writing
// them; finish() waits for them, then renames. Between the two the bytes
// need not be held. A write dropped unfinished leaves nothing behind.
class PendingWrite {
  public:
    PendingWrite();
    ~PendingWrite();
    PendingWrite(PendingWrite&&) noexcept;
    PendingWrite& operator=(PendingWrite&&) noexcept;

    bool isPending() const { return state_ != nullptr; }
    // Flushes, renames over the name and makes the rename last, as
    // writeAtomically does; `cancelled` is looked at before the rename.
    // The write is no longer pending afterwards, whatever the result.
    FileResult finish(const std::atomic<bool>* cancelled = nullptr);

    // For a write begun by beginWriteIn: the temporary file, open for
    // writing, and the step that ends its filling as startWriteIn does
    // (attributes, permission bits, times); a failed seal drops the write.
    int descriptor() const;
    FileResult seal(const WriteOptions& options);

  private:
    friend FileResult startWrite(const QString&, QByteArrayView, PendingWrite*,
                                 const WriteOptions&);
    friend FileResult startWriteIn(const OutputFolder&, const QByteArray&, QByteArrayView,
                                   PendingWrite*, const WriteOptions&);
    friend FileResult beginWriteIn(const OutputFolder&, const QByteArray&, PendingWrite*,
                                   const WriteOptions&);
    struct State;
    std::unique_ptr<State> state_;
};
FileResult startWrite(const QString& path, QByteArrayView data, PendingWrite* pending,
                      Temporary temporary = Temporary::AnonymousWherePossible);
// The same with what the write adds; the folder (a link there followed) is
// opened by the write and held until it is finished.
FileResult startWrite(const QString& path, QByteArrayView data, PendingWrite* pending,
                      const WriteOptions& options);
// The same for `name` in an open folder, which must outlive the write.
FileResult startWriteIn(const OutputFolder& folder, const QByteArray& name, QByteArrayView data,
                        PendingWrite* pending, const WriteOptions& options = {});

// The first half of startWriteIn for bytes that are made as they are
// written: the temporary file is made, by the same rules, and left for the
// caller to fill through pending->descriptor() and then seal(). Dropped
// before it is finished, it leaves nothing behind.
FileResult beginWriteIn(const OutputFolder& folder, const QByteArray& name, PendingWrite* pending,
                        const WriteOptions& options = {});

// The hidden name a write uses in folders without anonymous temporary files:
// ".NAME.tarnwick-XXXXXX" with six random letters or digits, NAME cut short
// so the whole fits in 255 bytes.
bool isTemporaryName(const QByteArray& name);

// Removes this program's own temporary files older than `age` from `folder`:
// regular files whose names match isTemporaryName, never through a link.
// They are left by a process killed in the middle of a write. Returns how
// many were removed.
int removeStaleTemporaries(const QString& folder, std::chrono::seconds age);

}  // namespace tarnwick::io
