// SPDX-License-Identifier: MIT
#include "engine/batch/batchrun.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QHash>
#include <QSet>
#include <QThreadPool>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "engine/batch/inplace.h"
#include "engine/batch/memorybudget.h"
#include "engine/batch/paths.h"
#include "engine/batch/scheduler.h"
#include "engine/formats/formattable.h"
#include "engine/init.h"
#include "engine/io/atomicfile.h"
#include "engine/io/nativename.h"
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
        case Mode::Upright:
        case Mode::None:
            break;
    }
    return Transform::Identity;
}

std::pair<qsizetype, qsizetype> RunOptions::share(qsizetype files) const {
    const qsizetype begin = std::clamp<qsizetype>(shareBegin, 0, files);
    const qsizetype end = shareEnd < 0 ? files : std::clamp<qsizetype>(shareEnd, begin, files);
    return {begin, end};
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
    const QString suffix = mode == RunOptions::Mode::Flip      ? QStringLiteral("_flipped")
                           : mode == RunOptions::Mode::Upright ? QStringLiteral("_upright")
                                                               : QStringLiteral("_rotated");
    const QString ext = GetExtension(source).toLower();
    if (format) *format = outputFormatForExtension(ext);
    return base + suffix + QLatin1Char('.') + outputExtension(ext);
}

namespace {

QString numbered(const QString& name, int n) {
    if (n < 2) return name;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot > 0 ? name.left(dot) : name;
    const QString ext = dot > 0 ? name.mid(dot) : QString();
    return stem + QStringLiteral(" (%1)").arg(n) + ext;
}

// Which file a source is, so that two spellings of one file plan one
// output: device and inode where it exists, else a 64-bit digest of its real
// path (a source that does not exist fails when it is read; kept small, as
// lists may name millions).
struct SourceKey {
    dev_t device = 0;
    ino_t inode = 0;
    std::size_t missing = 0;
    bool operator==(const SourceKey&) const = default;
};

// The real folder of a folder as written, looked up once per spelling:
// lists name many files in few folders.
class FolderNames {
  public:
    QString real(const QString& folder) {
        const auto known = real_.constFind(folder);
        if (known != real_.cend()) return *known;
        const QString resolved = io::realPath(folder).value_or(io::absoluteCleanPath(folder));
        real_.insert(folder, resolved);
        return resolved;
    }

  private:
    QHash<QString, QString> real_;
};

}  // namespace

