// SPDX-License-Identifier: MIT
#pragma once

#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <atomic>
#include <deque>

namespace tarnwick {

class ImageListModel;

// Fills the list off the user-interface thread. Requests are gathered one
// after another on a worker, in the order they came, and each folder tree's
// items are appended in large batches once the engine has gathered it, so
// the window stays responsive and a tree of a hundred thousand files never
// freezes it.
class ListFiller : public QObject {
    Q_OBJECT
  public:
    explicit ListFiller(ImageListModel& list, QObject* parent = nullptr);
    // Stops gathering and waits for the worker; what was appended stays.
    ~ListFiller() override;

    // Every file of the folder's tree (the root as "/") whose name matches
    // `pattern`. A folder whose files cannot be listed is reported with the
    // add-folder button's location; scan failures with the scan's.
    void addFolder(const QString& folder, const QString& pattern);

    // Dropped paths in the drop's order: a folder contributes every file of
    // its tree, anything else is appended exactly as given. Only scan
    // failures are reported.
    void addDropped(const QStringList& paths);

    // True from a request until its last item is in the list.
    bool isActive() const { return pending_ > 0; }

  signals:
    void activeChanged(bool active);
    // A failure to report, in the order it happened among the items.
    void failure(const QString& location, int line, const QString& description);

  private:
    struct Request {
        bool drop = false;
        QStringList paths;
        QString pattern;
    };
    class Batches;

    void enqueue(Request request);
    void work();
    void process(const Request& request, Batches& out);
    void requestDone();

    ImageListModel& list_;
    QThreadPool pool_;
    QMutex mutex_;
    std::deque<Request> queue_;   // guarded by mutex_
    bool workerRunning_ = false;  // guarded by mutex_
    std::atomic<bool> stopping_{false};
    int pending_ = 0;  // user-interface thread only
};

}  // namespace tarnwick
