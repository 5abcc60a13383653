// SPDX-License-Identifier: MIT
// --shard: shares of one list, run apart, into one folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <ctime>

#include "tests/cli/runcli.h"
#include "tests/support/testfiles.h"

namespace {

using tarnwick::test::kCli;
using Result = tarnwick::test::CliRun;

using tarnwick::test::reportLines;

Result runCli(const QStringList& args, const QMap<QString, QString>& environment = {}) {
    // Keeps the environment argument and never feeds standard input.
    return tarnwick::test::runCli(args, {}, environment);
}

QMap<QString, QByteArray> folderContents(const QString& folder) {
    QMap<QString, QByteArray> contents;
    // Only regular files, hidden ones too, at the top of the folder; subfolders are not searched.
    for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden))
        contents.insert(name, tarnwick::test::readFile(folder + QLatin1Char('/') + name));
    return contents;
}

// A report line as it would read with outputs in `folder`, without the time it took.
QByteArray comparable(QJsonObject entry, const QString& folder) {
    // The time a file took differs between runs, so it is dropped.
    entry.remove(QStringLiteral("ms"));
    const QString output = entry.value(QStringLiteral("output")).toString();
    if (output.startsWith(folder + QLatin1Char('/')))
        entry.insert(QStringLiteral("output"), QStringLiteral("OUT") + output.mid(folder.size()));
    // QJsonObject keeps its keys sorted, so equal objects give equal compact bytes.
    return QJsonDocument(entry).toJson(QJsonDocument::Compact);
}

// Sources with clashing names (one base name in several folders, extensions
// that give one output name), one large picture among small ones, a damaged
// file, and in the list a name that does not exist. Returns the list's path.
QString makeCorpus(const QString& root) {
    QStringList names;
    int n = 0;
    for (const char* folder : {"a", "b", "b/c", "d"}) {
        QDir(root).mkpath(QString::fromUtf8(folder));
        for (const char* name : {"scan.jpg", "scan.JPG", "photo.png", "photo.bmp", "photo.ppm"}) {
            const QString path =
                QString::fromUtf8(folder) + QLatin1Char('/') + QString::fromUtf8(name);
            // n runs from 1 to 20 over four folders and five names; side cycles 32, 56, 80, 104,
            // 8, e.g. n=1 gives 32x24 and n=5 gives 8x12.
            const int side = 8 + 24 * (++n % 5);
            EXPECT_TRUE(tarnwick::test::noisyPicture(side, side / 2 + 8)
                            .save(root + '/' + path, nullptr, 90));
            names.append(path);
        }
    }
    EXPECT_TRUE(tarnwick::test::noisyPicture(400, 300).save(root + QStringLiteral("/large.png")));
    // Inserting at 7, 12 and then 3 shifts the earlier insertions: large.png ends at index 8,
    // b/damaged.jpg at 13 and a/missing.jpg at 3.
    names.insert(7, QStringLiteral("large.png"));
    tarnwick::test::writeFile(root + QStringLiteral("/b/damaged.jpg"),
                              "\xff\xd8\xff\xe0 not a picture");
    names.insert(12, QStringLiteral("b/damaged.jpg"));
    names.insert(3, QStringLiteral("a/missing.jpg"));
    // A folder in the list, whose search leaves out a name it will not handle.
    QDir(root).mkpath(QStringLiteral("e"));
    EXPECT_TRUE(tarnwick::test::noisyPicture(20, 20).save(root + QStringLiteral("/e/kept.png")));
    // Not added to names, so the time loop below leaves it alone.
    tarnwick::test::writeFile(root + QStringLiteral("/e/left\x01out.png"), "x");
    // The folder itself is listed; its files come from searching it.
    names.append(QStringLiteral("e"));
    // An hour back, so outputs written now are newer on any clock.
    for (const QString& name : names + QStringList{QStringLiteral("e/kept.png")}) {
        const timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
        ::utimensat(AT_FDCWD, QFile::encodeName(root + '/' + name).constData(), times, 0);
    }
    const QString list = root + QStringLiteral("/list");
    // One name a line, with a final newline.
    tarnwick::test::writeFile(list, names.join(QLatin1Char('\n')).toUtf8() + '\n');
    return list;
}

class ShardTest : public testing::Test {
  protected:
    void SetUp() override {
        // Later relative names such as one, one.jsonl and the shard folders all land in the
        // temporary folder.
        ASSERT_TRUE(QDir::setCurrent(dir_.path()));
        list_ = makeCorpus(dir_.path());
        QDir().mkpath(QStringLiteral("one"));
        // The reference: one run over the whole list, without shards, into one/.
        single_ =
            runCli({"--rotate", "90", "-o", "one", "--report", "one.jsonl", "--files-from", list_});
        ASSERT_EQ(single_.exitCode, 1)
            << single_.err.toStdString();  // the damaged and missing files
        for (const QJsonObject& entry : reportLines(QStringLiteral("one.jsonl")))
            singleReport_.append(comparable(entry, QStringLiteral("one")));
        std::sort(singleReport_.begin(), singleReport_.end());
    }

