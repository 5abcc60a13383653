// SPDX-License-Identifier: MIT
#include "engine/batch/batchrun.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QThreadPool>
#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/batch/memorybudget.h"
#include "engine/batch/paths.h"
#include "engine/batch/scheduler.h"
#include "engine/formats/formattable.h"
#include "engine/init.h"
#include "engine/io/atomicfile.h"
#include "engine/pipeline/convert.h"

namespace tarnwick {

std::optional<Transform> RunOptions::transform() const {
    switch (mode) {
        case Mode::Rotate:
            return transformForDegrees(degrees);
        case Mode::Flip:
            switch (flipAxis) {
                case FlipAxis::Horizontal:
                    return Transform::FlipHorizontal;
                case FlipAxis::Vertical:
                    return Transform::FlipVertical;
                case FlipAxis::None:
                    return Transform::Identity;
            }
            break;
        case Mode::None:
            break;
    }
    return Transform::Identity;
}

QString refusalText(Refusal refusal, const RunOptions& options) {
    switch (refusal) {
        case Refusal::None:
            return QString();
        case Refusal::NoFiles:
            return QStringLiteral("No files added.");
        case Refusal::NoFolder:
            return QStringLiteral("Folder does not exist. Please select another folder.");
        case Refusal::EngineNotStarted:
            return QStringLiteral("GDI+ Initialization Failed.");
        case Refusal::BadAngle:
            return QStringLiteral(
                       "The rotation angle %1 is not one of 90, 180 or 270 degrees in either "
                       "direction.")
                .arg(options.degrees);
    }
    return QString();
}

QString outputFileName(const QString& source, RunOptions::Mode mode, FileFormat* format) {
    const QString base = RemoveExtension(GetFileName(source));
    const QString suffix =
        mode == RunOptions::Mode::Flip ? QStringLiteral("_flipped") : QStringLiteral("_rotated");
    const QString ext = GetExtension(source).toLower();
    if (format) *format = outputFormatForExtension(ext);
    return base + suffix + QLatin1Char('.') + outputExtension(ext);
}

namespace {

// One spelling per file, so that two texts naming the same file compare
// equal: links resolved where the file (or its folder) exists.
QString identityOf(const QString& path) {
    const QFileInfo info(path);
    if (info.exists()) return info.canonicalFilePath();
    const QString folder = info.absoluteDir().canonicalPath();
    if (!folder.isEmpty()) return folder + QLatin1Char('/') + info.fileName();
    return QDir::cleanPath(info.absoluteFilePath());
}

QString numbered(const QString& path, int n) {
    if (n < 2) return path;
    const QFileInfo info(path);
    const QString name = info.fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot > 0 ? name.left(dot) : name;
    const QString ext = dot > 0 ? name.mid(dot) : QString();
    return info.path() + QLatin1Char('/') + stem + QStringLiteral(" (%1)").arg(n) + ext;
}

}  // namespace

QList<PlannedFile> planOutputs(const QStringList& sources, const RunOptions& options) {
    QList<PlannedFile> plan;
    if (options.mode == RunOptions::Mode::None) return plan;
    QStringList sourceIds;
    QSet<QString> sourceSet;
    for (const QString& s : sources) {
        sourceIds.append(identityOf(s));
        sourceSet.insert(sourceIds.back());
    }
    QHash<QString, QString> takenBy;  // output identity -> source identity
    const QDir folder(options.outputFolder);
    for (int i = 0; i < sources.size(); ++i) {
        PlannedFile file;
        file.index = i;
        file.source = sources[i];
        const QString wanted = QDir::cleanPath(
            folder.filePath(outputFileName(sources[i], options.mode, &file.format)));
        for (int n = 1;; ++n) {
            const QString candidate = numbered(wanted, n);
            const QString id = identityOf(candidate);
            const auto taken = takenBy.constFind(id);
            if (taken != takenBy.cend()) {
                if (*taken != sourceIds[i]) continue;  // another source's output
            } else if (sourceSet.contains(id)) {
                continue;  // never write over a file this run reads
            }
            takenBy.insert(id, sourceIds[i]);
            file.output = candidate;
            break;
        }
        plan.append(file);
    }
    return plan;
}

namespace {

QString cannotWrite(const PlannedFile& file, const io::FileResult& result) {
    return QStringLiteral("cannot write %1: %2").arg(file.output, result.reason);
}

bool newer(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// A planned output that a run may leave as it is: a non-empty regular file
// (a link there is never trusted) last changed after its source. Outputs
// only ever appear whole, so one that exists is one an earlier run finished.
std::optional<BatchRun::Outcome> keptOutput(const PlannedFile& file) {
    struct stat source {};
    struct stat output {};
    if (::stat(QFile::encodeName(file.source).constData(), &source) != 0 ||
        !S_ISREG(source.st_mode) ||
        ::lstat(QFile::encodeName(file.output).constData(), &output) != 0 ||
        !S_ISREG(output.st_mode) || output.st_size == 0 || !newer(output.st_mtim, source.st_mtim))
        return std::nullopt;
    BatchRun::Outcome kept;
    kept.kind = BatchRun::Outcome::Kind::Skipped;
    kept.description = QStringLiteral("The output is newer than the source");
    kept.bytesIn = source.st_size;
    kept.bytesOut = output.st_size;
    return kept;
}

}  // namespace

namespace {

using Outcome = BatchRun::Outcome;

// Everything of a file but waiting for its bytes to reach the disk: a
// written file's outcome says Written, and `pending` finishes the write.
Outcome processUntilWritten(const PlannedFile& file, const RunOptions& options,
                            const std::atomic<bool>* cancelled, io::PendingWrite* pending) {
    using Kind = Outcome::Kind;
    const auto isCancelled = [&] { return cancelled && cancelled->load(); };
    constexpr Stage load = Stage::Load;
    constexpr Stage save = Stage::Save;
    if (isCancelled()) return {Kind::Cancelled, Stage::Load, {}};
    if (options.skipExisting)
        if (std::optional<Outcome> kept = keptOutput(file)) return *std::move(kept);

    QByteArray data;
    const io::FileResult read =
        io::readSource(file.source, options.codec.limits.maxDecodedBytes, &data);
    if (!read.ok()) return {Kind::Failed, load, read.reason};

    const qint64 bytesIn = data.size();
    const auto failedAfterRead = [&](Stage stage, const QString& why) {
        return Outcome{Kind::Failed, stage, why, false, bytesIn};
    };
    QByteArray encoded;
    TurnNotes notes;
    try {
        TurnRequest request(options.transform().value_or(Transform::Identity),
                            options.codec.autoOrient);
        request.notes = &notes;
        CodecOptions codec{options.codec.limits, options.codec.losslessOnly};
        codec.limits.cancelled = cancelled;
        encoded = convert(std::move(data), file.format, request, codec);
    } catch (const ImageError& e) {
        if (isCancelled()) return {Kind::Cancelled, Stage::Load, {}};
        return failedAfterRead(e.stage(), e.message());
    } catch (const std::bad_alloc&) {
        return failedAfterRead(load, QStringLiteral("Not enough memory to process the picture"));
    } catch (const std::exception& e) {
        return failedAfterRead(load, QString::fromUtf8(e.what()));
    }
    if (isCancelled()) return {Kind::Cancelled, Stage::Load, {}};

    // Whole or not at all, and never through a link at the output name.
    const io::FileResult started = io::startWrite(file.output, encoded, pending);
    if (!started.ok()) return failedAfterRead(save, cannotWrite(file, started));
    return {Kind::Written, Stage::Load, notes.reason, notes.reencoded, bytesIn, encoded.size()};
}

// What a written file's outcome becomes once its write is finished.
Outcome finishWrite(const PlannedFile& file, Outcome outcome, io::PendingWrite& pending,
                    const std::atomic<bool>* cancelled) {
    const io::FileResult written = pending.finish(cancelled);
    if (written.kind == io::FileResult::Kind::Cancelled)
        return {Outcome::Kind::Cancelled, Stage::Load, {}};
    if (!written.ok())
        return {Outcome::Kind::Failed, Stage::Save, cannotWrite(file, written), false,
                outcome.bytesIn};
    return outcome;
}

}  // namespace

BatchRun::Outcome BatchRun::processFile(const PlannedFile& file, const RunOptions& options,
                                        const std::atomic<bool>* cancelled) {
    io::PendingWrite pending;
    Outcome outcome = processUntilWritten(file, options, cancelled, &pending);
    if (!pending.isPending()) return outcome;
    return finishWrite(file, std::move(outcome), pending, cancelled);
}

struct BatchRun::Impl {
    QStringList sources;
    RunOptions options;
    RunObserver observer;
    QList<PlannedFile> plan;
    std::unique_ptr<MemoryScheduler> scheduler;  // declared before the pool: outlives its work
    QThreadPool pool;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> running{false};
    std::mutex mutex;  // serialises the observer's callbacks and the summary
    int started = 0;
    int remaining = 0;
    RunSummary summary;

