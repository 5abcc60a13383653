// SPDX-License-Identifier: MIT
#include "engine/io/atomicfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "engine/io/nativename.h"
#include "engine/io/spillfile.h"

namespace tarnwick::io {
namespace {

// A file descriptor that closes itself.
class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    ~Descriptor() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

QString systemReason(int error) {
    return QString::fromStdString(std::generic_category().message(error));
}

FileResult failed(int error) {
    return {FileResult::Kind::Failed, systemReason(error)};
}

FileResult failed(const QString& reason) {
    return {FileResult::Kind::Failed, reason};
}

constexpr char kTemporaryMark[] = ".tarnwick-";
constexpr int kRandomLetters = 6;

QByteArray randomLetters() {
    static constexpr char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[kRandomLetters] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // Only uniqueness matters; O_EXCL guards against a clash.
        static std::atomic<unsigned> counter{0};
        const unsigned seed = counter++ ^ static_cast<unsigned>(::getpid()) ^
                              static_cast<unsigned>(std::time(nullptr));
        for (int i = 0; i < kRandomLetters; ++i) bytes[i] = static_cast<unsigned char>(seed >> i);
    }
    QByteArray letters;
    for (unsigned char b : bytes) letters += kAlphabet[b % (sizeof kAlphabet - 1)];
    return letters;
}

QByteArray temporaryNameFor(const QByteArray& name) {
    const qsizetype room = NAME_MAX - 1 - qsizetype(sizeof kTemporaryMark - 1) - kRandomLetters;
    return '.' + name.left(room) + kTemporaryMark + randomLetters();
}

// A hidden temporary file of our own in `dir`; O_EXCL never opens through a
// link, nor an existing file.
Descriptor createNamedTemporary(int dir, const QByteArray& name, QByteArray* hidden, int* error) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        *hidden = temporaryNameFor(name);
        Descriptor fd(::openat(dir, hidden->constData(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd) return fd;
        if (errno != EEXIST) break;
    }
    // The name is not ours, and is not to be removed.
    *error = errno;
    hidden->clear();
    return Descriptor();
}

QByteArray procPath(int fd) {
    return "/proc/self/fd/" + QByteArray::number(fd);
}

// Gives an anonymous temporary file a hidden name, so it can be renamed
// over the target (linkat cannot replace a name).
bool nameAnonymous(int dir, int fd, const QByteArray& name, QByteArray* hidden) {
    const QByteArray self = procPath(fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        *hidden = temporaryNameFor(name);
        if (::linkat(AT_FDCWD, self.constData(), dir, hidden->constData(), AT_SYMLINK_FOLLOW) == 0)
            return true;
        if (errno != EEXIST) break;
    }
    const int error = errno;  // for the caller, whatever clearing does
    hidden->clear();
    errno = error;
    return false;
}

// A filled temporary file given what it keeps besides its bytes, and set on
// its way to disk: the writing is started, not waited for.
bool finishFilling(int fd, mode_t keptMode, const WriteOptions& options, int* error) {
    const QByteArray& madeFrom = options.madeFrom;
    // A file system without extended attributes keeps the file without one;
    // the file is no less whole.
    if (!madeFrom.isEmpty())
        ::fsetxattr(fd, kMadeFromAttribute, madeFrom.constData(), std::size_t(madeFrom.size()), 0);
    // Before the mode, as a change of owner clears some of its bits.
    // A group the user is not in stays the user's own: nothing to tell.
    if (options.owner && ::fchown(fd, options.owner->first, options.owner->second) != 0) {
        [[maybe_unused]] const int groupOnly = ::fchown(fd, uid_t(-1), options.owner->second);
    }
    if (keptMode && ::fchmod(fd, keptMode) != 0) {
        *error = errno;
        return false;
    }
    // After the last byte, which would otherwise move it again.
    if (options.modified) {
        const timespec times[2] = {{0, UTIME_OMIT}, *options.modified};
        if (::futimens(fd, times) != 0) {
            *error = errno;
            return false;
        }
    }
    // Only a hint; the flush before the rename is what makes the bytes last.
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    return true;
}

// Splits a path into its folder (the user's choice, links there are
// followed) and its last name (never followed).
bool splitPath(const QString& path, QByteArray* folder, QByteArray* name) {
    const QByteArray native = toNativeName(path);
    const qsizetype slash = native.lastIndexOf('/');
    *folder = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : native.left(slash);
    *name = native.mid(slash + 1);
    return !name->isEmpty() && *name != "." && *name != "..";
}

}  // namespace

FileResult openSource(const QString& path, int* fd, std::uint64_t* size) {
    *fd = -1;
    const QByteArray native = toNativeName(path);
    const auto wrongType = [](mode_t mode) -> std::optional<FileResult> {
        if (S_ISDIR(mode)) return failed(QStringLiteral("This is a folder, not a picture"));
        // A pipe or a device would block the worker or never end.
        if (!S_ISREG(mode)) return failed(QStringLiteral("This is not a regular file"));
        return std::nullopt;
    };
    // Looked at first so that a device is never opened at all.
    struct stat info {};
    if (::stat(native.constData(), &info) == 0)
        if (auto refused = wrongType(info.st_mode)) return *refused;
    // Without blocking: a pipe swapped in after the look above opens at once.
    Descriptor opened(::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!opened) return failed(errno);
    if (::fstat(opened.get(), &info) != 0) return failed(errno);
    if (auto refused = wrongType(info.st_mode)) return *refused;
    *size = info.st_size < 0 ? 0 : std::uint64_t(info.st_size);
    *fd = opened.release();
    return {};
}

