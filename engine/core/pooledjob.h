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
        if (QThreadPool::globalInstance()->tryTake(this)) {
            run();
            return;
        }
        std::unique_lock lock(mutex_);
        doneChanged_.wait(lock, [this] { return done_; });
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