    Result runShard(const QString& folder, const QString& shard, const QStringList& more = {}) {
        // The report name joins folder and shard with '/' turned into '-', e.g. folder shards3 and
        // shard 2/3 give shards3-2-3.jsonl.
        return runCli(QStringList{"--rotate", "90", "-o", folder, "--shard", shard, "--report",
                                  folder + '-' + QString(shard).replace('/', '-') + ".jsonl",
                                  "--files-from", list_} +
                      more);
    }

    QTemporaryDir dir_;
    QString list_;
    Result single_;
    QList<QByteArray> singleReport_;
};

TEST_F(ShardTest, ShardsTogetherWriteAndReportExactlyWhatOneRunDoes) {
    const QMap<QString, QByteArray> single = folderContents(QStringLiteral("one"));
    // The single run must have numbered clashing names up to (8), so the corpus really exercises
    // name clashes.
    ASSERT_TRUE(single.contains(QStringLiteral("scan_rotated (8).jpg")));
    ASSERT_TRUE(single.contains(QStringLiteral("photo_rotated (8).bmp")));
    for (const int count : {1, 2, 3, 7}) {
        SCOPED_TRACE(count);
        const QString folder = QStringLiteral("shards%1").arg(count);
        QDir().mkpath(folder);
        QByteArray listed;
        QList<QByteArray> report;
        // A set of digests: all shards must report one and the same list.
        QSet<QString> digests;
        int emptyShares = 0;
        for (int k = 1; k <= count; ++k) {
            const QString shard = QStringLiteral("%1/%2").arg(k).arg(count);
            const Result r = runShard(folder, shard);
            listed += r.out;
            const QList<QJsonObject> lines =
                reportLines(folder + QStringLiteral("-%1-%2.jsonl").arg(k).arg(count));
            ASSERT_FALSE(lines.isEmpty());
            EXPECT_EQ(lines[0].value("shard").toString(), shard);
            digests.insert(lines[0].value("list").toObject().value("digest").toString());
            const int files = lines[0].value("share").toObject().value("files").toInt();
            if (files == 0) ++emptyShares;
            bool failed = false;
            for (qsizetype i = 1; i < lines.size(); ++i) {
                report.append(comparable(lines[i], folder));
                failed |= lines[i].value("status").toString() == QLatin1String("failed");
            }
            // Exactly the share's files, and what the list left out in the first shard only.
            EXPECT_EQ(lines.size() - 1, files + (k == 1 ? 1 : 0));
            // Every shard, not only the first, says on stderr that something was left out.
            EXPECT_TRUE(r.err.contains(QLatin1String("left out"))) << r.err.toStdString();
            // Exit 1 exactly when this shard had a failed line, 0 otherwise.
            EXPECT_EQ(r.exitCode, failed ? 1 : 0) << r.err.toStdString();
        }
        EXPECT_EQ(digests.size(), 1);
        if (count == 7) {
            EXPECT_GT(emptyShares, 0);  // the large picture fills shares alone
        }
        // Same names and bytes as the single run, so clash numbering across shards must match one
        // run's.
        EXPECT_EQ(folderContents(folder), single);
        // Shares are neighbours in list order, so their listings in shard order are one run's.
        EXPECT_EQ(QString::fromUtf8(listed).replace(folder + '/', QStringLiteral("one/")),
                  QString::fromUtf8(single_.out));
        std::sort(report.begin(), report.end());
        // The shards' sorted lines, outputs rewritten to OUT, must equal the single run's.
        EXPECT_EQ(report, singleReport_);
    }
}

