// SPDX-License-Identifier: MIT
// The build installed into a fresh prefix: every file in its place and
// nothing else, icons at their sizes, and the installed programs finding
// their data there.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "app/names.h"
#include "imagelist/samplefiles.h"

namespace {

// The desktop id names both the .desktop file and the metainfo file that the install must produce.
const QString kDesktopId = QStringLiteral("example.tarnwick.Tarnwick");
// Every hicolor PNG size the install must provide; both the file listing and the image checks use
// this list.
const QList<int> kIconSizes = {16, 22, 24, 32, 48, 64, 128, 256};

// Installs the build once, with cmake --install and paths fixed at compile time, into a temporary
// prefix that every test in the suite shares.
class InstallTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Created on the heap because it must outlive each fixture object; TearDownTestSuite
        // deletes it, which removes everything installed.
        prefix_ = new QTemporaryDir;
        ASSERT_TRUE(prefix_->isValid());
        QProcess install;
        install.start(QStringLiteral(TARNWICK_CMAKE_COMMAND),
                      {QStringLiteral("--install"), QStringLiteral(TARNWICK_BUILD_DIR),
                       QStringLiteral("--prefix"), prefix_->path()});
        // Allows two minutes for the install and shows cmake's stderr when the exit code is not 0.
        ASSERT_TRUE(install.waitForFinished(120000));
        ASSERT_EQ(install.exitCode(), 0) << install.readAllStandardError().toStdString();
    }
    static void TearDownTestSuite() {
        delete prefix_;
        prefix_ = nullptr;
    }
    // Absolute path of a file given relative to the prefix.
    static QString at(const QString& relative) { return prefix_->filePath(relative); }

    static QTemporaryDir* prefix_;
};
QTemporaryDir* InstallTest::prefix_ = nullptr;

