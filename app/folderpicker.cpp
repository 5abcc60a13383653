// SPDX-License-Identifier: MIT
#include "app/folderpicker.h"

#include "app/dialogs.h"

namespace tarnwick {

QString BrowseForFolder(Dialogs& dialogs, const QString& prompt, const QString& initialFolder) {
    QString folder = dialogs.pickFolder(prompt, initialFolder);
    // Callers add the separator themselves unless it is there, so the
    // answer's form must not depend on how a dialog happens to spell it.
    while (folder.size() > 1 && folder.endsWith(QLatin1Char('/'))) folder.chop(1);
    return folder;
}

}  // namespace tarnwick
