// SPDX-License-Identifier: MIT
#pragma once
// The command-line program run as a user runs it, for the tests of its
// options.

#include <gtest/gtest.h>

#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace tarnwick::test {

inline const QString kCli = QStringLiteral(TARNWICK_BIN_DIR "/tarnwick-cli");

struct CliRun {
    int exitCode = -1;
    QByteArray out;
    QString err;
    bool normalExit = false;
};

// Runs tarnwick-cli with `input` on its standard input, in the tests'
// environment without its shard variables (a test may itself run as a Slurm
// job), plus `environment`.
inline CliRun runCliProgram(const QStringList& args, const QByteArray& input = {},
                            const QMap<QString, QString>& environment = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& name : env.keys())
        if (name.startsWith(QLatin1String("SLURM_")) ||
            name == QLatin1String("JOB_COMPLETION_INDEX") ||
            name == QLatin1String("TARNWICK_SHARD_COUNT"))
            env.remove(name);
    for (auto it = environment.begin(); it != environment.end(); ++it)
        env.insert(it.key(), it.value());
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(kCli, args);
    if (!input.isEmpty()) p.write(input);
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(60000));
    return {p.exitCode(), p.readAllStandardOutput(), QString::fromUtf8(p.readAllStandardError()),
            p.exitStatus() == QProcess::NormalExit};
}

}  // namespace tarnwick::test
