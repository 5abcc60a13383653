// SPDX-License-Identifier: MIT
#pragma once
// The one policy for outside programs the tests compare against: `make test`
// installs them, so a missing one is a failure of the set-up, never a skip.

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include "engine/core/transform.h"

namespace tarnwick::test {

// jpegtran's spelling of a transform.
inline QStringList jpegtranArgs(Transform t) {
    switch (t) {
        case Transform::Identity:
            return {};
        case Transform::FlipHorizontal:
            return {"-flip", "horizontal"};
        case Transform::FlipVertical:
            return {"-flip", "vertical"};
        case Transform::Transpose:
            return {"-transpose"};
        case Transform::Transverse:
            return {"-transverse"};
        case Transform::Rotate90:
            return {"-rotate", "90"};
        case Transform::Rotate180:
            return {"-rotate", "180"};
        case Transform::Rotate270:
            return {"-rotate", "270"};
    }
    return {};
}

// Runs a JPEG tool of libjpeg-turbo-progs or exiftran on `input`; its output
// file is given with "-outfile" (jpegtran) or "-o" (exiftran). Records a
// failure and gives nothing when the tool is missing or fails.
inline QByteArray runJpegTool(const QString& program, const QStringList& args,
                              const QByteArray& input) {
    if (!QFile::exists(program)) {
        ADD_FAILURE() << program.toStdString()
                      << " is missing: scripts/install-deps installs it for the tests";
        return {};
    }
    QTemporaryDir dir;
    const QString in = dir.filePath("in.jpg"), out = dir.filePath("out.jpg");
    QFile f(in);
    if (!f.open(QIODevice::WriteOnly)) return {};
    f.write(input);
    f.close();
    QProcess p;
    const QString outputFlag = program.endsWith("jpegtran") ? "-outfile" : "-o";
    p.start(program, QStringList(args) << outputFlag << out << in);
    EXPECT_TRUE(p.waitForFinished(60000)) << program.toStdString();
    EXPECT_EQ(p.exitCode(), 0) << program.toStdString() << ": "
                               << p.readAllStandardError().toStdString();
    QFile r(out);
    return r.open(QIODevice::ReadOnly) ? r.readAll() : QByteArray();
}

}  // namespace tarnwick::test
