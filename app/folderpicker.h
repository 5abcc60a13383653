// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

namespace tarnwick {

class Dialogs;

// Lets the user choose one folder, opening at `initialFolder` (an empty or
// vanished folder opens wherever the dialog likes). Returns the chosen
// folder, the root as "/" and every other folder without a trailing "/", or
// the empty text on cancel. Failures pass to the caller's trap.
QString BrowseForFolder(Dialogs& dialogs, const QString& prompt, const QString& initialFolder);

}  // namespace tarnwick
