// SPDX-License-Identifier: MIT
// tarnwick-cli: the batch run without a window.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <variant>

#include "cli/console.h"
#include "cli/inplace.h"
#include "cli/inputs.h"
#include "cli/options.h"
#include "cli/report.h"
#include "cli/runfollower.h"
#include "cli/shard.h"
#include "cli/text.h"
#include "engine/batch/batchrun.h"
#include "engine/batch/paths.h"
#include "engine/init.h"
#include "engine/io/nativename.h"

using namespace tarnwick;
using namespace tarnwick::cli;

namespace {

// Ctrl-C and SIGTERM cancel the run instead of killing the process, so no
// half-written temporary file stays behind in the output folder. A second
// one ends the program at once the default way: the user insists, and the
// temporary files are hidden and removed by the next run into the folder.
std::atomic<BatchRun*> gRun{nullptr};
std::atomic<int> gStopSignal{0};
std::atomic<std::int64_t> gStopSeconds{0};  // steady clock, when the first stop came
extern "C" void onStopSignal(int signal) {
    int none = 0;
    if (gStopSignal.compare_exchange_strong(none, signal)) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        gStopSeconds = now.tv_sec;
    } else {
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    if (BatchRun* run = gRun.load()) run->cancel();
}

// A stop is looked at between files, pages and strips and takes a second;
// a run still going long after one (a thread stuck in a library) is ended
// by the main thread instead.
bool stopIsOverdue() {
    constexpr std::int64_t kGraceSeconds = 5;
    if (gStopSignal == 0) return false;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec - gStopSeconds > kGraceSeconds;
}

// "No files added." with where it looked and for what.
QByteArray nothingFoundText(const InputGatherer& inputs, int leftOut) {
    QByteArray text = "No files added.";
    const QStringList& folders = inputs.foldersSearched();
    if (folders.isEmpty() && leftOut > 0)
        return text + " Every name given was left out, as told above.";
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

// The files named on the command line and in --files-from, folders searched;
// nullopt after telling why there is nothing to run.
std::optional<QStringList> gatherSources(const Request& r, Messages& messages) {
    InputGatherer inputs(r.patterns, r.options.outputFolder,
                         [&](const QByteArray& shown, const QString& path, const QString& reason) {
                             messages.leftOut(shown, path, reason);
                         });
    for (const std::string& path : r.paths)
        if (inputs.hasRoom()) inputs.add(QByteArray::fromStdString(path));
    if (!r.filesFrom.empty() && inputs.hasRoom()) {
        const std::optional<QString> why =
            readNameList(QByteArray::fromStdString(r.filesFrom), r.nulSeparated ? '\0' : '\n',
                         [&](const QByteArray& name) {
                             inputs.add(name);
                             return inputs.hasRoom();
                         });
        if (why) {
            messages.programError("cannot read " + escaped(QByteArrayView(r.filesFrom)) + ": " +
                                  why->toUtf8());
            return std::nullopt;
        }
    }
    if (!inputs.hasRoom()) {
        messages.programError(QByteArray("more than ") + QByteArray::number(kMaxNames) +
                              " files are named; a run takes at most that many, so split the "
                              "list (see --help)");
        return std::nullopt;
    }
    if (inputs.sources().isEmpty()) {
        messages.programError(nothingFoundText(inputs, messages.leftOutCount()));
        return std::nullopt;
    }
    return inputs.takeSources();
}

// Why the report may not be written where the user points it, before a
// byte of it is: it would replace a file the run reads (a source, the list)
// or one it writes (a planned output).
std::optional<QByteArray> reportClash(const QByteArray& report, const Request& r,
                                      const QList<PlannedFile>& plan) {
    struct stat target {};
    const bool exists = ::stat(report.constData(), &target) == 0;
    const auto isTarget = [&](const QByteArray& path) {
        struct stat info {};
        return exists && ::stat(path.constData(), &info) == 0 && info.st_dev == target.st_dev &&
               info.st_ino == target.st_ino;
    };
    if (!r.filesFrom.empty() && r.filesFrom != "-" &&
        isTarget(QByteArray::fromStdString(r.filesFrom)))
        return QByteArray("it is the list of files");
    // Where the report would be: its real folder and its own name.
    const QString reportPath = io::fromNativeName(report);
    const QString reportName = GetFileName(reportPath);
    const QString reportFolder = io::realPath(GetFolder(reportPath)).value_or(QString());
    const QString outputFolder = io::realPath(r.options.outputFolder).value_or(QString());
    for (const PlannedFile& file : plan) {
        if (isTarget(io::toNativeName(file.source)))
            return "it is a file the run reads: " + escaped(file.source);
        if (!reportFolder.isEmpty() && reportFolder == outputFolder &&
            GetFileName(file.output) == reportName)
            return "it is the output planned for " + escaped(file.source);
    }
    return std::nullopt;
}

// The run with Ctrl-C and SIGTERM turned into a cancel; nullopt when the
// run refused to start or the report could not be opened (told here).
std::optional<RunSummary> runWithStopSignals(const QStringList& sources, const Request& r,
                                             RunReport& report, Messages& messages,
                                             RunFollower& follower) {
    BatchRun run(sources, r.options, follower.observer());
    Refusal refusal = run.prepare();
    if (refusal == Refusal::None && !r.reportPath.empty()) {
        // Opened only now, once nothing is left to refuse the run for, and
        // checked against every file the run touches.
        const QByteArray path = QByteArray::fromStdString(r.reportPath);
        std::optional<QByteArray> why = reportClash(path, r, run.plan());
        if (!why)
            if (const std::optional<QString> failed = openReport(report, path, r.options))
                why = failed->toUtf8();
        if (why) {
            messages.programError("cannot write the report " + escaped(QByteArrayView(path)) +
                                  ": " + *why);
            return std::nullopt;
        }
    }
    gRun = &run;
    struct sigaction stop {};
    stop.sa_handler = onStopSignal;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    // A signal that came before the run existed still stops it.
    if (gStopSignal != 0) run.cancel();
    if (refusal == Refusal::None) refusal = run.start();
    std::optional<RunSummary> summary;
    if (refusal == Refusal::None) {
        RunSummary ended;
        if (!follower.waitForEnd(&ended, stopIsOverdue)) {
            // The run did not stop within its promise: the process ends
            // now, with the status a stop has. Outputs are whole or absent.
            follower.listTheRest();
            messages.error("Cancelled.");
            std::_Exit(gStopSignal == SIGTERM ? kTerminated : kInterrupted);
        }
        summary = ended;
        run.wait();
    } else {
        messages.programError(refusalText(refusal, r.options).toUtf8());
    }
    gRun = nullptr;
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    return summary;
}

int run(Request r, std::chrono::steady_clock::time_point began) {
    const bool stderrIsTerminal = isatty(STDERR_FILENO) != 0;
    Console console({!r.quiet && stderrIsTerminal, r.nulSeparated});
    RunReport report;
    if (!r.reportPath.empty()) report.holdUntilOpen();
    Messages messages(console, report, !r.shard || r.shard->index == 0);

    // Checked before a long folder search, so a mistyped folder is told at once.
    if (r.options.inPlace) r.options.journal = std::make_shared<ReportJournal>(report);
    if (!r.options.inPlace && !FolderExists(r.options.outputFolder)) {
        messages.programError(escaped(r.options.outputFolder) + ": " +
                              refusalText(Refusal::NoFolder, r.options).toUtf8());
        return kUsage;
    }
    std::optional<QStringList> sources = gatherSources(r, messages);
    if (!sources) return kUsage;
    sources = withoutBackups(*std::move(sources), r.options);
    if (r.shard) {
        const ShardPlan shard = planShard(*sources, *r.shard);
        r.options.shareBegin = shard.share.begin;
        r.options.shareEnd = shard.share.end;
        report.addFirstLine(shardReportLine(shard));
        if (r.verbose) messages.error(shardSummary(shard));
    }

    RunFollower follower(sources->size(), r, console, report, messages);
    const std::optional<RunSummary> summary =
        runWithStopSignals(*sources, r, report, messages, follower);
    if (!summary) return kUsage;

    follower.listTheRest();
    const std::optional<QString> reportError = report.close();
    if (reportError)
        messages.programError("cannot write the report " + escaped(QByteArrayView(r.reportPath)) +
                              ": " + reportError->toUtf8());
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
