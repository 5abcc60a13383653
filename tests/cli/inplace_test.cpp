// SPDX-License-Identifier: MIT
// tarnwick-cli --in-place: each source replaced by its turned self, a run
// stopped at any moment and started again turning no file twice.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <random>

#include "tests/cli/runcli.h"
#include "tests/support/imagetest.h"
#include "tests/support/testfiles.h"

namespace {

using tarnwick::test::noisyPicture;
using tarnwick::test::readFile;
using tarnwick::test::writeFile;
using Result = tarnwick::test::CliRun;

using tarnwick::test::lines;
using tarnwick::test::runCli;

// The statuses of the report's lines for each source, in order; the
// journal's "replacing" lines left out.
QMap<QString, QStringList> statusesBySource(const QString& report) {
    QMap<QString, QStringList> statuses;
    // Splitting on '\n' leaves an empty piece after the final newline; fromJson gives an empty
    // object for it, which the isEmpty check below drops.
    for (const QByteArray& line : readFile(report).split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        const QString status = o["status"].toString();
        // Keyed by bare file name so callers can index by "a.png" wherever the source lies; a
        // source named in several runs gathers its statuses in report order, e.g. written then
        // skipped.
        if (!o.isEmpty() && status != "replacing")
            statuses[QFileInfo(o["source"].toString()).fileName()].append(status);
    }
    return statuses;
}

// A picture no other of the test has: noise with its number in a corner.
QImage numberedPicture(int w, int h, int number) {
    QImage img = noisyPicture(w, h);
    // Writes the low 8 bits of number into the first 8 pixels of the top row, white for a 1 and
    // black for a 0; e.g. 5 (binary 101) makes pixels 0 and 2 white. Bits above the eighth are not
    // drawn.
    for (int bit = 0; bit < 8; ++bit)
        img.setPixel(bit, 0, (number >> bit) & 1 ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
    return img;
}

QImage turnedClockwise(const QImage& img) {
    // A +90 rotation in QTransform turns clockwise on screen because y grows downward; width and
    // height swap, e.g. 40x30 becomes 30x40.
    return img.transformed(QTransform().rotate(90));
}

QStringList namesIn(const QString& folder) {
    // Hidden and System are included so a dot-named leftover or a broken link would show up in the
    // comparison; sorted by name to match a fixed list.
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

mode_t modeOf(const QString& path) {
    struct stat info {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    // Keeps the permission bits plus setuid, setgid and sticky and drops the file-type bits, so
    // the result compares directly with 0640.
    return info.st_mode & 07777;
}

}  // namespace

TEST(CliInPlace, ReplacesEachSourceKeepingModeAndBackupAndNeverTurnsTwice) {
    QTemporaryDir dir;
    const QString in = dir.filePath("in");
    QDir().mkpath(in);
    const QString report = dir.filePath("journal.jsonl");
    const QImage png = numberedPicture(40, 30, 1), jpg = numberedPicture(64, 48, 2);
    ASSERT_TRUE(png.save(in + "/a.png"));
    // Quality 95 is still lossy, so b.jpg is checked below by size and PSNR rather than pixel for
    // pixel.
    ASSERT_TRUE(jpg.save(in + "/b.jpg", "JPEG", 95));
    // Taken before the run so the backups can be compared with the sources byte for byte.
    const QByteArray pngBytes = readFile(in + "/a.png"), jpgBytes = readFile(in + "/b.jpg");
    // An unusual mode that the replacement must carry over; checked after the run.
    ASSERT_EQ(::chmod(QFile::encodeName(in + "/a.png").constData(), 0640), 0);
    // Only root may give a file away; the run then gives the result back.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(QFile::encodeName(in + "/a.png").constData(), 65534, 65534), 0);
    }
    // The same argument list serves both runs, so the second run reads the journal the first one
    // wrote.
    const QStringList args{"--rotate", "90",   "--in-place", "--backup", "orig",
                           "--report", report, "-j",         "1",        in};

    const Result first = runCli(args);
    EXPECT_EQ(first.exitCode, 0) << first.err.toStdString();
    // Each replaced source's path is printed once; with -j 1 the order expected is a.png before
    // b.jpg.
    EXPECT_EQ(lines(first.out), QStringList({in + "/a.png", in + "/b.jpg"}));
    // PNG is lossless, so after conversion to RGB32 the result must equal the turned original
    // pixel for pixel.
    EXPECT_EQ(QImage(in + "/a.png").convertToFormat(QImage::Format_RGB32), turnedClockwise(png));
    // 64x48 turned a quarter becomes 48x64.
    EXPECT_EQ(QImage(in + "/b.jpg").size(), QSize(48, 64));
    // Recompressing the JPEG loses detail; 40 dB PSNR against the turned decode of the original
    // bytes is the floor.
    EXPECT_GE(
        tarnwick::test::psnr(QImage(in + "/b.jpg"), turnedClockwise(QImage::fromData(jpgBytes))),
        40.0);
    EXPECT_EQ(modeOf(in + "/a.png"), mode_t(0640));
    struct stat owner {};
    ASSERT_EQ(::stat(QFile::encodeName(in + "/a.png").constData(), &owner), 0);
    // Without root the file stays with the test's own user and group; as root the run must hand it
    // back to the ids set before it.
    EXPECT_EQ(owner.st_uid, root ? 65534u : ::geteuid());
    EXPECT_EQ(owner.st_gid, root ? 65534u : ::getegid());
    // The originals, byte for byte, beside them; nothing else is left.
    EXPECT_EQ(readFile(in + "/a.png.orig"), pngBytes);
    EXPECT_EQ(readFile(in + "/b.jpg.orig"), jpgBytes);
    EXPECT_EQ(namesIn(in), QStringList({"a.png", "a.png.orig", "b.jpg", "b.jpg.orig"}));

    // Again with the same journal: nothing is turned twice, and the backups
    // found by the folder search are not taken for pictures.
    const QByteArray turnedPng = readFile(in + "/a.png");
    // With -v the summary line checked below is read from stderr.
    const Result again = runCli(args + QStringList{"-v"});
    EXPECT_EQ(again.exitCode, 0) << again.err.toStdString();
    // Both sources are skipped from the journal and the .orig files found by the folder search
    // count neither as written nor as failed.
    EXPECT_TRUE(again.err.contains("0 written (0 re-encoded), 0 failed, 2 skipped"))
        << again.err.toStdString();
    // Byte equality shows a.png was not rewritten, not even with the same content.
    EXPECT_EQ(readFile(in + "/a.png"), turnedPng);
    const auto statuses = statusesBySource(report);
    // Both runs share one journal path, so each source has its first run's line followed by the
    // second's.
    EXPECT_EQ(statuses["a.png"], QStringList({"written", "skipped"}));
    EXPECT_EQ(statuses["b.jpg"], QStringList({"written", "skipped"}));
}

TEST(CliInPlace, RefusesWhatItCannotReplaceSafelyAndSaysSo) {
    QTemporaryDir dir;
    const QString in = dir.filePath("in"), locked = dir.filePath("locked");
    QDir().mkpath(in);
    QDir().mkpath(locked);
    const QString report = dir.filePath("journal.jsonl");
    const QImage picture = numberedPicture(40, 30, 3);
    for (const QString name : {"target.png", "linked.png", "backed.png", "scan.webp"})
        ASSERT_TRUE(picture.save(in + "/" + name, name.endsWith("webp") ? "PNG" : nullptr));
    ASSERT_TRUE(picture.save(locked + "/ro.png"));
    // A relative link named link.png leading to target.png in the same folder.
    ASSERT_EQ(::symlink("target.png", QFile::encodeName(in + "/link.png").constData()), 0);
    // other-name.png becomes a second name for linked.png's data.
    ASSERT_EQ(::link(QFile::encodeName(in + "/linked.png").constData(),
                     QFile::encodeName(in + "/other-name.png").constData()),
              0);
    // A file already at backed.png's backup name, which the run must leave alone.
    writeFile(in + "/backed.png.bak", "an older backup");
    // With the folder read-only, a file in it cannot be replaced by a non-root user.
    ASSERT_EQ(::chmod(QFile::encodeName(locked).constData(), 0555), 0);
    // access reports the folder writable for root, and then the locked case is not added.
    const bool canWriteAnyway = ::access(QFile::encodeName(locked).constData(), W_OK) == 0;
    const QByteArray original = readFile(in + "/target.png");

    struct Case {
        QString source;
        QString status;
        const char* says;
    };
    // Each case gives a source, the one status its report line must have, and the start of its
    // stderr message after "path: ".
    std::vector<Case> cases = {
        {in + "/link.png", "failed", "it is a symbolic link, which is not replaced"},
        {in + "/linked.png", "written",
         "warning: it has another name (a hard link), which keeps the old picture"},
        {in + "/backed.png", "failed", "the backup "},
        {in + "/scan.webp", "failed",
         "a .webp file would be written as BMP, so it is not replaced"},
    };
    // Root writes into any folder: the case says nothing then.
    if (!canWriteAnyway)
        cases.push_back({locked + "/ro.png", "failed", "cannot be written (Permission denied)"});
    // Sources are passed one by one; the backup suffix bak matches the name of backed.png.bak made
    // above.
    QStringList args{"--flip", "vertical", "--in-place", "--backup", "bak", "--report", report};
    for (const Case& c : cases) args.append(c.source);
    const Result r = runCli(args);
    // Exit code 1 because some sources failed, even though linked.png is still written with a
    // warning.
    EXPECT_EQ(r.exitCode, 1);
    const auto statuses = statusesBySource(report);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source.toStdString());
        // QStringList(c.status) holds one element, so each source must have exactly one status
        // line.
        EXPECT_EQ(statuses[QFileInfo(c.source).fileName()], QStringList(c.status));
        EXPECT_TRUE(r.err.contains(c.source + ": " + c.says)) << r.err.toStdString();
    }
    // The link, what it leads to, the other name, the old backup and the
    // locked folder's file are as they were.
    EXPECT_EQ(readFile(in + "/target.png"), original);
    EXPECT_EQ(readFile(in + "/other-name.png"), original);
    // linked.png was replaced by a new file, so it differs while other-name.png still holds the
    // old bytes.
    EXPECT_NE(readFile(in + "/linked.png"), original);
    EXPECT_EQ(readFile(in + "/linked.png.bak"), original);
    EXPECT_EQ(readFile(in + "/backed.png"), original);
    EXPECT_EQ(readFile(in + "/backed.png.bak"), QByteArray("an older backup"));
    // ro.png and scan.webp were saved from one picture, both as PNG, so equal bytes show ro.png
    // untouched.
    EXPECT_EQ(readFile(locked + "/ro.png"), readFile(in + "/scan.webp"));
    EXPECT_TRUE(QFileInfo(in + "/link.png").isSymLink());
    // Gives the folder write permission back so QTemporaryDir can delete its contents at the end.
    ASSERT_EQ(::chmod(QFile::encodeName(locked).constData(), 0755), 0);
}

