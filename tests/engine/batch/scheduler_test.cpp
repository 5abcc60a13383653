// SPDX-License-Identifier: MIT
#include "engine/batch/scheduler.h"

#include <gtest/gtest.h>

#include <QThreadPool>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <vector>

using namespace tarnwick;

namespace {

// Runs files with given estimates through the scheduler and records, while
// each works, what else was working.
class ScheduleProbe {
  public:
    explicit ScheduleProbe(std::map<QString, std::uint64_t> sizes) : sizes_(std::move(sizes)) {}

    std::uint64_t estimate(const PlannedFile& f) { return sizes_.at(f.source); }

    void work(const PlannedFile& f) {
        std::unique_lock lock(mutex_);
        running_.insert(f.source);
        held_ += sizes_.at(f.source);
        peakHeld_ = std::max(peakHeld_, held_);
        if (running_.size() > 1)
            for (const QString& s : running_) together_.insert(s);
        started_.push_back(f.source);
        changed_.notify_all();
        // A big file holds its room until the files named to overtake it have
        // started, or gives up after a while (the check then fails).
        if (const auto wait = waitFor_.find(f.source); wait != waitFor_.end())
            changed_.wait_for(lock, std::chrono::seconds(5), [&] {
                return std::all_of(wait->second.begin(), wait->second.end(), [&](const QString& s) {
                    return std::find(started_.begin(), started_.end(), s) != started_.end();
                });
            });
        running_.erase(f.source);
        held_ -= sizes_.at(f.source);
    }

    std::map<QString, std::vector<QString>> waitFor_;
    std::set<QString> together_;
    std::vector<QString> started_;
    std::uint64_t peakHeld_ = 0;

  private:
    std::map<QString, std::uint64_t> sizes_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<QString> running_;
    std::uint64_t held_ = 0;
};

QList<PlannedFile> files(std::initializer_list<const char*> names) {
    QList<PlannedFile> list;
    for (const char* n : names) list.append(PlannedFile{int(list.size()), n, {}, FileFormat::Bmp});
    return list;
}

TEST(MemoryScheduler, SmallFilesOvertakeAWaitingBigOneAndTheBudgetHolds) {
    ScheduleProbe probe({{"big1", 60}, {"big2", 60}, {"small1", 10}, {"small2", 10}});
    // Workers estimate files side by side, so either big file may be the
    // first to start; whichever it is holds its room until both small ones
    // have gone past the other.
    probe.waitFor_ = {{"big1", {"small1", "small2"}}, {"big2", {"small1", "small2"}}};
    QThreadPool pool;
    pool.setMaxThreadCount(4);
    MemoryScheduler scheduler(
        100, [&](const PlannedFile& f) { return probe.estimate(f); },
        [&](const PlannedFile& f, int) { probe.work(f); });
    scheduler.start(pool, 4, files({"big1", "big2", "small1", "small2"}));
    pool.waitForDone();
    ASSERT_EQ(probe.started_.size(), 4u);
    // The later big file waited for the earlier one, while the small ones went.
    EXPECT_TRUE(probe.started_.back() == "big1" || probe.started_.back() == "big2");
    EXPECT_LE(probe.peakHeld_, 100u);
    EXPECT_LE(scheduler.peakReserved(), 100u);
}

TEST(MemoryScheduler, AFileLargerThanTheBudgetRunsAlone) {
    ScheduleProbe probe({{"huge", 500}, {"a", 10}, {"b", 10}});
    QThreadPool pool;
    pool.setMaxThreadCount(3);
    MemoryScheduler scheduler(
        100, [&](const PlannedFile& f) { return probe.estimate(f); },
        [&](const PlannedFile& f, int) { probe.work(f); });
    scheduler.start(pool, 3, files({"a", "huge", "b"}));
    pool.waitForDone();
    EXPECT_EQ(probe.started_.size(), 3u);
    EXPECT_FALSE(probe.together_.count("huge"));
}

}  // namespace
