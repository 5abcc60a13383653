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
#include <optional>
#include <variant>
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

// What the command line asks for, checked.
struct Request {
    RunOptions options;
    QStringList patterns;
    std::vector<std::string> paths;
    std::string filesFrom;
    std::string reportPath;
    bool nulSeparated = false;
    bool quiet = false;
    bool verbose = false;
};

// The options as CLI11 fills them, before they are checked and mapped.
struct ParsedOptions {
    int rotate = 0;
    bool counterclockwise = false;
    std::string flip;
    std::string output;
    std::vector<std::string> extensions;
    int jobs = 0;
    bool noAutoOrient = false;
    bool losslessOnly = false;
    std::uint64_t maxMemoryMiB = 1024;
    std::uint64_t memoryBudgetMiB = 0;
    bool skipExisting = false;
    CLI::Option* rotateOption = nullptr;
    CLI::Option* flipOption = nullptr;
};

void declareOptions(CLI::App& cli, ParsedOptions& o, Request& r) {
    const std::uint64_t defaultBudgetMiB = defaultMemoryBudget() / (1024 * 1024);
    o.memoryBudgetMiB = defaultBudgetMiB;
    o.rotateOption =
        cli.add_option("--rotate", o.rotate, "Turn by 90, 180 or 270 degrees (clockwise)")
            ->check(CLI::IsMember({90, 180, 270}))
            ->type_name("DEGREES");
    cli.add_flag("--counterclockwise,--ccw", o.counterclockwise, "Turn counterclockwise instead")
        ->needs(o.rotateOption);
    o.flipOption =
        cli.add_option("--flip", o.flip, "Mirror left-right (horizontal) or up-down (vertical)")
            ->check(CLI::IsMember({"horizontal", "vertical"}))
            ->type_name("AXIS");
    o.rotateOption->excludes(o.flipOption);
    cli.add_option("-o,--output", o.output, "Folder the results are written to (must exist)")
        ->type_name("DIR");
    cli.add_option("--ext", o.extensions,
                   "Within folders, keep only files with this extension, in any case: jpg, .jpg "
                   "or *.jpg; repeat it or separate by commas for several")
        ->delimiter(',')
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->type_name("EXT");
    cli.add_option("--files-from", r.filesFrom,
                   "Read more PATHs from FILE ('-' for standard input), one a line, or with -0 "
                   "each ended by NUL")
        ->type_name("FILE");
    cli.add_flag("-0,--null", r.nulSeparated,
                 "NUL ends each name in --files-from and each path on standard output");
    cli.add_flag("--skip-existing", o.skipExisting,
                 "Leave out a file whose planned output exists and is newer than the file, so an "
                 "interrupted run started again does only what is left");
    cli.add_option("--report", r.reportPath,
                   "Write one JSON object per file to FILE as it finishes: source, output, status "
                   "(written, failed, skipped), coding (lossless, re-encoded), reason, bytes_in, "
                   "bytes_out, ms")
        ->type_name("FILE");
    cli.add_option("-j,--jobs", o.jobs, "Files processed at once (default: one per core)")
        ->check(CLI::Range(1, 256))
        ->type_name("N");
    auto* quietOpt = cli.add_flag("-q,--quiet", r.quiet, "Print nothing but errors");
    auto* verboseOpt = cli.add_flag("-v,--verbose", r.verbose,
                                    "Print the summary also when standard error is no terminal");
    quietOpt->excludes(verboseOpt);
    cli.add_flag("--no-auto-orient", o.noAutoOrient,
                 "Treat pixels as stored and keep any orientation tag unchanged");
    cli.add_flag("--lossless-only", o.losslessOnly,
                 "Fail a JPEG that cannot be turned without re-encoding instead of re-encoding "
                 "it; nothing is written for it");
    cli.add_option("--max-memory", o.maxMemoryMiB, "Largest decoded picture in MiB (default 1024)")
        ->check(CLI::Range(1, 1 << 20))
        ->type_name("MIB");
    cli.add_option("--memory-budget", o.memoryBudgetMiB,
                   "Memory in MiB the files in work may hold together, by estimates from their "
                   "headers; a file that would overrun it waits, one larger than it runs alone "
                   "(default " +
                       std::to_string(defaultBudgetMiB) + ", a tenth of physical memory)")
        ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << 30))
        ->type_name("MIB");
    cli.add_option("PATH", r.paths, "Image files, or folders to search")->type_name("...");
}

