// SPDX-License-Identifier: MIT
#include "engine/batch/batchrun.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMap>
#include <QPainter>
#include <QTemporaryDir>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "engine/pipeline/convert.h"
#include "tests/support/accessrights.h"
#include "tests/support/imagetest.h"
#include "tests/support/testfiles.h"

using namespace tarnwick;
using Mode = RunOptions::Mode;

namespace {

// Fills each pixel with a value from its coordinates, so any wrong turn or flip shows up in a
// pixel comparison. At the default 40 x 24, red reaches 39 * 6 = 234 and green reaches 23 * 10 =
// 230, so both stay within 0..255.
QImage samplePicture(int w = 40, int h = 24) {
    QImage img(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.setPixel(x, y, qRgb(x * 6, y * 10, (x * y) % 256));
    return img;
}

using tarnwick::test::readFile;
using tarnwick::test::writeFile;
// Gathers what a run reports through its observer: the output path of each written file, one
// (source, stage, message) entry per failure, and the last summary together with how many times
// the finish callback fired.
struct Collected {
    QStringList written;
    QList<std::tuple<QString, Stage, QString>> failures;
    RunSummary summary;
    int finishedCalls = 0;
};

// Runs a batch to completion and returns what its callbacks reported. The lambdas capture `c` by
// reference, so `wait()` must return before `c` is read or returned. Written paths are sorted
// because workers may finish in any order. The refusal from `start()` is copied out only when the
// caller passes a place for it.
Collected runAll(const QStringList& sources, const RunOptions& options,
                 Refusal* refusal = nullptr) {
    Collected c;
    RunObserver observer;
    observer.fileWritten = [&](const PlannedFile& f) { c.written.append(f.output); };
    observer.failure = [&](const PlannedFile& f, Stage stage, const QString& text) {
        c.failures.append({f.source, stage, text});
    };
    observer.finished = [&](const RunSummary& s) {
        c.summary = s;
        ++c.finishedCalls;
    };
    BatchRun run(sources, options, observer);
    const Refusal r = run.start();
    if (refusal) *refusal = r;
    run.wait();
    c.written.sort();
    return c;
}

// Builds options for a Rotate run into `folder`; every other field keeps its default. The default
// of -90 is the angle most tests here use.
RunOptions rotateInto(const QString& folder, int degrees = -90) {
    RunOptions o;
    o.mode = Mode::Rotate;
    o.degrees = degrees;
    o.outputFolder = folder;
    return o;
}

}  // namespace

// Each row gives a source path, a mode, the expected output name and the detected format. The
// suffix follows the mode, the extension is lowercased, and "webp" or a missing extension gives a
// .bmp. A dot in a folder name ("/my.pics") is not taken as an extension, and a name that is only
// ".png" keeps the whole name as its base.
TEST(OutputNames, Table) {
    const struct {
        const char* source;
        Mode mode;
        const char* name;
        FileFormat format;
    } cases[] = {
        {"/in/Photo.JPG", Mode::Rotate, "Photo_rotated.jpg", FileFormat::Jpeg},
        {"/in/scan.jpeg", Mode::Rotate, "scan_rotated.jpeg", FileFormat::Jpeg},
        {"/in/scan.TIFF", Mode::Rotate, "scan_rotated.tiff", FileFormat::Tiff},
        {"/in/scan.Tif", Mode::Flip, "scan_flipped.tif", FileFormat::Tiff},
        {"/in/a.b.png", Mode::Flip, "a.b_flipped.png", FileFormat::Png},
        {"/in/anim.GIF", Mode::Rotate, "anim_rotated.gif", FileFormat::Gif},
        {"/in/b.bmp", Mode::Rotate, "b_rotated.bmp", FileFormat::Bmp},
        {"/in/c.webp", Mode::Flip, "c_flipped.bmp", FileFormat::Bmp},
        {"/in/IMG_1.JPG", Mode::Upright, "IMG_1_upright.jpg", FileFormat::Jpeg},
        {"/in/noext", Mode::Rotate, "noext_rotated.bmp", FileFormat::Bmp},
        {"/my.pics/scan", Mode::Rotate, "scan_rotated.bmp", FileFormat::Bmp},
        {"/in/.png", Mode::Rotate, ".png_rotated.png", FileFormat::Png},
    };
    for (const auto& c : cases) {
        FileFormat format = FileFormat::Other;
        // `format` starts as Other, so the check below fails if `outputFileName` never sets it.
        EXPECT_EQ(outputFileName(QString::fromUtf8(c.source), c.mode, &format),
                  QString::fromUtf8(c.name))
            << c.source;
        EXPECT_EQ(format, c.format) << c.source;
    }
}

// Traces the planner over six sources. The first source takes the natural name, and the same name
// from another folder gets " (2)". The exact same path listed again reuses the first output, and
// the lowercase ".jpg" spelling is a different path, so it gets " (3)". X.jpg cannot take
// X_rotated.jpg because that file is itself a source, so it gets " (2)".
TEST(PlanOutputs, CollisionsNeverReplaceAnotherOutputOrASource) {
    QTemporaryDir dir;
    const QString in1 = dir.filePath("a"), in2 = dir.filePath("b"), out = dir.filePath("out");
    for (const QString& d : {in1, in2, out}) QDir().mkpath(d);
    // A file that is both a source of the run and the natural output name.
    writeFile(out + "/X_rotated.jpg", "x");
    // The expected paths below have no doubled separator, so the planner must normalise the folder
    // it is given.
    RunOptions o = rotateInto(out + "/");  // trailing separator, as the window keeps it
    const QStringList sources = {in1 + "/IMG_0001.JPG", in2 + "/IMG_0001.JPG",
                                 in1 + "/IMG_0001.JPG", in1 + "/IMG_0001.jpg",
                                 in1 + "/X.jpg",        out + "/X_rotated.jpg"};
    const QList<PlannedFile> plan = planOutputs(sources, o);
    ASSERT_EQ(plan.size(), sources.size());
    const QStringList expected = {out + "/IMG_0001_rotated.jpg",
                                  out + "/IMG_0001_rotated (2).jpg",
                                  out + "/IMG_0001_rotated.jpg",  // same path listed twice
                                  out + "/IMG_0001_rotated (3).jpg",
                                  out + "/X_rotated (2).jpg",  // X_rotated.jpg is a source
                                  out + "/X_rotated_rotated.jpg"};
    for (int i = 0; i < plan.size(); ++i) {
        EXPECT_EQ(plan[i].index, i);
        EXPECT_EQ(plan[i].output, expected[i]) << i;
    }
    // Files left by earlier runs are replaced as usual: no renaming for them.
    writeFile(out + "/Z_rotated.png", "old");
    // Z_rotated.png already exists on disk but is not a source of this run, so the planner keeps
    // its natural name and the file is overwritten.
    EXPECT_EQ(planOutputs({in1 + "/Z.png"}, o).front().output, out + "/Z_rotated.png");
}

// The rows show the order of the checks. An empty source list is refused as NoFiles even though
// the folder is missing too. A regular file given as the folder counts as NoFolder. A 45-degree
// angle is refused only once the folder is valid. A refused run never calls `finished` and writes
// nothing.
TEST(BatchRun, RefusesInTheUsualOrder) {
    QTemporaryDir dir;
    const QString file = dir.filePath("file.txt");
    writeFile(file, "x");
    const struct {
        QStringList sources;
        QString folder;
        int degrees;
        Refusal expected;
        const char* text;
    } cases[] = {
        {{}, dir.filePath("missing"), -90, Refusal::NoFiles, "No files added."},
        {{file},
         dir.filePath("missing"),
         -90,
         Refusal::NoFolder,
         "Folder does not exist. Please select another folder."},
        {{file},
         file,
         -90,
         Refusal::NoFolder,
         "Folder does not exist. Please select another folder."},
        {{file}, dir.path(), 45, Refusal::BadAngle, nullptr},
    };
    for (const auto& c : cases) {
        RunOptions o = rotateInto(c.folder, c.degrees);
        Refusal r = Refusal::None;
        const Collected got = runAll(c.sources, o, &r);
        EXPECT_EQ(r, c.expected);
        if (c.text) {
            EXPECT_EQ(refusalText(r, o), QString::fromUtf8(c.text));
        }
        EXPECT_EQ(got.finishedCalls, 0);
        EXPECT_TRUE(got.written.isEmpty());
    }
    EXPECT_EQ(refusalText(Refusal::EngineNotStarted, {}), "GDI+ Initialization Failed.");
    EXPECT_TRUE(engineStarted());
}

// Eight sources with only two decodable pictures. The others are a missing file, an empty file, a
// truncated PNG, text named .jpg, a folder named .png and a FIFO. The run must end with 8 = 2
// written + 6 failed and exactly one finish call.
TEST(BatchRun, WritesEveryFileAndReportsBadOnesWithoutWritingThem) {
    QTemporaryDir dir;
    const QString in = dir.filePath("in"), out = dir.filePath("out");
    QDir().mkpath(in);
    QDir().mkpath(out);
    ASSERT_TRUE(samplePicture().save(in + "/good.png"));
    ASSERT_TRUE(samplePicture(9, 7).save(in + "/small.bmp"));
    QByteArray png = readFile(in + "/good.png");
    writeFile(in + "/empty.png", {});
    writeFile(in + "/truncated.png", png.left(png.size() / 2));
    writeFile(in + "/notes.jpg", "this is not a picture at all");
    QDir().mkpath(in + "/folder.png");
    // A FIFO: opening it for reading would block until a writer appears, so the loader must reject
    // it without hanging the worker.
    ASSERT_EQ(::mkfifo(QFile::encodeName(in + "/pipe.jpg").constData(), 0600), 0);
    const QStringList sources = {in + "/good.png",      in + "/missing.png", in + "/empty.png",
                                 in + "/truncated.png", in + "/notes.jpg",   in + "/folder.png",
                                 in + "/pipe.jpg",      in + "/small.bmp"};
    RunOptions o = rotateInto(out);
    // Two workers, so failures and writes are reported from parallel threads into the shared
    // `Collected`.
    o.jobs = 2;
    const Collected got = runAll(sources, o);

    EXPECT_EQ(got.written, (QStringList{out + "/good_rotated.png", out + "/small_rotated.bmp"}));
    EXPECT_EQ(got.summary.total, 8);
    EXPECT_EQ(got.summary.written, 2);
    EXPECT_EQ(got.summary.failed, 6);
    EXPECT_EQ(got.finishedCalls, 1);
    for (const auto& [source, stage, text] : got.failures) {
        EXPECT_EQ(stage, Stage::Load) << source.toStdString();  // every one fails while loading
        EXPECT_FALSE(text.isEmpty()) << source.toStdString();
    }
    // Nothing else in the output folder: no partial or temporary files.
    EXPECT_EQ(QDir(out).entryList(QDir::Files | QDir::Hidden),
              (QStringList{"good_rotated.png", "small_rotated.bmp"}));

    // The written picture is decoded and compared pixel by pixel with the reference turn of the
    // same sample picture.
    const QImage turned(out + "/good_rotated.png");
    EXPECT_EQ(test::differingPixels(turned,
                                    test::referenceTransform(samplePicture(), Transform::Rotate90)),
              0);
}

// The error report names the step that failed: the save step of each output
// format, per mode, and one load step per mode.
TEST(BatchRun, AnUnwritableFolderReportsEverySaveByFormatAndKeepsOldFiles) {
    // Root writes anywhere; without the override rights the folder's own
    // permissions hold for this thread and the workers it starts.
    const test::WithoutReadOverride asAUser;
    QTemporaryDir dir;
    const QString in = dir.filePath("in"), out = dir.filePath("out");
    QDir().mkpath(in);
    QDir().mkpath(out);
    for (const char* name : {"a.png", "b.bmp", "c.jpg", "e.tif"})
        ASSERT_TRUE(samplePicture().save(in + "/" + name)) << name;
    writeFile(in + "/d.gif", convert(readFile(in + "/a.png"), FileFormat::Gif, {}, {}));
    writeFile(in + "/f.png", "not a picture");
    const QStringList sources = {in + "/a.png", in + "/b.bmp", in + "/c.jpg",
                                 in + "/d.gif", in + "/e.tif", in + "/f.png"};
    writeFile(out + "/a_flipped.png", "earlier result");
    // With read and execute but no write, the folder can be listed but no file can be created in
    // it. This makes every readable source fail at the save step.
    QFile::setPermissions(out, QFile::ReadOwner | QFile::ExeOwner);
    // The window turns the half that failed and the planned format into its
    // step numbers (app/runsteps.h).
    const QMap<QString, std::pair<Stage, FileFormat>> expected{
        {"a.png", {Stage::Save, FileFormat::Png}},  {"b.bmp", {Stage::Save, FileFormat::Bmp}},
        {"c.jpg", {Stage::Save, FileFormat::Jpeg}}, {"d.gif", {Stage::Save, FileFormat::Gif}},
        {"e.tif", {Stage::Save, FileFormat::Tiff}}, {"f.png", {Stage::Load, FileFormat::Png}}};
    // Both modes expect the same map: the step that fails depends on the folder, not on the turn.
    // f.png never decodes, so it fails at load before any save is tried.
    for (const Mode mode : {Mode::Rotate, Mode::Flip}) {
        RunOptions o = rotateInto(out);
        o.mode = mode;
        QMap<QString, std::pair<Stage, FileFormat>> failed;
        RunObserver observer;
        observer.failure = [&](const PlannedFile& f, Stage stage, const QString&) {
            failed.insert(QFileInfo(f.source).fileName(), {stage, f.format});
        };
        BatchRun run(sources, o, observer);
        run.start();
        run.wait();
        EXPECT_EQ(failed, expected);
    }
    // Write permission is restored so QTemporaryDir can delete the folder. The Flip pass targeted
    // a_flipped.png, yet its earlier content must survive the failed save.
    QFile::setPermissions(out, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_EQ(readFile(out + "/a_flipped.png"), QByteArray("earlier result"));
}

// A failing source must leave the earlier file at its output name untouched, while a successful
// one replaces its old file with a decodable picture.
TEST(BatchRun, ReplacesAnEarlierResultOnlyWhenTheNewOneIsWhole) {
    QTemporaryDir dir;
    const QString out = dir.filePath("out");
    QDir().mkpath(out);
    ASSERT_TRUE(samplePicture().save(dir.filePath("a.png")));
    writeFile(dir.filePath("bad.png"), "not a picture");
    writeFile(out + "/a_rotated.png", "earlier result");
    writeFile(out + "/bad_rotated.png", "earlier result");
    const Collected got =
        runAll({dir.filePath("a.png"), dir.filePath("bad.png")}, rotateInto(out, 180));
    EXPECT_EQ(got.summary.written, 1);
    EXPECT_FALSE(QImage(out + "/a_rotated.png").isNull());
    EXPECT_EQ(readFile(out + "/bad_rotated.png"), QByteArray("earlier result"));
}

// With Mode::None nothing is planned, so the total is 0. The finish callback still fires once, and
// the folder holds only the source.
TEST(BatchRun, NoModeWritesNothingButFinishes) {
    QTemporaryDir dir;
    ASSERT_TRUE(samplePicture().save(dir.filePath("a.png")));
    RunOptions o = rotateInto(dir.path());
    o.mode = Mode::None;
    const Collected got = runAll({dir.filePath("a.png")}, o);
    EXPECT_EQ(got.finishedCalls, 1);
    EXPECT_EQ(got.summary.total, 0);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"a.png"});
}

