// SPDX-License-Identifier: MIT
#include "app/apptitle.h"

#include <QCoreApplication>

namespace tarnwick {

namespace {
// A function-local static, created on first call, holds the title both functions below share.
QString& storedTitle() {
    static QString title;
    return title;
}
}  // namespace

QString applicationTitle() {
    // An empty stored title counts as unset and falls back to Qt's application name.
    return storedTitle().isEmpty() ? QCoreApplication::applicationName() : storedTitle();
}

void setApplicationTitle(const QString& title) {
    storedTitle() = title;
}

}  // namespace tarnwick
