// SPDX-License-Identifier: MIT
#pragma once

#include <QList>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "engine/batch/batchrun.h"

class QThreadPool;

namespace tarnwick {

// Starts a run's files on a pool so that the estimates of the files in work
// never add up past the budget. A file that would overrun it waits until
// running files finish, and files behind it that fit go first; a file larger
// than the whole budget runs alone. Files are taken in the given order.
class MemoryScheduler {
  public:
    using Estimate = std::function<std::uint64_t(const PlannedFile&)>;
    // `worker` numbers the loop from 0, so work can keep state per loop.
    using Work = std::function<void(const PlannedFile&, int worker)>;
    // Called when a loop has no file it may start now, before it waits or
    // ends: work it left unfinished is finished here.
    using Idle = std::function<void(int worker)>;

    MemoryScheduler(std::uint64_t budget, Estimate estimate, Work work, Idle idle = {});
    MemoryScheduler(const MemoryScheduler&) = delete;
    MemoryScheduler& operator=(const MemoryScheduler&) = delete;

    // Starts `workers` loops on `pool`; each estimates, waits for room and
    // works until no file is left. The scheduler must outlive the pool's work.
    void start(QThreadPool& pool, int workers, QList<PlannedFile> order);

    // The largest sum of estimates held at once so far.
    std::uint64_t peakReserved() const;

  private:
    struct Waiting {
        PlannedFile file;
        std::uint64_t bytes = 0;
    };
    void workerLoop(int worker);

    const std::uint64_t budget_;
    const Estimate estimate_;
    const Work work_;
    const Idle idle_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    QList<PlannedFile> order_;
    qsizetype next_ = 0;  // first file of order_ not yet estimated
    QList<Waiting> waiting_;
    std::uint64_t reserved_ = 0;
    std::uint64_t peak_ = 0;
    int running_ = 0;
};

}  // namespace tarnwick
