// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

namespace tarnwick {

// The folder holding the window's data: the sample pictures ("Samples") and
// the optional skin ("x/o.cjs") and pointer pictures ("HAND-M.CUR",
// "drag.ico"). A build tree or an unpacked copy keeps them beside the
// program, recognised by its "Samples" folder; an installed program finds
// them at `installedRelative` (a path relative to the program's folder, such
// as "../share/tarnwick"). When neither exists the program's folder is the
// answer, so optional files placed beside the program still count.
QString dataFolderFor(const QString& programFolder, const QString& installedRelative);

// The data folder of the running program, after the rule above with the
// relative data path the build was configured with.
QString dataFolder();

}  // namespace tarnwick
