// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "cli/console.h"
#include "cli/options.h"
#include "cli/report.h"
#include "engine/batch/batchrun.h"

// What tarnwick-cli shows while a run goes on and after it: messages, the
// list of outputs in list order, the report's lines and the summary.
namespace tarnwick::cli {

// Prints messages on standard error as "tarnwick-cli: ..." where they are
// the program's own, and records what was left out of the list.
class Messages {
  public:
    // Left-out names are told by every shard but counted and reported by the
    // first alone, so the shards' reports together hold each one once.
    Messages(Console& console, RunReport& report, bool countsLeftOut = true)
        : console_(console), report_(report), countsLeftOut_(countsLeftOut) {}

    void error(const QByteArray& line) { console_.errorLine(line); }
    void programError(const QByteArray& text) { error(prefixed(text)); }
    void leftOut(const QByteArray& shown, const QString& path, const QString& reason);
    // Names and folders that could not be taken into the list.
    int leftOutCount() const { return leftOut_; }

  private:
    Console& console_;
    RunReport& report_;
    bool countsLeftOut_;
    int leftOut_ = 0;
};

// Follows the run: lists outputs on standard output in list order, whatever
// order the workers finish in; at the end, whatever was written is listed
// even where an earlier file was cancelled. Reports each file and keeps the
// progress line.
class RunFollower {
  public:
    RunFollower(qsizetype files, const Request& r, Console& console, RunReport& report,
                Messages& messages);

    RunObserver observer();

    // Until the run says it is done, redrawing the progress line now and
    // then, so a long file still shows as the one in work. `overdue` is
    // asked at each redraw; true ends the wait without the run's summary.
    bool waitForEnd(RunSummary* summary, const std::function<bool()>& overdue);

    void listTheRest();

  private:
    enum class State : std::uint8_t { Pending, Written, NotWritten };

    void finished(const PlannedFile& file, const FileOutcome& outcome);
    void listInOrder(bool skipGaps);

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

// "N written (M re-encoded), F failed, S skipped in T".
QString summaryLine(const RunSummary& summary, int failed,
                    std::chrono::steady_clock::time_point began);

}  // namespace tarnwick::cli