TEST(CliInPlace, CommandLineRulesAndCombinations) {
    QTemporaryDir dir;
    const QString a = dir.filePath("a.png"), report = dir.filePath("r.jsonl");
    const QImage picture = numberedPicture(20, 10, 4);
    ASSERT_TRUE(picture.save(a));
    // Each misuse must exit with code 2 and name the rule it breaks.
    const struct {
        QStringList args;
        const char* says;
    } usage[] = {
        {{"--rotate", "90", "--in-place", a}, "--in-place: needs --report FILE"},
        {{"--rotate", "90", "--in-place", "--report", report, "-o", dir.path(), a},
         "--output excludes --in-place"},
        {{"--rotate", "90", "--backup", "bak", "-o", dir.path(), a},
         "--backup requires --in-place"},
        {{"--rotate", "90", "--in-place", "--report", report, "--backup", "x/y", a},
         "the suffix may not contain '/'"},
    };
    for (const auto& u : usage) {
        const Result r = runCli(u.args);
        EXPECT_EQ(r.exitCode, 2) << u.args.join(' ').toStdString();
        EXPECT_TRUE(r.err.contains(u.says)) << r.err.toStdString();
    }
    // The refused runs left the picture as it was: 20x10, not turned to 10x20.
    EXPECT_EQ(QImage(a).size(), QSize(20, 10));

    // --files-from, --skip-existing (which the journal does already) and
    // --keep-dates together.
    const timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    // Sets access and modification times to a fixed value so --keep-dates can be checked below.
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(a).constData(), times, 0), 0);
    const QString list = dir.filePath("list.txt");
    // Named twice: replaced once.
    writeFile(list, QFile::encodeName(a) + "\n" + QFile::encodeName(a) + "\n");
    const QStringList args{"--rotate",     "270",          "--in-place", "--report",
                           report,         "--files-from", list,         "--skip-existing",
                           "--keep-dates", "-j",           "1"};
    // Two runs, each naming a.png twice.
    for (int run = 0; run < 2; ++run) {
        const Result r = runCli(args);
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    }
    // Turned 270 degrees once; a second turn would add up to 540, i.e. 180, and fail here.
    EXPECT_EQ(QImage(a).convertToFormat(QImage::Format_RGB32),
              picture.convertToFormat(QImage::Format_RGB32).transformed(QTransform().rotate(270)));
    // --keep-dates carries the fixed modification time over to the replacement.
    EXPECT_EQ(QFileInfo(a).lastModified().toSecsSinceEpoch(), 1'600'000'000);
    // Four lines: the first run writes and then skips the repeat, the second run skips both names.
    EXPECT_EQ(statusesBySource(report)["a.png"],
              QStringList({"written", "skipped", "skipped", "skipped"}));
}

