// SPDX-License-Identifier: MIT
// Gathering a folder tree for the list goes through the engine's gathering:
// which folders are entered, in what order, and which files are taken.
#include "imagelist/addfolder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "engine/io/nativename.h"
#include "tests/support/accessrights.h"

using namespace tarnwick;

namespace {

class GatherTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    QString root() const { return dir_.path() + QLatin1Char('/'); }
    // The last folder of each path gets one file, "f.jpg", so the items
    // show which folders were entered.
    void folders(std::initializer_list<const char*> paths) const {
        for (const char* p : paths) {
            const QString folder = root() + QString::fromUtf8(p);
            ASSERT_TRUE(QDir().mkpath(folder)) << p;
            QFile f(folder + QStringLiteral("/f.jpg"));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << p;
        }
    }
    void file(const char* path) const {
        QFile f(root() + QString::fromUtf8(path));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path;
    }
    void link(const char* target, const char* name) const {
        ASSERT_TRUE(
            QFile::link(root() + QString::fromUtf8(target), root() + QString::fromUtf8(name)));
    }
    // The items of the tree below `start`, relative to the root.
    QStringList gather(const QString& start = {}, const QString& pattern = "*.*") const {
        QStringList items = gatherFolderItems(start.isEmpty() ? dir_.path() : start, pattern);
        for (QString& s : items) s.replace(root(), QStringLiteral("~/"));
        return items;
    }

    QTemporaryDir dir_;
};

}  // namespace

TEST_F(GatherTest, GoesBreadthFirstWithFoldersAndFilesInNameOrderOfAnyCase) {
    folders({"b/x", "A/z", "A/Y", "c"});
    file("c/B.JPG");
    file("c/a.txt");
    file("d.jpg");
    EXPECT_EQ(gather(), (QStringList{"~/d.jpg", "~/c/a.txt", "~/c/B.JPG", "~/c/f.jpg",
                                     "~/A/Y/f.jpg", "~/A/z/f.jpg", "~/b/x/f.jpg"}));
    EXPECT_EQ(gather({}, "*.JPG").size(), 6);
    // A root given with doubled or trailing separators reads the same.
    EXPECT_EQ(gather(root() + "c//"), (QStringList{"~/c/a.txt", "~/c/B.JPG", "~/c/f.jpg"}));
    EXPECT_EQ(gather(root() + "missing"), QStringList());
}

TEST_F(GatherTest, LeavesOutHiddenFoldersUnusableNamesAndOfficeLockFiles) {
    folders({".git/objects", "ok", "bad\x01name/below"});
    file("~$report.jpg");
    file("ok/~lock.jpg");
    file(".hidden.jpg");
    EXPECT_EQ(gather(), QStringList{"~/ok/f.jpg"});
}

TEST_F(GatherTest, NamesThatAreNotUtf8AreFoundAsTheirBytes) {
    // Made and removed by hand: Qt's file classes cannot name them.
    const QByteArray folder = io::toNativeName(root()) + "caf\xe9";
    const QByteArray picture = folder + "/\xff.jpg";
    ASSERT_EQ(::mkdir(folder.constData(), 0755), 0);
    const int fd = ::open(picture.constData(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const QStringList found = gatherFolderItems(root(), QStringLiteral("*.jpg"));
    ::unlink(picture.constData());
    ::rmdir(folder.constData());
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(io::toNativeName(found[0]), picture);
}

TEST_F(GatherTest, FollowsLinksButEntersNoFolderTwiceSoLoopsEnd) {
    folders({"a/deep"});
    link(".", "a/up");         // back to the top: a loop
    link("a", "b");            // the same folder under a second name
    link("a/deep", "c");       // found here before the deep original
    link("a/deep/gone", "e");  // dangling
    EXPECT_EQ(gather(), QStringList{"~/c/f.jpg"});
}

TEST_F(GatherTest, FoldersThatCannotBeReadAreSkippedWithoutAFailure) {
    folders({"open/inner", "shut1/below", "shut2"});
    test::WithoutReadOverride rights;
    const bool unreadable =
        test::makeUnreadable(root() + "shut1") && test::makeUnreadable(root() + "shut2");
    const QStringList found = gather();
    const QStringList fromShut = gather(root() + "shut1/");
    const auto failure = listingFailure(root() + "shut1");
    test::makeReadable(root() + "shut1");
    test::makeReadable(root() + "shut2");
    if (!unreadable) GTEST_SKIP() << "cannot make a folder unreadable here";
    EXPECT_EQ(found, QStringList{"~/open/inner/f.jpg"});
    EXPECT_EQ(fromShut, QStringList());
    EXPECT_FALSE(failure.has_value());
}
