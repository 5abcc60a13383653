// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>
#include <set>
#include <tuple>

#include "cli/report.h"
#include "engine/batch/inplace.h"

// --in-place: the report file is the run's journal. Before each result
// replaces its source, a line with status "replacing" and the result's
// identity ("made": device:inode:size:modification time in ns) is added and
// flushed to disk; the file's usual line follows once it is done. The
// report is added to, never emptied, so a run stopped at any moment (Ctrl-C,
// a kill, a crash, a power cut) and started again with the same report
// skips every file that is a result it recorded, whether or not its "done"
// line was written, and removes a hidden temporary file a kill left between
// naming a result and the rename.
namespace tarnwick::cli {

class ReportJournal : public ReplaceJournal {
  public:
    explicit ReportJournal(RunReport& report) : report_(report) {}

    // Reads what earlier runs recorded in the report at `path` (none when it
    // does not exist yet) and clears what a killed one left; the reason it
    // cannot be a journal.
    std::optional<QString> load(const QByteArray& path);

    bool made(const struct stat& now) const override;
    std::optional<QString> replacing(const QString& source, const struct stat& made) override;

  private:
    using Identity = std::tuple<quint64, quint64, qint64, qint64>;
    static Identity identityOf(const struct stat& info);

    RunReport& report_;
    std::set<Identity> made_;
};

// Opens the --report file: for an in-place run, its journal is read first
// and the file is added to instead of emptied.
std::optional<QString> openReport(RunReport& report, const QByteArray& path,
                                  const RunOptions& options);

// The sources without backups an earlier in-place run made (NAME.EXT.SUFFIX),
// which a folder search finds beside them.
QStringList withoutBackups(QStringList sources, const RunOptions& options);

}  // namespace tarnwick::cli
