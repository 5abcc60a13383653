// tarnwick-cli: the batch run without a window.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <QCoreApplication>
#include <QFileInfo>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <optional>

#include "engine/batch/batchrun.h"
#include "engine/batch/gather.h"
#include "engine/batch/paths.h"
#include "engine/init.h"

using namespace tarnwick;

namespace {

enum Exit { kAllWritten = 0, kSomeFailed = 1, kUsage = 2 };

// Ctrl-C cancels the run instead of killing the process, so no half-written
// temporary file stays behind in the output folder.
std::atomic<BatchRun*> gRun{nullptr};
extern "C" void onInterrupt(int) {
    if (BatchRun* run = gRun.load()) run->cancel();
}

void printErr(const QString& text) {
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tarnwick-cli"));
    initializeEngine();  // a failure is reported when the run refuses to start

    CLI::App cli{
        "Rotates or flips image files into an output folder, each in its own format.\n"
        "Folders given as PATH are searched through their whole tree."};
    cli.set_version_flag("--version", "tarnwick-cli " TARNWICK_VERSION);

    int rotate = 0;
    bool counterclockwise = false;
    std::string flip;
    std::string output;
    std::string ext;
    int jobs = 0;
    bool quiet = false;
    bool noAutoOrient = false;
    std::uint64_t maxMemoryMiB = 1024;
    std::vector<std::string> paths;

    auto* rotateOpt =
        cli.add_option("--rotate", rotate, "Turn by 90, 180 or 270 degrees (clockwise)")
            ->check(CLI::IsMember({90, 180, 270}));
    cli.add_flag("--counterclockwise,--ccw", counterclockwise, "Turn counterclockwise instead")
        ->needs(rotateOpt);
    auto* flipOpt =
        cli.add_option("--flip", flip, "Mirror left-right (horizontal) or up-down (vertical)")
            ->check(CLI::IsMember({"horizontal", "vertical"}));
    rotateOpt->excludes(flipOpt);
    cli.add_option("-o,--output", output, "Folder the results are written to")->required();
    cli.add_option("--ext", ext, "Within folders, keep only files with this extension (any case)");
    cli.add_option("-j,--jobs", jobs, "Files processed at once (default: one per core)")
        ->check(CLI::Range(1, 256));
    cli.add_flag("-q,--quiet", quiet, "Print nothing but errors");
    cli.add_flag("--no-auto-orient", noAutoOrient,
                 "Treat pixels as stored and keep any orientation tag unchanged");
    cli.add_option("--max-memory", maxMemoryMiB, "Largest decoded picture in MiB (default 1024)")
        ->check(CLI::Range(1, 1 << 20));
    cli.add_option("PATH", paths, "Image files, or folders to search")->required();

    try {
        cli.parse(argc, argv);
        if (!*rotateOpt && !*flipOpt) throw CLI::RequiredError("--rotate or --flip");
    } catch (const CLI::ParseError& e) {
        const int code = cli.exit(e);
        return code == 0 ? 0 : kUsage;
    }

    RunOptions options;
    if (*rotateOpt) {
        options.mode = RunOptions::Mode::Rotate;
        options.degrees = counterclockwise ? rotate : -rotate;
    } else {
        options.mode = RunOptions::Mode::Flip;
        options.flipAxis =
            flip == "vertical" ? RunOptions::FlipAxis::Vertical : RunOptions::FlipAxis::Horizontal;
    }
    options.outputFolder = QString::fromStdString(output);
    options.jobs = jobs;
    options.codec.autoOrient = !noAutoOrient;
    options.codec.limits.maxDecodedBytes = maxMemoryMiB * 1024 * 1024;

    const QString pattern =
        ext.empty() ? QStringLiteral("*") : QStringLiteral("*.") + QString::fromStdString(ext);
    QStringList sources;
    for (const std::string& p : paths) {
        const QString path = QString::fromLocal8Bit(p.c_str());
        if (QFileInfo(path).isDir())
            sources += gatherFiles(path, pattern);
        else
            sources.append(path);  // missing files are reported by the run itself
    }

    const bool showProgress = !quiet && isatty(STDERR_FILENO);
    // Outputs are printed in list order, whatever order the workers finish in.
    std::mutex printMutex;
    // One slot per listed file: empty until the file is finished, then its
    // output path (empty text for a failed file).
    std::vector<std::optional<QString>> finished(static_cast<std::size_t>(sources.size()));
    std::size_t nextToPrint = 0;
    const auto flushInOrder = [&] {
        for (; nextToPrint < finished.size() && finished[nextToPrint]; ++nextToPrint)
            if (!quiet && !finished[nextToPrint]->isEmpty())
                std::printf("%s\n", finished[nextToPrint]->toLocal8Bit().constData());
        std::fflush(stdout);
    };

    RunObserver observer;
    observer.fileStarted = [&](int started, int total, const QString& source) {
        if (showProgress)
            std::fprintf(stderr, "\r\033[K[%d/%d] %s", started, total,
                         GetFileName(source).toLocal8Bit().constData());
    };
    observer.fileWritten = [&](const PlannedFile& file) {
        std::lock_guard lock(printMutex);
        finished[std::size_t(file.index)] = file.output;
        flushInOrder();
    };
    observer.failure = [&](const PlannedFile& file, int, const QString& description) {
        std::lock_guard lock(printMutex);
        if (showProgress) std::fprintf(stderr, "\r\033[K");
        printErr(file.source + QStringLiteral(": ") + description);
        finished[std::size_t(file.index)] = QString();
        flushInOrder();
    };

    RunSummary summary;
    observer.finished = [&](const RunSummary& s) { summary = s; };

    BatchRun run(sources, options, observer);
    gRun = &run;
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    const Refusal refusal = run.start();
    if (refusal != Refusal::None) {
        printErr(refusalText(refusal, options));
        return kUsage;
    }
    run.wait();
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    gRun = nullptr;
    if (summary.cancelled) {
        printErr(QStringLiteral("Cancelled."));
        return 130;
    }
    if (showProgress) std::fprintf(stderr, "\r\033[K");
    return summary.failed > 0 ? kSomeFailed : kAllWritten;
}
