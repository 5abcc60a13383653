// SPDX-License-Identifier: MIT
#pragma once
// The command-line program run as a user runs it, for the tests of its
// options.

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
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

// runCliProgram for a run that must end by itself, never by a signal.
inline CliRun runCli(const QStringList& args, const QByteArray& input = {},
                     const QMap<QString, QString>& environment = {}) {
    const CliRun run = runCliProgram(args, input, environment);
    EXPECT_TRUE(run.normalExit);
    return run;
}

// The lines of what the program printed, empty ones left out.
inline QStringList lines(const QByteArray& out) {
    return QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts);
}

// The objects of a --report file, one a line; each line must be JSON.
inline QList<QJsonObject> reportLines(const QString& path) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    QList<QJsonObject> objects;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.isEmpty()) continue;
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
        objects.append(doc.object());
    }
    return objects;
}

}  // namespace tarnwick::test