// Forty 300 x 200 pictures give the two workers enough work that the cancel lands mid-run.
TEST(BatchRun, CancelLeavesOnlyWholeFiles) {
    QTemporaryDir dir;
    const QString out = dir.filePath("out");
    QDir().mkpath(out);
    QStringList sources;
    for (int i = 0; i < 40; ++i) {
        sources.append(dir.filePath(QStringLiteral("p%1.png").arg(i)));
        ASSERT_TRUE(samplePicture(300, 200).save(sources.back()));
    }
    RunObserver observer;
    // The observer is handed to BatchRun before the run exists, so the callback reaches the run
    // through this pointer, which is assigned right after construction.
    BatchRun* self = nullptr;
    observer.fileStarted = [&](int started, int, const QString&) {
        // Cancel when the third file start is reported. Files already being written may still
        // finish, so only an upper bound on `written` can be checked.
        if (started == 3) self->cancel();
    };
    RunSummary summary;
    observer.finished = [&](const RunSummary& s) { summary = s; };
    RunOptions o = rotateInto(out);
    o.jobs = 2;
    BatchRun run(sources, o, observer);
    self = &run;
    ASSERT_EQ(run.start(), Refusal::None);
    run.wait();
    EXPECT_TRUE(summary.cancelled);
    EXPECT_LT(summary.written, 40);
    const QStringList left = QDir(out).entryList(QDir::Files | QDir::Hidden);
    // Every file left in the folder was counted as written, and each must decode. A cancelled
    // write leaves neither a partial nor a temporary file.
    EXPECT_EQ(left.size(), summary.written);
    for (const QString& name : left)
        EXPECT_FALSE(QImage(out + "/" + name).isNull()) << name.toStdString();

    // One worker cancelled as it starts the second file: the first, made
    // before the cancel, is kept and counted.
    const QString one = dir.filePath("one");
    QDir().mkpath(one);
    observer.fileStarted = [&](int started, int, const QString&) {
        // With one worker, files start in list order, so cancelling at the second start leaves
        // exactly p0's output.
        if (started == 2) self->cancel();
    };
    o = rotateInto(one);
    o.jobs = 1;
    BatchRun single(sources, o, observer);
    self = &single;
    ASSERT_EQ(single.start(), Refusal::None);
    single.wait();
    EXPECT_TRUE(summary.cancelled);
    EXPECT_EQ(summary.written, 1);
    EXPECT_EQ(QDir(one).entryList(QDir::Files | QDir::Hidden), QStringList{"p0_rotated.png"});
}

