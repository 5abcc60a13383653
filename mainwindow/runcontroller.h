// SPDX-License-Identifier: MIT
#pragma once

#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <deque>
#include <memory>

class QProgressBar;

namespace tarnwick {

class BatchRun;
class Dialogs;
struct OptionChoice;

// Runs batches for the window: starts them only through the engine's run,
// shows their progress on the bar, and shows error reports one after
// another from one queue, which the list's reports join as well. A run's
// closing "Done." comes after every report that was waiting for it.
class RunController : public QObject {
    Q_OBJECT
  public:
    RunController(Dialogs& dialogs, QProgressBar& progress, QObject* parent = nullptr);
    // Cancels a run in progress and takes down its reports.
    ~RunController() override;

    // Checks the list, the folder and the engine, in that order, with a
    // message for the first that fails; then starts the run. A second start
    // while one runs does nothing: it would write the same files.
    void start(const QStringList& sources, const OptionChoice& choice, const QString& outputFolder,
               bool engineFailed);

    // Stops the run in progress; files being written are removed, whole
    // ones stay. Its reports still waiting are dropped; no "Done." follows.
    void cancel();
    // The window is going: cancels the run and takes down every report.
    void closeDown();

    bool isRunning() const { return running_; }

    // A report that waits its turn behind those already queued.
    void queueReport(const QString& location, int line, const QString& description);

  signals:
    void runningChanged(bool running);

  private:
    struct Report {
        QString location;
        int line = 0;
        QString description;
        bool fromRun = false;
    };

    void fileStarted(quint64 run, int started, int total, const QString& source);
    void failed(quint64 run, int line, const QString& description);
    void noted(quint64 run, int index, const QStringList& notes);
    void showNotes();
    void finished(quint64 run);
    void showReports();
    void reportClosed(quint64 generation);
    void finishRun();
    void stopRun();
    void resetProgress();
    void setRunning(bool running);

    Dialogs& dialogs_;
    QProgressBar& progress_;

    // Callbacks of a run carry its number, so news from a run that has
    // been stopped is ignored.
    std::unique_ptr<BatchRun> run_;
    quint64 runNumber_ = 0;
    bool running_ = false;
    bool finishPending_ = false;

    // The run's notes on files written all the same, by their place in the
    // list (files finish in any order), shown together before its "Done.".
    QMap<int, QStringList> notes_;

    std::deque<Report> reports_;
    bool reportShown_ = false;
    bool showingReports_ = false;
    // Raised when shown reports are taken down, so their late answers are
    // ignored.
    quint64 reportGeneration_ = 0;
};

}  // namespace tarnwick
