// SPDX-License-Identifier: MIT
#include "imagelist/listfiller.h"

#include <QElapsedTimer>
#include <QMetaObject>
#include <QMutexLocker>
#include <exception>
#include <utility>

#include "app/errorreport.h"
#include "engine/io/nativename.h"
#include "imagelist/addfolder.h"
#include "imagelist/imagelistmodel.h"

namespace tarnwick {

namespace {
// A batch goes to the list when it is this large or this old: few enough
// insertions that the view lays itself out rarely, often enough that the
// list visibly grows while a drop of many files or trees is taken in.
constexpr qsizetype kBatchItems = 50000;
constexpr qint64 kBatchMilliseconds = 100;
}  // namespace

// Collects items on the worker and hands them to the list in batches, in
// order with the failures between them.
class ListFiller::Batches {
  public:
    explicit Batches(ListFiller& owner) : owner_(owner) { age_.start(); }

    void add(QStringList&& items) {
        if (items.isEmpty()) return;
        if (items_.isEmpty())
            items_ = std::move(items);
        else
            items_ += items;
        if (items_.size() >= kBatchItems || age_.elapsed() >= kBatchMilliseconds) flush();
    }

    void fail(const char* location, int line, const QString& description) {
        flush();
        QMetaObject::invokeMethod(
            &owner_,
            [owner = &owner_, where = QString::fromLatin1(location), line, description] {
                emit owner->failure(where, line, description);
            },
            Qt::QueuedConnection);
    }

    void flush() {
        age_.restart();
        if (items_.isEmpty()) return;
        QMetaObject::invokeMethod(
            &owner_, [list = &owner_.list_, items = std::move(items_)] { list->append(items); },
            Qt::QueuedConnection);
        items_ = QStringList();
    }

  private:
    ListFiller& owner_;
    QStringList items_;
    QElapsedTimer age_;
};

ListFiller::ListFiller(ImageListModel& list, QObject* parent) : QObject(parent), list_(list) {
    // One worker, so requests keep their order.
    pool_.setMaxThreadCount(1);
}

ListFiller::~ListFiller() {
    stopping_ = true;
    pool_.waitForDone();
}

void ListFiller::addFolder(const QString& folder, const QString& pattern) {
    enqueue({false, {folder}, pattern});
}

void ListFiller::addDropped(const QStringList& paths) {
    if (paths.isEmpty()) return;
    enqueue({true, paths, QStringLiteral("*.*")});
}

void ListFiller::enqueue(Request request) {
    if (++pending_ == 1) emit activeChanged(true);
    {
        const QMutexLocker lock(&mutex_);
        queue_.push_back(std::move(request));
        if (workerRunning_) return;
        workerRunning_ = true;
    }
    pool_.start([this] { work(); });
}

void ListFiller::work() {
    for (;;) {
        Request request;
        {
            const QMutexLocker lock(&mutex_);
            if (queue_.empty()) {
                workerRunning_ = false;
                return;
            }
            request = std::move(queue_.front());
            queue_.pop_front();
        }
        if (!stopping_) {
            Batches out(*this);
            try {
                process(request, out);
            } catch (const std::exception& e) {
                // What was appended stays; a drop reports nothing, and
                // nothing may end the program from here.
                if (!request.drop)
                    out.fail(location::kAddFolder, line::addfolder::kWalk,
                             QString::fromUtf8(e.what()));
            }
            out.flush();
        }
        QMetaObject::invokeMethod(
            this, [this] { requestDone(); }, Qt::QueuedConnection);
    }
}

void ListFiller::process(const Request& request, Batches& out) {
    const auto keepGoing = [this] { return !stopping_; };
    for (const QString& path : request.paths) {
        if (stopping_) return;
        // Whatever is not a folder when its turn comes is taken as a file.
        if (request.drop && !io::isFolder(path)) {
            out.add(QStringList{path});
            continue;
        }
        QStringList items;
        try {
            items = gatherFolderItems(path, request.pattern, keepGoing);
        } catch (const std::exception& e) {
            // The scan failed as a whole; the next path still gets its turn.
            out.fail(location::kFolderScan, line::folderscan::kFetchFolder,
                     QString::fromUtf8(e.what()));
            continue;
        }
        // Only a folder that gave nothing can have failed to be listed; its
        // reason is worth a report when the user chose the folder by name.
        if (items.isEmpty() && !request.drop) {
            if (const auto failure = listingFailure(path))
                out.fail(location::kAddFolder, line::addfolder::kListFiles, *failure);
        }
        out.add(std::move(items));
    }
}

void ListFiller::requestDone() {
    if (--pending_ == 0) emit activeChanged(false);
}

}  // namespace tarnwick
