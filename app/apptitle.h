// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

namespace tarnwick {

// The application title: what message boxes without a title of their own
// show. It is kept here rather than as Qt's application display name,
// because the platform appends that name to every window title, and the
// dialogs' titles must read exactly as designed.
QString applicationTitle();
void setApplicationTitle(const QString& title);

}  // namespace tarnwick
