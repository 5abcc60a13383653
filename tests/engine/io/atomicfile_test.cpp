// SPDX-License-Identifier: MIT
// The atomic writer: a name holds either its old bytes or its new ones, a
// link at the name is replaced and never followed, and no temporary file
// stays behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>

#include "engine/io/atomicfile.h"
#include "tests/support/testfiles.h"

using namespace tarnwick;

namespace {

using tarnwick::test::readFile;
using tarnwick::test::writeFile;
QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}

bool isLink(const QString& path) {
    struct stat info {};
    return ::lstat(native(path).constData(), &info) == 0 && S_ISLNK(info.st_mode);
}

}  // namespace

// The writer itself, with either kind of temporary file: a file system
// without anonymous ones gets a hidden name, which must never stay behind.
TEST(AtomicFile, EitherTemporaryReplacesTheNameAndLeavesNothingElse) {
    using io::Temporary;
    for (const Temporary temporary : {Temporary::AnonymousWherePossible, Temporary::Named}) {
        SCOPED_TRACE(temporary == Temporary::Named ? "named" : "anonymous");
        QTemporaryDir dir;
        const QString out = dir.filePath("out");
        QDir().mkpath(out);
        const QString precious = dir.filePath("precious");
        writeFile(precious, "precious bytes");
        const QString name = out + "/result";
        const auto entries = [&] {
            return QDir(out).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot |
                                       QDir::System);
        };

        ASSERT_EQ(::symlink(native(precious).constData(), native(name).constData()), 0);
        EXPECT_TRUE(io::writeAtomically(name, "new bytes", nullptr, temporary).ok());
        EXPECT_FALSE(isLink(name));
        EXPECT_EQ(readFile(name), QByteArray("new bytes"));
        EXPECT_EQ(readFile(precious), QByteArray("precious bytes"));

        // An existing file keeps its permission bits, but never a set-ID bit.
        ASSERT_EQ(::chmod(native(name).constData(), 04640), 0);
        EXPECT_TRUE(io::writeAtomically(name, "newer bytes", nullptr, temporary).ok());
        struct stat info {};
        ASSERT_EQ(::stat(native(name).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0640u);

        // Cancelled before the rename: the old file stays as it was.
        const std::atomic<bool> cancelled{true};
        EXPECT_EQ(io::writeAtomically(name, "never", &cancelled, temporary).kind,
                  io::FileResult::Kind::Cancelled);
        EXPECT_EQ(readFile(name), QByteArray("newer bytes"));
        EXPECT_EQ(entries(), QStringList{"result"});

        // Started and left to finish later: the name keeps its old bytes
        // until then, and a write dropped unfinished leaves nothing.
        {
            io::PendingWrite dropped;
            ASSERT_TRUE(io::startWrite(name, "dropped", &dropped, temporary).ok());
            EXPECT_EQ(readFile(name), QByteArray("newer bytes"));
        }
        EXPECT_EQ(entries(), QStringList{"result"});
        io::PendingWrite pending;
        ASSERT_TRUE(io::startWrite(name, "later bytes", &pending, temporary).ok());
        // Until it is finished an anonymous temporary has no name that a
        // killed run could leave behind.
        const int probe = ::open(native(out).constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (probe >= 0) ::close(probe);
        if (temporary == Temporary::AnonymousWherePossible && probe >= 0) {
            EXPECT_EQ(entries(), QStringList{"result"});
        }
        EXPECT_TRUE(pending.finish().ok());
        EXPECT_FALSE(pending.isPending());
        EXPECT_EQ(readFile(name), QByteArray("later bytes"));
        EXPECT_EQ(entries(), QStringList{"result"});

        // A folder that took the name meanwhile fails the rename, for the
        // write it belongs to, and the temporary goes.
        const QString taken = out + "/taken";
        ASSERT_TRUE(io::startWrite(taken, "lost", &pending, temporary).ok());
        QDir().mkpath(taken + "/inside");
        EXPECT_EQ(pending.finish().kind, io::FileResult::Kind::Failed);
        EXPECT_EQ(entries(), (QStringList{"result", "taken"}));
    }
}