    // A worker's written file whose bytes are still on their way to disk:
    // it is finished and reported once the worker has made its next file,
    // or has none to make, so that the disk writes one file while the next
    // is worked on. One slot a worker; only its own worker touches it.
    struct Deferred {
        PlannedFile file;
        Outcome outcome;
        io::PendingWrite write;
        std::chrono::steady_clock::duration spent{};
    };
    std::vector<std::optional<Deferred>> deferred;

    static qint64 milliseconds(std::chrono::steady_clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    }

    void runFile(const PlannedFile& file, int worker) {
        if (!cancelled) {
            std::lock_guard lock(mutex);
            ++started;
            if (observer.fileStarted) observer.fileStarted(started, summary.total, file.source);
        }
        const auto began = std::chrono::steady_clock::now();
        io::PendingWrite write;
        Outcome outcome = processUntilWritten(file, options, &cancelled, &write);
        const auto spent = std::chrono::steady_clock::now() - began;
        finishDeferred(worker);
        if (write.isPending()) {
            deferred[std::size_t(worker)] =
                Deferred{file, std::move(outcome), std::move(write), spent};
            return;
        }
        outcome.milliseconds = milliseconds(spent);
        report(file, outcome);
    }

    void finishDeferred(int worker) {
        std::optional<Deferred>& slot = deferred[std::size_t(worker)];
        if (!slot) return;
        Deferred waiting = std::move(*slot);
        slot.reset();
        const auto began = std::chrono::steady_clock::now();
        // Made before any cancel came, with every byte in its temporary: a
        // cancel stops work that is not done, it does not throw done work
        // away.
        Outcome outcome =
            finishWrite(waiting.file, std::move(waiting.outcome), waiting.write, nullptr);
        outcome.milliseconds =
            milliseconds(waiting.spent + (std::chrono::steady_clock::now() - began));
        report(waiting.file, outcome);
    }

