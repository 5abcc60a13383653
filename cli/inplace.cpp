// SPDX-License-Identifier: MIT
#include "cli/inplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <cerrno>
#include <cstring>
#include <map>

#include "cli/text.h"
#include "engine/batch/batchrun.h"

namespace tarnwick::cli {

// Device, inode, size and modification time in nanoseconds; tv_sec 10 with tv_nsec 5 gives
// 10000000005. A result that is later rewritten or moved to another file no longer matches.
ReportJournal::Identity ReportJournal::identityOf(const struct stat& info) {
    return {quint64(info.st_dev), quint64(info.st_ino), qint64(info.st_size),
            qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

// Parses each line as JSON. A "replacing" line records its identity and marks the source as under
// way. Any later line for that source clears the mark. The sources still marked at the end get
// their hidden leftover removed by device and inode.
std::optional<QString> ReportJournal::load(const QByteArray& path) {
    // Opened by its bytes: QFile would not find a name that is not UTF-8.
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return std::nullopt;
    if (fd < 0) return QString::fromLocal8Bit(std::strerror(errno));
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return file.errorString();
    }
    // The sources whose last line says a replacement was under way: a run
    // was stopped there, and may have left its result under a hidden name.
    std::map<QString, Identity> underWay;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        const QString source = entry.value(QLatin1String("source")).toString();
        if (source.isEmpty()) continue;  // a torn last line, or no file's
        if (entry.value(QLatin1String("status")).toString() != QLatin1String("replacing")) {
            // A later line for the same source with any other status settles that replacement.
            underWay.erase(source);
            continue;
        }
        const QStringList parts = entry.value(QLatin1String("made")).toString().split(':');
        // A "made" value without exactly four fields is neither recorded nor treated as under way.
        if (parts.size() != 4) continue;
        const Identity made{parts[0].toULongLong(), parts[1].toULongLong(), parts[2].toLongLong(),
                            parts[3].toLongLong()};
        // This stays recorded even after the source's "done" line, so a rerun still recognises the
        // result.
        made_.insert(made);
        underWay[source] = made;
    }
    for (const auto& [source, made] : underWay)
        inplace::removeLeftover(source, dev_t(std::get<0>(made)), ino_t(std::get<1>(made)));
    return std::nullopt;
}

// A file counts as a result only when all four identity fields match exactly.
bool ReportJournal::made(const struct stat& now) const {
    return made_.count(identityOf(now)) > 0;
}

// Writes the same colon-separated form that load parses, with output equal to source, and returns
// addDurable's reason when the line could not be made durable.
std::optional<QString> ReportJournal::replacing(const QString& source, const struct stat& made) {
    const auto [device, inode, size, modified] = identityOf(made);
    const QByteArray identity = QByteArray::number(device) + ':' + QByteArray::number(inode) + ':' +
                                QByteArray::number(size) + ':' + QByteArray::number(modified);
    const QByteArray line = "{\"source\":" + jsonString(source) +
                            ",\"output\":" + jsonString(source) +
                            ",\"status\":\"replacing\",\"made\":\"" + identity + "\"}\n";
    return report_.addDurable(line);
}

std::optional<QString> openReport(RunReport& report, const QByteArray& path,
                                  const RunOptions& options) {
    if (!options.inPlace) return report.open(path);
    struct stat info {};
    // Only an existing path that is not a regular file is refused; a missing report is accepted,
    // since load treats ENOENT as an empty journal.
    if (::stat(path.constData(), &info) == 0 && !S_ISREG(info.st_mode))
        return QStringLiteral(
            "--in-place keeps its journal in the report, which must be a "
            "regular file");
    // The journal is read before the report is opened for appending, so only earlier runs' lines
    // are loaded.
    if (auto* journal = dynamic_cast<ReportJournal*>(options.journal.get()))
        if (std::optional<QString> why = journal->load(path)) return why;
    return report.open(path, RunReport::Opening::Append);
}

QStringList withoutBackups(QStringList sources, const RunOptions& options) {
    if (!options.inPlace || options.backupSuffix.isEmpty()) return sources;
    const QString ending = QLatin1Char('.') + options.backupSuffix;
    // With suffix "bak", "a.jpg.bak" is dropped and "a.jpg" is kept.
    sources.removeIf([&](const QString& source) { return source.endsWith(ending); });
    return sources;
}

}  // namespace tarnwick::cli
