#pragma once

#include <functional>

#include <QString>
#include <QStringList>

namespace tarnwick {

// A name the program will not handle: it holds a control character (below
// 32, or 127 to 159) or could not be decoded from the file system's encoding.
bool HasInvalidChars(const QString& name);

// Case-insensitive wildcard match of a file name ('*' and '?'); "*.*"
// matches every name, with or without a dot.
bool matchesPattern(const QString& fileName, const QString& pattern);

// The folder and every folder below it, breadth-first; within one folder,
// subfolders in case-insensitive name order. Links to folders are followed,
// but no folder is entered twice, so link loops end. Folders that cannot be
// read are left out silently, and so are hidden folders and unusable names.
// Every entry ends in "/". `keepGoing` is asked between folders; returning
// false stops the walk early.
QStringList gatherFolders(const QString& root, const std::function<bool()>& keepGoing = {});

// The regular files directly inside `folder` whose names match `pattern`, in
// case-insensitive name order, as full paths. Hidden files and unusable
// names are left out.
QStringList listMatchingFiles(const QString& folder, const QString& pattern);

// Both together: every matching file of the whole tree, folder by folder.
QStringList gatherFiles(const QString& root, const QString& pattern,
                        const std::function<bool()>& keepGoing = {});

}  // namespace tarnwick
