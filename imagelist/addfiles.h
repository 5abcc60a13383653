// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>

namespace tarnwick {

class Dialogs;
class ImageListModel;
class Trap;

// The item texts for the files chosen in the open dialog, in the dialog's
// order. Paths are taken as given, only runs of separators collapse.
QStringList itemsForChosenFiles(const QStringList& chosen);

// Asks for one or more files and appends every one to the list; cancel
// leaves the list as it was. Failures are reported through `trap`.
void AddImageFiles(Dialogs& dialogs, ImageListModel& list, Trap& trap);

}  // namespace tarnwick