TEST_F(InstallTest, EveryFileInItsPlaceAndNothingElse) {
    QStringList expected = {
        "bin/tarnwick",
        "bin/tarnwick-cli",
        "share/applications/" + kDesktopId + ".desktop",
        "share/metainfo/" + kDesktopId + ".metainfo.xml",
        "share/icons/hicolor/scalable/apps/tarnwick.svg",
        "share/man/man1/tarnwick.1.gz",
        "share/man/man1/tarnwick-cli.1.gz",
        "share/doc/tarnwick/changelog.gz",
        "share/doc/tarnwick/copyright",
        "share/bash-completion/completions/tarnwick-cli",
        "share/zsh/vendor-completions/_tarnwick-cli",
        "share/fish/vendor_completions.d/tarnwick-cli.fish",
    };
    // Adds one PNG path per size, so 48 gives share/icons/hicolor/48x48/apps/tarnwick.png.
    for (int size : kIconSizes)
        expected.append(QStringLiteral("share/icons/hicolor/%1x%1/apps/tarnwick.png").arg(size));
    const QDir samples(QStringLiteral(TARNWICK_SOURCE_DIR "/Samples"));
    // Each regular file in the source Samples folder must appear under share/tarnwick/Samples, so
    // adding a sample needs no change to this test.
    for (const QString& name : samples.entryList(QDir::Files))
        expected.append("share/tarnwick/Samples/" + name);
    // These data files are expected only when the source tree has them.
    for (const char* optional : {"x/o.cjs", "HAND-M.CUR", "drag.ico"})
        if (QFileInfo::exists(QStringLiteral(TARNWICK_SOURCE_DIR "/data/") + optional))
            expected.append(QStringLiteral("share/tarnwick/") + optional);

    QStringList installed;
    // Hidden files are included so a stray dot file in the prefix also fails. Both lists are
    // sorted before the compare, so the order of the walk does not matter.
    QDirIterator it(prefix_->path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) installed.append(QDir(prefix_->path()).relativeFilePath(it.next()));
    expected.sort();
    installed.sort();
    EXPECT_EQ(installed, expected);
    // An empty folder would pass the file comparison, so every folder is checked on its own.
    QDirIterator folders(prefix_->path(), QDir::Dirs | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (folders.hasNext()) {
        const QString folder = folders.next();
        EXPECT_FALSE(QDir(folder).isEmpty()) << "empty folder " << folder.toStdString();
    }
    EXPECT_TRUE(QFileInfo(at("bin/tarnwick")).isExecutable());
    EXPECT_TRUE(QFileInfo(at("bin/tarnwick-cli")).isExecutable());

    for (int size : kIconSizes) {
        const QImage icon(
            at(QStringLiteral("share/icons/hicolor/%1x%1/apps/tarnwick.png").arg(size)));
        // Each PNG must load at exactly its nominal size and must have an alpha channel.
        EXPECT_EQ(icon.size(), QSize(size, size)) << size;
        EXPECT_TRUE(icon.hasAlphaChannel()) << size;
    }
}

TEST_F(InstallTest, TheInstalledCommandLineTurnsAnInstalledSample) {
    QTemporaryDir out;
    QProcess run;
    run.start(at("bin/tarnwick-cli"),
              {QStringLiteral("--rotate"), QStringLiteral("90"), QStringLiteral("-o"), out.path(),
               at("share/tarnwick/Samples/Sample-Meadow.png")});
    ASSERT_TRUE(run.waitForFinished(60000));
    EXPECT_EQ(run.exitCode(), 0) << run.readAllStandardError().toStdString();
    const QImage turned(out.filePath(QStringLiteral("Sample-Meadow_rotated.png")));
    // A 90-degree turn swaps the sides, so a 300 by 200 sample comes out 200 by 300.
    EXPECT_EQ(turned.size(), QSize(200, 300));
}

// The first start records the sample files; the installed window must find
// them in the installed data folder and record their paths there.
TEST_F(InstallTest, TheInstalledWindowRecordsItsInstalledSamples) {
    // xvfb-run provides a private X server. -a picks a free display number, and -s passes the
    // screen size on to Xvfb.
    const QString xvfbRun = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
    ASSERT_FALSE(xvfbRun.isEmpty()) << "xvfb-run is missing: run scripts/install-deps";
    QTemporaryDir config;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Removed so Qt uses the Xvfb display instead of a platform inherited from the environment.
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    // A fresh config folder makes this run the application's first start and keeps its settings
    // inside the test's folder.
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    QProcess run;
    run.setProcessEnvironment(env);
    run.start(xvfbRun,
              {QStringLiteral("-a"), QStringLiteral("-s"), QStringLiteral("-screen 0 1024x768x24"),
               QStringLiteral(TARNWICK_BIN_DIR "/tarnwick-xwindow"), QStringLiteral("smoke"),
               QStringLiteral("Tarnwick"), at("bin/tarnwick")});
    ASSERT_TRUE(run.waitForFinished(120000));
    // A missing window, an early exit or a failing exit status all make the smoke command fail;
    // both of its outputs are shown.
    ASSERT_EQ(run.exitCode(), 0) << run.readAllStandardOutput().toStdString()
                                 << run.readAllStandardError().toStdString();

    QSettings store(config.filePath(QStringLiteral("Brindlecove.conf")), QSettings::IniFormat);
    // Reads the stored snapshot and undoes its encoding with the same key the application uses.
    const QString record = tarnwick::UnscrambleText(
        store.value(QStringLiteral("Tarnwick/Snapshot")).toString(), tarnwick::text::kSampleRecordKey);
    QStringList expected;
    const QDir samples(QStringLiteral(TARNWICK_SOURCE_DIR "/Samples"));
    // The expected record lists the installed samples sorted by name, ignoring case, under the
    // canonical prefix with symlinks resolved, joined by '|'.
    for (const QString& name : samples.entryList(QDir::Files, QDir::Name | QDir::IgnoreCase))
        expected.append(QDir(prefix_->path()).canonicalPath() + "/share/tarnwick/Samples/" + name);
    EXPECT_EQ(record, expected.join(QLatin1Char('|')));
}

}  // namespace
