// SPDX-License-Identifier: MIT
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <vector>

#include "engine/metadata/exifedit.h"
#include "tests/cli/runcli.h"
#include "tests/support/testfiles.h"

namespace {

using tarnwick::test::kCli;
using Result = tarnwick::test::CliRun;

using tarnwick::test::lines;
using tarnwick::test::reportLines;
using tarnwick::test::runCli;

QImage picture(int w, int h) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(Qt::white);
    for (int x = 0; x < w / 2; ++x) img.setPixel(x, 0, qRgb(255, 0, 0));
    return img;
}

using tarnwick::test::noisyPicture;
using tarnwick::test::writeFile;
// Sets a file's times an hour back, so outputs written now are newer even
// where the file system's clock is coarse.
void ageFile(const QString& path) {
    const timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QStringList filesIn(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

// Arguments as the bytes execv passes on.
struct Argv {
    explicit Argv(const QStringList& args) {
        owned.push_back(QFile::encodeName(kCli));
        for (const QString& a : args) owned.push_back(a.toUtf8());
    }
    char** get() {
        pointers.clear();
        for (QByteArray& a : owned) pointers.push_back(a.data());
        pointers.push_back(nullptr);
        return pointers.data();
    }
    std::vector<QByteArray> owned;
    std::vector<char*> pointers;
};

// Runs the program with its standard output on `stdoutFd`, collecting its
// standard error; the exit status as waitpid gives it.
int runWithStdout(Argv argv, int stdoutFd, QByteArray* err) {
    int errPipe[2];
    if (::pipe(errPipe) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(stdoutFd, STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        ::execv(argv.get()[0], argv.get());
        ::_exit(127);
    }
    ::close(errPipe[1]);
    char buffer[4096];
    for (ssize_t n; (n = ::read(errPipe[0], buffer, sizeof buffer)) > 0;) err->append(buffer, n);
    ::close(errPipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// What a terminal of `columns` columns shows after `bytes`, for the few
// controls the program sends: carriage return, newline, erase to the end of
// the line. Lines are not wrapped here; `wrapped` is set when a line that
// is taken back with a carriage return reached the last column, where a
// terminal would have wrapped it and left part of it behind.
QStringList screenAfter(const QByteArray& bytes, int columns, bool* wrapped) {
    QStringList screen;
    QString line;
    int column = 0;
    const QString text = QString::fromUtf8(bytes);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == '\r') {
            if (line.size() >= columns) *wrapped = true;
            column = 0;
        } else if (c == '\n') {
            screen.append(line);
            line.clear();
            column = 0;
        } else if (c == '\x1b' && text.mid(i, 3) == "\x1b[K") {
            line.truncate(column);
            i += 2;
        } else {
            if (column < line.size())
                line[column] = c;
            else
                line.append(c);
            ++column;
        }
    }
    if (!line.isEmpty()) screen.append(line);
    return screen;
}

}  // namespace

TEST(Cli, UsageErrorsNameTheProgramAndShowTheUsage) {
    QTemporaryDir dir;
    ASSERT_TRUE(picture(8, 4).save(dir.filePath("a.png")));
    const QString a = dir.filePath("a.png");
    const struct {
        QStringList args;
        const char* message;  // expected on stderr after "tarnwick-cli: "
    } cases[] = {
        {{}, "--rotate, --flip or --upright is required"},
        {{"--rotate", "90", a}, "--output or --in-place is required"},
        {{"--output", dir.path(), a}, "--rotate, --flip or --upright is required"},
        {{"--rotate", "90", "-o", dir.path()}, "PATH or --files-from is required"},
        // An unknown option is told although -o is missing as well.
        {{"--rotate", "90", "--bogus", a}, "--bogus"},
        {{"--rotate", "45", "-o", dir.path(), a}, "--rotate: '45' is not one of 90, 180, 270"},
        {{"--rotate", "abc", "-o", dir.path(), a}, "--rotate: 'abc' is not one of 90, 180, 270"},
        {{"--rotate", "90", "--flip", "vertical", "-o", dir.path(), a}, "--flip"},
        {{"--flip", "diagonal", "-o", dir.path(), a},
         "--flip: 'diagonal' is not one of horizontal, vertical"},
        {{"--rotate", "90", "--ext", "*.", "-o", dir.path(), a}, "--ext"},
        {{"--rotate", "90", "-q", "-v", "-o", dir.path(), a}, "--quiet"},
        {{"--rotate", "90", "-j", "abc", "-o", dir.path(), a},
         "'abc' is not a whole number from 1 to 256"},
        {{"--rotate", "90", "--max-memory", "0", "-o", dir.path(), a},
         "'0' is not a whole number from 1 to"},
    };
    for (const auto& c : cases) {
        const Result r = runCli(c.args);
        const std::string what = c.args.join(' ').toStdString() + "\n" + r.err.toStdString();
        EXPECT_EQ(r.exitCode, 2) << what;
        EXPECT_TRUE(r.err.startsWith("tarnwick-cli: ")) << what;
        EXPECT_TRUE(r.err.section('\n', 0, 0).contains(c.message)) << what;
        EXPECT_TRUE(r.err.contains("\nUsage: tarnwick-cli ")) << what;
        EXPECT_TRUE(r.err.contains("Try 'tarnwick-cli --help'")) << what;
        EXPECT_TRUE(r.out.isEmpty()) << what;
    }
    const Result help = runCli({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* part : {"Usage: tarnwick-cli", "NAME_rotated.EXT", "\" (2)\"", "BMP",
                             "Lossless JPEG", "Exit status", "Examples", "--files-from"})
        EXPECT_TRUE(help.out.contains(part)) << part;
    const Result version = runCli({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_TRUE(version.out.contains("tarnwick-cli"));
}

TEST(Cli, RefusalsNameTheFolderAndThePattern) {
    QTemporaryDir dir;
    ASSERT_TRUE(picture(8, 4).save(dir.filePath("a.png")));
    const QString missing = dir.filePath("missing");
    Result r = runCli({"--rotate", "90", "-o", missing, dir.filePath("a.png")});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.err.contains(missing + ": Folder does not exist. Please select another folder."))
        << r.err.toStdString();

    QDir().mkpath(dir.filePath("empty"));
    r = runCli(
        {"--rotate", "90", "-o", dir.path(), "--ext", ".tif", dir.path(), dir.filePath("empty")});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.err.contains("No files added.")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("*.tif")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(dir.path() + "/")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(dir.filePath("empty/"))) << r.err.toStdString();
}

TEST(Cli, GathersFoldersRotatesAndPrintsOutputsInListOrder) {
    QTemporaryDir dir;
    const QString in = dir.filePath("in"), out = dir.filePath("out");
    QDir().mkpath(in + "/sub/deeper");
    QDir().mkpath(in + "/Another");
    QDir().mkpath(out);
    ASSERT_TRUE(picture(8, 4).save(in + "/b.PNG"));
    ASSERT_TRUE(picture(8, 4).save(in + "/a.png"));
    ASSERT_TRUE(picture(8, 4).save(in + "/.hidden.png"));
    ASSERT_TRUE(picture(8, 4).save(in + "/sub/deeper/c.png"));
    ASSERT_TRUE(picture(8, 4).save(in + "/Another/d.png"));
    ASSERT_TRUE(picture(8, 4).save(in + "/sub/skip.bmp"));
    const QStringList expected{out + "/a_rotated.png", out + "/b_rotated.png",
                               out + "/d_rotated.png", out + "/c_rotated.png"};
    // Every spelling of the extension finds the same files.
    for (const char* ext : {"png", ".png", "*.png", "PNG"}) {
        const Result r =
            runCli({"--rotate", "90", "--ccw", "--ext", ext, "-j", "2", "-o", out, in});
        EXPECT_EQ(r.exitCode, 0) << ext << r.err.toStdString();
        // Folder by folder, breadth-first; names in case-insensitive order.
        EXPECT_EQ(lines(r.out), expected) << ext;
        // Not a terminal and not --verbose: nothing on standard error.
        EXPECT_EQ(r.err, QString()) << ext;
    }
    const QImage turned(out + "/a_rotated.png");
    ASSERT_EQ(turned.size(), QSize(4, 8));
    // Counterclockwise: the red top row now runs up the left edge from the bottom.
    EXPECT_EQ(turned.pixel(0, 7), qRgb(255, 0, 0));
    EXPECT_EQ(turned.pixel(0, 0), qRgb(255, 255, 255));
}

TEST(Cli, ABadFileIsReportedAndTheRestIsWritten) {
    QTemporaryDir dir;
    const QString out = dir.filePath("out");
    QDir().mkpath(out);
    ASSERT_TRUE(picture(8, 4).save(dir.filePath("good.png")));
    writeFile(dir.filePath("bad.jpg"), "no picture here");
    const Result r = runCli({"--flip", "vertical", "-o", out, dir.filePath("bad.jpg"),
                             dir.filePath("missing.gif"), dir.filePath("good.png")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, out + "/good_flipped.png\n");
    EXPECT_TRUE(r.err.contains(dir.filePath("bad.jpg") + ": ")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(dir.filePath("missing.gif") + ": ")) << r.err.toStdString();
    EXPECT_EQ(filesIn(out), QStringList{"good_flipped.png"});
}

TEST(Cli, ReportAndSummaryTellLosslessFromReencoded) {
    QTemporaryDir dir;
    const QString out = dir.filePath("out");
    QDir().mkpath(out);
    // Whole 16 x 16 blocks turn in the compressed form; 17 x 13 cannot.
    ASSERT_TRUE(noisyPicture(32, 16).save(dir.filePath("whole.jpg"), "JPEG", 90));
    ASSERT_TRUE(noisyPicture(17, 13).save(dir.filePath("partial.jpg"), "JPEG", 90));
    writeFile(dir.filePath("broken.png"), "not a png");
    const QString reportPath = dir.filePath("report.jsonl");
    const Result r = runCli({"--rotate", "90", "--verbose", "--report", reportPath, "-o", out,
                             dir.filePath("whole.jpg"), dir.filePath("partial.jpg"),
                             dir.filePath("broken.png")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains(
        QRegularExpression("\n2 written \\(1 re-encoded\\), 1 failed, 0 skipped in [0-9.]+ s\n$")))
        << r.err.toStdString();

    QHash<QString, QJsonObject> bySource;
    for (const QJsonObject& o : reportLines(reportPath)) bySource.insert(o["source"].toString(), o);
    ASSERT_EQ(bySource.size(), 3);
    const QJsonObject whole = bySource[dir.filePath("whole.jpg")];
    EXPECT_EQ(whole["output"].toString(), out + "/whole_rotated.jpg");
    EXPECT_EQ(whole["status"].toString(), "written");
    EXPECT_EQ(whole["coding"].toString(), "lossless");
    EXPECT_TRUE(whole["reason"].isNull());
    EXPECT_EQ(whole["bytes_in"].toInteger(), QFileInfo(dir.filePath("whole.jpg")).size());
    EXPECT_EQ(whole["bytes_out"].toInteger(), QFileInfo(out + "/whole_rotated.jpg").size());
    EXPECT_GE(whole["ms"].toInteger(), 0);
    const QJsonObject partial = bySource[dir.filePath("partial.jpg")];
    EXPECT_EQ(partial["coding"].toString(), "re-encoded");
    const QString why = "17 x 13 is not a whole number of 16 x 16 blocks";
    EXPECT_EQ(partial["reason"].toString(), why);
    // Noted, not counted as a failure.
    EXPECT_TRUE(r.err.contains(dir.filePath("partial.jpg") + ": re-encoded, not lossless: " + why))
        << r.err.toStdString();

    // Asked for lossless turns only, the same file fails and nothing is written for it.
    const QString strict = dir.filePath("strict");
    QDir().mkpath(strict);
    const Result lossless = runCli({"--rotate", "90", "--lossless-only", "-o", strict,
                                    dir.filePath("whole.jpg"), dir.filePath("partial.jpg")});
    EXPECT_EQ(lossless.exitCode, 1);
    EXPECT_EQ(lossless.out, strict + "/whole_rotated.jpg\n");
    EXPECT_TRUE(lossless.err.contains(dir.filePath("partial.jpg") + ": ") &&
                lossless.err.contains(why))
        << lossless.err.toStdString();
    EXPECT_EQ(filesIn(strict), QStringList{"whole_rotated.jpg"});
    const QJsonObject broken = bySource[dir.filePath("broken.png")];
    EXPECT_EQ(broken["status"].toString(), "failed");
    EXPECT_TRUE(broken["coding"].isNull());
    EXPECT_FALSE(broken["reason"].toString().isEmpty());
    EXPECT_TRUE(r.err.contains(dir.filePath("broken.png") + ": " + broken["reason"].toString()));

    EXPECT_FALSE(whole.contains("notices"));

    // Metadata that cannot be read is kept as its bytes and said, on
    // standard error and in the report.
    const QByteArray xmp =
        QByteArray("http://ns.adobe.com/xap/1.0/\0", 29) + "<x:xmpmeta><unclosed";
    const QByteArray plain = readAll(dir.filePath("whole.jpg"));
    writeFile(dir.filePath("badxmp.jpg"),
              plain.left(2) + "\xFF\xE1" + char(0) + char(xmp.size() + 2) + xmp + plain.mid(2));
    const QString noticeReport = dir.filePath("notices.jsonl");
    const Result noticed =
        runCli({"--rotate", "90", "--report", noticeReport, "-o", out, dir.filePath("badxmp.jpg")});
    EXPECT_EQ(noticed.exitCode, 0);
    const QString notice = "the XMP packet cannot be read and is kept as it was";
    EXPECT_TRUE(noticed.err.contains(dir.filePath("badxmp.jpg") + ": metadata: " + notice))
        << noticed.err.toStdString();
    const QList<QJsonObject> noticeLines = reportLines(noticeReport);
    ASSERT_EQ(noticeLines.size(), 1);
    EXPECT_EQ(noticeLines[0]["notices"].toArray(), QJsonArray{notice});
    EXPECT_NE(readAll(out + "/badxmp_rotated.jpg").indexOf(xmp), -1);

    // A report that cannot be created stops the run before it starts.
    const Result refused = runCli({"--rotate", "90", "--report", dir.filePath("no/such/r.jsonl"),
                                   "-o", out, dir.filePath("whole.jpg")});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_TRUE(refused.err.startsWith("tarnwick-cli: cannot write the report "));
}

TEST(Cli, FilesFromStandardInputWithNulSeparatedNames) {
    QTemporaryDir dir;
    const QString in = dir.filePath("in"), out = dir.filePath("out");
    QDir().mkpath(in + "/folder");
    QDir().mkpath(out);
    const QStringList names{"line\nbreak.png", " spaced name .png", "tab\tand\\slash.png"};
    for (const QString& name : names) ASSERT_TRUE(picture(8, 4).save(in + "/" + name));
    ASSERT_TRUE(picture(8, 4).save(in + "/folder/inside.png"));

    QByteArray list;
    for (const QString& name : names) list += (in + "/" + name).toUtf8() + '\0';
    list += (in + "/folder").toUtf8() + '\0';  // a folder in the list is searched

    // -0: the written paths come back exactly, each ended by NUL.
    Result r = runCli({"--rotate", "180", "-o", out, "-0", "--files-from", "-"}, list);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    QByteArray expected;
    for (const char* name : {"line\nbreak_rotated.png", " spaced name _rotated.png",
                             "tab\tand\\slash_rotated.png", "inside_rotated.png"})
        expected += (out + "/" + name).toUtf8() + '\0';
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(filesIn(out).size(), 4);

    // The same list in lines, from a file: a name with a newline cannot be
    // said in lines, so the list holds the other names; what is printed in
    // lines is escaped.
    const QString listFile = dir.filePath("list.txt");
    writeFile(listFile,
              (in + "/" + names[1]).toUtf8() + "\n\n" + (in + "/" + names[2]).toUtf8() + "\n");
    r = runCli({"--rotate", "180", "-o", out, "--files-from", listFile, in + "/" + names[0]});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, (out + "/line\\nbreak_rotated.png\n" + out + "/ spaced name _rotated.png\n" +
                      out + "/tab\\tand\\\\slash_rotated.png\n")
                         .toUtf8());

    r = runCli({"--rotate", "180", "-o", out, "--files-from", dir.filePath("nowhere")});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.err.startsWith("tarnwick-cli: cannot read " + dir.filePath("nowhere")));
}

TEST(Cli, ControlCharactersAndBytesThatAreNotUtf8AreEscaped) {
    QTemporaryDir dir;
    const QString out = dir.filePath("out");
    QDir().mkpath(out);
    // A terminal escape, a C1 control (NEL) and DEL in names of broken files.
    const struct {
        QString name;
        const char* printed;
    } broken[] = {
        {"esc\x1b[31mred.png", "esc\\x1b[31mred.png"},
        {QString::fromUtf8("nel\xc2\x85.png"), "nel\\xc2\\x85.png"},
        {"del\x7f.png", "del\\x7f.png"},
    };
    QStringList args{"--rotate", "90", "-o", out};
    for (const auto& b : broken) {
        writeFile(dir.filePath(b.name), "broken");
        args.append(dir.filePath(b.name));
    }
    // A name that is not UTF-8, given directly, is taken as its bytes.
    const QByteArray latin1 = QFile::encodeName(dir.path()) + "/caf\xe9.png";
    const int fd = ::open(latin1.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const auto removeLatin1 = qScopeGuard([&] { ::unlink(latin1.constData()); });
    Argv argv(args);
    argv.owned.push_back(latin1);
    const int devNull = ::open("/dev/null", O_WRONLY);
    QByteArray err;
    const int status = runWithStdout(argv, devNull, &err);
    ::close(devNull);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    for (const auto& b : broken)
        EXPECT_TRUE(err.contains(QFile::encodeName(dir.path()) + "/" + b.printed + ": "))
            << b.printed << "\n"
            << err.toStdString();
    EXPECT_TRUE(err.contains(QFile::encodeName(dir.path()) + "/caf\\xe9.png: "))
        << err.toStdString();
    EXPECT_FALSE(err.contains("cannot be handled")) << err.toStdString();
    // Nothing raw reaches the terminal.
    EXPECT_FALSE(err.contains('\x1b'));
    EXPECT_FALSE(err.contains('\x7f'));
}

// Names as archives from other systems hold them: bytes that are not UTF-8
// reach the output unchanged whichever way the name is given, and show as
// escapes on the terminal and in the report.
TEST(Cli, NamesThatAreNotUtf8ReachTheOutputByteForByte) {
    QTemporaryDir dir;
    const QByteArray root = QFile::encodeName(dir.path());
    // QTemporaryDir cannot remove names that are not UTF-8; rm can.
    const auto removeAll = qScopeGuard([&] { QProcess::execute("rm", {"-rf", dir.path()}); });
    const struct {
        QByteArray name;
        QByteArray shown;  // on the terminal
        QByteArray json;   // in the report
    } cases[] = {
        {"a\x80", "a\\x80", "a\\udc80"},
        {"b\xff", "b\\xff", "b\\udcff"},
        {"c\xc0\xaf", "c\\xc0\\xaf", "c\\udcc0\\udcaf"},                  // overlong '/'
        {"d\xed\xb0\x80", "d\\xed\\xb0\\x80", "d\\udced\\udcb0\\udc80"},  // a surrogate
        {"e\xc3\xa9", "e\xc3\xa9", "e\xc3\xa9"},                          // valid: as ever
    };
    const QByteArray in = root + "/in";
    ASSERT_EQ(::mkdir(in.constData(), 0755), 0);
    const QString sample = dir.filePath("sample.png");
    ASSERT_TRUE(picture(8, 4).save(sample));
    const QByteArray png = readAll(sample);
    for (const auto& c : cases) {
        const QByteArray path = in + "/" + c.name + ".png";
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, png.constData(), std::size_t(png.size())), png.size());
        ::close(fd);
    }
    const auto exists = [](const QByteArray& path) {
        struct stat info {};
        return ::stat(path.constData(), &info) == 0 && S_ISREG(info.st_mode);
    };
    // What one run printed and wrote into `folder`, as the folder holds it.
    const auto expectOutputs = [&](const QString& folder, const QByteArray& out, const char* suffix,
                                   bool nulEnded) {
        const QByteArray base = QFile::encodeName(folder) + "/";
        QByteArray printed;
        for (const auto& c : cases) {
            const QByteArray name = c.name + suffix + ".png";
            EXPECT_TRUE(exists(base + name)) << (c.shown + suffix).toStdString();
            printed += nulEnded ? base + name + '\0' : base + c.shown + suffix + ".png\n";
        }
        EXPECT_EQ(out, printed);
        // Counted by hand: QDir cannot look at such names.
        int entries = 0;
        if (DIR* listing = ::opendir(QFile::encodeName(folder).constData())) {
            while (const dirent* entry = ::readdir(listing)) entries += entry->d_name[0] != '.';
            ::closedir(listing);
        }
        EXPECT_EQ(entries, int(std::size(cases)));
    };

    // A folder walk, with a report.
    const QString walked = dir.filePath("walked"), report = dir.filePath("report.json");
    QDir().mkpath(walked);
    Result r = runCli({"--rotate", "90", "-o", walked, "--report", report, dir.filePath("in")});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    expectOutputs(walked, r.out, "_rotated", false);
    const QByteArray lines = readAll(report);
    for (const auto& c : cases) {
        const QByteArray output = QFile::encodeName(walked) + "/" + c.json + "_rotated.png";
        const qsizetype at = lines.indexOf("\"output\":\"" + output + '"');
        ASSERT_GE(at, 0) << output.toStdString() << "\n" << lines.toStdString();
        const QByteArray line = lines.mid(at, lines.indexOf('\n', at) - at);
        const QByteArray hex = (QFile::encodeName(walked) + "/" + c.name + "_rotated.png").toHex();
        // The exact bytes beside the escapes, only where there are escapes.
        EXPECT_EQ(line.contains("\"output_hex\":\"" + hex + '"'), c.json != c.name)
            << line.toStdString();
    }
    for (const QJsonObject& line : reportLines(report))
        EXPECT_EQ(line.value("status").toString(), "written");

    // A list ended by NULs, and one in lines.
    QByteArray nulList, lineList;
    for (const auto& c : cases) {
        nulList += in + "/" + c.name + ".png" + '\0';
        lineList += in + "/" + c.name + ".png" + '\n';
    }
    const QString fromNul = dir.filePath("nul"), fromLines = dir.filePath("lines");
    QDir().mkpath(fromNul);
    QDir().mkpath(fromLines);
    r = runCli({"--flip", "vertical", "-o", fromNul, "-0", "--files-from", "-"}, nulList);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    expectOutputs(fromNul, r.out, "_flipped", true);
    r = runCli({"--flip", "vertical", "-o", fromLines, "--files-from", "-"}, lineList);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    expectOutputs(fromLines, r.out, "_flipped", false);

    // Each name as an argument of its own, into an output folder whose own
    // name is not UTF-8 either.
    const QByteArray given = root + "/given\xfe";
    ASSERT_EQ(::mkdir(given.constData(), 0755), 0);
    Argv argv({"--rotate", "180", "-0", "-o"});
    argv.owned.push_back(given);
    for (const auto& c : cases) argv.owned.push_back(in + "/" + c.name + ".png");
    const QByteArray stdoutPath = root + "/stdout";
    const int stdoutFd = ::open(stdoutPath.constData(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(stdoutFd, 0);
    QByteArray err;
    const int status = runWithStdout(argv, stdoutFd, &err);
    ::close(stdoutFd);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << err.toStdString();
    QByteArray expected;
    for (const auto& c : cases) {
        EXPECT_TRUE(exists(given + "/" + c.name + "_rotated.png")) << c.shown.toStdString();
        expected += given + "/" + c.name + "_rotated.png" + '\0';
    }
    EXPECT_EQ(readAll(QString::fromUtf8(root) + "/stdout"), expected);
}

TEST(Cli, SkippedItemsOfAFolderSearchAreEachReported) {
    QTemporaryDir dir;
    const QString in = dir.filePath("in"), out = dir.filePath("out");
    QDir().mkpath(in + "/locked");
    QDir().mkpath(out);
    ASSERT_TRUE(picture(8, 4).save(in + "/good.png"));
    ASSERT_TRUE(picture(8, 4).save(in + "/locked/hidden.png"));
    ASSERT_TRUE(picture(8, 4).save(in + "/new\nline.png"));
    writeFile(in + "/ignored\nby-pattern.gif", "not taken by the pattern");
    const QByteArray bad = QFile::encodeName(in) + "/caf\xe9.png";
    ASSERT_EQ(::link(QFile::encodeName(in + "/good.png").constData(), bad.constData()), 0);
    // A folder nested deeper than a path may be long.
    int fd = ::open(QFile::encodeName(in).constData(), O_RDONLY | O_DIRECTORY);
    const std::string part(200, 'd');
    for (int depth = 0; depth < 22; ++depth) {
        ASSERT_EQ(::mkdirat(fd, part.c_str(), 0755), 0);
        const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
    }
    ::close(fd);
    ASSERT_EQ(::chmod(QFile::encodeName(in + "/locked").constData(), 0), 0);

    QString program = kCli;
    QStringList args{"--rotate", "90", "--ext", "png", "-o", out, in};
    if (::geteuid() == 0) {
        // Root reads every folder; without the override rights it is refused.
        if (QStandardPaths::findExecutable("setpriv").isEmpty())
            GTEST_SKIP() << "running as root without setpriv";
        args.prepend(kCli);
        args = QStringList{"--bounding-set", "-dac_override,-dac_read_search"} + args;
        program = QStandardPaths::findExecutable("setpriv");
    }
    QProcess p;
    p.start(program, args);
    ASSERT_TRUE(p.waitForFinished(60000));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    ::chmod(QFile::encodeName(in + "/locked").constData(), 0755);
    QProcess::execute("rm", {"-rf", in, out});

    EXPECT_EQ(p.exitCode(), 1) << err.toStdString();
    // The name that is not UTF-8 is taken; the one with a control character is not.
    EXPECT_EQ(QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts),
              (QStringList{out + "/caf\\xe9_rotated.png", out + "/good_rotated.png"}));
    const QStringList errLines = err.split('\n', Qt::SkipEmptyParts);
    const QStringList expected{
        in + "/new\\nline.png: left out: the name holds control characters",
        in + "/locked/: cannot read the folder: Permission denied",
    };
    for (const QString& line : expected)
        EXPECT_TRUE(errLines.contains(line)) << line.toStdString() << "\n" << err.toStdString();
    EXPECT_EQ(errLines.filter(": cannot read the folder: File name too long").size(), 1)
        << err.toStdString();
    // One line per item, and nothing about a name the pattern would not take.
    EXPECT_EQ(errLines.size(), 3) << err.toStdString();
}

TEST(Cli, StoppedRunsListWhatTheyWroteAndResumeWithSkipExisting) {
    QTemporaryDir dir;
    const QString in = dir.filePath("in"), out = dir.filePath("out");
    QDir().mkpath(in + "/one");
    QDir().mkpath(in + "/two");
    QDir().mkpath(out);
    // The same names in two folders: the second gets " (2)", and must get it
    // again when the run is started again. Sizes grow along the list, so the
    // workers, taking the largest first, write the end of the list first.
    int total = 0;
    for (const char* sub : {"one", "two"})
        for (int i = 0; i < 30; ++i, ++total) {
            const QString path =
                in + QStringLiteral("/%1/p%2.png").arg(sub).arg(i, 2, 10, QChar('0'));
            ASSERT_TRUE(noisyPicture(200 + 10 * total, 200).save(path));
            ageFile(path);
        }
    const QString reportPath = dir.filePath("report.jsonl");
    const QStringList args{"--rotate", "90",       "-j", "2", "--skip-existing",
                           "--report", reportPath, "-o", out, in};

    // Stops a run once two more outputs exist; returns what it listed.
    const auto stoppedRun = [&](int signal, int expectedExit) {
        const qsizetype before = filesIn(out).size();
        QProcess p;
        p.start(kCli, args);
        EXPECT_TRUE(p.waitForStarted());
        for (int wait = 0; wait < 30000 && filesIn(out).size() < before + 2; wait += 5)
            QThread::msleep(5);
        ::kill(pid_t(p.processId()), signal);
        EXPECT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), expectedExit);
        EXPECT_TRUE(QString::fromUtf8(p.readAllStandardError()).contains("Cancelled."));
        return lines(p.readAllStandardOutput());
    };
    const auto names = [](const QStringList& paths) {
        QStringList result;
        for (const QString& path : paths) result.append(QFileInfo(path).fileName());
        result.sort();
        return result;
    };

    // Every file that was written is listed, though files before it in the
    // list were never begun.
    const QStringList firstListed = stoppedRun(SIGINT, 130);
    const QStringList afterOne = filesIn(out);
    EXPECT_EQ(names(firstListed), afterOne);
    ASSERT_LT(afterOne.size(), total);
    EXPECT_EQ(reportLines(reportPath).size(), afterOne.size());
    QHash<QString, QDateTime> stamps;
    for (const QString& name : afterOne)
        stamps.insert(name, QFileInfo(out + "/" + name).lastModified());

    const QStringList secondListed = stoppedRun(SIGTERM, 143);
    const QStringList afterTwo = filesIn(out);
    EXPECT_EQ(afterTwo.size(), afterOne.size() + secondListed.size());
    ASSERT_LT(afterTwo.size(), total);

    // Started again, the run does only what is left.
    const Result last = runCli(args);
    EXPECT_EQ(last.exitCode, 0) << last.err.toStdString();
    EXPECT_EQ(lines(last.out).size(), total - afterTwo.size());
    EXPECT_EQ(filesIn(out).size(), total);
    int skipped = 0;
    for (const QJsonObject& o : reportLines(reportPath)) {
        if (o["status"].toString() == "skipped") {
            ++skipped;
            EXPECT_EQ(o["reason"].toString(),
                      "The output was made from this source with this turn");
            EXPECT_TRUE(afterTwo.contains(QFileInfo(o["output"].toString()).fileName()));
        } else {
            EXPECT_EQ(o["status"].toString(), "written");
        }
    }
    EXPECT_EQ(skipped, afterTwo.size());
    for (auto it = stamps.cbegin(); it != stamps.cend(); ++it)
        EXPECT_EQ(QFileInfo(out + "/" + it.key()).lastModified(), it.value())
            << it.key().toStdString();
    EXPECT_TRUE(filesIn(out).contains("p00_rotated (2).png"));
    EXPECT_FALSE(filesIn(out).contains("p00_rotated (3).png"));

    // A source changed after its output was written is done again (the
    // output is made older than the change, whatever the clock's steps).
    ageFile(out + "/p05_rotated (2).png");
    ASSERT_TRUE(picture(8, 4).save(in + "/two/p05.png"));
    const Result again = runCli(args);
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(lines(again.out), QStringList{out + "/p05_rotated (2).png"});
}

// Only an output that records being made from the same source, as it is
// now, by the same turn, and that still has its size, counts as done.
TEST(Cli, SkipExistingKeepsOnlyOutputsMadeFromTheSameSourceAndTurn) {
    QTemporaryDir dir;
    const QString in = dir.filePath("in"), out = dir.filePath("in/out");
    QDir().mkpath(out);
    QDir().mkpath(in + "/b");
    const QString report = dir.filePath("report.jsonl");
    const auto statusOf = [&] {
        QHash<QString, QString> status;
        for (const QJsonObject& o : reportLines(report))
            status.insert(QFileInfo(o["output"].toString()).fileName(), o["status"].toString());
        return status;
    };
    const auto run = [&](const QString& flip, const QStringList& paths, int exitCode = 0) {
        const Result r = runCli(
            QStringList{"--flip", flip, "--skip-existing", "--report", report, "-o", out} + paths);
        EXPECT_EQ(r.exitCode, exitCode) << r.err.toStdString();
        return statusOf();
    };
    for (const char* name : {"kept", "junk", "truncated", "changed", "link", "folder"})
        ASSERT_TRUE(picture(8, 4).save(in + "/" + name + ".png"));
    // The output folder lies inside the folder searched: its files are never sources.
    EXPECT_EQ(run("horizontal", {in}).size(), 6);
    writeFile(out + "/junk_flipped.png", "junk");
    const QByteArray whole = readAll(out + "/truncated_flipped.png");
    ASSERT_EQ(
        ::truncate(QFile::encodeName(out + "/truncated_flipped.png").constData(), whole.size() / 2),
        0);
    ASSERT_TRUE(picture(6, 4).save(in + "/changed.png"));
    ASSERT_TRUE(QFile::copy(out + "/link_flipped.png", dir.filePath("copy.png")));
    QFile::remove(out + "/link_flipped.png");
    ASSERT_TRUE(QFile::link(dir.filePath("copy.png"), out + "/link_flipped.png"));
    QFile::remove(out + "/folder_flipped.png");
    QDir().mkpath(out + "/folder_flipped.png");

    QHash<QString, QString> status = run("horizontal", {in}, 1);
    EXPECT_EQ(status.size(), 6) << "the outputs were taken as sources";
    EXPECT_EQ(status.value("kept_flipped.png"), "skipped");
    for (const char* name : {"junk", "truncated", "changed", "link"})
        EXPECT_EQ(status.value(QString(name) + "_flipped.png"), "written") << name;
    EXPECT_EQ(status.value("folder_flipped.png"), "failed");

    // Another turn makes every output again.
    QDir(out + "/folder_flipped.png").removeRecursively();
    status = run("vertical", {in});
    for (auto it = status.cbegin(); it != status.cend(); ++it)
        EXPECT_EQ(it.value(), "written") << it.key().toStdString();

    // A new source that shifts the numbering: every name now holds another
    // picture's output, so both are written.
    ASSERT_TRUE(picture(8, 4).save(in + "/b/kept.png"));
    run("vertical", {in + "/b/kept.png"});
    status = run("vertical", {in + "/kept.png", in + "/b/kept.png"});
    EXPECT_EQ(status.value("kept_flipped.png"), "written");
    EXPECT_EQ(status.value("kept_flipped (2).png"), "written");
    status = run("vertical", {in + "/kept.png", in + "/b/kept.png"});
    EXPECT_EQ(status.value("kept_flipped.png"), "skipped");
    EXPECT_EQ(status.value("kept_flipped (2).png"), "skipped");
}

TEST(Cli, AClosedOrFullStandardOutputDoesNotStopTheRun) {
    QTemporaryDir dir;
    const QString out = dir.filePath("out");
    QDir().mkpath(out);
    QStringList args{"--rotate", "90", "-j", "1", "-o", out};
    for (int i = 0; i < 5; ++i) {
        const QString path = dir.filePath(QStringLiteral("p%1.png").arg(i));
        ASSERT_TRUE(picture(8, 4).save(path));
        args.append(path);
    }
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    ::close(pipeFds[0]);  // as `| head -1` after its line
    const int fullFd = ::open("/dev/full", O_WRONLY);
    const struct {
        int fd;
        const char* reason;
    } cases[] = {{pipeFds[1], "Broken pipe"}, {fullFd, "No space left on device"}};
    for (const auto& c : cases) {
        if (c.fd < 0) continue;
        for (const QString& name : filesIn(out)) QFile::remove(out + "/" + name);
        QByteArray err;
        const int status = runWithStdout(Argv(args), c.fd, &err);
        ASSERT_TRUE(WIFEXITED(status)) << c.reason << " signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 1) << c.reason;
        EXPECT_EQ(filesIn(out).size(), 5) << c.reason;
        EXPECT_EQ(err, QByteArray("tarnwick-cli: cannot write to standard output: ") + c.reason +
                           "; the run goes on\n");
    }
    ::close(pipeFds[1]);
    if (fullFd >= 0) ::close(fullFd);
}

TEST(Cli, TheProgressLineNeverMixesWithOtherOutput) {
    QTemporaryDir dir;
    const QString out = dir.filePath("out");
    QDir().mkpath(out);
    QStringList args{"--rotate", "90", "-j", "2", "-o", out};
    for (int i = 0; i < 12; ++i) {
        const QString path =
            dir.filePath(QStringLiteral("a rather long file name to fill the line %1.png").arg(i));
        if (i % 4 == 3)
            writeFile(path, "broken");
        else
            ASSERT_TRUE(noisyPicture(300, 300).save(path));
        args.append(path);
    }
    constexpr int kColumns = 40;
    Argv argv(args);
    winsize size{};
    size.ws_col = kColumns;
    size.ws_row = 24;
    int master = -1;
    // Standard output and standard error share the terminal.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execv(argv.get()[0], argv.get());
        ::_exit(127);
    }
    QByteArray screenBytes;
    char buffer[4096];
    for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) screenBytes.append(buffer, n);
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);

    // The terminal turns "\n" into "\r\n".
    screenBytes.replace("\r\n", "\n");
    EXPECT_TRUE(screenBytes.contains("[0/12] ")) << screenBytes.toStdString();
    bool wrapped = false;
    const QStringList screen = screenAfter(screenBytes, kColumns, &wrapped);
    EXPECT_FALSE(wrapped);
    ASSERT_EQ(screen.size(), 12 + 1) << screen.join('\n').toStdString();
    int paths = 0, failures = 0;
    for (int i = 0; i < 12; ++i) {
        if (screen[i].startsWith(out + "/")) ++paths;
        if (screen[i].startsWith(dir.path() + "/a rather long") && screen[i].contains(": "))
            ++failures;
    }
    EXPECT_EQ(paths, 9) << screen.join('\n').toStdString();
    EXPECT_EQ(failures, 3) << screen.join('\n').toStdString();
    EXPECT_TRUE(screen.last().startsWith("9 written (0 re-encoded), 3 failed, 0 skipped in "))
        << screen.last().toStdString();
}

