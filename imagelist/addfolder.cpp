// SPDX-License-Identifier: MIT
#include "imagelist/addfolder.h"

#include "app/errorreport.h"
#include "engine/batch/gather.h"
#include "engine/io/nativename.h"

namespace tarnwick {

// A Failed outcome throws with the listing's own error. Any other outcome keeps only the names
// that match the pattern, in the listing's order.
QStringList ListFiles(const QString& folder, const QString& pattern) {
    const FolderListing listing = readFolder(folder);
    if (listing.outcome == FolderListing::Outcome::Failed) throw Failure(listing.error);
    QStringList names;
    for (const QString& name : listing.files)
        if (matchesPattern(name, pattern)) names.append(name);
    return names;
}

bool IsFile(const QString& path) {
    return io::isRegularFile(path);
}

QStringList gatherFolderItems(const QString& folder, const QString& pattern,
                              const std::function<bool()>& keepGoing) {
    QStringList items = gatherFiles(folder, pattern, keepGoing);
    // Checks the character just after the last '/'. For "/a/~b.doc" the last '/' is at 2, so index
    // 3 is tested and the item is dropped. With no '/', lastIndexOf gives -1 and the first
    // character is tested.
    items.removeIf([](const QString& path) {
        return path.at(path.lastIndexOf(QLatin1Char('/')) + 1) == QLatin1Char('~');
    });
    return items;
}

// Reads the folder again and returns its error only for a Failed outcome. Every other outcome
// gives nullopt.
std::optional<QString> listingFailure(const QString& folder) {
    const FolderListing listing = readFolder(folder);
    if (listing.outcome != FolderListing::Outcome::Failed) return std::nullopt;
    return listing.error;
}

}  // namespace tarnwick
