// SPDX-License-Identifier: MIT
// tarnwick-cli: the batch run without a window.
#include <unistd.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <clocale>
#include <csignal>
#include <optional>
#include <variant>

#include "cli/console.h"
#include "cli/inputs.h"
#include "cli/options.h"
#include "cli/report.h"
#include "cli/runfollower.h"
#include "cli/text.h"
#include "engine/batch/batchrun.h"
#include "engine/batch/paths.h"
#include "engine/init.h"

using namespace tarnwick;
using namespace tarnwick::cli;

namespace {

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

// The files named on the command line and in --files-from, folders searched;
// nullopt after telling why there is nothing to run.
std::optional<QStringList> gatherSources(const Request& r, Messages& messages) {
    InputGatherer inputs(r.patterns, r.options.outputFolder,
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
        RunSummary ended;
        follower.waitForEnd(&ended, {});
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

    RunFollower follower(sources->size(), r, console, report, messages);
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