// A failure on the output side names both files: the source, then the
// output that could not be written and why.
TEST(Cli, OutputFailuresNameTheOutput) {
    QTemporaryDir dir;
    const QString out = dir.filePath("out");
    QDir().mkpath(out);
    const QString source = dir.filePath(QString(245, 'n') + ".png");
    ASSERT_TRUE(picture(8, 4).save(source));
    const Result r = runCli({"--rotate", "90", "-o", out, source});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.split('\n').filter("cannot write"),
              QStringList{source + ": cannot write " + out + "/" + QString(245, 'n') +
                          "_rotated.png: File name too long"});
    EXPECT_TRUE(filesIn(out).isEmpty());
}

// The first Ctrl-C cancels and cleans up; a second one, while the file in
// work is still going, ends the program at once the default way.
TEST(Cli, ASecondInterruptEndsTheProgramAtOnce) {
    QTemporaryDir dir;
    const QString out = dir.filePath("out");
    QDir().mkpath(out);
    ASSERT_TRUE(noisyPicture(3000, 3000).save(dir.filePath("big.png")));
    QProcess p;
    p.start(kCli, {"--rotate", "90", "-o", out, dir.filePath("big.png")});
    ASSERT_TRUE(p.waitForStarted());
    QThread::msleep(300);  // the picture is being read
    ::kill(pid_t(p.processId()), SIGINT);
    QThread::msleep(20);
    ::kill(pid_t(p.processId()), SIGINT);
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitStatus(), QProcess::CrashExit);
    EXPECT_TRUE(filesIn(out).isEmpty()) << filesIn(out).join(' ').toStdString();
}

