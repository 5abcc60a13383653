// SPDX-License-Identifier: MIT
// How the window program starts: its command line (read, answered without a
// display, and queued as a drop would be) and the folder its data comes from.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "mainwindow/datafolder.h"
#include "imagelist/imagelistmodel.h"
#include "mainwindow/mainwindow.h"
#include "tests/support/scripteddialogs.h"
#include "mainwindow/windowarguments.h"

using namespace tarnwick;

namespace {

using Action = WindowArguments::Action;

void makeFile(const QString& path) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
}

TEST(WindowArguments, ReadsPathsOptionsAndMistakes) {
    const QString cwd = QStringLiteral("/home/ann/pics");
    struct Case {
        QStringList arguments;
        Action action;
        QStringList paths;
    };
    const std::vector<Case> cases = {
        {{}, Action::OpenWindow, {}},
        // Paths keep their order; relative ones start at the working folder,
        // "." steps and doubled separators go, ".." stays.
        {{"b.jpg", "/abs/a.png", "./sub//c.gif", "../up/d.tif", "trip/"},
         Action::OpenWindow,
         {"/home/ann/pics/b.jpg", "/abs/a.png", "/home/ann/pics/sub/c.gif",
          "/home/ann/pics/../up/d.tif", "/home/ann/pics/trip"}},
        {{"file:///srv/photo%20one.jpg", "-"},
         Action::OpenWindow,
         {"/srv/photo one.jpg", "/home/ann/pics/-"}},
        // After "--" even option-like words are files.
        {{"--", "--help", "-v"},
         Action::OpenWindow,
         {"/home/ann/pics/--help", "/home/ann/pics/-v"}},
        // Help and version win over everything before "--", mistakes included.
        {{"a.jpg", "--help"}, Action::ShowHelp, {}},
        {{"-h"}, Action::ShowHelp, {}},
        {{"--bogus", "--version"}, Action::ShowVersion, {}},
        {{"-v", "--help"}, Action::ShowVersion, {}},
        {{"a.jpg", "--", "--help"},
         Action::OpenWindow,
         {"/home/ann/pics/a.jpg", "/home/ann/pics/--help"}},
        // A mistake queues nothing.
        {{"a.jpg", "--bogus", "b.jpg"}, Action::UsageError, {}},
        {{"-x"}, Action::UsageError, {}},
    };
    for (const Case& c : cases) {
        const WindowArguments parsed = parseWindowArguments(c.arguments, cwd);
        const std::string where = c.arguments.join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(parsed.action, c.action) << where;
        EXPECT_EQ(parsed.paths, c.paths) << where;
        EXPECT_EQ(parsed.error.isEmpty(), c.action != Action::UsageError) << where;
    }
    EXPECT_EQ(parseWindowArguments({"a", "--bogus"}, cwd).error,
              QStringLiteral("unknown option '--bogus'"));
}

// Qt's own options may or may not have been taken out of argv by the
// application object; either way they are neither paths nor mistakes.
TEST(WindowArguments, SkipsQtsOwnOptionsInArgv) {
    std::vector<QByteArray> words = {"tarnwick", "-style",   "fusion",  "-reverse",
                                     "a.jpg",    "-display", ":1",      "-style=Fusion",
                                     "--",       "-style",   "-reverse"};
    std::vector<char*> argv;
    for (QByteArray& word : words) argv.push_back(word.data());
    const WindowArguments parsed = readWindowArguments(int(argv.size()), argv.data());
    const QString cwd = QDir::currentPath();
    EXPECT_EQ(parsed.action, Action::OpenWindow);
    EXPECT_EQ(parsed.paths, QStringList({cwd + "/a.jpg", cwd + "/-style", cwd + "/-reverse"}));
}

