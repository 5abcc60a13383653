// SPDX-License-Identifier: MIT
#include "cli/runfollower.h"

#include <algorithm>

#include "cli/text.h"
#include "engine/batch/paths.h"

namespace tarnwick::cli {

namespace {

// Below a minute it shows tenths of a second, below an hour minutes and two-digit seconds, and
// from there on hours and two-digit minutes with the seconds dropped. For 75.9 s, whole is 75 and
// the text is "1 min 15 s". For 3725.4 s, 3725 / 3600 is 1 and 125 / 60 is 2, so the text is "1 h
// 02 min".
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

}  // namespace

// Every Messages prints the message. Only one that counts left-out names raises the count and adds
// a Failed entry with no output, so leftOutCount and the report agree.
void Messages::leftOut(const QByteArray& shown, const QString& path, const QString& reason) {
    error(shown + ": " + reason.toUtf8());
    if (!countsLeftOut_) return;
    ++leftOut_;
    RunReport::Entry entry;
    entry.source = path;
    entry.status = RunReport::Entry::Status::Failed;
    entry.reason = reason;
    report_.add(entry);
}

RunFollower::RunFollower(qsizetype files, const Request& r, Console& console, RunReport& report,
                         Messages& messages)
    : request_(r),
      console_(console),
      report_(report),
      messages_(messages),
      states_(std::size_t(files), State::Pending),
      outputs_(states_.size()) {
    // Files of other shards are never written here.
    const auto [shareBegin, shareEnd] = r.options.share(files);
    // Positions outside this process's share are settled at once, so listInOrder passes over them
    // instead of waiting for files this run never turns.
    std::fill(states_.begin(), states_.begin() + shareBegin, State::NotWritten);
    std::fill(states_.begin() + shareEnd, states_.end(), State::NotWritten);
    progress_.total = int(shareEnd - shareBegin);
    // Begins with the names already left out, so the progress line's failures include files that
    // never reached the list.
    progress_.failed = messages.leftOutCount();
}

// BatchRun calls fileStarted and fileFinished with its own mutex held, so progress_, states_,
// outputs_ and nextToPrint_ need no lock here. Only finished hands data across to waitForEnd,
// under doneMutex_.
RunObserver RunFollower::observer() {
    RunObserver observer;
    observer.fileStarted = [this](int, int, const QString& source) {
        // Escaped, so a control byte in a file name cannot break the progress line.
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

bool RunFollower::waitForEnd(RunSummary* summary, const std::function<bool()>& overdue) {
    std::unique_lock lock(doneMutex_);
    // Waits in 100 ms slices and drops the lock between them, so the finished callback is not held
    // up by a redraw or by overdue. When overdue answers true, the result is false and *summary is
    // left as it was.
    while (!doneSignal_.wait_for(lock, std::chrono::milliseconds(100), [&] { return done_; })) {
        lock.unlock();
        console_.tick();
        if (overdue && overdue()) return false;
        lock.lock();
    }
    *summary = summary_;
    return true;
}

// Passes over files still Pending, such as cancelled ones, so every written output after them is
// listed too.
void RunFollower::listTheRest() {
    listInOrder(true);
    console_.endProgress();
}

void RunFollower::finished(const PlannedFile& file, const FileOutcome& outcome) {
    using Kind = FileOutcome::Kind;
    RunReport::Entry entry;
    entry.source = file.source;
    entry.output = file.output;
    entry.reencoded = outcome.reencoded;
    entry.trimmed = outcome.trimmed;
    entry.tagged = outcome.tagged;
    entry.warning = outcome.warning;
    entry.reason = outcome.description;
    entry.bytesIn = outcome.bytesIn;
    entry.bytesOut = outcome.bytesOut;
    entry.milliseconds = outcome.milliseconds;
    entry.notices = outcome.notices;
    // The list position, so states_ and outputs_ keep list order whatever order files finish in.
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
            entry.status = outcome.alreadyUpright ? RunReport::Entry::Status::AlreadyUpright
                                                  : RunReport::Entry::Status::Skipped;
            states_[index] = State::NotWritten;
            break;
    }
    report_.add(entry);
    // The counts first, so a line printed now is followed by the new state.
    ++progress_.done;
    console_.setProgress(progress_);
    // Failures and warnings print even when quiet; the notes on re-encoding, trimming, tagging and
    // metadata do not.
    if (outcome.kind == Kind::Failed)
        messages_.error(escaped(file.source) + ": " + escaped(outcome.description));
    // A note, not a failure: the file is written, only not bit-exact.
    if (outcome.kind == Kind::Written && outcome.reencoded && !request_.quiet)
        messages_.error(escaped(file.source) +
                        ": re-encoded, not lossless: " + escaped(outcome.description));
    if (outcome.kind == Kind::Written && outcome.trimmed && !request_.quiet)
        messages_.error(escaped(file.source) +
                        ": partial edge blocks dropped, lossless: " + escaped(outcome.description));
    if (!outcome.warning.isEmpty())
        messages_.error(escaped(file.source) + ": warning: " + escaped(outcome.warning));
    if (outcome.kind == Kind::Written && outcome.tagged && !request_.quiet)
        messages_.error(escaped(file.source) +
                        ": turn written into the orientation tag, picture data kept: " +
                        escaped(outcome.description));
    if (outcome.kind == Kind::Written && !request_.quiet)
        for (const QString& notice : outcome.notices)
            messages_.error(escaped(file.source) + ": metadata: " + escaped(notice));
    listInOrder(false);
}

// Moves nextToPrint_ past every settled position, printing written outputs. Without skipGaps it
// stops at the first Pending one. If positions 0 and 2 are done and 1 is Pending, only 0 is
// listed, and 1 and 2 follow together once 1 finishes.
void RunFollower::listInOrder(bool skipGaps) {
    for (; nextToPrint_ < states_.size(); ++nextToPrint_) {
        const State state = states_[nextToPrint_];
        if (state == State::Pending && !skipGaps) break;
        if (state == State::Written && !request_.quiet) console_.addPath(outputs_[nextToPrint_]);
        // Cleared even when nothing is printed, so paths already dealt with are not kept for the
        // rest of the run.
        outputs_[nextToPrint_].clear();
    }
    console_.flushPaths();
}

// The failed count comes from the caller, while notDone below subtracts summary.failed. For a
// total of 10 with 6 written, 1 failed, 1 skipped and none upright, 2 show as not done.
QString summaryLine(const RunSummary& summary, int failed,
                    std::chrono::steady_clock::time_point began) {
    QString trimmed =
        summary.trimmed > 0 ? QStringLiteral(", %1 trimmed").arg(summary.trimmed) : QString();
    if (summary.tagged > 0) trimmed += QStringLiteral(", %1 tagged").arg(summary.tagged);
    QString line = QStringLiteral("%1 written (%2 re-encoded%3), %4 failed, %5 skipped")
                       .arg(summary.written)
                       .arg(summary.reencoded)
                       .arg(trimmed)
                       .arg(failed)
                       .arg(summary.skipped);
    if (summary.upright > 0) line += QStringLiteral(", %1 already upright").arg(summary.upright);
    const int notDone =
        summary.total - summary.written - summary.failed - summary.skipped - summary.upright;
    if (notDone > 0) line += QStringLiteral(", %1 not done").arg(notDone);
    return line + QStringLiteral(" in ") + elapsedText(std::chrono::steady_clock::now() - began);
}

}  // namespace tarnwick::cli
