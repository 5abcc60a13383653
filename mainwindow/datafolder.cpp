// SPDX-License-Identifier: MIT
#include "mainwindow/datafolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace tarnwick {

QString dataFolderFor(const QString& programFolder, const QString& installedRelative) {
    if (QFileInfo(programFolder + QStringLiteral("/Samples")).isDir()) return programFolder;
    if (installedRelative.isEmpty()) return programFolder;
    // The program's folder comes resolved from the kernel, so removing ".."
    // by text names the same folder and keeps the sample record readable
    // ("/usr/share/tarnwick/Samples/..." rather than "/usr/bin/../share/...").
    const QString installed = QDir::cleanPath(QDir(programFolder).filePath(installedRelative));
    return QFileInfo(installed).isDir() ? installed : programFolder;
}

QString dataFolder() {
    return dataFolderFor(QCoreApplication::applicationDirPath(),
                         QStringLiteral(TARNWICK_INSTALLED_DATA_FOLDER));
}

}  // namespace tarnwick
