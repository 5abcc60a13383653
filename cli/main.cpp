// SPDX-License-Identifier: MIT
// tarnwick-cli: the batch run without a window.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <vector>

#include "cli/console.h"
#include "cli/inputs.h"
#include "cli/report.h"
#include "cli/text.h"
#include "engine/batch/batchrun.h"
#include "engine/batch/memorybudget.h"
#include "engine/batch/paths.h"
#include "engine/init.h"

using namespace tarnwick;
using namespace tarnwick::cli;

namespace {

enum Exit {
    kAllWritten = 0,
    kSomeFailed = 1,
    kUsage = 2,
    kInterrupted = 128 + SIGINT,
    kTerminated = 128 + SIGTERM,
};

constexpr const char* kProgram = "tarnwick-cli";
constexpr const char* kUsageLine =
    "Usage: tarnwick-cli (--rotate 90|180|270 [--ccw] | --flip horizontal|vertical) -o DIR\n"
    "                    [OPTIONS] [PATH...]\n";

constexpr const char* kDescription =
    "Rotates or flips image files into an output folder, each in its own format.\n"
    "Folders given as PATH (or in a --files-from list) are searched through their whole tree.";

constexpr const char* kHelpFooter = R"help(Naming:
  Each file is written to the output folder as NAME_rotated.EXT or NAME_flipped.EXT,
  NAME being the file's name without its last extension. jpg, jpeg, png, gif, tif and
  tiff keep their format and extension (lower-cased); every other picture is written as
  BMP (NAME_rotated.bmp). A name already planned for another file of the run, or naming
  a file the run reads, gets " (2)", " (3)", ... before its extension. Names depend only
  on the list, so the same command plans the same names again. An existing file at a
  planned name is replaced.

Lossless JPEG:
  A JPEG is turned in its compressed form, without any loss, whenever its size allows
  (whole blocks along each edge that moves). Otherwise it is decoded and compressed again
  at its own estimated quality; such files are counted as re-encoded. PNG, GIF and TIFF
  keep their exact pixels.

Output:
  Standard output lists every file written, in list order: one path a line, or with -0
  each path exactly as it is, followed by NUL. In a line, a backslash is written as \\,
  tab, newline and carriage return as \t, \n and \r, and any other control character or
  invalid byte as \xHH per byte, so printf '%b' gives the name back. Names in messages on
  standard error are written the same way. On a terminal, a progress line and a summary
  are shown on standard error.

Exit status:
  0    every file was written or skipped as up to date
  1    some file failed, something was left out of a folder search, or standard
       output or the report could not be written
  2    usage error, nothing to do, or no output folder
  130  stopped by Ctrl-C (SIGINT); 143: stopped by SIGTERM. Files written so far are
       listed and kept; a file in work leaves nothing behind. A second Ctrl-C or
       SIGTERM ends the program at once.

Examples:
  tarnwick-cli --rotate 90 -o turned ~/Pictures/holiday
  tarnwick-cli --flip horizontal --ext jpg -o out scans/
  find photos -name '*.jpg' -print0 | tarnwick-cli --rotate 270 -o out -0 --files-from -
  tarnwick-cli --rotate 90 --skip-existing --report run.jsonl -o out archive/
)help";

// The usage line first (CLI11's cannot tell that one of --rotate and --flip
// is needed), then the description, and option texts wrapped to fit 80
// columns without the option's internal rules.
class HelpFormatter : public CLI::Formatter {
  public:
    HelpFormatter() { column_width(kNameColumns); }