FileResult readSource(const QString& path, std::uint64_t maxBytes, QByteArray* data) {
    int opened = -1;
    std::uint64_t size = 0;
    if (FileResult result = openSource(path, &opened, &size); !result.ok()) return result;
    const Descriptor fd(opened);
    return readOpenedSource(fd.get(), size, maxBytes, data);
}

FileResult readOpenedSource(int fd, std::uint64_t size, std::uint64_t maxBytes, QByteArray* data) {
    const auto tooLarge = [] { return failed(QStringLiteral("The file is too large to process")); };
    if (size > maxBytes) return tooLarge();

    // The file may change while it is read; never more than the limit.
    data->clear();
    data->reserve(qsizetype(size));
    char chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(errno);
        if (n == 0) break;
        if (std::uint64_t(data->size()) + std::uint64_t(n) > maxBytes) return tooLarge();
        data->append(chunk, n);
    }
    return {};
}

struct PendingWrite::State {
    Descriptor ownDir;  // for a write by path; else the caller's folder holds it
    int dir = -1;
    Descriptor fd;
    QByteArray name;
    QByteArray hidden;       // the temporary file's name in `dir`
    bool anonymous = false;  // no name yet: one is given just before the rename
    mode_t keptMode = 0;     // the permission bits of the file it replaces
    std::function<FileResult(const struct stat&)> beforeReplace;

    ~State() {
        if (dir >= 0 && !hidden.isEmpty()) ::unlinkat(dir, hidden.constData(), 0);
    }
};

PendingWrite::PendingWrite() = default;
PendingWrite::~PendingWrite() = default;
PendingWrite::PendingWrite(PendingWrite&&) noexcept = default;
PendingWrite& PendingWrite::operator=(PendingWrite&&) noexcept = default;

OutputFolder::~OutputFolder() {
    if (fd_ >= 0) ::close(fd_);
}

FileResult OutputFolder::open(const QString& path) {
    return openNative(toNativeName(path));
}

FileResult OutputFolder::openNative(const QByteArray& path) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return failed(errno);
    return {};
}

