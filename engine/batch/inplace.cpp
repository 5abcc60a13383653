// SPDX-License-Identifier: MIT
#include "engine/batch/inplace.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "engine/batch/batchrun.h"
#include "engine/batch/paths.h"
#include "engine/formats/formattable.h"
#include "engine/io/nativename.h"

namespace tarnwick::inplace {
namespace {

// Turns the C library's text for an errno value, which comes in the locale's encoding, into a
// QString for messages.
QString systemReason(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Shorthand for a failed FileResult that carries its reason, as the callback in prepareWrite
// returns it.
io::FileResult failed(const QString& reason) {
    return {io::FileResult::Kind::Failed, reason};
}

// The folder part of a native path: "a/b.png" gives "a", "b.png" gives ".", and "/b.png" gives
// "/", because left(0) would give an empty path that no system call accepts.
QByteArray folderOf(const QByteArray& native) {
    const qsizetype slash = native.lastIndexOf('/');
    return slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : native.left(slash);
}

// Device and inode together name one file whatever path reached it, so a second hard link or a
// swapped-in file is told apart from the original.
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The backup sits beside the source as its full name, a dot and the suffix: "x.png" with "bak"
// gives "x.png.bak".
QByteArray backupOf(const QByteArray& native, const QString& suffix) {
    return native + '.' + io::toNativeName(suffix);
}

// The original under its backup name: a second name of the same file where
// the file system allows it, else a copy with its date. A backup that is
// already this very file was made by a run stopped before its rename.
std::optional<QString> makeBackup(const QByteArray& native, const struct stat& now,
                                  const QString& suffix) {
    const QByteArray backup = backupOf(native, suffix);
    const QString shown = io::fromNativeName(backup);
    const auto exists = [&] {
        return QStringLiteral("the backup %1 already exists; the file is left as it is").arg(shown);
    };
    // lstat, so that a link at the backup name counts as a different file. An existing backup that
    // is the same inode is left alone; any other existing backup refuses the whole replacement, so
    // nothing is overwritten.
    struct stat existing {};
    if (::lstat(backup.constData(), &existing) == 0)
        return sameFile(existing, now) ? std::nullopt : std::optional<QString>(exists());
    if (::link(native.constData(), backup.constData()) == 0) return std::nullopt;
    // The backup name can appear between the lstat above and the link.
    if (errno == EEXIST) return exists();
    // Only errors meaning that this file system gives no second name here lead to a copy. Any
    // other error ends the attempt with its reason.
    if (errno != EPERM && errno != EXDEV && errno != EMLINK && errno != EOPNOTSUPP)
        return QStringLiteral("cannot make the backup %1: %2").arg(shown, systemReason(errno));
    QByteArray bytes;
    const io::FileResult read = io::readSource(io::fromNativeName(native),
                                               std::numeric_limits<std::uint64_t>::max(), &bytes);
    io::PendingWrite copy;
    io::WriteOptions keep;
    keep.modified = now.st_mtim;
    keep.owner = std::pair{now.st_uid, now.st_gid};
    // Starting from the read's own result lets a failed read report its reason through the same
    // message as a failed write.
    io::FileResult written = read;
    if (read.ok()) written = io::startWrite(shown, bytes, &copy, keep);
    if (written.ok()) written = copy.finish();
    if (!written.ok())
        return QStringLiteral("cannot make the backup %1: %2").arg(shown, written.reason);
    return std::nullopt;
}

}  // namespace

std::optional<QString> refusal(const QString& source, const struct stat& info) {
    // Checked first: the later checks would look at the link's own name and folder, not at the
    // picture it leads to.
    if (S_ISLNK(info.st_mode))
        return QStringLiteral(
            "it is a symbolic link, which is not replaced; name the file it leads to instead");
    const QString extension = GetExtension(GetFileName(source)).toLower();
    // When the output extension differs from the source's, the result would be a different format
    // stored under the old name.
    if (outputExtension(extension) != extension)
        return QStringLiteral("a .%1 file would be written as %2, so it is not replaced")
            .arg(extension,
                 QString::fromLatin1(formatRow(outputFormatForExtension(extension)).name));
    const QByteArray folder = folderOf(io::toNativeName(source));
    // The temporary file is made in this folder and renamed within it, so the folder must be
    // writable, not just the file. errno is still the one from access here.
    if (::access(folder.constData(), W_OK) != 0)
        return QStringLiteral("its folder %1 cannot be written (%2), so it is left as it is")
            .arg(io::fromNativeName(folder), systemReason(errno));
    return std::nullopt;
}

QString hardLinkWarning(const QString& source, const struct stat& info, const RunOptions& options) {
    // st_nlink counts every name of the file, this one included. The guard keeps a zero count from
    // wrapping below zero.
    nlink_t others = info.st_nlink > 0 ? info.st_nlink - 1 : 0;
    // The backup a stopped run made is not one of the file's own names.
    struct stat backup {};
    // Example: st_nlink 2, with the second name being this run's backup (same device and inode).
    // others drops from 1 to 0, and no warning is given.
    if (others > 0 && !options.backupSuffix.isEmpty() &&
        ::lstat(backupOf(io::toNativeName(source), options.backupSuffix).constData(), &backup) ==
            0 &&
        sameFile(backup, info))
        --others;
    if (others == 0) return {};
    const QString names =
        others == 1 ? QStringLiteral("another name (a hard link), which keeps")
                    : QStringLiteral("%1 other names (hard links), which keep").arg(others);
    return QStringLiteral("it has %1 the old picture; only this name holds the turned one")
        .arg(names);
}

void prepareWrite(const QString& source, const struct stat& before, const RunOptions& options,
                  io::WriteOptions* write) {
    // The owner and group are applied to the result where the user is allowed, as the header
    // describes.
    write->owner = std::pair{before.st_uid, before.st_gid};
    const QByteArray native = io::toNativeName(source);
    const std::shared_ptr<ReplaceJournal> journal = options.journal;
    const QString suffix = options.backupSuffix;
    // Runs just before the rename. [=] copies the path, suffix, journal pointer and before status
    // into the closure, so it does not depend on the caller's variables still existing.
    write->beforeReplace = [=](const struct stat& made) -> io::FileResult {
        struct stat now {};
        // lstat, so a link put in place of the file is seen as a different file. The size and the
        // full nanosecond mtime must also match the status taken when the file was read.
        if (::lstat(native.constData(), &now) != 0) return failed(systemReason(errno));
        // Whatever came in its place meanwhile is the user's, and stays.
        if (!sameFile(now, before) || now.st_size != before.st_size ||
            now.st_mtim.tv_sec != before.st_mtim.tv_sec ||
            now.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
            return failed(QStringLiteral("it changed while it was turned, so it is left as it is"));
        // The backup comes first and the journal after it. The journal is told only once the
        // original is kept, and still before the rename, so a restarted run recognises the result
        // as its own.
        if (!suffix.isEmpty())
            if (std::optional<QString> why = makeBackup(native, now, suffix)) return failed(*why);
        if (journal)
            if (std::optional<QString> why = journal->replacing(source, made))
                return failed(QStringLiteral("the journal cannot be written: %1").arg(*why));
        return {};
    };
}

bool removeLeftover(const QString& source, dev_t device, ino_t inode) {
    const int dir =
        ::open(folderOf(io::toNativeName(source)).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened means no removal was done.
    if (dir < 0) return false;
    // The listing owns a descriptor of its own; closedir closes it.
    DIR* listing = ::fdopendir(::dup(dir));
    bool removed = false;
    while (listing && !removed) {
        const dirent* entry = ::readdir(listing);
        if (!entry) break;
        if (!io::isTemporaryName(QByteArray(entry->d_name))) continue;
        struct stat info {};
        // Lookups and removal go through the folder's descriptor, so they act on the same folder
        // that is being listed. Only a regular file with a temporary name and exactly the recorded
        // device and inode is removed. The loop stops at the first removal.
        if (::fstatat(dir, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode) && info.st_dev == device && info.st_ino == inode)
            removed = ::unlinkat(dir, entry->d_name, 0) == 0;
    }
    if (listing) ::closedir(listing);
    ::close(dir);
    return removed;
}

}  // namespace tarnwick::inplace