TEST_F(ShardTest, OneShardRunAgainWithSkipExistingRedoesOnlyItsOwnMissingFiles) {
    QDir().mkpath(QStringLiteral("out"));
    // Exit codes are ignored here; the two shards together fill out/.
    for (const char* shard : {"1/2", "2/2"})
        runShard(QStringLiteral("out"), QString::fromUtf8(shard));
    const QMap<QString, QByteArray> whole = folderContents(QStringLiteral("out"));
    ASSERT_EQ(whole, folderContents(QStringLiteral("one")));
    QStringList ofShard[2];
    // Gathers each shard's written output paths in report order.
    for (int k : {1, 2})
        for (const QJsonObject& entry : reportLines(QStringLiteral("out-%1-2.jsonl").arg(k)))
            if (entry.value("status").toString() == QLatin1String("written"))
                ofShard[k - 1].append(entry.value("output").toString());
    // Shard 2 needs at least three outputs because its first and third are removed.
    ASSERT_GE(ofShard[1].size(), 3);
    ASSERT_FALSE(ofShard[0].isEmpty());
    // Removes two of shard 2's outputs and one of shard 1's.
    ASSERT_TRUE(QFile::remove(ofShard[1][0]) && QFile::remove(ofShard[1][2]) &&
                QFile::remove(ofShard[0][0]));

    const Result again =
        runShard(QStringLiteral("out"), QStringLiteral("2/2"), {"--skip-existing"});
    int written = 0, skipped = 0;
    for (const QJsonObject& entry : reportLines(QStringLiteral("out-2-2.jsonl"))) {
        written += entry.value("status").toString() == QLatin1String("written");
        skipped += entry.value("status").toString() == QLatin1String("skipped");
    }
    // Counts only this run's lines: 2 written means the earlier report of shard 2 is not carried
    // over, and only its two removed outputs are remade.
    EXPECT_EQ(written, 2);
    EXPECT_EQ(skipped, ofShard[1].size() - 2);
    QStringList remade = {ofShard[1][0], ofShard[1][2]};
    remade.sort();
    // Stdout must list just the remade outputs, compared as sorted lists.
    QStringList listed = QString::fromUtf8(again.out).split('\n', Qt::SkipEmptyParts);
    listed.sort();
    EXPECT_EQ(listed, remade);
    QMap<QString, QByteArray> expected = whole;
    expected.remove(
        QFileInfo(ofShard[0][0]).fileName());  // the other shard's: not this one's to make
    EXPECT_EQ(folderContents(QStringLiteral("out")), expected);
}

TEST_F(ShardTest, TheShardComesFromAJobArrayOrAnIndexedJobAndBadValuesAreRefused) {
    QDir().mkpath(QStringLiteral("given"));
    // The reference: shard 3 of 4 given outright.
    const Result given = runShard(QStringLiteral("given"), QStringLiteral("3/4"));
    ASSERT_FALSE(given.out.isEmpty());
    // Slurm task 7 in the range 5 to 8 is the third of 4 (7 - 5 + 1 = 3); completion index 2,
    // counted from 0, is also shard 3 of 4.
    const QMap<QString, QMap<QString, QString>> sameShard = {
        {QStringLiteral("slurm"),
         {{"SLURM_ARRAY_TASK_ID", "7"},
          {"SLURM_ARRAY_TASK_MIN", "5"},
          {"SLURM_ARRAY_TASK_MAX", "8"},
          {"SLURM_ARRAY_TASK_COUNT", "4"},
          {"SLURM_ARRAY_JOB_ID", "41"}}},
        {QStringLiteral("k8s"), {{"JOB_COMPLETION_INDEX", "2"}, {"TARNWICK_SHARD_COUNT", "4"}}},
    };
    for (auto it = sameShard.begin(); it != sameShard.end(); ++it) {
        SCOPED_TRACE(it.key().toStdString());
        const QString folder = it.key();
        QDir().mkpath(folder);
        // runCliProgram first removes the inherited SLURM_ and shard variables, so only these
        // values are seen.
        const Result r = runCli(
            {"--rotate", "90", "-o", folder, "--shard", it.key(), "-v", "--files-from", list_},
            it.value());
        // Same outputs in the same order as the explicit 3/4 run once the folder prefix is
        // swapped.
        EXPECT_EQ(QString::fromUtf8(r.out).replace(folder + '/', QStringLiteral("given/")),
                  QString::fromUtf8(given.out));
        // With -v the chosen shard is expected on stderr.
        EXPECT_TRUE(r.err.contains(QStringLiteral("Shard 3/4: files "))) << r.err.toStdString();
    }

    struct Refused {
        QString value;
        QMap<QString, QString> environment;
        QString message;
    };
    // In the k8s case the index is set but the count is not, so the missing count is what the
    // message names.
    const Refused refused[] = {
        {"0/4",
         {},
         "tarnwick-cli: --shard: '0/4': shards are counted from 1, so K goes from 1 to 4"},
        {"5/4", {}, "tarnwick-cli: --shard: '5/4': there is no shard 5 of 4; K goes from 1 to 4"},
        {"two", {}, "tarnwick-cli: --shard: 'two' names no shard"},
        {"slurm", {}, "tarnwick-cli: --shard: slurm needs SLURM_ARRAY_TASK_ID, which is not set"},
        {"k8s",
         {{"JOB_COMPLETION_INDEX", "0"}},
         "tarnwick-cli: --shard: k8s needs TARNWICK_SHARD_COUNT, which is not set"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.value.toStdString());
        const Result r =
            runCli({"--rotate", "90", "-o", "one", "--shard", c.value, "--files-from", list_},
                   c.environment);
        // Exit 2 with nothing on stdout: the value is refused before any file is handled.
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(r.err.startsWith(c.message)) << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty());
    }
}

}  // namespace
