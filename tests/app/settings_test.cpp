// SPDX-License-Identifier: MIT
#include "app/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <cstdio>
#include <optional>

#include "tests/support/accessrights.h"

using namespace tarnwick;

namespace {
// QSettings settles on its folder at its first use in the process (the
// test program's own configuration folder), so each test starts from an
// emptied file there instead.
class SettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        QSettings store(QSettings::NativeFormat, QSettings::UserScope, key::kStoreName);
        configFile_ = store.fileName();
        store.clear();
        store.sync();
        ASSERT_EQ(store.status(), QSettings::NoError);
    }
    // A test that breaks the file mends it, so the next one starts clean.
    void TearDown() override {
        ::chmod(QFile::encodeName(configFolder()).constData(), 0755);
        if (QFileInfo(configFile_).isDir()) QDir(configFile_).removeRecursively();
        for (const QString& kept : QDir(configFolder()).entryList({"*.not-understood*"}))
            QFile::remove(configFolder() + QLatin1Char('/') + kept);
    }
    QString configFile() const { return configFile_; }
    QString configFolder() const { return QFileInfo(configFile_).absolutePath(); }
    QByteArray storedBytes() const {
        QFile file(configFile_);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    }
    QString configFile_;
};
}  // namespace

TEST_F(SettingsTest, RoundTripThroughTheConfigFile) {
    {
        Settings s;
        s.setBoolean(key::kFlip, true);
        s.setText(key::kDegrees, QStringLiteral("270"));
        s.setText(key::kOutputFolder, QStringLiteral("/tmp/out/"));
    }
    const QByteArray stored = storedBytes();
    EXPECT_TRUE(stored.contains("[Tarnwick]"));
    EXPECT_TRUE(stored.contains("Option7=True"));
    EXPECT_TRUE(stored.contains("Degrees=270"));

    Settings again;
    EXPECT_TRUE(again.boolean(key::kFlip));
    EXPECT_EQ(again.text(key::kDegrees), QStringLiteral("270"));
    EXPECT_EQ(again.text(key::kOutputFolder), QStringLiteral("/tmp/out/"));
}

TEST_F(SettingsTest, BooleansAcceptWordsInAnyCaseAndNumbers) {
    Settings s;
    const struct {
        const char* stored;
        bool value;
    } readable[] = {{"True", true},   {"true", true}, {"TRUE", true}, {"False", false},
                    {"false", false}, {"0", false},   {"1", true},    {"-1", true}};
    for (const auto& row : readable) {
        s.setText(key::kCounterclockwise, QString::fromLatin1(row.stored));
        EXPECT_EQ(s.boolean(key::kCounterclockwise), row.value) << row.stored;
    }
    for (const char* bad : {"yes", "", "maybe"}) {
        s.setText(key::kCounterclockwise, QString::fromLatin1(bad));
        EXPECT_THROW(s.boolean(key::kCounterclockwise), std::runtime_error) << bad;
    }
}

TEST_F(SettingsTest, AWriteThatFailsIsToldOnceWithTheFileAndLosesNothing) {
    enum class Fault { FolderAtTheFilesPath, ReadOnlyConfigFolder };
    for (const Fault fault : {Fault::FolderAtTheFilesPath, Fault::ReadOnlyConfigFolder}) {
        SCOPED_TRACE(fault == Fault::FolderAtTheFilesPath ? "folder" : "read-only folder");
        SetUp();
        Settings s;
        EXPECT_EQ(s.loadProblem(), Settings::LoadProblem::None);
        EXPECT_EQ(s.fileName(), configFile());
        QStringList told;
        s.onWriteFailure([&](const QString& file) { told.append(file); });
        s.setText(key::kDegrees, QStringLiteral("270"));
        EXPECT_EQ(told, QStringList());

        // Root writes anywhere; without the override rights the folder's own
        // permissions hold for this thread.
        std::optional<test::WithoutReadOverride> asAUser;
        if (fault == Fault::FolderAtTheFilesPath) {
            QFile::remove(configFile());
            ASSERT_TRUE(QDir().mkdir(configFile()));
        } else {
            asAUser.emplace();
            ASSERT_EQ(::chmod(QFile::encodeName(configFolder()).constData(), 0555), 0);
            QFile probe(configFolder() + QStringLiteral("/probe"));
            if (probe.open(QIODevice::WriteOnly)) {
                probe.remove();
                TearDown();
                GTEST_SKIP() << "cannot make a folder read-only for this thread here";
            }
        }
        s.setText(key::kExtension, QStringLiteral("png"));
        s.setBoolean(key::kFlip, true);
        EXPECT_EQ(told, QStringList{configFile()});
        EXPECT_EQ(s.text(key::kExtension), QStringLiteral("png"));
        EXPECT_TRUE(s.boolean(key::kFlip));

        // Once the file can be written again, the next write takes along
        // what could not be written before; a file taken away took what it
        // held with it.
        TearDown();
        asAUser.reset();
        s.setText(key::kOutputFolder, QStringLiteral("/srv/out/"));
        const QByteArray stored = storedBytes();
        for (const char* line : {"Extension=png", "Option7=True", "Text1=/srv/out/"})
            EXPECT_TRUE(stored.contains(line)) << line << "\n" << stored.constData();
        EXPECT_EQ(stored.contains("Degrees=270"), fault == Fault::ReadOnlyConfigFolder);
        EXPECT_EQ(told.size(), 1);
    }
}

