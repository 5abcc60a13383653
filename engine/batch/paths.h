// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

// Small helpers that take paths apart. They work on text only (except
// FolderExists), with '/' as the folder separator and '.' before the extension.
namespace tarnwick {

// Everything after the last '/'; the whole text when there is none.
QString GetFileName(const QString& path);

// Everything before the last '/' ("/" for a name in the root); "." when
// there is no '/'.
QString GetFolder(const QString& path);

// Everything before the last '.', when that dot is not the first character;
// otherwise the text unchanged (".png" stays ".png").
QString RemoveExtension(const QString& name);

// Everything after the last '.', when that dot is not the first character;
// otherwise the whole text. Note that the dot may sit in a folder name:
// "/my.pics/scan" gives "pics/scan", which never matches a known extension.
QString GetExtension(const QString& path);

// True when the path names an existing folder (links followed).
bool FolderExists(const QString& path);

// Collapses every run of '/' into one: "a//b///c" gives "a/b/c", "//x" gives "/x".
QString NormalizePath(const QString& path);

}  // namespace tarnwick
