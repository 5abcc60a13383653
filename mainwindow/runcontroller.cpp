// SPDX-License-Identifier: MIT
#include "mainwindow/runcontroller.h"

#include <QMetaObject>
#include <QPointer>
#include <QProgressBar>
#include <algorithm>
#include <utility>

#include "app/dialogs.h"
#include "app/errorreport.h"
#include "app/runsteps.h"
#include "engine/batch/batchrun.h"
#include "engine/batch/paths.h"
#include "mainwindow/optionpanel.h"

namespace tarnwick {

RunController::RunController(Dialogs& dialogs, QProgressBar& progress, QObject* parent)
    : QObject(parent), dialogs_(dialogs), progress_(progress) {}

RunController::~RunController() {
    closeDown();
}

void RunController::start(const QStringList& sources, const OptionChoice& choice,
                          const QString& outputFolder, bool engineFailed) {
    if (running_) return;
    Trap trap(dialogs_, QString::fromLatin1(location::kStartRun));
    if (sources.isEmpty()) {
        dialogs_.message(text::kNoFiles);
        return;
    }
    if (!FolderExists(outputFolder)) {
        dialogs_.message(text::kFolderMissing);
        return;
    }
    if (engineFailed) {
        dialogs_.message(text::kEngineFailed);
        return;
    }

    RunOptions options;
    options.mode = choice.mode;
    options.degrees = choice.signedDegrees();
    options.flipAxis = choice.axis;
    options.outputFolder = outputFolder;

    notes_.clear();
    setRunning(true);
    if (options.mode == RunOptions::Mode::None) {
        finishRun();
        return;
    }

    const quint64 number = ++runNumber_;
    const QPointer<RunController> self(this);
    const auto post = [self](auto call) {
        QMetaObject::invokeMethod(
            self.data(),
            [self, call] {
                if (self) call(*self);
            },
            Qt::QueuedConnection);
    };
    RunObserver observer;
    observer.fileStarted = [post, number](int started, int total, const QString& source) {
        post([=](RunController& c) { c.fileStarted(number, started, total, source); });
    };
    // The report names the file: in a batch of thousands the step alone
    // would not tell the user which picture to look at.
    observer.failure = [post, number, mode = options.mode](const PlannedFile& file, Stage stage,
                                                           const QString& reason) {
        const int step = line::run::failedStep(stage, mode, file.format);
        const QString description = file.source + QStringLiteral(": ") + reason;
        post([=](RunController& c) { c.failed(number, step, description); });
    };
    // Written files' notes on their metadata, in the command line's words.
    observer.fileFinished = [post, number](const PlannedFile& file, const FileOutcome& outcome) {
        if (outcome.kind != FileOutcome::Kind::Written || outcome.notices.isEmpty()) return;
        QStringList notes;
        for (const QString& notice : outcome.notices)
            notes.append(file.source + QStringLiteral(": metadata: ") + notice);
        post([=, index = file.index](RunController& c) { c.noted(number, index, notes); });
    };
    observer.finished = [post, number](const RunSummary&) {
        post([=](RunController& c) { c.finished(number); });
    };

    Refusal refusal = Refusal::None;
    const bool started = trap.step(line::startrun::kStart, [&] {
        run_ = std::make_unique<BatchRun>(sources, options, std::move(observer));
        refusal = run_->start();
    });
    if (!started || refusal != Refusal::None) {
        ++runNumber_;
        run_.reset();
        setRunning(false);
        if (refusal != Refusal::None) dialogs_.message(refusalText(refusal, options));
    }
}

void RunController::fileStarted(quint64 run, int started, int total, const QString& source) {
    if (run != runNumber_ || total <= 0) return;
    // The bar's caption treats "%" as the start of a placeholder.
    QString name = GetFileName(source);
    name.replace(QLatin1Char('%'), QStringLiteral("%%"));
    progress_.setFormat(text::kProcessing + name);
    progress_.setValue(static_cast<int>(100.0 * started / total));
}

void RunController::failed(quint64 run, int line, const QString& description) {
    if (run != runNumber_) return;
    reports_.push_back({QString::fromLatin1(location::kStartRun), line, description, true});
    showReports();
}

void RunController::noted(quint64 run, int index, const QStringList& notes) {
    if (run == runNumber_) notes_[index] = notes;
}

// One box for the whole run: a batch of thousands must not bring a box per
// file. A long list shows its first notes and keeps every one in the
// details.
void RunController::showNotes() {
    constexpr qsizetype kShown = 10;
    QStringList notes;
    for (const QStringList& fileNotes : std::exchange(notes_, {})) notes.append(fileNotes);
    if (notes.isEmpty()) return;
    QString text = text::kMetadataNoticesHeading + QStringLiteral("\n\n") +
                   notes.mid(0, kShown).join(QLatin1Char('\n'));
    if (notes.size() > kShown) {
        text += QLatin1Char('\n') + text::kMoreMetadataNotices.arg(notes.size() - kShown);
        dialogs_.messageWithDetails(text, notes.join(QLatin1Char('\n')));
    } else {
        dialogs_.messageWithDetails(text, {});
    }
}

void RunController::finished(quint64 run) {
    if (run != runNumber_) return;
    finishPending_ = true;
    showReports();
}

void RunController::queueReport(const QString& location, int line, const QString& description) {
    reports_.push_back({location, line, description, false});
    showReports();
}

// Reports are shown one after another, never stacked, and "Done." only
// after the last of them. A box that answers at once (as scripted dialogs
// do) lets the loop go on; one that stays open resumes it when it closes.
void RunController::showReports() {
    if (showingReports_) return;
    showingReports_ = true;
    while (!reportShown_ && !reports_.empty()) {
        const Report report = reports_.front();
        reports_.pop_front();
        reportShown_ = true;
        const QPointer<RunController> self(this);
        dialogs_.report(errorReportText(report.description, report.location, report.line),
                        text::kErrorReportTitle, [self, generation = reportGeneration_] {
                            if (self) self->reportClosed(generation);
                        });
    }
    showingReports_ = false;
    if (!reportShown_ && finishPending_) {
        finishPending_ = false;
        finishRun();
    }
}

void RunController::reportClosed(quint64 generation) {
    if (generation != reportGeneration_) return;
    reportShown_ = false;
    // The next report or "Done." comes on the next turn of the event loop:
    // when the application quits, Qt closes the report boxes before the
    // window, and "Done." must not pop up in the middle of that. The window's
    // own closing moves the generation on, so nothing follows it then.
    const QPointer<RunController> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, generation] {
            if (self && generation == self->reportGeneration_) self->showReports();
        },
        Qt::QueuedConnection);
}

void RunController::finishRun() {
    if (run_) run_->wait();
    run_.reset();
    resetProgress();
    setRunning(false);
    showNotes();
    dialogs_.message(text::kDone);
}

void RunController::stopRun() {
    ++runNumber_;
    if (run_) {
        run_->cancel();
        run_->wait();
        run_.reset();
    }
    finishPending_ = false;
    notes_.clear();
    if (running_) {
        resetProgress();
        setRunning(false);
    }
}

void RunController::cancel() {
    if (!running_) return;
    stopRun();
    std::erase_if(reports_, [](const Report& report) { return report.fromRun; });
}

void RunController::closeDown() {
    stopRun();
    reports_.clear();
    ++reportGeneration_;
    if (reportShown_) {
        reportShown_ = false;
        dialogs_.closeReports();
    }
}

void RunController::resetProgress() {
    progress_.setValue(0);
    progress_.setFormat(text::kProgressCaption);
}

void RunController::setRunning(bool running) {
    if (running_ == running) return;
    running_ = running;
    emit runningChanged(running);
}

}  // namespace tarnwick
