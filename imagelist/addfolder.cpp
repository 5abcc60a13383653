#include "addfolder.h"

#include <QFileInfo>
#include <exception>

#include "errorreport.h"
#include "engine/batch/paths.h"

namespace tarnwick {

namespace {

QStringList matchingNames(const FolderListing& listing, const QString& pattern) {
    if (listing.outcome == FolderListing::Outcome::Failed) throw Failure(listing.error);
    QStringList names;
    for (const QString& name : listing.files)
        if (matchesPattern(name, pattern)) names.append(name);
    return names;
}

}  // namespace

QStringList ListFiles(const QString& folder, const QString& pattern) {
    return matchingNames(readFolder(folder), pattern);
}

bool IsFile(const QString& path) {
    return QFileInfo(path).isFile();
}

QStringList folderItems(const FolderWalk::Step& step, const QString& pattern) {
    if (!step.entered) return {};
    QStringList items;
    // Names hold no separator, so the folder alone needs normalizing.
    const QString folder = NormalizePath(
        step.folder.endsWith(QLatin1Char('/')) ? step.folder : step.folder + QLatin1Char('/'));
    for (const QString& name : matchingNames(step.listing, pattern))
        if (!name.startsWith(QLatin1Char('~'))) items.append(folder + name);
    return items;
}

void gatherTreeItems(const QString& folder, const QString& pattern,
                     const std::function<void(QStringList&&)>& take, const ScanReport& scanReport,
                     const ScanReport& listReport, const std::function<bool()>& keepGoing) {
    FolderScan scan({folder + QLatin1Char('/')}, true, scanReport);
    FolderWalk::Step step;
    while ((!keepGoing || keepGoing()) && scan.next(step)) {
        QStringList items;
        try {
            items = folderItems(step, pattern);
        } catch (const std::exception& e) {
            if (listReport) listReport(addfolder::kListFilesLine, QString::fromUtf8(e.what()));
            continue;
        }
        if (!items.isEmpty()) take(std::move(items));
    }
}

}  // namespace tarnwick