// The real program, with no display at all: help, version and mistakes must
// be answered before Qt looks for one.
TEST(WindowArguments, TheProgramAnswersWithoutADisplay) {
    struct Case {
        QStringList arguments;
        int exitCode;
        QString out;
        QString err;
    };
    const std::vector<Case> cases = {
        {{"--version"}, 0, "tarnwick " TARNWICK_VERSION "\n", ""},
        {{"-platform", "xcb", "-v"}, 0, "tarnwick " TARNWICK_VERSION "\n", ""},
        {{"a.jpg", "--help"}, 0, "Usage: tarnwick [OPTION]... [FILE|FOLDER]...\n", ""},
        {{"--frobnicate", "a.jpg"}, 2, "", "tarnwick: unknown option '--frobnicate'\n"},
    };
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    for (const Case& c : cases) {
        const std::string where = c.arguments.join(QLatin1Char(' ')).toStdString();
        QProcess run;
        run.setProcessEnvironment(env);
        run.start(QStringLiteral(TARNWICK_BIN_DIR "/tarnwick"), c.arguments);
        ASSERT_TRUE(run.waitForFinished(30000)) << where;
        EXPECT_EQ(run.exitStatus(), QProcess::NormalExit) << where;
        EXPECT_EQ(run.exitCode(), c.exitCode) << where;
        const QString out = QString::fromLocal8Bit(run.readAllStandardOutput());
        const QString err = QString::fromLocal8Bit(run.readAllStandardError());
        EXPECT_TRUE(c.out.isEmpty() ? out.isEmpty() : out.startsWith(c.out))
            << where << out.toStdString();
        EXPECT_TRUE(c.err.isEmpty() ? err.isEmpty() : err.startsWith(c.err))
            << where << err.toStdString();
    }
}

// Files and folders from the command line land in the list exactly as a
// drop of the same paths would put them: files as given (even missing
// ones, which the run then reports), folders with their whole tree.
TEST(WindowArguments, QueuedPathsFillTheListAsADropWould) {
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    const QString root = work.path();
    for (const char* name :
         {"single.jpg", "tree/b.png", "tree/A.gif", "tree/deeper/c.tif", "tree/.hidden.jpg"})
        makeFile(root + QLatin1Char('/') + QLatin1String(name));
    QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Brindlecove")).clear();

    test::ScriptedDialogs dialogs;
    MainWindow::Hooks hooks;
    hooks.appFolder = root;
    hooks.drawPercent = [] { return 1; };
    MainWindow window(dialogs, hooks);
    const WindowArguments arguments = parseWindowArguments(
        {QStringLiteral("tree"), QStringLiteral("./single.jpg"), QStringLiteral("gone.bmp")}, root);
    ASSERT_EQ(arguments.action, Action::OpenWindow);
    window.addDroppedPaths(arguments.paths);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.isBusy(); }, 30000));

    QStringList items;
    for (int i = 0; i < window.imageList().count(); ++i) items.append(window.imageList().text(i));
    const QStringList expected = {root + "/tree/A.gif", root + "/tree/b.png",
                                  root + "/tree/deeper/c.tif", root + "/single.jpg",
                                  root + "/gone.bmp"};
    EXPECT_EQ(items, expected);
    EXPECT_TRUE(dialogs.shown.isEmpty());
}

TEST(DataFolder, BesideTheProgramInstalledOrTheProgramFolder) {
    struct Case {
        const char* name;
        QStringList folders;  // below the temporary root; "+f" marks a plain file
        QString expected;     // relative to the root
    };
    const std::vector<Case> cases = {
        {"build tree", {"bin/Samples"}, "bin"},
        {"build tree wins over an installed copy", {"bin/Samples", "share/tarnwick"}, "bin"},
        {"installed", {"bin", "share/tarnwick/Samples"}, "share/tarnwick"},
        {"installed without samples", {"bin", "share/tarnwick"}, "share/tarnwick"},
        {"neither", {"bin"}, "bin"},
        {"a file named Samples is no sample folder",
         {"bin/Samples+f", "share/tarnwick"},
         "share/tarnwick"},
        {"a file at the data place is no data folder", {"bin", "share/tarnwick+f"}, "bin"},
    };
    for (const Case& c : cases) {
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        for (QString entry : c.folders) {
            if (entry.endsWith(QStringLiteral("+f"))) {
                entry.chop(2);
                makeFile(dir.filePath(entry));
            } else {
                ASSERT_TRUE(QDir().mkpath(dir.filePath(entry)));
            }
        }
        EXPECT_EQ(dataFolderFor(dir.filePath("bin"), QStringLiteral("../share/tarnwick")),
                  dir.filePath(c.expected))
            << c.name;
    }
    // Without an installed place configured only the program's folder counts.
    EXPECT_EQ(dataFolderFor(QStringLiteral("/nonexistent/bin"), QString()),
              QStringLiteral("/nonexistent/bin"));
}

}  // namespace