// Checks what CLI11 cannot and maps the options onto the run's; throws
// CLI's errors, so every usage error is told the same way.
void checkAndMap(const ParsedOptions& o, Request& r) {
    // Checked here rather than by CLI11, so that an unknown option is
    // reported before a missing one.
    if (!*o.rotateOption && !*o.flipOption) throw CLI::RequiredError("--rotate or --flip");
    if (o.output.empty()) throw CLI::RequiredError("--output");
    if (r.paths.empty() && r.filesFrom.empty()) throw CLI::RequiredError("PATH or --files-from");
    const std::optional<QString> folder = decodeName(QByteArrayView(o.output));
    if (!folder) throw CLI::ValidationError("--output", "the folder's name is not valid UTF-8");
    for (const std::string& ext : o.extensions) {
        const std::optional<QString> pattern = extensionPattern(ext);
        if (!pattern) throw CLI::ValidationError("--ext", "'" + ext + "' names no extension");
        r.patterns.append(*pattern);
    }
    RunOptions& options = r.options;
    if (*o.rotateOption) {
        options.mode = RunOptions::Mode::Rotate;
        options.degrees = o.counterclockwise ? o.rotate : -o.rotate;
    } else {
        options.mode = RunOptions::Mode::Flip;
        options.flipAxis = o.flip == "vertical" ? RunOptions::FlipAxis::Vertical
                                                : RunOptions::FlipAxis::Horizontal;
    }
    options.outputFolder = *folder;
    options.jobs = o.jobs;
    options.codec.autoOrient = !o.noAutoOrient;
    options.codec.losslessOnly = o.losslessOnly;
    options.codec.limits.maxDecodedBytes = o.maxMemoryMiB * 1024 * 1024;
    options.memoryBudget = o.memoryBudgetMiB * 1024 * 1024;
    options.skipExisting = o.skipExisting;
}

// The request, or the exit status when the program ends here (help,
// version, usage error).
std::variant<Request, int> parseCommandLine(int argc, char** argv) {
    CLI::App cli{kDescription, kProgram};
    cli.formatter(std::make_shared<HelpFormatter>());
    cli.footer(kHelpFooter);
    cli.set_version_flag("--version", "tarnwick-cli " TARNWICK_VERSION);
    Request request;
    ParsedOptions parsed;
    declareOptions(cli, parsed, request);
    try {
        cli.parse(argc, argv);
        checkAndMap(parsed, request);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return cli.exit(e);
        return usageError(e.what());
    }
    return request;
}

// Prints messages on standard error as "tarnwick-cli: ..." where they are
// the program's own, and records what was left out of the list.
class Messages {
  public:
    Messages(Console& console, RunReport& report) : console_(console), report_(report) {}

    void error(const QByteArray& line) { console_.errorLine(line); }
    void programError(const QByteArray& text) { error(prefixed(text)); }
    void leftOut(const QByteArray& shown, const QString& path, const QString& reason) {
        ++leftOut_;
        error(shown + ": " + reason.toUtf8());
        RunReport::Entry entry;
        entry.source = path;
        entry.status = RunReport::Entry::Status::Failed;
        entry.reason = reason;
        report_.add(entry);
    }
    // Names and folders that could not be taken into the list.
    int leftOutCount() const { return leftOut_; }

  private:
    Console& console_;
    RunReport& report_;
    int leftOut_ = 0;
};

