// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace tarnwick {

// The bare names of the regular files directly inside `folder` (with or
// without a trailing "/") that match `pattern` ('*' and '?', any case; "*.*"
// takes every file), in case-insensitive name order. Hidden files and names
// that cannot be used are left out. A missing or unreadable folder has none;
// any other failure of the listing throws Failure.
QStringList ListFiles(const QString& folder, const QString& pattern);

// True when the path exists and is a regular file (links followed).
bool IsFile(const QString& path);

// The item texts a folder tree contributes: the engine's gathering of every
// file below `folder` that matches `pattern` (so the window and the command
// line take the same files from a folder, in the same order), less the names
// beginning with "~", the lock files office programs leave beside an open
// document. `keepGoing` is asked between folders.
QStringList gatherFolderItems(const QString& folder, const QString& pattern,
                              const std::function<bool()>& keepGoing = {});

// Why the folder itself cannot be listed, when that is for a reason other
// than its rights or its absence (which are skipped without a word).
std::optional<QString> listingFailure(const QString& folder);

}  // namespace tarnwick