// The report never replaces a file the run reads or writes, nor anything
// but a regular file or a pipe; a refused report leaves every file as it was.
TEST(Cli, AReportThatWouldReplaceAFileOfTheRunIsRefusedBeforeAnythingIsWritten) {
    QTemporaryDir dir;
    const QString in = dir.filePath("in"), out = dir.filePath("out");
    QDir().mkpath(in);
    QDir().mkpath(out);
    const QString source = in + "/a.png", list = dir.filePath("list.txt");
    ASSERT_TRUE(picture(8, 4).save(source));
    writeFile(list, (source + "\n").toUtf8());
    const struct {
        const char* name;
        QString report;
        const char* reason;
    } cases[] = {
        {"source", source, "it is a file the run reads"},
        {"list", list, "it is the list of files"},
        {"planned output", out + "/a_rotated.png", "it is the output planned for"},
        {"planned output by another spelling", out + "/../out/a_rotated.png",
         "it is the output planned for"},
        {"device", "/dev/zero", "it is not a regular file or a pipe"},
        {"folder", in, "it is not a regular file or a pipe"},
    };
    const QByteArray sourceBytes = readAll(source), listBytes = readAll(list);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r =
            runCli({"--rotate", "90", "-o", out, "--report", c.report, "--files-from", list});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(r.err.contains("cannot write the report")) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(c.reason)) << r.err.toStdString();
        EXPECT_EQ(readAll(source), sourceBytes);
        EXPECT_EQ(readAll(list), listBytes);
        EXPECT_EQ(filesIn(out), QStringList());
    }
    // A fresh file is fine; the report holds the run.
    const QString report = dir.filePath("report.jsonl");
    const Result fine = runCli({"--rotate", "90", "-o", out, "--report", report, source});
    EXPECT_EQ(fine.exitCode, 0) << fine.err.toStdString();
    EXPECT_EQ(reportLines(report).size(), 1);
}