QList<PlannedFile> planOutputs(const QStringList& sources, const RunOptions& options) {
    QList<PlannedFile> plan;
    if (options.mode == RunOptions::Mode::None) return plan;
    if (options.inPlace) {
        // A file named twice is replaced once: the later names plan no output.
        std::set<std::pair<dev_t, ino_t>> named;
        plan.reserve(sources.size());
        for (qsizetype i = 0; i < sources.size(); ++i) {
            struct stat info {};
            const bool again = ::lstat(io::toNativeName(sources[i]).constData(), &info) == 0 &&
                               !named.insert({info.st_dev, info.st_ino}).second;
            plan.append(PlannedFile{int(i), sources[i], again ? QString() : sources[i],
                                    outputFormatForExtension(GetExtension(sources[i]).toLower())});
        }
        return plan;
    }
    FolderNames folders;
    const QString outputFolder = folders.real(options.outputFolder);
    // Names in the output folder that a source of the run is known by: its
    // own path there, or the one a link leads to. Any of them would be
    // written over, so none is planned.
    QSet<QString> sourceNamesThere;
    std::set<std::pair<dev_t, ino_t>> sourceFiles;
    std::vector<SourceKey> keys;
    keys.reserve(std::size_t(sources.size()));
    for (qsizetype i = 0; i < sources.size(); ++i) {
        const QString& source = sources[i];
        const QByteArray native = io::toNativeName(source);
        struct stat info {};
        const bool exists = ::stat(native.constData(), &info) == 0;
        const QString realFolder = folders.real(GetFolder(source));
        const QString name = GetFileName(source);
        if (exists) {
            keys.push_back(SourceKey{info.st_dev, info.st_ino});
            sourceFiles.insert({info.st_dev, info.st_ino});
        } else {
            keys.push_back(SourceKey{0, 0, qHash(realFolder + QLatin1Char('/') + name, 1)});
        }
        if (realFolder == outputFolder) sourceNamesThere.insert(name);
        struct stat link {};
        if (::lstat(native.constData(), &link) == 0 && S_ISLNK(link.st_mode)) {
            const std::optional<QString> target = io::realPath(source);
            if (target && GetFolder(*target) == outputFolder)
                sourceNamesThere.insert(GetFileName(*target));
        }
    }
    io::OutputFolder outputs;
    (void)outputs.open(options.outputFolder);
    const auto isSourceThere = [&](const QString& name) {
        if (sourceNamesThere.contains(name)) return true;
        struct stat info {};
        // A second name of a source (a hard link) is a source as well.
        return outputs.isOpen() &&
               ::fstatat(outputs.descriptor(), io::toNativeName(name).constData(), &info,
                         AT_SYMLINK_NOFOLLOW) == 0 &&
               sourceFiles.count({info.st_dev, info.st_ino}) > 0;
    };
    QHash<QString, qsizetype> takenBy;  // output name -> the list position that took it
    const QString folderPrefix = QDir::cleanPath(options.outputFolder) + QLatin1Char('/');
    plan.reserve(sources.size());
    for (qsizetype i = 0; i < sources.size(); ++i) {
        PlannedFile file;
        file.index = int(i);
        file.source = sources[i];
        const QString wanted = outputFileName(sources[i], options.mode, &file.format);
        for (int n = 1;; ++n) {
            const QString candidate = numbered(wanted, n);
            const auto taken = takenBy.constFind(candidate);
            if (taken != takenBy.cend()) {
                if (!(keys[std::size_t(*taken)] == keys[std::size_t(i)]))
                    continue;  // another source's output
            } else if (isSourceThere(candidate)) {
                continue;  // never write over a file this run reads
            } else {
                takenBy.insert(candidate, i);
            }
            file.output = folderPrefix == QLatin1String("//") ? QLatin1Char('/') + candidate
                                                              : folderPrefix + candidate;
            break;
        }
        plan.append(file);
    }
    return plan;
}

namespace {

QString cannotWrite(const PlannedFile& file, const io::FileResult& result) {
    // Only a file replaced in place is its own output.
    const QString text = file.output == file.source ? QStringLiteral("cannot replace %1: %2")
                                                    : QStringLiteral("cannot write %1: %2");
    return text.arg(file.output, result.reason);
}

// What an output is made from: which source (device, inode, size, last
// change), how it was turned, by which version, and the output's own size.
// Stored with each output, it lets a later run tell its own finished work
// from anything else that has the name.
QByteArray madeFrom(const struct stat& source, const RunOptions& options, qint64 outputBytes) {
    QByteArray text = "tarnwick " TARNWICK_VERSION "; source ";
    text += QByteArray::number(quint64(source.st_dev)) + ':' +
            QByteArray::number(quint64(source.st_ino)) + ' ' +
            QByteArray::number(qint64(source.st_size)) + ' ' +
            QByteArray::number(qint64(source.st_mtim.tv_sec)) + '.' +
            QByteArray::number(qint64(source.st_mtim.tv_nsec));
    text += "; turn " + QByteArray::number(int(options.transform().value_or(Transform::Identity)));
    text += options.codec.autoOrient ? " upright" : " as stored";
    // An output that has the time it was written is not one that keeps its
    // source's, and the other way round.
    if (options.keepDates) text += "; dates kept";
    text += "; bytes " + QByteArray::number(outputBytes);
    return text;
}

// How an output's picture was coded, when not kept whole: each way of
// turning a JPEG whose edges are not whole blocks gives other bytes, so an
// output counts as done only for a run that would code it the same way.
constexpr char kReencodedMark[] = "; re-encoded";
constexpr char kTrimmedMark[] = "; trimmed";
constexpr char kTaggedMark[] = "; tagged";

QByteArray codingMark(const TurnNotes& notes) {
    if (notes.reencoded) return kReencodedMark;
    if (notes.imperfect == TurnNotes::Imperfect::Trimmed) return kTrimmedMark;
    if (notes.imperfect == TurnNotes::Imperfect::Tagged) return kTaggedMark;
    return {};
}

bool codingFits(QByteArrayView mark, const RunOptions& options) {
    if (mark.isEmpty()) return true;
    if (mark == kReencodedMark) return options.imperfectJpeg == ImperfectJpeg::Reencode;
    if (mark == kTrimmedMark) return options.imperfectJpeg == ImperfectJpeg::Trim;
    if (mark == kTaggedMark) return options.imperfectJpeg == ImperfectJpeg::Tag;
    return false;
}

QByteArray nameIn(const PlannedFile& file) {
    return io::toNativeName(GetFileName(file.output));
}

// A planned output that a run may leave as it is: a regular file (a link
// there is never trusted) that records being made from this very source,
// as it is now, by this turn, and that still has the size it was made with.
// `source` is the source's status as it is now.
std::optional<BatchRun::Outcome> keptOutput(const PlannedFile& file, const RunOptions& options,
                                            const io::OutputFolder& folder,
                                            const struct stat& source) {
    if (!S_ISREG(source.st_mode)) return std::nullopt;
    qint64 outputBytes = -1;
    const QByteArray recorded = io::madeFromOf(folder, nameIn(file), &outputBytes);
    const QByteArray expected = madeFrom(source, options, outputBytes);
    if (recorded.isEmpty() || !recorded.startsWith(expected) ||
        !codingFits(QByteArrayView(recorded).sliced(expected.size()), options))
        return std::nullopt;
    BatchRun::Outcome kept;
    kept.kind = BatchRun::Outcome::Kind::Skipped;
    kept.description = QStringLiteral("The output was made from this source with this turn");
    kept.bytesIn = source.st_size;
    kept.bytesOut = outputBytes;
    return kept;
}

}  // namespace

