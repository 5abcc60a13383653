#pragma once

#include <QString>
#include <QStringList>
#include <functional>

#include "folderscan.h"

namespace tarnwick {

namespace addfolder {
inline const QString kPrompt = QStringLiteral(
    "Enter file extension to load:\n\n"
    "(* for all files, txt for all txt files, doc for all doc files, etc.)");
// The step of the add-folder button that lists one folder's files.
inline constexpr int kListFilesLine = 122;
}  // namespace addfolder

// The bare names of the regular files directly inside `folder` (with or
// without a trailing "/") that match `pattern` ('*' and '?', any case; "*.*"
// takes every file), in case-insensitive name order. Hidden files and names
// that cannot be used are left out. A missing or unreadable folder has none;
// any other failure of the listing throws Failure.
QStringList ListFiles(const QString& folder, const QString& pattern);

// True when the path exists and is a regular file (links followed).
bool IsFile(const QString& path);

// The item texts one folder of a scan contributes: every listed file whose
// name matches `pattern` and does not begin with "~" (the lock files office
// programs leave beside an open document), as the folder's path + name with
// runs of separators collapsed. The listing's own record of each entry's
// kind stands for the file test, so no file is looked up twice. Throws
// Failure when the folder could not be listed to the end.
QStringList folderItems(const FolderWalk::Step& step, const QString& pattern);

// Gathers a folder tree: `folder` (the root as "/") and every folder below
// it in scan order, handing each folder's items to `take` as they are found.
// Scan failures go to `scanReport`; a folder whose files cannot be listed
// goes to `listReport` (line kListFilesLine) and contributes nothing.
// `keepGoing` is asked between folders.
void gatherTreeItems(const QString& folder, const QString& pattern,
                     const std::function<void(QStringList&&)>& take, const ScanReport& scanReport,
                     const ScanReport& listReport, const std::function<bool()>& keepGoing);

}  // namespace tarnwick