    void report(const PlannedFile& file, const Outcome& outcome) {
        std::lock_guard lock(mutex);
        switch (outcome.kind) {
            case Outcome::Kind::Written:
                ++summary.written;
                if (outcome.reencoded) ++summary.reencoded;
                if (observer.fileWritten) observer.fileWritten(file);
                break;
            case Outcome::Kind::Failed:
                ++summary.failed;
                if (observer.failure) observer.failure(file, outcome.stage, outcome.description);
                break;
            case Outcome::Kind::Skipped:
                ++summary.skipped;
                break;
            case Outcome::Kind::Cancelled:
                break;
        }
        if (outcome.kind != Outcome::Kind::Cancelled && observer.fileFinished)
            observer.fileFinished(file, outcome);
        if (--remaining == 0) finish();
    }

    // Called with the mutex held.
    void finish() {
        summary.cancelled = cancelled;
        running = false;
        if (observer.finished) observer.finished(summary);
    }
};

BatchRun::BatchRun(QStringList sources, RunOptions options, RunObserver observer)
    : d_(std::make_unique<Impl>()) {
    d_->sources = std::move(sources);
    d_->options = std::move(options);
    d_->observer = std::move(observer);
}

BatchRun::~BatchRun() {
    cancel();
    wait();
}

Refusal BatchRun::start() {
    Impl& d = *d_;
    if (d.running) return Refusal::None;
    if (d.sources.isEmpty()) return Refusal::NoFiles;
    if (!FolderExists(d.options.outputFolder)) return Refusal::NoFolder;
    if (!engineStarted()) return Refusal::EngineNotStarted;
    if (!d.options.transform()) return Refusal::BadAngle;

    setReaderMemoryLimit(d.options.codec.limits.maxDecodedBytes);
    // Left by a run of ours that was killed in the middle of a write.
    io::removeStaleTemporaries(d.options.outputFolder, std::chrono::minutes(10));
    d.plan = planOutputs(d.sources, d.options);
    d.summary = RunSummary{};
    d.summary.total = static_cast<int>(d.plan.size());
    d.started = 0;
    d.remaining = d.summary.total;
    d.cancelled = false;
    d.running = true;
    if (d.plan.isEmpty()) {
        std::lock_guard lock(d.mutex);
        d.finish();
        return Refusal::None;
    }
    const int workers = d.options.jobs > 0 ? d.options.jobs : QThread::idealThreadCount();
    d.pool.setMaxThreadCount(workers);
    // With several workers, the largest files go first, so that a big file
    // left for last does not keep one core busy while the others idle.
    // Results keep their list positions; only the order of work changes.
    QList<PlannedFile> order = d.plan;
    if (workers > 1) {
        QList<qint64> sizes;
        for (const PlannedFile& file : std::as_const(order))
            sizes.append(QFileInfo(file.source).size());
        std::stable_sort(order.begin(), order.end(),
                         [&](const PlannedFile& a, const PlannedFile& b) {
                             return sizes[a.index] > sizes[b.index];
                         });
    }
    const std::uint64_t budget =
        d.options.memoryBudget > 0 ? d.options.memoryBudget : defaultMemoryBudget();
    if (d.scheduler) d.pool.waitForDone();  // the last run's loops are on their way out
    d.deferred.clear();
    d.deferred.resize(std::size_t(std::max(workers, 1)));
    d.scheduler = std::make_unique<MemoryScheduler>(
        budget,
        [this](const PlannedFile& file) {
            return d_->cancelled ? 0 : estimateWorkingSet(file.source, d_->options.codec.limits);
        },
        [this](const PlannedFile& file, int worker) { d_->runFile(file, worker); },
        [this](int worker) { d_->finishDeferred(worker); });
    d.scheduler->start(d.pool, workers, std::move(order));
    return Refusal::None;
}

void BatchRun::cancel() {
    d_->cancelled = true;
}

void BatchRun::wait() {
    d_->pool.waitForDone();
}

bool BatchRun::isRunning() const {
    return d_->running;
}

const QList<PlannedFile>& BatchRun::plan() const {
    return d_->plan;
}

}  // namespace tarnwick
