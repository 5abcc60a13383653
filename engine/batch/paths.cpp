// SPDX-License-Identifier: MIT
#include "engine/batch/paths.h"

#include <algorithm>

#include "engine/io/nativename.h"

namespace tarnwick {

QString GetFileName(const QString& path) {
    // With no '/', lastIndexOf gives -1 and mid(0) keeps the whole text. A trailing '/' gives an
    // empty name.
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

QString GetFolder(const QString& path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    // The max with 1 keeps "/" for "/x", where left(0) would be empty.
    return slash < 0 ? QStringLiteral(".") : path.left(std::max<qsizetype>(slash, 1));
}

QString RemoveExtension(const QString& name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // dot > 0 keeps a name that starts with its only dot, such as ".png", whole.
    return dot > 0 ? name.left(dot) : name;
}

QString GetExtension(const QString& path) {
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? path.mid(dot + 1) : path;
}

bool FolderExists(const QString& path) {
    return io::isFolder(path);
}

QString NormalizePath(const QString& path) {
    QString out;
    out.reserve(path.size());
    for (const QChar c : path) {
        // A '/' is dropped when the output already ends in one, so each run shrinks to its first
        // slash.
        if (c == QLatin1Char('/') && out.endsWith(QLatin1Char('/'))) continue;
        out.append(c);
    }
    return out;
}

}  // namespace tarnwick
