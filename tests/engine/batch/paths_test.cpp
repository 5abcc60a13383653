// SPDX-License-Identifier: MIT
#include "engine/batch/paths.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace tarnwick;

namespace {
// One table row: a path given to the function under test and the result it must return, both as
// UTF-8 text.
struct Case {
    const char* input;
    const char* expected;
};

// Converts each row from UTF-8, calls f and compares the result; the failure message carries the
// input, so a failing row can be told apart from the others in the same table.
void checkTable(QString (*f)(const QString&), std::initializer_list<Case> cases) {
    for (const Case& c : cases)
        EXPECT_EQ(f(QString::fromUtf8(c.input)), QString::fromUtf8(c.expected))
            << "input: '" << c.input << "'";
}
}  // namespace

// The result is the text after the last slash: a trailing slash or the root alone gives an empty
// name, and non-ASCII characters pass through whole.
TEST(Paths, GetFileName) {
    checkTable(GetFileName, {{"/pics/a.jpg", "a.jpg"},
                             {"a.jpg", "a.jpg"},
                             {"/pics/", ""},
                             {"", ""},
                             {"/", ""},
                             {"/pics/ünï cødé.png", "ünï cødé.png"}});
}

// A bare name has folder ".", a file directly under the root has "/", and a trailing slash is
// dropped rather than kept.
TEST(Paths, GetFolder) {
    checkTable(
        GetFolder,
        {{"/pics/a.jpg", "/pics"}, {"a.jpg", "."}, {"/a.jpg", "/"}, {"pics/", "pics"}, {"", "."}});
}

// Only the last dot-suffix goes. A name that is all suffix (".png") stays whole, a trailing dot is
// removed, and upper-case suffixes go like lower-case ones.
TEST(Paths, RemoveExtension) {
    checkTable(RemoveExtension, {{"a.b.png", "a.b"},
                                 {".png", ".png"},
                                 {"scan", "scan"},
                                 {"", ""},
                                 {"a.", "a"},
                                 {"photo.JPG", "photo"}});
}

// Without a dot the whole input comes back. The dot is searched across the whole path, so
// "/my.pics/scan" yields "pics/scan", and ".hidden" is kept whole.
TEST(Paths, GetExtension) {
    checkTable(GetExtension, {{"/pics/a.JPG", "JPG"},
                              {"/pics/scan", "/pics/scan"},
                              {"/my.pics/scan", "pics/scan"},
                              {"/pics/a.", ""},
                              {"", ""},
                              {".hidden", ".hidden"},
                              {"a.b.png", "png"}});
}

// 40000 is past 32767, the largest position a signed 16-bit value can hold.
TEST(Paths, GetExtensionFindsADotFarIntoALongPath) {
    // No 16-bit position limits: a dot beyond position 32767 works.
    const QString longName = QString(40000, QLatin1Char('x')) + QStringLiteral(".tif");
    EXPECT_EQ(GetExtension(longName), QStringLiteral("tif"));
    EXPECT_EQ(RemoveExtension(longName).size(), 40000);
}

// Every run of slashes, leading or trailing, becomes one slash: "////server" becomes "/server" and
// "pics////" becomes "pics/".
TEST(Paths, NormalizePath) {
    checkTable(NormalizePath, {{"/pics//a.jpg", "/pics/a.jpg"},
                               {"a//b///c", "a/b/c"},
                               {"////server//share/x.png", "/server/share/x.png"},
                               {"//x", "/x"},
                               {"/pics/a.jpg", "/pics/a.jpg"},
                               {"pics////", "pics/"},
                               {"", ""}});
}

TEST(Paths, FolderExists) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("a.jpg"));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    const QString link = dir.filePath(QStringLiteral("link"));
    // The link points at the temporary folder itself.
    ASSERT_TRUE(QFile::link(dir.path(), link));

    EXPECT_TRUE(FolderExists(dir.path()));
    EXPECT_TRUE(FolderExists(dir.path() + QStringLiteral("/")));
    EXPECT_TRUE(FolderExists(link));  // links to folders are followed
    EXPECT_FALSE(FolderExists(file));
    EXPECT_FALSE(FolderExists(dir.filePath(QStringLiteral("missing"))));
    // An empty string names no folder.
    EXPECT_FALSE(FolderExists(QString()));
}