QByteArray madeFromOf(const OutputFolder& folder, const QByteArray& name, qint64* size) {
    const Descriptor fd(::openat(folder.descriptor(), name.constData(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    *size = info.st_size;
    char value[1024];
    const ssize_t n = ::fgetxattr(fd.get(), kMadeFromAttribute, value, sizeof value);
    if (n <= 0) return {};
    return QByteArray(value, n);
}

FileResult startWrite(const QString& path, QByteArrayView data, PendingWrite* pending,
                      Temporary temporary) {
    WriteOptions options;
    options.temporary = temporary;
    return startWrite(path, data, pending, options);
}

FileResult startWrite(const QString& path, QByteArrayView data, PendingWrite* pending,
                      const WriteOptions& options) {
    pending->state_.reset();
    QByteArray folderPath;
    QByteArray name;
    if (!splitPath(path, &folderPath, &name)) return failed(EISDIR);
    OutputFolder folder;
    if (FileResult opened = folder.openNative(folderPath); !opened.ok()) return opened;
    const FileResult started = startWriteIn(folder, name, data, pending, options);
    // The write keeps the folder open until it is finished.
    if (started.ok()) pending->state_->ownDir = Descriptor(folder.release());
    return started;
}

FileResult startWriteIn(const OutputFolder& folder, const QByteArray& name, QByteArrayView data,
                        PendingWrite* pending, const WriteOptions& options) {
    if (FileResult begun = beginWriteIn(folder, name, pending, options); !begun.ok()) return begun;
    // At the start of the new file, which nothing else writes.
    if (const int error =
            writeFully(pending->descriptor(), data.data(), std::size_t(data.size()), 0);
        error != 0) {
        pending->state_.reset();
        return failed(error);
    }
    return pending->seal(options);
}

FileResult beginWriteIn(const OutputFolder& folder, const QByteArray& name, PendingWrite* pending,
                        const WriteOptions& options) {
    pending->state_.reset();
    auto state = std::make_unique<PendingWrite::State>();
    state->name = name;
    if (name.isEmpty() || name == "." || name == ".." || name.contains('/')) return failed(EISDIR);
    if (name.size() > NAME_MAX) return failed(ENAMETOOLONG);
    state->dir = folder.descriptor();
    const int dir = state->dir;
    if (dir < 0) return failed(EBADF);
    const Temporary temporary = options.temporary;

    struct stat old {};
    if (::fstatat(dir, name.constData(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(old.st_mode)) return failed(EISDIR);
        // Read and write bits only: a set-user-ID bit planted on a file in a
        // shared folder is not handed on to ours.
        if (S_ISREG(old.st_mode)) state->keptMode = old.st_mode & 0777;
    }

    int error = 0;
    Descriptor& fd = state->fd;
    // An anonymous file is named through /proc when it is finished; without
    // /proc it could not be, so a named one is used from the start.
    static const bool canNameAnonymous = ::access("/proc/self/fd", X_OK) == 0;
    if (temporary == Temporary::AnonymousWherePossible && canNameAnonymous)
        fd = Descriptor(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    else
        errno = EOPNOTSUPP;
    state->anonymous = bool(fd);
    if (!state->anonymous) {
        // Only a file system without anonymous files falls back; any other
        // reason (no permission, no space) is the answer.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
            return failed(errno);
        fd = createNamedTemporary(dir, name, &state->hidden, &error);
        if (!fd) return failed(error);
    }
    pending->state_ = std::move(state);
    return {};
}

int PendingWrite::descriptor() const {
    return state_ ? state_->fd.get() : -1;
}

FileResult PendingWrite::seal(const WriteOptions& options) {
    if (!state_) return failed(EBADF);
    int error = 0;
    if (!finishFilling(state_->fd.get(), state_->keptMode, options, &error)) {
        state_.reset();
        return failed(error);
    }
    state_->beforeReplace = options.beforeReplace;
    return {};
}

FileResult PendingWrite::finish(const std::atomic<bool>* cancelled) {
    // Gone whatever happens; its destructor removes the temporary file
    // unless the rename took it.
    const std::unique_ptr<State> state = std::move(state_);
    if (!state) return failed(EBADF);
    if (::fsync(state->fd.get()) != 0) return failed(errno);
    if (cancelled && cancelled->load()) return {FileResult::Kind::Cancelled, {}};
    if (state->beforeReplace) {
        struct stat made {};
        if (::fstat(state->fd.get(), &made) != 0) return failed(errno);
        if (FileResult ready = state->beforeReplace(made); !ready.ok()) return ready;
    }
    // Named only now, so that a run killed while it waits leaves nothing;
    // straight at its name when that is free, so nothing hidden is ever
    // seen. Only replacing a file takes a hidden name and a rename.
    const int dir = state->dir;
    if (state->anonymous) {
        if (::linkat(AT_FDCWD, procPath(state->fd.get()).constData(), dir, state->name.constData(),
                     AT_SYMLINK_FOLLOW) == 0) {
            if (::close(state->fd.release()) != 0 && errno != EINTR) return failed(errno);
            ::fsync(dir);
            return {};
        }
        if (errno != EEXIST) return failed(errno);
        // One name-and-rename at a time in the process: workers queueing
        // for the folder inside the kernel would otherwise each hold a named
        // file, and a kill then leaves every one of them behind.
        static std::mutex naming;
        const std::lock_guard oneAtATime(naming);
        if (!nameAnonymous(dir, state->fd.get(), state->name, &state->hidden)) return failed(errno);
        if (::renameat(dir, state->hidden.constData(), dir, state->name.constData()) != 0)
            return failed(errno);
        state->hidden.clear();
        if (::close(state->fd.release()) != 0 && errno != EINTR) return failed(errno);
        ::fsync(dir);
        return {};
    }
    if (::close(state->fd.release()) != 0 && errno != EINTR) return failed(errno);
    // The rename replaces whatever is at the name, a link included, and never
    // looks through it.
    if (::renameat(dir, state->hidden.constData(), dir, state->name.constData()) != 0)
        return failed(errno);
    state->hidden.clear();
    ::fsync(dir);  // the rename lasts; a failure here loses nothing written
    return {};
}

FileResult writeAtomically(const QString& path, QByteArrayView data,
                           const std::atomic<bool>* cancelled, Temporary temporary) {
    PendingWrite pending;
    const FileResult started = startWrite(path, data, &pending, temporary);
    if (!started.ok()) return started;
    return pending.finish(cancelled);
}

bool isTemporaryName(const QByteArray& name) {
    const qsizetype markLength = qsizetype(sizeof kTemporaryMark - 1);
    const qsizetype mark = name.size() - kRandomLetters - markLength;
    if (!name.startsWith('.') || mark < 1 || name.mid(mark, markLength) != kTemporaryMark)
        return false;
    for (qsizetype i = name.size() - kRandomLetters; i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

int removeStaleTemporaries(const QString& folder, std::chrono::seconds age) {
    const Descriptor dir(
        ::open(toNativeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return 0;
    // The listing gets a descriptor of its own; closedir closes it.
    DIR* listing = ::fdopendir(::dup(dir.get()));
    if (!listing) return 0;
    const std::time_t now = std::time(nullptr);
    int removed = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const QByteArray name(entry->d_name);
        if (!isTemporaryName(name)) continue;
        struct stat info {};
        if (::fstatat(dir.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode) || now - info.st_mtime < age.count())
            continue;
        // unlinkat removes a name, never what a link points at.
        if (::unlinkat(dir.get(), entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(listing);
    return removed;
}

}  // namespace tarnwick::io
