// SPDX-License-Identifier: MIT
// Shared main for every test program: a headless Qt application object
// (so Qt image plugins and widgets work) and settings kept away from the
// user's own configuration.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>

#include "engine/init.h"

int main(int argc, char** argv) {
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    tarnwick::initializeEngine();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
