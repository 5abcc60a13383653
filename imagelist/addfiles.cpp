// SPDX-License-Identifier: MIT
#include "imagelist/addfiles.h"

#include "app/dialogs.h"
#include "app/errorreport.h"
#include "imagelist/imagelistmodel.h"
#include "engine/batch/paths.h"

namespace tarnwick {

// Normalizes each chosen path in turn, keeping the dialog's order and any repeats.
QStringList itemsForChosenFiles(const QStringList& chosen) {
    QStringList items;
    items.reserve(chosen.size());
    for (const QString& path : chosen) items.append(NormalizePath(path));
    return items;
}

void AddImageFiles(Dialogs& dialogs, ImageListModel& list, Trap& trap) {
    // The dialog opens where it likes: no start folder is remembered here.
    QStringList chosen;
    // Two filter entries joined by ";;", with the add-files filter listed before the all-files
    // one.
    const QString filters = text::kAddFilesFilter + QStringLiteral(";;") + text::kAllFilesFilter;
    trap.step(line::addfiles::kDialog,
              [&] { chosen = dialogs.openFiles(text::kAddFilesTitle, filters, {}); });
    // A cancelled dialog leaves no paths, and returning here skips the append step entirely.
    if (chosen.isEmpty()) return;
    // The whole selection goes in one append, so the model announces a single insertion for the
    // batch.
    trap.step(line::addfiles::kAppend, [&] { list.append(itemsForChosenFiles(chosen)); });
}

}  // namespace tarnwick
