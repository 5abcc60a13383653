// SPDX-License-Identifier: MIT
// The mapping between the system's name bytes and text: every byte string
// comes back exactly, valid UTF-8 reads as Qt reads it, and only the bytes
// that are not UTF-8 become escapes.
#include "engine/io/nativename.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QUrl>

using namespace tarnwick;

TEST(NativeName, EveryNameComesBackByteForByteAndOnlyBadBytesAreEscaped) {
    const struct {
        const char* what;
        QByteArray bytes;
        QString text;  // what the bytes read as
    } cases[] = {
        {"ascii", "plain name.jpg", QStringLiteral("plain name.jpg")},
        {"utf-8, two to four bytes", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         QString::fromUtf8("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80")},
        {"U+FFFD itself", "x\xef\xbf\xbd", QString::fromUtf8("x\xef\xbf\xbd")},
        {"0x80 alone", "a\x80", QStringLiteral("a") + QChar(0xDC80)},
        {"0xff", "\xff.png", QString(QChar(0xDCFF)) + QStringLiteral(".png")},
        {"overlong '/'", "\xc0\xaf", QString(QChar(0xDCC0)) + QChar(0xDCAF)},
        {"overlong three bytes", "\xe0\x80\x80",
         QString(QChar(0xDCE0)) + QChar(0xDC80) + QChar(0xDC80)},
        {"encoded surrogate", "d\xed\xb0\x80",
         QStringLiteral("d") + QChar(0xDCED) + QChar(0xDCB0) + QChar(0xDC80)},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80",
         QString(QChar(0xDCF4)) + QChar(0xDC90) + QChar(0xDC80) + QChar(0xDC80)},
        {"cut short before a good one", "\xe2\x82\xc3\xa9",
         QString(QChar(0xDCE2)) + QChar(0xDC82) + QChar(0xE9)},
        {"latin-1", "caf\xe9", QStringLiteral("caf") + QChar(0xDCE9)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString text = io::fromNativeName(c.bytes);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(io::toNativeName(text), c.bytes);
        EXPECT_EQ(io::holdsEscapedBytes(text), text != QString::fromUtf8(c.bytes));
    }
    // A lone surrogate that stands for no byte (text made elsewhere) still
    // gives some bytes, never nothing.
    EXPECT_EQ(io::toNativeName(QString(QChar(0xDC00))), QByteArray("\xed\xb0\x80"));
}

TEST(NativeName, PathsOfSuchNamesAreFoundAndResolved) {
    QTemporaryDir dir;
    const QString root = io::fromNativeName(QFile::encodeName(dir.path()));
    const QByteArray folder = io::toNativeName(root) + "/f\xff";
    ASSERT_EQ(::mkdir(folder.constData(), 0755), 0);
    // QTemporaryDir cannot remove names that are not UTF-8.
    const auto removeFolder = qScopeGuard([&] { ::rmdir(folder.constData()); });
    const QString asText = io::fromNativeName(folder);
    EXPECT_TRUE(io::isFolder(asText));
    EXPECT_FALSE(io::isRegularFile(asText));
    EXPECT_EQ(io::realPath(asText + QStringLiteral("/./")), io::realPath(asText));
    EXPECT_EQ(io::toNativeName(io::realPath(asText).value_or(QString())).right(3),
              QByteArray("/f\xff"));
    EXPECT_FALSE(io::realPath(asText + QStringLiteral("/missing")));
    // A file manager's address of it: the percent escapes are the bytes.
    EXPECT_EQ(io::fromFileUrl(QUrl(QStringLiteral("file:///tmp/f%FF%20x.png"))),
              QStringLiteral("/tmp/f") + QChar(0xDCFF) + QStringLiteral(" x.png"));
    EXPECT_EQ(io::fromFileUrl(QUrl(QStringLiteral("file:///tmp/caf%C3%A9"))),
              QString::fromUtf8("/tmp/caf\xc3\xa9"));
}
