// SPDX-License-Identifier: MIT
#include "cli/inputs.h"

#include <fcntl.h>
#include <unistd.h>

#include <QByteArrayView>
#include <cerrno>
#include <cstring>

#include "cli/text.h"
#include "engine/batch/gather.h"
#include "engine/batch/paths.h"
#include "engine/io/nativename.h"

namespace tarnwick::cli {

namespace {

QString systemReason(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

}  // namespace

std::optional<QString> extensionPattern(const std::string& value) {
    QString ext = QString::fromStdString(value);
    if (ext.startsWith(QLatin1String("*."))) {
        ext.remove(0, 2);
    } else if (ext.startsWith(QLatin1Char('.'))) {
        ext.remove(0, 1);
    }
    if (ext.isEmpty() || ext.contains(QLatin1Char('/')) || HasInvalidChars(ext))
        return std::nullopt;
    return QStringLiteral("*.") + ext;
}

std::optional<QString> readNameList(const QByteArray& file, char separator,
                                    const std::function<bool(const QByteArray&)>& take) {
    const bool fromStdin = file == "-";
    const int fd = fromStdin ? STDIN_FILENO : ::open(file.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return systemReason(errno);
    QByteArray partial;  // the name the last read ended in
    std::optional<QString> why;
    char buffer[65536];
    for (bool more = true; more;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            why = systemReason(errno);
            break;
        }
        if (n == 0) {
            if (!partial.isEmpty()) take(partial);
            break;
        }
        const QByteArrayView chunk(buffer, n);
        if (separator != '\0' && chunk.contains('\0')) {
            why =
                QStringLiteral("it holds NUL bytes; give -0 for a list of names each ended by NUL");
            break;
        }
        qsizetype start = 0;
        for (qsizetype end; more && (end = chunk.indexOf(separator, start)) >= 0; start = end + 1) {
            partial += chunk.sliced(start, end - start);
            if (!partial.isEmpty()) more = take(partial);
            partial.clear();
        }
        if (more) partial += chunk.sliced(start);
    }
    if (!fromStdin) ::close(fd);
    return why;
}

InputGatherer::InputGatherer(QStringList patterns, QString leftOutFolder, ProblemSink problem)
    : patterns_(std::move(patterns)),
      leftOutFolder_(std::move(leftOutFolder)),
      problem_(std::move(problem)) {}

void InputGatherer::add(const QByteArray& name) {
    // Taken as the bytes they are: a name that is not UTF-8 is carried
    // through escapes and reaches the same file.
    const QString path = io::fromNativeName(name);
    if (io::isFolder(path))
        searchFolder(path);
    else
        sources_.append(path);  // a missing or unreadable file is reported by the run
}

bool InputGatherer::matches(const QString& name) const {
    if (patterns_.isEmpty()) return true;
    for (const QString& pattern : patterns_)
        if (matchesPattern(name, pattern)) return true;
    return false;
}

// The walk of the window's folder search, in the same order, but what it
// has to leave out is told: unreadable folders, paths too long for the
// system, and names the program does not handle.
void InputGatherer::searchFolder(const QString& root) {
    const QString start = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    folders_.append(start);
    FolderWalk walk({NormalizePath(start)});
    // A rerun would otherwise turn the results of the last one.
    if (!leftOutFolder_.isEmpty()) walk.leaveOut(leftOutFolder_);
    FolderWalk::Step step;
    while (walk.next(step)) {
        if (!step.entered) continue;
        const QString folder = NormalizePath(step.folder);
        const FolderListing& listing = step.listing;
        if (listing.outcome != FolderListing::Outcome::Read) {
            const QString reason = QStringLiteral("cannot read the folder: ") + listing.error;
            problem_(escaped(folder), folder, reason);
            if (listing.outcome != FolderListing::Outcome::Failed) continue;
        }
        for (const QByteArray& bad : listing.unusableNames) {
            // A file the patterns would not have taken is no loss; a folder may hold some.
            if (!bad.endsWith('/') && !matches(io::fromNativeName(bad))) continue;
            const QByteArray shown = escaped(io::toNativeName(folder) + bad);
            problem_(shown, QString::fromUtf8(shown),
                     QStringLiteral("left out: the name holds control characters"));
        }
        for (const QString& name : listing.files) {
            if (!hasRoom()) return;
            if (matches(name)) sources_.append(folder + name);
        }
    }
}

}  // namespace tarnwick::cli
