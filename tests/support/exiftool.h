// SPDX-License-Identifier: MIT
#pragma once
// exiftool as the oracle for metadata: every group, unknown tags too, values
// as stored (-n). `make test` installs it (libimage-exiftool-perl), so a
// missing exiftool is a failure of the set-up, never a skip.

#include <gtest/gtest.h>

#include <QFile>
#include <QList>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>

namespace tarnwick::test {

// "Group:Tag" -> the values exiftool gives it, in file order (a tag found
// twice, as in two IPTC blocks, keeps both).
using ExiftoolTags = QMap<QString, QStringList>;

// The tags of each of `files`, read by one exiftool run; `suffix` names the
// files' type (".jpg", ".png") for exiftool's sake.
inline QList<ExiftoolTags> exiftoolTags(const QList<QByteArray>& files, const QString& suffix) {
    const QString program = QStringLiteral("/usr/bin/exiftool");
    if (!QFile::exists(program)) {
        ADD_FAILURE() << "exiftool is missing: scripts/install-deps installs it for the tests";
        return QList<ExiftoolTags>(files.size());
    }
    QTemporaryDir dir;
    QStringList args{"-j", "-G1", "-a", "-u", "-n", "-charset", "UTF8"};
    for (qsizetype i = 0; i < files.size(); ++i) {
        const QString path = dir.filePath(QString::number(i) + suffix);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(files[i]) != files[i].size()) return {};
        args << path;
    }
    QProcess p;
    p.start(program, args);
    EXPECT_TRUE(p.waitForFinished(120000));
    // One "key": value pair a line is exiftool's JSON layout without
    // -struct; reading it by lines keeps keys that appear twice.
    static const QRegularExpression pair(QString::fromLatin1(R"re(^\s*"([^"]+)": (.*?),?$)re"));
    QList<ExiftoolTags> result;
    for (const QByteArray& line : p.readAllStandardOutput().split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed == "[{" || trimmed == "{") {
            result.append(ExiftoolTags());
            continue;
        }
        const auto m = pair.match(QString::fromUtf8(line));
        if (m.hasMatch() && !result.isEmpty()) result.last()[m.captured(1)].append(m.captured(2));
    }
    EXPECT_EQ(result.size(), files.size()) << p.readAllStandardError().toStdString();
    return result;
}

struct TagChanges {
    QStringList lost;         // read before, not after
    QStringList changed;      // another value, where none was allowed to change
    QStringList newWarnings;  // exiftool warnings the source did not give
};

// How `after` differs from `before`, leaving out what describes the file
// rather than its metadata (File, System, Composite, ExifTool groups) and
// the keys `mayChange` accepts.
inline TagChanges tagChanges(const ExiftoolTags& before, const ExiftoolTags& after,
                             const std::function<bool(const QString& key)>& mayChange) {
    TagChanges changes;
    for (auto it = before.begin(); it != before.end(); ++it) {
        const QString group = it.key().section(':', 0, 0);
        if (group == "File" || group == "System" || group == "Composite" || group == "ExifTool" ||
            it.key() == "SourceFile")
            continue;
        if (!after.contains(it.key()))
            changes.lost << it.key();
        else if (after[it.key()] != it.value() && !mayChange(it.key()))
            changes.changed << it.key();
    }
    const QStringList warnings = before.value("ExifTool:Warning");
    for (const QString& w : after.value("ExifTool:Warning"))
        if (!warnings.contains(w)) changes.newWarnings << w;
    return changes;
}

}  // namespace tarnwick::test
