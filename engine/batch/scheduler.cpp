// SPDX-License-Identifier: MIT
#include "engine/batch/scheduler.h"

#include <malloc.h>

#include <QThreadPool>
#include <algorithm>
#include <mutex>
#include <optional>

#include "engine/formats/formattable.h"

namespace tarnwick {

MemoryScheduler::MemoryScheduler(std::uint64_t budget, Estimate estimate, Work work, Idle idle)
    : budget_(budget),
      estimate_(std::move(estimate)),
      work_(std::move(work)),
      idle_(std::move(idle)) {}

namespace {

// Workers allocate and free buffers of a few to a few tens of megabytes for
// every file. Kept in the heap for the next file, they leave holes of the
// wrong sizes when the next file differs, and the heap grows past them; so
// every large block is mapped for itself and goes back to the system when
// freed. The one kind of block worth keeping, a lossless JPEG turn's
// coefficients, is kept by its format itself (see releaseWorkerState). Setting the threshold stops
// glibc from raising it as blocks are freed. The smaller blocks left in the heap come and go with
// every file: a few megabytes free on top are kept rather than given back and faulted in again each
// time.
void mapLargeBlocks() {
    static std::once_flag once;
    std::call_once(once, [] {
        mallopt(M_MMAP_THRESHOLD, 4 << 20);
        mallopt(M_TRIM_THRESHOLD, 8 << 20);
    });
}

}  // namespace

void MemoryScheduler::start(QThreadPool& pool, int workers, QList<PlannedFile> order) {
    mapLargeBlocks();
    {
        std::lock_guard lock(mutex_);
        order_ = std::move(order);
        next_ = 0;
    }
    for (int i = 0; i < std::max(workers, 1); ++i) pool.start([this, i] { workerLoop(i); });
}

std::uint64_t MemoryScheduler::peakReserved() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

void MemoryScheduler::workerLoop(int worker) {
    std::optional<FileFormat> lastFormat;
    bool idle = true;  // nothing left unfinished or kept since its last file
    for (;;) {
        Waiting job;
        {
            std::unique_lock lock(mutex_);
            for (;;) {
                // Waiting files first, in order: the first that fits, or the
                // first at all when nothing runs (it may be over the budget).
                const auto fits = [&](const Waiting& w) {
                    return running_ == 0 || reserved_ + w.bytes <= budget_;
                };
                const auto ready = std::find_if(waiting_.begin(), waiting_.end(), fits);
                if (ready != waiting_.end()) {
                    job = *ready;
                    waiting_.erase(ready);
                    break;
                }
                if (next_ < order_.size()) {
                    const PlannedFile file = order_[next_++];
                    lock.unlock();
                    const std::uint64_t bytes = estimate_(file);
                    lock.lock();
                    waiting_.append(Waiting{file, bytes});
                    continue;
                }
                // Nothing it may start now: it finishes what it left, and
                // lets go of what it kept for its next file, which is outside
                // the budget, before it waits or ends.
                if (!idle) {
                    lock.unlock();
                    if (idle_) idle_(worker);
                    releaseWorkerState();
                    lock.lock();
                    idle = true;
                    continue;
                }
                if (waiting_.isEmpty()) return;
                changed_.wait(lock);
            }
            reserved_ += job.bytes;
            peak_ = std::max(peak_, reserved_);
            ++running_;
        }
        if (lastFormat && *lastFormat != job.file.format) releaseWorkerState();
        lastFormat = job.file.format;
        idle = false;
        work_(job.file, worker);
        {
            std::lock_guard lock(mutex_);
            reserved_ -= job.bytes;
            --running_;
        }
        changed_.notify_all();
    }
}

}  // namespace tarnwick