// The files named on the command line and in --files-from, folders searched;
// nullopt after telling why there is nothing to run.
std::optional<QStringList> gatherSources(const Request& r, Messages& messages) {
    InputGatherer inputs(r.patterns,
                         [&](const QByteArray& shown, const QString& path, const QString& reason) {
                             messages.leftOut(shown, path, reason);
                         });
    for (const std::string& path : r.paths) inputs.add(QByteArray::fromStdString(path));
    if (!r.filesFrom.empty()) {
        QList<QByteArray> listed;
        if (const std::optional<QString> why = readNameList(
                QByteArray::fromStdString(r.filesFrom), r.nulSeparated ? '\0' : '\n', &listed)) {
            messages.programError("cannot read " + escaped(QByteArrayView(r.filesFrom)) + ": " +
                                  why->toUtf8());
            return std::nullopt;
        }
        for (const QByteArray& name : std::as_const(listed)) inputs.add(name);
    }
    if (inputs.sources().isEmpty()) {
        messages.programError(nothingFoundText(inputs));
        return std::nullopt;
    }
    return inputs.sources();
}

// Follows the run: lists outputs on standard output in list order, whatever
// order the workers finish in; at the end, whatever was written is listed
// even where an earlier file was cancelled. Reports each file and keeps the
// progress line.
class RunFollower {
  public:
    RunFollower(const QStringList& sources, const Request& r, Console& console, RunReport& report,
                Messages& messages)
        : request_(r),
          console_(console),
          report_(report),
          messages_(messages),
          states_(std::size_t(sources.size()), State::Pending),
          outputs_(states_.size()) {
        progress_.total = int(sources.size());
        progress_.failed = messages.leftOutCount();
    }

    RunObserver observer() {
        RunObserver observer;
        observer.fileStarted = [this](int, int, const QString& source) {
            progress_.current = QString::fromUtf8(escaped(GetFileName(source)));
            console_.setProgress(progress_);
        };
        observer.fileFinished = [this](const PlannedFile& file, const FileOutcome& outcome) {
            finished(file, outcome);
        };
        observer.finished = [this](const RunSummary& s) {
            std::lock_guard lock(doneMutex_);
            summary_ = s;
            done_ = true;
            doneSignal_.notify_all();
        };
        return observer;
    }

    // Until the run says it is done, redrawing the progress line now and
    // then, so a long file still shows as the one in work.
    RunSummary waitForEnd() {
        std::unique_lock lock(doneMutex_);
        while (!doneSignal_.wait_for(lock, std::chrono::milliseconds(100), [&] { return done_; })) {
            lock.unlock();
            console_.tick();
            lock.lock();
        }
        return summary_;
    }

    void listTheRest() {
        listInOrder(true);
        console_.endProgress();
    }

  private:
    enum class State : std::uint8_t { Pending, Written, NotWritten };

    void finished(const PlannedFile& file, const FileOutcome& outcome) {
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
                states_[index] = State::Written;
                outputs_[index] = file.output;
                break;
            case Kind::Failed:
                entry.status = RunReport::Entry::Status::Failed;
                states_[index] = State::NotWritten;
                ++progress_.failed;
                break;
            case Kind::Skipped:
            case Kind::Cancelled:
                entry.status = RunReport::Entry::Status::Skipped;
                states_[index] = State::NotWritten;
                break;
        }
        report_.add(entry);
        // The counts first, so a line printed now is followed by the new state.
        ++progress_.done;
        console_.setProgress(progress_);
        if (outcome.kind == Kind::Failed)
            messages_.error(escaped(file.source) + ": " + escaped(outcome.description));
        // A note, not a failure: the file is written, only not bit-exact.
        if (outcome.kind == Kind::Written && outcome.reencoded && !request_.quiet)
            messages_.error(escaped(file.source) +
                            ": re-encoded, not lossless: " + escaped(outcome.description));
        listInOrder(false);
    }

    void listInOrder(bool skipGaps) {
        for (; nextToPrint_ < states_.size(); ++nextToPrint_) {
            const State state = states_[nextToPrint_];
            if (state == State::Pending && !skipGaps) break;
            if (state == State::Written && !request_.quiet)
                console_.addPath(outputs_[nextToPrint_]);
            outputs_[nextToPrint_].clear();
        }
        console_.flushPaths();
    }

    const Request& request_;
    Console& console_;
    RunReport& report_;
    Messages& messages_;
    std::vector<State> states_;
    std::vector<QString> outputs_;
    std::size_t nextToPrint_ = 0;
    Console::Progress progress_;
    std::mutex doneMutex_;
    std::condition_variable doneSignal_;
    bool done_ = false;
    RunSummary summary_;
};