// A PNG whose header claims 100000 x 100000 pixels over the data of a small
// picture: far more than its compressed data could hold.
static QByteArray lyingPng(const QByteArray& png) {
    QByteArray lying = png;
    // Offset 16 is where the width and height fields of the PNG header chunk begin. They are
    // overwritten with the eight bytes given here.
    lying.replace(16, 8, QByteArray("\0\x01\x86\xA0\0\x01\x86\xA0", 8));
    // The chunk CRC covers the 4-byte chunk type at offset 12 plus the 13 header data bytes, 17 in
    // all. It is recomputed so the file is refused for its size rather than for a bad checksum.
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(lying.constData() + 12), 17);
    // Stores the CRC big-endian in the four bytes after the header data, at offsets 29..32.
    for (int i = 0; i < 4; ++i) lying[29 + i] = char(crc >> (24 - 8 * i));
    return lying;
}

TEST(BatchRun, StreamedTurnsWriteWholeFilesAndRefuseLyingHeaders) {
    QTemporaryDir dir;
    const QString out = dir.filePath("out");
    QDir().mkpath(out);
    ASSERT_TRUE(samplePicture(300, 280).save(dir.filePath("big.png")));
    writeFile(dir.filePath("lying.png"), lyingPng(readFile(dir.filePath("big.png"))));
    ASSERT_TRUE(samplePicture(9, 7).save(dir.filePath("small.bmp")));
    RunOptions o = rotateInto(out);
    o.codec.limits.streamAboveBytes = 0;  // every PNG goes the streamed way
    const Collected got =
        runAll({dir.filePath("big.png"), dir.filePath("lying.png"), dir.filePath("small.bmp")}, o);
    // big.png and small.bmp are written; only the lying PNG fails, and its message must mention
    // "too large".
    EXPECT_EQ(got.summary.written, 2);
    ASSERT_EQ(got.failures.size(), 1);
    EXPECT_TRUE(std::get<2>(got.failures[0]).contains("too large"))
        << std::get<2>(got.failures[0]).toStdString();
    EXPECT_EQ(QDir(out).entryList(QDir::Files | QDir::Hidden),
              (QStringList{"big_rotated.png", "small_rotated.bmp"}));
    EXPECT_EQ(test::differingPixels(
                  QImage(out + "/big_rotated.png"),
                  test::referenceTransform(samplePicture(300, 280), Transform::Rotate90)),
              0);
}