    std::string make_help(const CLI::App* app, std::string,
                          CLI::AppFormatMode mode) const override {
        return std::string(kUsageLine) + '\n' + app->get_description() + '\n' +
               make_positionals(app) + make_groups(app, mode) + '\n' + make_footer(app);
    }
    std::string make_option_opts(const CLI::Option* opt) const override {
        if (opt->get_type_size() == 0) return std::string();
        // Without the allowed values CLI11 appends; the text names them.
        const std::string type = opt->get_type_name();
        return ' ' + type.substr(0, type.find(':'));
    }
    std::string make_option_desc(const CLI::Option* opt) const override {
        std::string wrapped;
        std::size_t lineStart = 0;
        for (const std::string& word : CLI::detail::split(opt->get_description(), ' ')) {
            if (wrapped.size() > lineStart &&
                wrapped.size() - lineStart + 1 + word.size() > kTextColumns - kNameColumns) {
                wrapped += '\n';
                lineStart = wrapped.size();
            } else if (!wrapped.empty()) {
                wrapped += ' ';
            }
            wrapped += word;
        }
        return wrapped;
    }

  private:
    static constexpr std::size_t kNameColumns = 26;
    static constexpr std::size_t kTextColumns = 80;
};

// Ctrl-C and SIGTERM cancel the run instead of killing the process, so no
// half-written temporary file stays behind in the output folder. A second
// one ends the program at once the default way: the user insists, and the
// temporary files are hidden and removed by the next run into the folder.
std::atomic<BatchRun*> gRun{nullptr};
std::atomic<int> gStopSignal{0};
extern "C" void onStopSignal(int signal) {
    int none = 0;
    if (!gStopSignal.compare_exchange_strong(none, signal)) {
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    if (BatchRun* run = gRun.load()) run->cancel();
}

QByteArray prefixed(const QByteArray& text) {
    return QByteArray(kProgram) + ": " + text;
}

int usageError(const std::string& message) {
    const QByteArray text = prefixed(QByteArray::fromStdString(message)) + '\n' + kUsageLine +
                            "Try 'tarnwick-cli --help' for more information.\n";
    std::fwrite(text.constData(), 1, std::size_t(text.size()), stderr);
    return kUsage;
}

QString elapsedText(std::chrono::steady_clock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    if (seconds < 60) return QString::number(seconds, 'f', 1) + QStringLiteral(" s");
    const qint64 whole = qint64(seconds);
    if (whole < 3600)
        return QStringLiteral("%1 min %2 s")
            .arg(whole / 60)
            .arg(whole % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1 h %2 min")
        .arg(whole / 3600)
        .arg((whole % 3600) / 60, 2, 10, QLatin1Char('0'));
}

// "No files added." with where it looked and for what.
QByteArray nothingFoundText(const InputGatherer& inputs) {
    QByteArray text = "No files added.";
    const QStringList& folders = inputs.foldersSearched();
    if (folders.isEmpty()) return text + " The list of files was empty.";
    const QString what =
        inputs.patterns().isEmpty()
            ? QStringLiteral("No file")
            : QStringLiteral("No file matching ") + inputs.patterns().join(QStringLiteral(" or "));
    QStringList shown;
    constexpr int kShownFolders = 3;
    for (qsizetype i = 0; i < folders.size() && i < kShownFolders; ++i)
        shown.append(QString::fromUtf8(escaped(folders[i])));
    QString where = shown.join(QStringLiteral(", "));
    if (folders.size() > kShownFolders)
        where += QStringLiteral(" and %1 more folders").arg(folders.size() - kShownFolders);
    return text + ' ' + (what + QStringLiteral(" in ") + where + QLatin1Char('.')).toUtf8();
}

}  // namespace

int main(int argc, char** argv) {
    const auto began = std::chrono::steady_clock::now();
    // The files are the job: a reader that goes away (`| head`) must not end
    // the run; a failed write to standard output is noticed instead.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QString::fromLatin1(kProgram));
    std::setlocale(LC_CTYPE, "");
    initializeEngine();  // a failure is reported when the run refuses to start

    CLI::App cli{kDescription, kProgram};
    cli.formatter(std::make_shared<HelpFormatter>());
    cli.footer(kHelpFooter);
    cli.set_version_flag("--version", "tarnwick-cli " TARNWICK_VERSION);

    int rotate = 0;
    bool counterclockwise = false;
    std::string flip;
    std::string output;
    std::vector<std::string> extensions;
    int jobs = 0;
    bool quiet = false;
    bool verbose = false;
    bool noAutoOrient = false;
    bool losslessOnly = false;
    std::uint64_t maxMemoryMiB = 1024;
    const std::uint64_t defaultBudgetMiB = defaultMemoryBudget() / (1024 * 1024);
    std::uint64_t memoryBudgetMiB = defaultBudgetMiB;
    std::string filesFrom;
    bool nulSeparated = false;
    bool skipExisting = false;
    std::string reportPath;
    std::vector<std::string> paths;

    auto* rotateOpt =
        cli.add_option("--rotate", rotate, "Turn by 90, 180 or 270 degrees (clockwise)")
            ->check(CLI::IsMember({90, 180, 270}))
            ->type_name("DEGREES");
    cli.add_flag("--counterclockwise,--ccw", counterclockwise, "Turn counterclockwise instead")
        ->needs(rotateOpt);
    auto* flipOpt =
        cli.add_option("--flip", flip, "Mirror left-right (horizontal) or up-down (vertical)")
            ->check(CLI::IsMember({"horizontal", "vertical"}))
            ->type_name("AXIS");
    rotateOpt->excludes(flipOpt);
    cli.add_option("-o,--output", output, "Folder the results are written to (must exist)")
        ->type_name("DIR");
    cli.add_option("--ext", extensions,
                   "Within folders, keep only files with this extension, in any case: jpg, .jpg "
                   "or *.jpg; repeat it or separate by commas for several")
        ->delimiter(',')
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->type_name("EXT");
    cli.add_option("--files-from", filesFrom,
                   "Read more PATHs from FILE ('-' for standard input), one a line, or with -0 "
                   "each ended by NUL")
        ->type_name("FILE");
    cli.add_flag("-0,--null", nulSeparated,
                 "NUL ends each name in --files-from and each path on standard output");
    cli.add_flag("--skip-existing", skipExisting,
                 "Leave out a file whose planned output exists and is newer than the file, so an "
                 "interrupted run started again does only what is left");
    cli.add_option("--report", reportPath,
                   "Write one JSON object per file to FILE as it finishes: source, output, status "
                   "(written, failed, skipped), coding (lossless, re-encoded), reason, bytes_in, "
                   "bytes_out, ms")
        ->type_name("FILE");
    cli.add_option("-j,--jobs", jobs, "Files processed at once (default: one per core)")
        ->check(CLI::Range(1, 256))
        ->type_name("N");
    auto* quietOpt = cli.add_flag("-q,--quiet", quiet, "Print nothing but errors");
    auto* verboseOpt = cli.add_flag("-v,--verbose", verbose,
                                    "Print the summary also when standard error is no terminal");
    quietOpt->excludes(verboseOpt);
    cli.add_flag("--no-auto-orient", noAutoOrient,
                 "Treat pixels as stored and keep any orientation tag unchanged");
    cli.add_flag("--lossless-only", losslessOnly,
                 "Fail a JPEG that cannot be turned without re-encoding instead of re-encoding "
                 "it; nothing is written for it");
    cli.add_option("--max-memory", maxMemoryMiB, "Largest decoded picture in MiB (default 1024)")
        ->check(CLI::Range(1, 1 << 20))
        ->type_name("MIB");
    cli.add_option("--memory-budget", memoryBudgetMiB,
                   "Memory in MiB the files in work may hold together, by estimates from their "
                   "headers; a file that would overrun it waits, one larger than it runs alone "
                   "(default " +
                       std::to_string(defaultBudgetMiB) + ", an eighth of physical memory)")
        ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << 30))
        ->type_name("MIB");
    cli.add_option("PATH", paths, "Image files, or folders to search")->type_name("...");

    QStringList patterns;
    QString outputFolder;
    try {
        cli.parse(argc, argv);
        // Checked here rather than by CLI11, so that an unknown option is
        // reported before a missing one.
        if (!*rotateOpt && !*flipOpt) throw CLI::RequiredError("--rotate or --flip");
        if (output.empty()) throw CLI::RequiredError("--output");
        if (paths.empty() && filesFrom.empty()) throw CLI::RequiredError("PATH or --files-from");
        const std::optional<QString> folder = decodeName(QByteArrayView(output));
        if (!folder) throw CLI::ValidationError("--output", "the folder's name is not valid UTF-8");
        outputFolder = *folder;
        for (const std::string& ext : extensions) {
            const std::optional<QString> pattern = extensionPattern(ext);
            if (!pattern) throw CLI::ValidationError("--ext", "'" + ext + "' names no extension");
            patterns.append(*pattern);
        }
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return cli.exit(e);
        return usageError(e.what());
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
    options.outputFolder = outputFolder;
    options.jobs = jobs;
    options.codec.autoOrient = !noAutoOrient;
    options.codec.losslessOnly = losslessOnly;
    options.codec.limits.maxDecodedBytes = maxMemoryMiB * 1024 * 1024;
    options.memoryBudget = memoryBudgetMiB * 1024 * 1024;
    options.skipExisting = skipExisting;

    const bool stderrIsTerminal = isatty(STDERR_FILENO) != 0;
    Console console({!quiet && stderrIsTerminal, nulSeparated});
    const auto error = [&](const QByteArray& line) { console.errorLine(line); };

    // Checked before a long folder search, so a mistyped folder is told at once.
    if (!FolderExists(outputFolder)) {
        error(prefixed(escaped(outputFolder) + ": " +
                       refusalText(Refusal::NoFolder, options).toUtf8()));
        return kUsage;
    }
    RunReport report;
    if (!reportPath.empty()) {
        if (const std::optional<QString> why = report.open(QByteArray::fromStdString(reportPath))) {
            error(prefixed("cannot write the report " + escaped(QByteArrayView(reportPath)) + ": " +
                           why->toUtf8()));
            return kUsage;
        }
    }

    int leftOut = 0;  // names and folders that could not be taken into the list
    InputGatherer inputs(patterns,
                         [&](const QByteArray& shown, const QString& path, const QString& reason) {
                             ++leftOut;
                             error(shown + ": " + reason.toUtf8());
                             RunReport::Entry entry;
                             entry.source = path;
                             entry.status = RunReport::Entry::Status::Failed;
                             entry.reason = reason;
                             report.add(entry);
                         });
    for (const std::string& path : paths) inputs.add(QByteArray::fromStdString(path));
    if (!filesFrom.empty()) {
        QList<QByteArray> listed;
        if (const std::optional<QString> why = readNameList(QByteArray::fromStdString(filesFrom),
                                                            nulSeparated ? '\0' : '\n', &listed)) {
            error(prefixed("cannot read " + escaped(QByteArrayView(filesFrom)) + ": " +
                           why->toUtf8()));
            return kUsage;
        }
        for (const QByteArray& name : std::as_const(listed)) inputs.add(name);
    }
    const QStringList& sources = inputs.sources();
    if (sources.isEmpty()) {
        error(prefixed(nothingFoundText(inputs)));
        return kUsage;
    }

    // Outputs are printed in list order, whatever order the workers finish
    // in; at the end, whatever was written is listed even where an earlier
    // file was cancelled.
    enum class State : std::uint8_t { Pending, Written, NotWritten };
    std::vector<State> states(std::size_t(sources.size()), State::Pending);
    std::vector<QString> outputs(states.size());
    std::size_t nextToPrint = 0;
    const auto listInOrder = [&](bool skipGaps) {
        for (; nextToPrint < states.size(); ++nextToPrint) {
            const State state = states[nextToPrint];
            if (state == State::Pending && !skipGaps) break;
            if (state == State::Written && !quiet) console.addPath(outputs[nextToPrint]);
            outputs[nextToPrint].clear();
        }
        console.flushPaths();
    };

    Console::Progress progress;
    progress.total = int(sources.size());
    progress.failed = leftOut;

    RunObserver observer;
    observer.fileStarted = [&](int, int, const QString& source) {
        progress.current = QString::fromUtf8(escaped(GetFileName(source)));
        console.setProgress(progress);
    };
    observer.fileFinished = [&](const PlannedFile& file, const FileOutcome& outcome) {
        using Kind = FileOutcome::Kind;
        RunReport::Entry entry;
        entry.source = file.source;
        entry.output = file.output;
        entry.reencoded = outcome.reencoded;
        entry.reason = outcome.description;
        entry.bytesIn = outcome.bytesIn;
        entry.bytesOut = outcome.bytesOut;
        entry.milliseconds = outcome.milliseconds;
        const auto index = std::size_t(file.index);
        switch (outcome.kind) {
            case Kind::Written:
                entry.status = RunReport::Entry::Status::Written;
                states[index] = State::Written;
                outputs[index] = file.output;
                break;
            case Kind::Failed:
                entry.status = RunReport::Entry::Status::Failed;
                states[index] = State::NotWritten;
                ++progress.failed;
                break;
            case Kind::Skipped:
            case Kind::Cancelled:
                entry.status = RunReport::Entry::Status::Skipped;
                states[index] = State::NotWritten;
                break;
        }
        report.add(entry);
        // The counts first, so a line printed now is followed by the new state.
        ++progress.done;
        console.setProgress(progress);
        if (outcome.kind == Kind::Failed)
            error(escaped(file.source) + ": " + escaped(outcome.description));
        // A note, not a failure: the file is written, only not bit-exact.
        if (outcome.kind == Kind::Written && outcome.reencoded && !quiet)
            error(escaped(file.source) +
                  ": re-encoded, not lossless: " + escaped(outcome.description));
        listInOrder(false);
    };

    std::mutex doneMutex;
    std::condition_variable doneSignal;
    bool done = false;
    RunSummary summary;
    observer.finished = [&](const RunSummary& s) {
        std::lock_guard lock(doneMutex);
        summary = s;
        done = true;
        doneSignal.notify_all();
    };

    BatchRun run(sources, options, observer);
    gRun = &run;
    struct sigaction stop {};
    stop.sa_handler = onStopSignal;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    // A signal that came before the run existed still stops it.
    if (gStopSignal != 0) run.cancel();
    const Refusal refusal = run.start();
    if (refusal != Refusal::None) {
        gRun = nullptr;
        error(prefixed(refusalText(refusal, options).toUtf8()));
        return kUsage;
    }
    {
        // The progress line is redrawn now and then, so a long file still
        // shows as the one in work.
        std::unique_lock lock(doneMutex);
        while (!doneSignal.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; })) {
            lock.unlock();
            console.tick();
            lock.lock();
        }
    }
    run.wait();
    gRun = nullptr;
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);

    listInOrder(true);
    console.endProgress();
    const std::optional<QString> reportError = report.close();
    if (reportError)
        error(prefixed("cannot write the report " + escaped(QByteArrayView(reportPath)) + ": " +
                       reportError->toUtf8()));

    const int failed = summary.failed + leftOut;
    if (summary.cancelled) error("Cancelled.");
    if (verbose || (stderrIsTerminal && !quiet)) {
        QString line = QStringLiteral("%1 written (%2 re-encoded), %3 failed, %4 skipped")
                           .arg(summary.written)
                           .arg(summary.reencoded)
                           .arg(failed)
                           .arg(summary.skipped);
        const int notDone = summary.total - summary.written - summary.failed - summary.skipped;
        if (notDone > 0) line += QStringLiteral(", %1 not done").arg(notDone);
        line += QStringLiteral(" in ") + elapsedText(std::chrono::steady_clock::now() - began);
        error(line.toUtf8());
    }
    if (summary.cancelled) return gStopSignal == SIGTERM ? kTerminated : kInterrupted;
    if (failed > 0 || !console.pathsWritten() || reportError) return kSomeFailed;
    return kAllWritten;
}