// The run with Ctrl-C and SIGTERM turned into a cancel; nullopt when the
// run refused to start (told here).
std::optional<RunSummary> runWithStopSignals(const QStringList& sources, const Request& r,
                                             RunFollower& follower, Messages& messages) {
    BatchRun run(sources, r.options, follower.observer());
    gRun = &run;
    struct sigaction stop {};
    stop.sa_handler = onStopSignal;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    // A signal that came before the run existed still stops it.
    if (gStopSignal != 0) run.cancel();
    const Refusal refusal = run.start();
    std::optional<RunSummary> summary;
    if (refusal == Refusal::None) {
        summary = follower.waitForEnd();
        run.wait();
    } else {
        messages.programError(refusalText(refusal, r.options).toUtf8());
    }
    gRun = nullptr;
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    return summary;
}

QString summaryLine(const RunSummary& summary, int failed,
                    std::chrono::steady_clock::time_point began) {
    QString line = QStringLiteral("%1 written (%2 re-encoded), %3 failed, %4 skipped")
                       .arg(summary.written)
                       .arg(summary.reencoded)
                       .arg(failed)
                       .arg(summary.skipped);
    const int notDone = summary.total - summary.written - summary.failed - summary.skipped;
    if (notDone > 0) line += QStringLiteral(", %1 not done").arg(notDone);
    return line + QStringLiteral(" in ") + elapsedText(std::chrono::steady_clock::now() - began);
}

int run(const Request& r, std::chrono::steady_clock::time_point began) {
    const bool stderrIsTerminal = isatty(STDERR_FILENO) != 0;
    Console console({!r.quiet && stderrIsTerminal, r.nulSeparated});
    RunReport report;
    Messages messages(console, report);

    // Checked before a long folder search, so a mistyped folder is told at once.
    if (!FolderExists(r.options.outputFolder)) {
        messages.programError(escaped(r.options.outputFolder) + ": " +
                              refusalText(Refusal::NoFolder, r.options).toUtf8());
        return kUsage;
    }
    const QByteArray reportName = escaped(QByteArrayView(r.reportPath));
    if (!r.reportPath.empty()) {
        if (const std::optional<QString> why =
                report.open(QByteArray::fromStdString(r.reportPath))) {
            messages.programError("cannot write the report " + reportName + ": " + why->toUtf8());
            return kUsage;
        }
    }
    const std::optional<QStringList> sources = gatherSources(r, messages);
    if (!sources) return kUsage;

    RunFollower follower(*sources, r, console, report, messages);
    const std::optional<RunSummary> summary = runWithStopSignals(*sources, r, follower, messages);
    if (!summary) return kUsage;

    follower.listTheRest();
    const std::optional<QString> reportError = report.close();
    if (reportError)
        messages.programError("cannot write the report " + reportName + ": " +
                              reportError->toUtf8());
    const int failed = summary->failed + messages.leftOutCount();
    if (summary->cancelled) messages.error("Cancelled.");
    if (r.verbose || (stderrIsTerminal && !r.quiet))
        messages.error(summaryLine(*summary, failed, began).toUtf8());
    if (summary->cancelled) return gStopSignal == SIGTERM ? kTerminated : kInterrupted;
    if (failed > 0 || !console.pathsWritten() || reportError) return kSomeFailed;
    return kAllWritten;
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

    std::variant<Request, int> parsed = parseCommandLine(argc, argv);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    return run(std::get<Request>(parsed), began);
}
