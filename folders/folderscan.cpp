/*
 * Wraps FolderWalk so that an exception thrown by one step is reported and skipped instead of
 * ending the scan. GetSubDirectories2016 drains a FolderScan into a fresh list, which then
 * replaces the caller's list.
 */
#include "folderscan.h"

#include <exception>
#include <utility>

namespace tarnwick {

namespace {
// The step that fetches a folder before its subfolders are walked; reading
// the subfolders themselves fails silently.
constexpr int kFetchFolderLine = 112;
}  // namespace

FolderScan::FolderScan(const QStringList& folders, bool recursive, ScanReport report)
    : walk_(folders, recursive), report_(std::move(report)) {}

bool FolderScan::next(FolderWalk::Step& step) {
    for (;;) {
        try {
            if (!walk_.next(step)) return false;
        } catch (const std::exception& e) {
            // An empty report_ means the failure is skipped silently.
            if (report_) report_(kFetchFolderLine, QString::fromUtf8(e.what()));
            continue;
        }
        using Outcome = FolderListing::Outcome;
        const Outcome outcome = step.listing.outcome;
        // Only entered folders are dropped here; a starting entry whose listing is denied or gone
        // is still given.
        if (step.entered && (outcome == Outcome::Denied || outcome == Outcome::Gone)) continue;
        return true;
    }
}

void GetSubDirectories2016(QStringList& folders, bool recursive, const ScanReport& report,
                           const std::function<bool()>& keepGoing) {
    FolderScan scan(folders, recursive, report);
    QStringList result;
    FolderWalk::Step step;
    while ((!keepGoing || keepGoing()) && scan.next(step)) result.append(step.folder);
    folders = std::move(result);
}

}  // namespace tarnwick