// A list is read as it comes; what is wrong with it is told as such.
TEST(Cli, ListsTellWhatIsWrongWithThem) {
    QTemporaryDir dir;
    const QString out = dir.filePath("out");
    QDir().mkpath(out);
    const QString a = dir.filePath("a.png");
    ASSERT_TRUE(picture(8, 4).save(a));
    const QStringList args{"--rotate", "90", "-o", out, "--files-from", "-"};
    const Result nul = runCli(args, a.toUtf8() + '\0' + a.toUtf8() + '\0');
    EXPECT_EQ(nul.exitCode, 2);
    EXPECT_TRUE(nul.err.contains("give -0")) << nul.err.toStdString();
    EXPECT_EQ(filesIn(out), QStringList());

    // A name that is not UTF-8 is a name like any other: this one is missing.
    const Result missing = runCli(args, "bad\xff\n");
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(missing.err.startsWith("bad\\xff: No such file")) << missing.err.toStdString();
    EXPECT_FALSE(missing.err.contains("empty")) << missing.err.toStdString();

    // A long list, read in pieces: names cut at a read's end come whole.
    QByteArray list;
    for (int i = 0; i < 5000; ++i)
        list +=
            (i % 1000 == 0 ? a : dir.filePath(QStringLiteral("missing-%1.png").arg(i))).toUtf8() +
            '\n';
    const Result many = runCli(args, list);
    EXPECT_EQ(many.exitCode, 1);
    EXPECT_EQ(lines(many.out).size(), 5);
    EXPECT_EQ(many.err.count(QStringLiteral("No such file")), 4995);
}

