#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

namespace {

struct Result {
    int exitCode = -1;
    QString out;
    QString err;
};

Result runCli(const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral(TARNWICK_BIN_DIR "/tarnwick-cli"), args);
    EXPECT_TRUE(p.waitForFinished(60000));
    return {p.exitCode(), QString::fromLocal8Bit(p.readAllStandardOutput()),
            QString::fromLocal8Bit(p.readAllStandardError())};
}

QImage picture(int w, int h) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(Qt::white);
    for (int x = 0; x < w / 2; ++x) img.setPixel(x, 0, qRgb(255, 0, 0));
    return img;
}

}  // namespace

TEST(Cli, UsageErrorsExitWithTwo) {
    QTemporaryDir dir;
    ASSERT_TRUE(picture(8, 4).save(dir.filePath("a.png")));
    const QString a = dir.filePath("a.png");
    const struct {
        QStringList args;
        const char* message;  // expected on stderr, when given
    } cases[] = {
        {{}, nullptr},
        {{"--rotate", "90", a}, nullptr},                                  // no output folder
        {{"--output", dir.path(), a}, nullptr},                            // neither rotate nor flip
        {{"--rotate", "45", "-o", dir.path(), a}, nullptr},                // not a quarter turn
        {{"--rotate", "90", "--flip", "vertical", "-o", dir.path(), a}, nullptr},
        {{"--flip", "diagonal", "-o", dir.path(), a}, nullptr},
        {{"--rotate", "90", "-o", dir.filePath("missing"), a},
         "Folder does not exist. Please select another folder."},
        {{"--rotate", "90", "-o", dir.path(), "--ext", "tif", dir.path()}, "No files added."},
    };
    for (const auto& c : cases) {
        const Result r = runCli(c.args);
        EXPECT_EQ(r.exitCode, 2) << c.args.join(' ').toStdString() << "\n" << r.err.toStdString();
        if (c.message) {
            EXPECT_TRUE(r.err.contains(QString::fromUtf8(c.message))) << r.err.toStdString();
        }
    }
    EXPECT_EQ(runCli({"--help"}).exitCode, 0);
    const Result version = runCli({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_TRUE(version.out.contains("tarnwick-cli"));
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
    const Result r = runCli({"--rotate", "90", "--ccw", "--ext", "png", "-j", "2", "-o", out, in});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    // Folder by folder, breadth-first; names in case-insensitive order.
    EXPECT_EQ(r.out.split('\n', Qt::SkipEmptyParts),
              (QStringList{out + "/a_rotated.png", out + "/b_rotated.png", out + "/d_rotated.png",
                           out + "/c_rotated.png"}));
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
    QFile bad(dir.filePath("bad.jpg"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("no picture here");
    bad.close();
    const Result r = runCli({"--flip", "vertical", "-o", out, dir.filePath("bad.jpg"),
                             dir.filePath("missing.gif"), dir.filePath("good.png")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, out + "/good_flipped.png\n");
    EXPECT_TRUE(r.err.contains(dir.filePath("bad.jpg") + ": ")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(dir.filePath("missing.gif") + ": ")) << r.err.toStdString();
    EXPECT_EQ(QDir(out).entryList(QDir::Files | QDir::Hidden), QStringList{"good_flipped.png"});
}