TEST(BatchRunDeathTest, ASpillThatCannotBeWrittenFailsTheFileAndTheRunGoesOn) {
    // The "threadsafe" style re-runs the test program for the child, so worker threads started
    // earlier cannot leave the child in a bad state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    QTemporaryDir dir;
    const QString out = dir.filePath("out");
    QDir().mkpath(out);
    ASSERT_TRUE(samplePicture(300, 300).save(dir.filePath("big.png")));
    ASSERT_TRUE(samplePicture(9, 7).save(dir.filePath("small.bmp")));
    RunOptions o = rotateInto(out);
    o.codec.limits.streamAboveBytes = 0;
    // No file of the process may grow past 64 KiB: the decoded picture
    // (270 KB) cannot be set aside, the small output can be written.
    const auto runCapped = [&] {
        // With SIGXFSZ ignored, a write past the size limit fails with an error instead of killing
        // the process. This lets the run report the failure.
        std::signal(SIGXFSZ, SIG_IGN);
        // 64 << 10 = 65536 bytes, applied as both the soft and the hard limit.
        const rlimit cap{64 << 10, 64 << 10};
        ::setrlimit(RLIMIT_FSIZE, &cap);
        const Collected got = runAll({dir.filePath("big.png"), dir.filePath("small.bmp")}, o);
        const bool clear =
            got.failures.size() == 1 &&
            std::get<2>(got.failures[0]).startsWith("Could not write the temporary copy");
        const bool rest =
            got.summary.written == 1 &&
            QDir(out).entryList(QDir::Files | QDir::Hidden) == QStringList{"small_rotated.bmp"};
        // `value(0)` yields an empty tuple when there was no failure, so the diagnostic print
        // never indexes past the end.
        if (!clear) std::fprintf(stderr, "%s\n", qPrintable(std::get<2>(got.failures.value(0))));
        // `_Exit` ends the child at once, without running destructors or exit handlers. Code 0
        // means both conditions held.
        std::_Exit(clear && rest ? 0 : 1);
    };
    // The empty pattern accepts any stderr output; only the exit code decides the result.
    EXPECT_EXIT(runCapped(), ::testing::ExitedWithCode(0), "");
}
