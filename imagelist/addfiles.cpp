#include "addfiles.h"

#include "dialogs.h"
#include "errorreport.h"
#include "imagelistmodel.h"
#include "engine/batch/paths.h"

namespace tarnwick {

QStringList itemsForChosenFiles(const QStringList& chosen) {
    QStringList items;
    items.reserve(chosen.size());
    for (const QString& path : chosen) items.append(NormalizePath(path));
    return items;
}

void AddImageFiles(Dialogs& dialogs, ImageListModel& list, Trap& trap) {
    // The dialog opens where it likes: no start folder is remembered here.
    QStringList chosen;
    trap.step(112, [&] { chosen = dialogs.openFiles(addfiles::kTitle, addfiles::kFilter, {}); });
    if (chosen.isEmpty()) return;
    trap.step(140, [&] { list.append(itemsForChosenFiles(chosen)); });
}

}  // namespace tarnwick