TEST_F(SettingsTest, AFileThatCannotBeReadIsToldAndTheChoicesStillWork) {
    const struct {
        const char* name;
        QByteArray content;  // empty: a folder where the file belongs
        Settings::LoadProblem problem;
        QString degrees;
    } table[] = {
        {"fine", "[Tarnwick]\nDegrees=270\n", Settings::LoadProblem::None, "270"},
        {"folder", {}, Settings::LoadProblem::Unreadable, "-90"},
        {"damaged", "[Tarnwick]\nDegrees=270\n[Tarnwick\n", Settings::LoadProblem::Damaged, "270"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        SetUp();
        if (row.content.isEmpty()) {
            QFile::remove(configFile());
            ASSERT_TRUE(QDir().mkdir(configFile()));
        } else {
            QFile file(configFile());
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(row.content);
        }
        Settings s;
        EXPECT_EQ(s.loadProblem(), row.problem);
        EXPECT_EQ(s.text(key::kDegrees), row.degrees);
        // A problem met on reading has been told already; writing goes on
        // quietly and the choice holds for the session.
        bool told = false;
        s.onWriteFailure([&](const QString&) { told = true; });
        s.setText(key::kDegrees, QStringLiteral("180"));
        EXPECT_FALSE(told);
        EXPECT_EQ(s.text(key::kDegrees), QStringLiteral("180"));
        TearDown();
    }
}

// Whatever sits at the settings path that is no regular file of ours is
// never opened in a way that blocks, nor replaced; a file not understood is
// kept as it is through start-up and set aside by the first choice made.
TEST_F(SettingsTest, OnlyARegularFileOfOursIsEverReplaced) {
    QTemporaryDir elsewhere;
    const QByteArray path = QFile::encodeName(configFile());
    const auto plant = [&](const char* kind) -> bool {
        QFile::remove(configFile());
        const QByteArray target = QFile::encodeName(elsewhere.filePath(kind));
        if (QByteArray(kind) == "fifo") return ::mkfifo(path.constData(), 0600) == 0;
        if (QByteArray(kind) == "device link")  // a null device of our own, for root
            return ::mknod(target.constData(), S_IFCHR | 0666, makedev(1, 3)) == 0 &&
                   ::symlink(target.constData(), path.constData()) == 0;
        return false;
    };
    for (const char* kind : {"fifo", "device link"}) {
        SCOPED_TRACE(kind);
        SetUp();
        if (!plant(kind)) {
            std::printf("cannot plant a %s here; not tried\n", kind);
            continue;
        }
        struct stat before {};
        ASSERT_EQ(::stat(path.constData(), &before), 0);
        {
            Settings s;  // returns at once: a FIFO is never opened
            EXPECT_EQ(s.loadProblem(), Settings::LoadProblem::Unreadable);
            QStringList told;
            s.onWriteFailure([&](const QString& file) { told.append(file); });
            s.setText(key::kDegrees, QStringLiteral("180"));
            EXPECT_EQ(s.text(key::kDegrees), QStringLiteral("180"));
        }
        struct stat after {};
        ASSERT_EQ(::stat(path.constData(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_ino, before.st_ino);
        QFile::remove(configFile());
    }

    SetUp();
    const QByteArray diary = "Dear diary,\nno settings here [at all\n";
    {
        QFile file(configFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(diary);
    }
    Settings s;
    EXPECT_EQ(s.loadProblem(), Settings::LoadProblem::Damaged);
    QStringList told;
    s.onSetAside([&](const QString& file, const QString& kept) { told << file << kept; });
    s.setStarting(true);
    s.setText(key::kSampleRecord, QStringLiteral("written at start"));
    s.setStarting(false);
    s.setText(key::kDegrees, QStringLiteral("-90"));  // what it holds already: no choice
    EXPECT_EQ(storedBytes(), diary);
    s.setText(key::kDegrees, QStringLiteral("270"));
    const QString kept = configFile() + QStringLiteral(".not-understood");
    EXPECT_EQ(told, (QStringList{configFile(), kept}));
    QFile keptFile(kept);
    ASSERT_TRUE(keptFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(keptFile.readAll(), diary);
    EXPECT_TRUE(storedBytes().contains("Degrees=270"));
    EXPECT_TRUE(storedBytes().contains("Snapshot=written at start"));
    s.setText(key::kDegrees, QStringLiteral("90"));
    EXPECT_EQ(told.size(), 2);
}
