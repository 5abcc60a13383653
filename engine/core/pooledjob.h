// SPDX-License-Identifier: MIT
#pragma once
// Private to the engine: a piece of one file's work handed to the shared
// thread pool, waited for by the thread that owns the file.

#include <QRunnable>
#include <QThreadPool>
#include <condition_variable>
#include <mutex>

namespace tarnwick {

// Owned by its submitter (never deleted by the pool), which waits for each
// job before using what it made.
class PooledJob : public QRunnable {
  public:
    PooledJob() { setAutoDelete(false); }

    void run() final {
        work();
        {
            const std::lock_guard lock(mutex_);
            done_ = true;
        }
        doneChanged_.notify_all();
    }

    // A job no pool thread has started yet is done here, by the waiting
    // thread itself: a file's thread never waits on a pool whose threads
    // are all busy waiting too.
    void wait() {
        if (runHereIfQueued()) return;
        std::unique_lock lock(mutex_);
        doneChanged_.wait(lock, [this] { return done_; });
    }

    // Does the job on this thread if no pool thread has started it yet.
    bool runHereIfQueued() {
        if (!QThreadPool::globalInstance()->tryTake(this)) return false;
        run();
        return true;
    }

    // Waits for the job if a pool thread has started it, else takes it off
    // the pool's queue undone: for work whose result is no longer wanted.
    void dropOrWait() {
        if (QThreadPool::globalInstance()->tryTake(this)) return;
        std::unique_lock lock(mutex_);
        doneChanged_.wait(lock, [this] { return done_; });
    }

    bool finished() {
        const std::lock_guard lock(mutex_);
        return done_;
    }

    // Waits for `first` while doing here, oldest first, the jobs of
    // [later, end) no pool thread has started: the thread that owns the
    // file works beside the pool rather than idling until the job at the
    // head of its queue is done.
    template <typename Iterator>
    static void waitHelping(PooledJob& first, Iterator later, Iterator end) {
        if (first.runHereIfQueued()) return;
        for (; later != end && !first.finished(); ++later) (*later)->runHereIfQueued();
        first.wait();
    }

  protected:
    // Must not throw.
    virtual void work() noexcept = 0;

  private:
    std::mutex mutex_;
    std::condition_variable doneChanged_;
    bool done_ = false;
};

}  // namespace tarnwick