namespace {

using Outcome = BatchRun::Outcome;

// Whether a file is stored as it is shown: no orientation, or 1. HEIF
// pictures are shown through their rotation and mirror properties by every
// reader (unlike a tag, which a reader may ignore), and making them stored
// as shown would mean encoding them again: they count as upright.
bool isAlreadyUpright(const QByteArray& data) {
    const FormatRow& content = formatRow(sniffFormat(data));
    if (content.id == FileFormat::Heif || !content.storedOrientation) return true;
    return content.storedOrientation(data) <= 1;
}

TurnRequest turnRequest(const RunOptions& options, TurnNotes* notes) {
    TurnRequest request(options.transform().value_or(Transform::Identity),
                        options.codec.autoOrient);
    request.notes = notes;
    return request;
}

CodecOptions codecOptions(const RunOptions& options, const std::atomic<bool>* cancelled) {
    CodecOptions codec{options.codec.limits, options.codec.losslessOnly};
    codec.imperfectJpeg = options.imperfectJpeg;
    codec.limits.cancelled = cancelled;
    return codec;
}

// A written file's outcome, by what its turn noted.
Outcome writtenOutcome(const TurnNotes& notes, qint64 bytesIn, qint64 bytesOut) {
    Outcome written{Outcome::Kind::Written, Stage::Load, notes.reason,
                    notes.reencoded,        bytesIn,     bytesOut};
    written.trimmed = notes.imperfect == TurnNotes::Imperfect::Trimmed;
    written.tagged = notes.imperfect == TurnNotes::Imperfect::Tagged;
    written.notices = notes.metadataNotices;
    written.notices.removeDuplicates();
    return written;
}

// A large picture turned from its opened source, `size` bytes, straight into
// the output's temporary file; nothing when the file is not one to stream,
// and the whole read then goes on from the same descriptor (streaming reads
// with pread and leaves its offset at the start).
std::optional<Outcome> turnStreamed(const PlannedFile& file, int opened, std::uint64_t size,
                                    const RunOptions& options, const io::OutputFolder& folder,
                                    const std::atomic<bool>* cancelled, io::PendingWrite* pending,
                                    const struct stat* sourceBefore) {
    using Kind = Outcome::Kind;
    const qint64 bytesIn = qint64(size);
    if (options.keepDates && !sourceBefore) return std::nullopt;  // refused after the read
    io::WriteOptions write;
    if (options.keepDates) write.modified = sourceBefore->st_mtim;
    StreamedFiles files;
    files.source = opened;
    files.sourceSize = size;
    files.spillBeside = folder.descriptor();
    files.openOutput = [&](QString* reason) {
        const io::FileResult begun = io::beginWriteIn(folder, nameIn(file), pending, write);
        if (begun.ok()) return pending->descriptor();
        *reason = cannotWrite(file, begun);
        return -1;
    };
    TurnNotes notes;
    const auto failed = [&](Stage stage, const QString& why) -> std::optional<Outcome> {
        *pending = io::PendingWrite();
        if (cancelled && cancelled->load()) return Outcome{Kind::Cancelled, Stage::Load, {}};
        return Outcome{Kind::Failed, stage, why, false, bytesIn};
    };
    try {
        if (!convertStreamed(files, file.format, turnRequest(options, &notes),
                             codecOptions(options, cancelled)))
            return std::nullopt;
    } catch (const ImageError& e) {
        return failed(e.stage(), e.message());
    } catch (const std::bad_alloc&) {
        return failed(Stage::Load, QStringLiteral("Not enough memory to process the picture"));
    } catch (const std::exception& e) {
        return failed(Stage::Load, QString::fromUtf8(e.what()));
    }
    if (cancelled && cancelled->load()) return failed(Stage::Load, {});
    struct stat made {};
    if (::fstat(pending->descriptor(), &made) != 0)
        return failed(Stage::Save, cannotWrite(file, {io::FileResult::Kind::Failed,
                                                      QString::fromLocal8Bit(strerror(errno))}));
    if (sourceBefore)
        write.madeFrom = madeFrom(*sourceBefore, options, made.st_size) + codingMark(notes);
    if (const io::FileResult sealed = pending->seal(write); !sealed.ok())
        return failed(Stage::Save, cannotWrite(file, sealed));
    return writtenOutcome(notes, bytesIn, made.st_size);
}

// Everything of a file but waiting for its bytes to reach the disk: a
// written file's outcome says Written, and `pending` finishes the write.
Outcome processUntilWritten(const PlannedFile& file, const RunOptions& options,
                            const io::OutputFolder& folder, const std::atomic<bool>* cancelled,
                            io::PendingWrite* pending) {
    using Kind = Outcome::Kind;
    const auto isCancelled = [&] { return cancelled && cancelled->load(); };
    constexpr Stage load = Stage::Load;
    constexpr Stage save = Stage::Save;
    if (isCancelled()) return {Kind::Cancelled, Stage::Load, {}};
    if (options.inPlace && file.output.isEmpty())
        return {Kind::Skipped, load, QStringLiteral("named earlier in the list")};

    // Taken before the read: a source changed while it is read then no
    // longer matches what its output records, and is done again next time.
    // In place, of the name itself, never of what a link there leads to.
    struct stat sourceBefore {};
    const QByteArray sourceName = io::toNativeName(file.source);
    const bool sourceKnown = (options.inPlace ? ::lstat(sourceName.constData(), &sourceBefore)
                                              : ::stat(sourceName.constData(), &sourceBefore)) == 0;
    if (options.skipExisting && !options.inPlace && sourceKnown)
        if (std::optional<Outcome> kept = keptOutput(file, options, folder, sourceBefore))
            return *std::move(kept);
    QString warning;
    if (options.inPlace) {
        if (!sourceKnown) return {Kind::Failed, load, QString::fromLocal8Bit(std::strerror(errno))};
        if (std::optional<QString> why = inplace::refusal(file.source, sourceBefore))
            return {Kind::Failed, save, *why};
        if (options.journal && options.journal->made(sourceBefore))
            return {Kind::Skipped,
                    load,
                    QStringLiteral("already turned in place, as the journal records"),
                    false,
                    qint64(sourceBefore.st_size),
                    qint64(sourceBefore.st_size)};
        warning = inplace::hardLinkWarning(file.source, sourceBefore, options);
    }
    int opened = -1;
    std::uint64_t sourceSize = 0;
    if (const io::FileResult open = io::openSource(file.source, &opened, &sourceSize); !open.ok())
        return {Kind::Failed, load, open.reason};
    std::unique_ptr<int, void (*)(int*)> source(&opened, [](int* fd) { ::close(*fd); });
    // Written in place or only when not upright, a file is read whole.
    if (!options.inPlace && options.mode != RunOptions::Mode::Upright)
        if (std::optional<Outcome> streamed =
                turnStreamed(file, opened, sourceSize, options, folder, cancelled, pending,
                             sourceKnown ? &sourceBefore : nullptr))
            return *std::move(streamed);
    QByteArray data;
    const io::FileResult read =
        io::readOpenedSource(opened, sourceSize, options.codec.limits.maxDecodedBytes, &data);
    source.reset();  // not held while the picture is turned: many workers, few descriptors
    if (!read.ok()) return {Kind::Failed, load, read.reason};

    const qint64 bytesIn = data.size();
    if (options.mode == RunOptions::Mode::Upright && isAlreadyUpright(data)) {
        Outcome upright{Kind::Skipped, load, QStringLiteral("already upright"), false, bytesIn};
        upright.alreadyUpright = true;
        return upright;
    }
    const auto failedAfterRead = [&](Stage stage, const QString& why) {
        return Outcome{Kind::Failed, stage, why, false, bytesIn};
    };
    QByteArray encoded;
    TurnNotes notes;
    try {
        encoded = convert(std::move(data), file.format, turnRequest(options, &notes),
                          codecOptions(options, cancelled));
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
    io::WriteOptions write;
    if (sourceKnown)
        write.madeFrom = madeFrom(sourceBefore, options, encoded.size()) + codingMark(notes);
    if (options.keepDates) {
        if (!sourceKnown)
            return failedAfterRead(save, QStringLiteral("cannot read the source's date"));
        write.modified = sourceBefore.st_mtim;
    }
    if (options.inPlace) inplace::prepareWrite(file.source, sourceBefore, options, &write);
    const io::FileResult started =
        options.inPlace ? io::startWrite(file.output, encoded, pending, write)
                        : io::startWriteIn(folder, nameIn(file), encoded, pending, write);
    if (!started.ok()) return failedAfterRead(save, cannotWrite(file, started));
    Outcome written = writtenOutcome(notes, bytesIn, encoded.size());
    written.warning = warning;
    return written;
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
    io::OutputFolder folder;
    if (const io::FileResult opened = folder.open(GetFolder(file.output)); !opened.ok())
        return {Outcome::Kind::Failed, Stage::Save, cannotWrite(file, opened)};
    io::PendingWrite pending;
    Outcome outcome = processUntilWritten(file, options, folder, cancelled, &pending);
    if (!pending.isPending()) return outcome;
    return finishWrite(file, std::move(outcome), pending, cancelled);
}

struct BatchRun::Impl {
    QStringList sources;
    RunOptions options;
    RunObserver observer;
    QList<PlannedFile> plan;
    // Every output is written relative to this handle, opened once.
    io::OutputFolder outputFolder;
    std::unique_ptr<MemoryScheduler> scheduler;
    bool prepared = false;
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
        Outcome outcome = processUntilWritten(file, options, outputFolder, &cancelled, &write);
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
                if (outcome.trimmed) ++summary.trimmed;
                if (outcome.tagged) ++summary.tagged;
                if (observer.fileWritten) observer.fileWritten(file);
                break;
            case Outcome::Kind::Failed:
                ++summary.failed;
                if (observer.failure) observer.failure(file, outcome.stage, outcome.description);
                break;
            case Outcome::Kind::Skipped:
                ++(outcome.alreadyUpright ? summary.upright : summary.skipped);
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

namespace {

// Workers a run can keep going within the process's descriptor limit: each
// holds a source, a file being written and one waiting for the disk, a
// header being looked at and its thread's own wake-up descriptors, and the
// rest of the process needs some too. The soft limit is raised to the hard
// one first, as the system allows any process to.
int workersWithinDescriptors(int wanted) {
    constexpr rlim_t kPerWorker = 6;
    constexpr rlim_t kForTheRest = 32;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY) return wanted;
    const rlim_t room = limit.rlim_cur > kForTheRest ? limit.rlim_cur - kForTheRest : 0;
    return int(std::clamp<rlim_t>(room / kPerWorker, 1, rlim_t(std::max(wanted, 1))));
}

}  // namespace

Refusal BatchRun::prepare() {
    Impl& d = *d_;
    if (d.running) return Refusal::None;
    if (d.sources.isEmpty()) return Refusal::NoFiles;
    if (!d.options.inPlace && !FolderExists(d.options.outputFolder)) return Refusal::NoFolder;
    if (!engineStarted()) return Refusal::EngineNotStarted;
    if (!d.options.transform()) return Refusal::BadAngle;
    if (!d.options.inPlace && !d.outputFolder.open(d.options.outputFolder).ok())
        return Refusal::NoFolder;
    d.plan = planOutputs(d.sources, d.options);
    d.prepared = true;
    return Refusal::None;
}

Refusal BatchRun::start() {
    Impl& d = *d_;
    if (d.running) return Refusal::None;
    if (!d.prepared)
        if (const Refusal refusal = prepare(); refusal != Refusal::None) return refusal;
    d.prepared = false;

    setReaderMemoryLimit(d.options.codec.limits.maxDecodedBytes);
    // Left by a run of ours that was killed in the middle of a write.
    if (!d.options.inPlace)
        io::removeStaleTemporaries(d.options.outputFolder, std::chrono::minutes(10));
    const auto [shareBegin, shareEnd] = d.options.share(d.plan.size());
    d.summary = RunSummary{};
    d.summary.total = static_cast<int>(shareEnd - shareBegin);
    d.started = 0;
    d.remaining = d.summary.total;
    d.cancelled = false;
    d.running = true;
    if (d.summary.total == 0) {
        std::lock_guard lock(d.mutex);
        d.finish();
        return Refusal::None;
    }
    const int workers =
        workersWithinDescriptors(d.options.jobs > 0 ? d.options.jobs : QThread::idealThreadCount());
    // The workers are threads of the shared pool, where Qt's own picture
    // conversions then run on the calling worker instead of waiting for
    // threads of their own, which the system may refuse to create.
    QThreadPool& pool = *QThreadPool::globalInstance();
    if (d.scheduler) pool.waitForDone();  // the last run's loops are on their way out
    pool.setMaxThreadCount(std::max(workers, QThread::idealThreadCount()));
    // With several workers, the largest files go first, so that a big file
    // left for last does not keep one core busy while the others idle.
    // Results keep their list positions; only the order of work changes.
    QList<PlannedFile> order = d.plan.mid(shareBegin, shareEnd - shareBegin);
    if (workers > 1) {
        std::vector<qint64> sizes(std::size_t(d.plan.size()));  // by list position
        for (const PlannedFile& file : std::as_const(order)) {
            struct stat info {};
            if (::stat(io::toNativeName(file.source).constData(), &info) == 0)
                sizes[std::size_t(file.index)] = info.st_size;
        }
        std::stable_sort(order.begin(), order.end(),
                         [&](const PlannedFile& a, const PlannedFile& b) {
                             return sizes[std::size_t(a.index)] > sizes[std::size_t(b.index)];
                         });
    }
    const std::uint64_t budget =
        d.options.memoryBudget > 0 ? d.options.memoryBudget : defaultMemoryBudget();
    d.deferred.clear();
    d.deferred.resize(std::size_t(std::max(workers, 1)));
    d.scheduler = std::make_unique<MemoryScheduler>(
        budget,
        [this](const PlannedFile& file) {
            return d_->cancelled ? 0 : estimateWorkingSet(file.source, d_->options.codec.limits);
        },
        [this](const PlannedFile& file, int worker) { d_->runFile(file, worker); },
        [this](int worker) { d_->finishDeferred(worker); });
    d.scheduler->start(pool, workers, std::move(order));
    return Refusal::None;
}

void BatchRun::cancel() {
    d_->cancelled = true;
}

void BatchRun::wait() {
    if (d_->scheduler) QThreadPool::globalInstance()->waitForDone();
}

bool BatchRun::isRunning() const {
    return d_->running;
}

const QList<PlannedFile>& BatchRun::plan() const {
    return d_->plan;
}

}  // namespace tarnwick
