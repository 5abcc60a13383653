#pragma once

#include <QString>
#include <QStringList>
#include <functional>

#include "engine/batch/gather.h"

namespace tarnwick {

// A failure of the scan worth a report: the step's line and the description.
using ScanReport = std::function<void(int line, const QString& description)>;

// The recursive folder scan, one folder at a time: the folders of the list
// it starts from, then every folder below them, breadth-first (each folder's
// subfolders in case-insensitive name order), with what reading each one
// found, so a caller can take the folder's files from that same reading.
// Folders whose contents may not be read, or which vanished, are dropped
// without a message; hidden folders and unusable names are never entered;
// links to folders are followed, but no folder is entered twice. An entry
// that names no existing folder is given, but not entered.
class FolderScan {
  public:
    FolderScan(const QStringList& folders, bool recursive, ScanReport report = {});

    // The next folder of the result; false once all are given. A failure
    // outside the reading of a folder is reported, and the scan goes on.
    bool next(FolderWalk::Step& step);

  private:
    FolderWalk walk_;
    ScanReport report_;
};

// Extends `folders` (each entry ending in "/") by every folder below them,
// in the order of FolderScan, and drops the entries that could not be read.
// `keepGoing` is asked between folders; false stops early.
void GetSubDirectories2016(QStringList& folders, bool recursive, const ScanReport& report = {},
                           const std::function<bool()>& keepGoing = {});

}  // namespace tarnwick
