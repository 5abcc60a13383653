// SPDX-License-Identifier: MIT
// Hostile folders and faults: links planted at output names, full disks,
// names too long, folders that vanish, stale temporary files, lying headers
// and endless multi-page files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QTemporaryDir>
#include <QtEndian>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "engine/batch/batchrun.h"
#include "engine/io/atomicfile.h"
#include "engine/pipeline/convert.h"
#include "tests/support/testfiles.h"

using namespace tarnwick;

namespace {

// Noise, so the PNG is about as large as its pixels.
QByteArray pngOf(int w, int h) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    tarnwick::test::noisyPicture(w, h).save(&buffer, "PNG");
    return bytes;
}

using tarnwick::test::readFile;
using tarnwick::test::writeFile;
QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}

PlannedFile planned(const QString& source, const QString& output) {
    PlannedFile file;
    file.source = source;
    file.output = output;
    file.format = FileFormat::Png;
    return file;
}

RunOptions rotate() {
    RunOptions options;
    options.mode = RunOptions::Mode::Rotate;
    options.degrees = 90;
    return options;
}

bool isLink(const QString& path) {
    struct stat info {};
    return ::lstat(native(path).constData(), &info) == 0 && S_ISLNK(info.st_mode);
}

// A TIFF of `pages` grey pages of w x h, deflated, so it is small on disk
// however large its pages.
QByteArray multiPageTiff(const QString& path, int pages, std::uint32_t w, std::uint32_t h) {
    TIFF* tif = TIFFOpen(native(path).constData(), "w");
    if (!tif) return {};
    std::vector<std::uint8_t> row(w, 0x80);
    for (int page = 0; page < pages; ++page) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 64);
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        for (std::uint32_t y = 0; y < h; ++y) TIFFWriteScanline(tif, row.data(), y, 0);
        TIFFWriteDirectory(tif);
    }
    TIFFClose(tif);
    return readFile(path);
}

}  // namespace

// A link at the output name, planted by anyone who can write to the output
// folder, is replaced by the output; what it points at is never touched nor
// created.
TEST(HostileFolders, ALinkAtTheOutputNameIsReplacedNotFollowed) {
    QTemporaryDir dir;
    const QString out = dir.filePath("out");
    const QString elsewhere = dir.filePath("elsewhere");
    QDir().mkpath(out);
    QDir().mkpath(elsewhere);
    writeFile(dir.filePath("a.png"), pngOf(8, 6));
    const QString precious = elsewhere + "/precious";
    writeFile(precious, "precious bytes");
    const struct {
        const char* name;
        QString target;
    } cases[] = {
        {"to a file", precious}, {"dangling", elsewhere + "/created"}, {"to a folder", elsewhere}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString output = out + "/a_rotated.png";
        QFile::remove(output);
        ASSERT_EQ(::symlink(native(c.target).constData(), native(output).constData()), 0);
        const FileOutcome got =
            BatchRun::processFile(planned(dir.filePath("a.png"), output), rotate());
        EXPECT_EQ(got.kind, FileOutcome::Kind::Written) << got.description.toStdString();
        EXPECT_FALSE(isLink(output));
        EXPECT_EQ(QImage(output).size(), QSize(6, 8));
        EXPECT_EQ(readFile(precious), QByteArray("precious bytes"));
        EXPECT_FALSE(QFile::exists(elsewhere + "/created"));
        EXPECT_EQ(QDir(elsewhere).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{"precious"});
        EXPECT_EQ(QDir(out).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{"a_rotated.png"});
    }
}

// Failures on the output side name the output and the system's reason, and
// leave nothing behind.
TEST(HostileFolders, OutputFailuresNameTheOutputAndTheReason) {
    QTemporaryDir dir;
    const QString source = dir.filePath("a.png");
    writeFile(source, pngOf(8, 6));
    const QString out = dir.filePath("out");
    QDir().mkpath(out);
    QDir().mkpath(out + "/folder_rotated.png");
    const QString gone = dir.filePath("gone");
    QDir().mkpath(gone);
    QDir().rmdir(gone);
    const QString longName = out + "/" + QString(250, 'n') + "_rotated.png";
    const struct {
        const char* name;
        QString output;
        QString reason;
    } cases[] = {{"name over 255 bytes", longName, "File name too long"},
                 {"folder removed", gone + "/a_rotated.png", "No such file or directory"},
                 {"folder at the name", out + "/folder_rotated.png", "Is a directory"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FileOutcome got = BatchRun::processFile(planned(source, c.output), rotate());
        EXPECT_EQ(got.kind, FileOutcome::Kind::Failed);
        EXPECT_EQ(got.stage, Stage::Save);
        EXPECT_EQ(got.description, "cannot write " + c.output + ": " + c.reason);
    }
    EXPECT_EQ(QDir(out).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"folder_rotated.png"});
}

