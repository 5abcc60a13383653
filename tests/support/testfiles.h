// SPDX-License-Identifier: MIT
#pragma once
// Whole-file reads and writes for tests that set up folders by hand.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QString>

namespace tarnwick::test {

inline void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(bytes);
}

// Empty when the file cannot be read.
inline QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace tarnwick::test