// The promise that matters most: stopped by Ctrl-C or killed outright at
// any moment, then started again until it finishes, the run turns every
// file exactly once and leaves no temporary or half-written file.
TEST(CliInPlace, StoppedAndKilledAtRandomThenRestartedTurnsEachFileOnce) {
    constexpr int kFiles = 40;
    // A fixed seed makes the stop times repeat from one test run to the next.
    std::mt19937 random(20261213);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        QTemporaryDir dir;
        const QString in = dir.filePath("in");
        QDir().mkpath(in);
        const QString report = dir.filePath("journal.jsonl");
        std::vector<QImage> originals;
        QStringList expectedNames;
        for (int i = 0; i < kFiles; ++i) {
            originals.push_back(numberedPicture(300, 200, i));
            // Zero-padded to two digits, p00.png to p39.png, so name order matches number order.
            const QString name = QStringLiteral("p%1.png").arg(i, 2, 10, QLatin1Char('0'));
            ASSERT_TRUE(originals.back().save(in + "/" + name));
            // The folder expected at the end: each picture and its .bak backup, 80 names sorted.
            expectedNames << name << name + ".bak";
        }
        expectedNames.sort();
        // One argument list for every attempt, so each restart reads the journal the earlier ones
        // left.
        const QStringList args{"--rotate", "90",   "--in-place", "--backup", "bak",
                               "--report", report, "-j",         "2",        in};
        // Stops at random moments, Ctrl-C and kills in turn, then runs on
        // to the end.
        for (int stop = 0; stop < 4; ++stop) {
            QProcess p;
            p.start(tarnwick::test::kCli, args);
            ASSERT_TRUE(p.waitForStarted());
            // Waits 0 to 400 ms, so the signal may land before any file, mid-file or after the run
            // ended; even stops (0 and 2) send SIGKILL, odd ones (1 and 3) SIGINT.
            QThread::msleep(std::uniform_int_distribution<int>(0, 400)(random));
            ::kill(pid_t(p.processId()), stop % 2 == 0 ? SIGKILL : SIGINT);
            // Only waits for the process to end, whether by the signal or by finishing; its exit
            // code is not checked.
            ASSERT_TRUE(p.waitForFinished(60000));
        }
        // After four interruptions this run must end by itself with code 0.
        const Result last = runCli(args);
        EXPECT_EQ(last.exitCode, 0) << last.err.toStdString();
        // Exactly the 80 names: no temporary or half-written file is left.
        EXPECT_EQ(namesIn(in), expectedNames);
        for (int i = 0; i < kFiles; ++i) {
            const QString name = in + QStringLiteral("/p%1.png").arg(i, 2, 10, QLatin1Char('0'));
            SCOPED_TRACE(name.toStdString());
            // A picture turned twice would be 180 degrees off and fail this comparison.
            EXPECT_EQ(QImage(name).convertToFormat(QImage::Format_RGB32),
                      turnedClockwise(originals[std::size_t(i)]));
            // The backup must hold the unturned original, not a copy already turned.
            EXPECT_EQ(QImage(name + ".bak").convertToFormat(QImage::Format_RGB32),
                      originals[std::size_t(i)]);
        }
    }
}