// A full disk says so. Needs a small tmpfs, which only a user allowed to
// mount may make.
TEST(HostileFolders, AFullDiskIsReportedAsSuchAndKeepsTheOldOutput) {
    QTemporaryDir dir;
    const QString disk = dir.filePath("disk");
    QDir().mkpath(disk);
    if (::mount("tmpfs", native(disk).constData(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs CAP_SYS_ADMIN): "
                     << std::strerror(errno);
    const QString source = dir.filePath("big.png");
    writeFile(source, pngOf(200, 200));
    const QString output = disk + "/big_rotated.png";
    writeFile(output, "earlier result");
    const FileOutcome got = BatchRun::processFile(planned(source, output), rotate());
    const QStringList left =
        QDir(disk).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    const QByteArray kept = readFile(output);
    // The same where the file system has no anonymous files.
    const io::FileResult named =
        io::writeAtomically(output, readFile(source), nullptr, io::Temporary::Named);
    const QStringList namedLeft =
        QDir(disk).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    ::umount(native(disk).constData());
    ASSERT_GT(readFile(source).size(), 64 * 1024) << "the fixture must not fit";
    EXPECT_EQ(got.kind, FileOutcome::Kind::Failed);
    EXPECT_EQ(got.description, "cannot write " + output + ": No space left on device");
    EXPECT_EQ(kept, QByteArray("earlier result"));
    EXPECT_EQ(left, QStringList{"big_rotated.png"});
    EXPECT_EQ(namedLeft, QStringList{"big_rotated.png"});
    EXPECT_EQ(named.reason, "No space left on device");
}

// A process killed in the middle of a write leaves a hidden temporary file
// where anonymous ones are not available; the next run into the folder
// removes those of its own that are old, and nothing else.
TEST(HostileFolders, StaleTemporaryFilesOfOursAreRemovedByTheNextRun) {
    QTemporaryDir dir;
    const QString out = dir.filePath("out");
    QDir().mkpath(out);
    writeFile(dir.filePath("a.png"), pngOf(4, 4));
    const QString precious = dir.filePath("precious");
    writeFile(precious, "precious bytes");
    const auto age = [&](const QString& name, int seconds) {
        const timespec t = {::time(nullptr) - seconds, 0};
        const timespec times[2] = {t, t};
        ASSERT_EQ(
            ::utimensat(AT_FDCWD, native(out + "/" + name).constData(), times, AT_SYMLINK_NOFOLLOW),
            0);
    };
    const struct {
        QString name;
        int ageSeconds;
        bool link;
        bool removed;
    } cases[] = {{".a_rotated.png.tarnwick-Ab3dE9", 3600, false, true},
                 {".a_rotated.png.tarnwick-fresh1", 10, false, false},
                 {".x.tarnwick-linked", 3600, true, false},
                 {".a_rotated.png.tarnwick-toolong7", 3600, false, false},
                 {"a_rotated.png.tarnwick-Ab3dE9", 3600, false, false},
                 {".someone-else.tmp", 3600, false, false}};
    for (const auto& c : cases) {
        if (c.link)
            ASSERT_EQ(
                ::symlink(native(precious).constData(), native(out + "/" + c.name).constData()), 0);
        else
            writeFile(out + "/" + c.name, "left by a killed run");
        age(c.name, c.ageSeconds);
    }
    RunOptions options = rotate();
    options.outputFolder = out;
    BatchRun run({dir.filePath("a.png")}, options, {});
    ASSERT_EQ(run.start(), Refusal::None);
    run.wait();
    for (const auto& c : cases)
        EXPECT_EQ(QFileInfo::exists(out + "/" + c.name) || isLink(out + "/" + c.name), !c.removed)
            << c.name.toStdString();
    EXPECT_EQ(readFile(precious), QByteArray("precious bytes"));
    EXPECT_TRUE(QFileInfo::exists(out + "/a_rotated.png"));
}

// Sources are checked on the opened descriptor, and a large one by its size
// before a byte is read.
TEST(HostileFolders, SourcesAreCheckedOnTheOpenedFile) {
    QTemporaryDir dir;
    const QString sparse = dir.filePath("sparse.png");
    {
        const int fd = ::open(native(sparse).constData(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{50} << 30), 0);
        ::close(fd);
    }
    ASSERT_EQ(::mkfifo(native(dir.filePath("pipe.png")).constData(), 0600), 0);
    const struct {
        const char* name;
        QString source;
        QString reason;
    } cases[] = {{"sparse 50 GB", sparse, "The file is too large to process"},
                 {"pipe", dir.filePath("pipe.png"), "This is not a regular file"},
                 {"folder", dir.path(), "This is a folder, not a picture"},
                 {"missing", dir.filePath("missing.png"), "No such file or directory"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray data;
        const io::FileResult got = io::readSource(c.source, std::uint64_t{1} << 30, &data);
        EXPECT_EQ(got.kind, io::FileResult::Kind::Failed);
        EXPECT_EQ(got.reason, c.reason);
        EXPECT_TRUE(data.isEmpty());
    }
}

// A pipe swapped in between the look at the name and the open never blocks
// the reader: the two names are exchanged over and over while it reads (a
// blocking open hangs here within a few thousand tries).
TEST(HostileFolders, APipeSwappedInNeverBlocksTheReader) {
    QTemporaryDir dir;
    const QByteArray file = native(dir.filePath("a.png"));
    const QByteArray pipe = native(dir.filePath("pipe"));
    writeFile(dir.filePath("a.png"), pngOf(4, 4));
    ASSERT_EQ(::mkfifo(pipe.constData(), 0600), 0);
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        while (!done)
            ::renameat2(AT_FDCWD, file.constData(), AT_FDCWD, pipe.constData(), RENAME_EXCHANGE);
    });
    int pipes = 0;
    for (int i = 0; i < 200000; ++i) {
        QByteArray data;
        const io::FileResult got = io::readSource(dir.filePath("a.png"), 1 << 20, &data);
        if (!got.ok()) {
            EXPECT_EQ(got.reason, "This is not a regular file");
            ++pipes;
        }
    }
    done = true;
    swapper.join();
    EXPECT_GT(pipes, 0) << "the exchange never showed the pipe";
}

// A multi-page file looks at the cancel flag between pages and strips, and
// its pages together have a budget, counted before any page is decoded.
TEST(HostileFolders, MultiPageFilesCancelAndHaveATotalBudget) {
    QTemporaryDir dir;
    const QByteArray tiff = multiPageTiff(dir.filePath("pages.tif"), 5, 1000, 1000);
    ASSERT_FALSE(tiff.isEmpty());
    CodecOptions options;
    options.limits.maxDecodedBytes = 1000 * 1000;  // one page fits, not five of them
    try {
        convert(tiff, FileFormat::Tiff, TurnRequest(Transform::Rotate90), options);
        ADD_FAILURE() << "five pages of the whole limit each were turned";
    } catch (const ImageError& e) {
        EXPECT_TRUE(e.message().contains("pages together are too large")) << e.what();
    }

    options.limits.maxDecodedBytes = std::uint64_t{1} << 30;
    const std::atomic<bool> cancelled{true};
    options.limits.cancelled = &cancelled;
    try {
        convert(tiff, FileFormat::Tiff, TurnRequest(Transform::Rotate90), options);
        ADD_FAILURE() << "a cancelled run turned every page";
    } catch (const ImageError& e) {
        EXPECT_EQ(e.message(), "Cancelled");
    }
    options.limits.cancelled = nullptr;
    EXPECT_FALSE(
        convert(tiff, FileFormat::Tiff, TurnRequest(Transform::Rotate90), options).isEmpty());
}

// An icon whose directory says 1 x 1 but which holds a large PNG is refused
// by Qt's reader under the run's limit, before the pixels are allocated. Run
// in a child process, whose peak memory is its own.
TEST(HostileFolders, AHeaderThatUnderstatesThePictureIsRefusedBeforeAllocating) {
    QTemporaryDir dir;
    const int side = 4096;                           // 64 MiB as 32-bit pixels
    QImage plain(side, side, QImage::Format_RGB32);  // read back as 4 bytes a pixel
    plain.fill(Qt::gray);
    QByteArray png;
    {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(plain.save(&buffer, "PNG"));
    }
    QByteArray ico(22, '\0');
    qToLittleEndian<quint16>(1, ico.data() + 2);  // an icon
    qToLittleEndian<quint16>(1, ico.data() + 4);  // one image
    ico[6] = 1;                                   // 1 x 1, says the directory
    ico[7] = 1;
    qToLittleEndian<quint16>(1, ico.data() + 10);
    qToLittleEndian<quint16>(32, ico.data() + 12);
    qToLittleEndian<quint32>(quint32(png.size()), ico.data() + 14);
    qToLittleEndian<quint32>(22, ico.data() + 18);
    writeFile(dir.filePath("liar.ico"), ico + png);
    const QString out = dir.filePath("out");
    QDir().mkpath(out);

    const std::uint64_t limit = std::uint64_t{16} << 20;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        RunOptions options = rotate();
        options.outputFolder = out;
        options.codec.limits.maxDecodedBytes = limit;
        RunSummary summary;
        RunObserver observer;
        observer.finished = [&](const RunSummary& s) { summary = s; };
        BatchRun run({dir.filePath("liar.ico")}, options, observer);
        run.start();
        run.wait();
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        const long grownKiB = after.ru_maxrss - before.ru_maxrss;
        // Refused, and the peak grew by at most about the limit.
        ::_exit(summary.failed == 1 && grownKiB < long(2 * limit / 1024) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the lying icon was decoded in full, or not refused";
}

// The output folder swapped for a link to the sources while a run goes on:
// every later output still lands in the folder the run opened.
TEST(HostileFolders, AnOutputFolderSwappedForALinkMidRunRedirectsNothing) {
    QTemporaryDir dir;
    const QString in = dir.filePath("in"), out = dir.filePath("out"),
                  moved = dir.filePath("moved");
    QDir().mkpath(in);
    QDir().mkpath(out);
    QStringList sources;
    for (int i = 0; i < 6; ++i) {
        sources.append(in + QStringLiteral("/p%1.png").arg(i));
        writeFile(sources.back(), pngOf(16, 8));
    }
    RunObserver observer;
    bool swapped = false;
    observer.fileStarted = [&](int started, int, const QString&) {
        if (started != 2 || swapped) return;
        swapped = ::rename(native(out).constData(), native(moved).constData()) == 0 &&
                  ::symlink(native(in).constData(), native(out).constData()) == 0;
    };
    RunSummary summary;
    observer.finished = [&](const RunSummary& s) { summary = s; };
    RunOptions options = rotate();
    options.outputFolder = out;
    options.jobs = 1;
    BatchRun run(sources, options, observer);
    ASSERT_EQ(run.start(), Refusal::None);
    run.wait();
    ASSERT_TRUE(swapped);
    EXPECT_EQ(summary.written, 6);
    EXPECT_EQ(QDir(moved).entryList(QDir::Files | QDir::Hidden).size(), 6);
    EXPECT_EQ(QDir(in).entryList(QDir::Files | QDir::Hidden).size(), 6);  // the sources alone
}

// A low descriptor limit with many workers: the run takes as many workers
// as the limit carries and every file is written.
TEST(HostileFolders, ALowDescriptorLimitFailsNoFile) {
    QTemporaryDir dir;
    const QString out = dir.filePath("out");
    QDir().mkpath(out);
    QStringList sources;
    for (int i = 0; i < 40; ++i) {
        sources.append(dir.filePath(QStringLiteral("p%1.png").arg(i)));
        writeFile(sources.back(), pngOf(64, 64));
    }
    // In a child, so the test program keeps its own limit.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit low{64, 64};
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(3);
        RunOptions options = rotate();
        options.outputFolder = out;
        options.jobs = 32;
        RunSummary summary;
        RunObserver observer;
        observer.finished = [&](const RunSummary& s) { summary = s; };
        BatchRun run(sources, options, observer);
        if (run.start() != Refusal::None) ::_exit(4);
        run.wait();
        ::_exit(summary.written == 40 && summary.failed == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(QDir(out).entryList(QDir::Files | QDir::Hidden).size(), 40u);
}
