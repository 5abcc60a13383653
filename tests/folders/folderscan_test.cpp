#include "folderscan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "accessrights.h"

using namespace tarnwick;

namespace {

class FolderScanTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    QString root() const { return dir_.path() + QLatin1Char('/'); }
    void folders(std::initializer_list<const char*> paths) const {
        for (const char* p : paths) ASSERT_TRUE(QDir().mkpath(root() + QString::fromUtf8(p))) << p;
    }
    void file(const char* path) const {
        QFile f(root() + QString::fromUtf8(path));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path;
    }
    void link(const char* target, const char* name) const {
        ASSERT_TRUE(
            QFile::link(root() + QString::fromUtf8(target), root() + QString::fromUtf8(name)));
    }
    // The scan from the root, with paths shown relative to it.
    QStringList scan(bool recursive = true, QStringList start = {}) {
        if (start.isEmpty()) start = {root()};
        GetSubDirectories2016(start, recursive, [this](int line, const QString& text) {
            reports_.append({line, text});
        });
        for (QString& s : start) s.replace(root(), QStringLiteral("~/"));
        return start;
    }

    QTemporaryDir dir_;
    QList<std::pair<int, QString>> reports_;
};

}  // namespace

TEST_F(FolderScanTest, GoesBreadthFirstWithSubfoldersInNameOrderOfAnyCase) {
    folders({"b/x", "A/z", "A/Y", "c"});
    file("c/file.txt");
    file("d");
    EXPECT_EQ(scan(), (QStringList{"~/", "~/A/", "~/b/", "~/c/", "~/A/Y/", "~/A/z/", "~/b/x/"}));
    EXPECT_EQ(scan(false), (QStringList{"~/", "~/A/", "~/b/", "~/c/"}));
    folders({"lone"});
    EXPECT_EQ(scan(true, {root() + "lone/"}), QStringList{"~/lone/"});
    EXPECT_TRUE(reports_.isEmpty());
}

TEST_F(FolderScanTest, NeverEntersHiddenFoldersOrUnusableNames) {
    folders({".git/objects", "ok", "bad\x01name/below"});
    // A name that is not valid in the file system's encoding; removed by
    // hand, since it cannot be named through Qt either.
    const QByteArray undecodable = QFile::encodeName(root()) + "caf\xe9";
    ASSERT_EQ(::mkdir(undecodable.constData(), 0755), 0);
    // An entry that names no folder stays where it is, not entered.
    EXPECT_EQ(scan(true, {root(), root() + "missing/"}),
              (QStringList{"~/", "~/missing/", "~/ok/"}));
    ::rmdir(undecodable.constData());
    EXPECT_TRUE(reports_.isEmpty());
}

TEST_F(FolderScanTest, FollowsLinksButEntersNoFolderTwiceSoLoopsEnd) {
    folders({"a/deep"});
    link(".", "a/up");         // back to the top: a loop
    link("a", "b");            // the same folder under a second name
    link("a/deep", "c");       // found here before the deep original
    link("a/deep/gone", "e");  // dangling
    EXPECT_EQ(scan(), (QStringList{"~/", "~/a/", "~/c/"}));
    EXPECT_TRUE(reports_.isEmpty());
}

TEST_F(FolderScanTest, FoldersThatCannotBeReadAreDroppedWithoutAReport) {
    folders({"open/inner", "shut1/below", "shut2"});
    test::WithoutReadOverride rights;
    const bool unreadable =
        test::makeUnreadable(root() + "shut1") && test::makeUnreadable(root() + "shut2");
    const QStringList found = scan();
    const QStringList fromShut = scan(true, {root() + "shut1/"});
    test::makeReadable(root() + "shut1");
    test::makeReadable(root() + "shut2");
    if (!unreadable) GTEST_SKIP() << "cannot make a folder unreadable here";
    EXPECT_EQ(found, (QStringList{"~/", "~/open/", "~/open/inner/"}));
    EXPECT_EQ(fromShut, QStringList());
    EXPECT_TRUE(reports_.isEmpty());
}