namespace {

timespec modifiedTime(const QString& path) {
    struct stat info {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    return info.st_mtim;
}

}  // namespace

TEST(Cli, KeepDatesGivesOutputsTheirSourcesTimes) {
    QTemporaryDir dir;
    const QString in = dir.filePath("in"), out = dir.filePath("out");
    QDir().mkpath(in);
    QDir().mkpath(out);
    const QString report = dir.filePath("report.jsonl");
    const struct {
        const char* name;
        const char* output;
        timespec time;
    } cases[] = {
        {"a.png", "a_rotated.png", {1'000'000'000, 123'456'789}},
        {"b.jpg", "b_rotated.jpg", {1'500'000'000, 0}},
        {"c.tif", "c_rotated.tif", {1'200'000'000, 999'999'999}},
        {"d.bmp", "d_rotated.bmp", {0, 1}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(noisyPicture(32, 16).save(in + "/" + c.name));
        const timespec times[2] = {c.time, c.time};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(in + "/" + c.name).constData(), times, 0),
                  0);
    }
    // Sources in a folder nobody may write to are read all the same.
    ASSERT_EQ(::chmod(QFile::encodeName(in).constData(), 0555), 0);
    const auto run = [&](const QStringList& extra) {
        const Result r = runCli(
            QStringList{"--rotate", "90", "--skip-existing", "--report", report, "-o", out, in} +
            extra);
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        QStringList statuses;
        for (const QJsonObject& o : reportLines(report)) statuses.append(o["status"].toString());
        return statuses;
    };
    EXPECT_EQ(run({"--keep-dates"}), QStringList(4, "written"));
    for (const auto& c : cases) {
        const timespec got = modifiedTime(out + "/" + c.output);
        EXPECT_EQ(got.tv_sec, c.time.tv_sec) << c.output;
        EXPECT_EQ(got.tv_nsec, c.time.tv_nsec) << c.output;
    }
    EXPECT_EQ(run({"--keep-dates"}), QStringList(4, "skipped"));
    // Without the option the outputs are made again with the time of writing.
    EXPECT_EQ(run({}), QStringList(4, "written"));
    for (const auto& c : cases)
        EXPECT_GT(modifiedTime(out + "/" + c.output).tv_sec, ::time(nullptr) - 3600) << c.output;
    EXPECT_EQ(run({}), QStringList(4, "skipped"));
    ASSERT_EQ(::chmod(QFile::encodeName(in).constData(), 0755), 0);
}

TEST(Cli, ImperfectJpegsAreTrimmedOnRequestAndTheReportSaysSo) {
    QTemporaryDir dir;
    const QString out = dir.filePath("out");
    QDir().mkpath(out);
    const QString report = dir.filePath("report.jsonl");
    // 100 x 75 at 4:2:0: neither edge is a whole number of 16-pixel blocks.
    const QString partial = dir.filePath("phone.jpg"), whole = dir.filePath("whole.jpg");
    ASSERT_TRUE(noisyPicture(100, 75).save(partial, "JPEG", 90));
    ASSERT_TRUE(noisyPicture(96, 64).save(whole, "JPEG", 90));
    const auto run = [&](const QStringList& extra) {
        const Result r = runCli(QStringList{"--rotate", "180", "--skip-existing", "-v", "-j", "1",
                                            "--report", report, "-o", out, partial, whole} +
                                extra);
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        QStringList codings;
        for (const QJsonObject& o : reportLines(report))
            codings.append(o["status"].toString() + " " + o["coding"].toString());
        return std::make_pair(codings, r.err);
    };
    auto [codings, err] = run({"--imperfect-jpeg", "trim"});
    EXPECT_EQ(codings, QStringList({"written trimmed", "written lossless"}));
    EXPECT_TRUE(err.contains(partial + ": partial edge blocks dropped, lossless: 100 x 75 is not "
                                       "a whole number of 16 x 16 blocks"))
        << err.toStdString();
    EXPECT_TRUE(err.contains("2 written (0 re-encoded, 1 trimmed)")) << err.toStdString();
    EXPECT_EQ(QImage(out + "/phone_rotated.jpg").size(), QSize(96, 64));
    EXPECT_EQ(run({"--imperfect-jpeg", "trim"}).first, QStringList({"skipped ", "skipped "}));
    // The default re-encodes the whole picture, and makes the trimmed output again.
    std::tie(codings, err) = run({});
    EXPECT_EQ(codings, QStringList({"written re-encoded", "skipped "}));
    EXPECT_EQ(QImage(out + "/phone_rotated.jpg").size(), QSize(100, 75));
    EXPECT_TRUE(err.contains("1 written (1 re-encoded), 0 failed, 1 skipped")) << err.toStdString();
    // Tagged: the picture data as stored, the turn in the orientation tag.
    std::tie(codings, err) = run({"--imperfect-jpeg", "tag"});
    EXPECT_EQ(codings, QStringList({"written tagged", "skipped "}));
    EXPECT_TRUE(err.contains("1 written (0 re-encoded, 1 tagged)")) << err.toStdString();
    const QByteArray tagged = readAll(out + "/phone_rotated.jpg"), source = readAll(partial);
    EXPECT_EQ(tagged.mid(tagged.indexOf("\xFF\xDA")), source.mid(source.indexOf("\xFF\xDA")));

    const Result bad = runCli({"--rotate", "90", "--imperfect-jpeg", "crop", "-o", out, partial});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_TRUE(bad.err.contains("--imperfect-jpeg")) << bad.err.toStdString();
}

namespace {

// A JPEG of `w` x `h` whose EXIF says `orientation`.
QByteArray jpegWithOrientation(int w, int h, int orientation) {
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    noisyPicture(w, h).save(&buffer, "JPEG", 90);
    const QByteArray payload =
        QByteArray("Exif\0\0", 6) + tarnwick::metadata::exifWithOrientation(orientation);
    const int n = int(payload.size() + 2);
    QByteArray segment("\xFF\xE1", 2);
    segment.append(char(n >> 8)).append(char(n & 0xFF)).append(payload);
    return jpeg.left(2) + segment + jpeg.mid(2);
}

// The size as stored, whatever its orientation says.
QSize storedSize(const QString& path) {
    QImageReader reader(path);
    reader.setAutoTransform(false);
    return reader.size();
}

}  // namespace

TEST(Cli, UprightAppliesStoredOrientationsAndLeavesUprightFilesAlone) {
    QTemporaryDir dir;
    const QString in = dir.filePath("in"), out = dir.filePath("out");
    QDir().mkpath(in);
    QDir().mkpath(out);
    const QString report = dir.filePath("report.jsonl");
    writeFile(in + "/turned.jpg", jpegWithOrientation(64, 48, 6));
    writeFile(in + "/tagged-one.jpg", jpegWithOrientation(64, 48, 1));
    ASSERT_TRUE(noisyPicture(20, 10).save(in + "/plain.png"));
    const auto run = [&](const QStringList& extra) {
        const Result r =
            runCli(QStringList{"--upright", "-v", "-j", "1", "--report", report, "-o", out,
                               in + "/plain.png", in + "/tagged-one.jpg", in + "/turned.jpg"} +
                   extra);
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        QStringList statuses;
        for (const QJsonObject& o : reportLines(report)) statuses.append(o["status"].toString());
        return std::make_pair(statuses, r);
    };
    auto [statuses, r] = run({});
    EXPECT_EQ(statuses, QStringList({"already-upright", "already-upright", "written"}));
    EXPECT_EQ(lines(r.out), QStringList({out + "/turned_upright.jpg"}));
    EXPECT_TRUE(r.err.contains("1 written (0 re-encoded), 0 failed, 0 skipped, 2 already upright"))
        << r.err.toStdString();
    EXPECT_EQ(filesIn(out), QStringList({"turned_upright.jpg"}));
    // Stored upright, and shown as the source was.
    EXPECT_EQ(storedSize(out + "/turned_upright.jpg"), QSize(48, 64));
    EXPECT_EQ(QImageReader(out + "/turned_upright.jpg").transformation(),
              QImageIOHandler::TransformationNone);
    std::tie(statuses, r) = run({"--skip-existing"});
    EXPECT_EQ(statuses, QStringList({"already-upright", "already-upright", "skipped"}));

    for (const QStringList& clash :
         {QStringList{"--rotate", "90"}, QStringList{"--flip", "vertical"},
          QStringList{"--no-auto-orient"}}) {
        const Result refused = runCli(QStringList{"--upright", "-o", out, in} + clash);
        EXPECT_EQ(refused.exitCode, 2) << clash.join(' ').toStdString();
        EXPECT_TRUE(refused.err.contains("--upright")) << refused.err.toStdString();
    }
}
