// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "engine/core/transform.h"
#include "engine/formats/formattable.h"
#include "engine/init.h"

namespace tarnwick {

class ReplaceJournal;  // engine/batch/inplace.h

// How every file of a run is read and turned.
struct FileOptions {
    Limits limits;
    // Apply the source's orientation tag before the requested transform and
    // write the result upright with orientation 1.
    bool autoOrient = true;
    // Fail a file whose turn would re-encode it instead of writing it.
    bool losslessOnly = false;
};

// What one run does, fixed when it starts: later changes of the window's
// options never reach a run in progress.
struct RunOptions {
    // Upright: each file's stored orientation applied, and nothing else.
    enum class Mode { None, Rotate, Flip, Upright };
    enum class FlipAxis { None, Horizontal, Vertical };

    Mode mode = Mode::Rotate;
    int degrees = -90;  // signed, as the option panel keeps it
    FlipAxis flipAxis = FlipAxis::Horizontal;
    QString outputFolder;
    int jobs = 0;  // worker threads; 0 = one per core
    // Bytes the files in work may hold together, by their estimates from
    // their headers; 0 = defaultMemoryBudget() (engine/batch/memorybudget.h).
    std::uint64_t memoryBudget = 0;
    FileOptions codec;
    // What a JPEG whose edges are not whole blocks gets.
    ImperfectJpeg imperfectJpeg = ImperfectJpeg::Reencode;
    // Leave out a file whose planned output is a regular file newer than the
    // source, so an interrupted run started again does only what is left.
    bool skipExisting = false;
    // Turn only the files at list positions [shareBegin, shareEnd) (-1: to
    // the end), yet plan every name from the whole list, so that runs over
    // the shares of one list write exactly what one run over it would
    // (engine/batch/shard.h cuts a list into shares).
    int shareBegin = 0;
    int shareEnd = -1;
    // Give each output its source's modification time.
    bool keepDates = false;
    // Replace each source with its result instead of writing into
    // outputFolder, which is then not used (see engine/batch/inplace.h).
    bool inPlace = false;
    // With inPlace: the original is kept as NAME.EXT.backupSuffix; empty: not.
    QString backupSuffix;
    // With inPlace: where the run records what it replaces, and asks what
    // an earlier run did; may be null.
    std::shared_ptr<ReplaceJournal> journal;

    // The transform of the pixels; nullopt for an angle that is not a
    // signed quarter turn.
    std::optional<Transform> transform() const;
    // The list positions [begin, end) a run over a list of `files` turns:
    // [shareBegin, shareEnd) kept within the list.
    std::pair<qsizetype, qsizetype> share(qsizetype files) const;
};

// Why a run cannot start; the texts are shown to the user as they stand.
enum class Refusal { None, NoFiles, NoFolder, EngineNotStarted, BadAngle };
QString refusalText(Refusal refusal, const RunOptions& options);

// One file of a run, with its output name decided before the run starts.
struct PlannedFile {
    int index = 0;   // position in the list, from 0
    QString source;  // as listed
    QString output;  // full path in the output folder
    FileFormat format = outputFormatForExtension(QString());
};

// The output name rules: base name without its last extension, "_rotated",
// "_flipped" or "_upright" by the mode, and the extension by the source's extension: one a format
// keeps stays, lower-cased, in that format; every other gives the fallback
// format's (see outputFormatForExtension).
QString outputFileName(const QString& source, RunOptions::Mode mode, FileFormat* format = nullptr);

// Output paths for a whole list. A name taken by an earlier, different
// source of the same run, or naming a file that is itself a source of the
// run, gets " (2)", " (3)", ... before its extension.
QList<PlannedFile> planOutputs(const QStringList& sources, const RunOptions& options);

struct RunSummary {
    int total = 0;
    int written = 0;
    int failed = 0;
    int skipped = 0;    // left out by `skipExisting`
    int upright = 0;    // left as they are by Mode::Upright: already upright
    int reencoded = 0;  // of the written files
    int trimmed = 0;    // of the written files
    int tagged = 0;     // of the written files
    bool cancelled = false;
};

// What became of one file.
struct FileOutcome {
    enum class Kind { Written, Failed, Cancelled, Skipped };
    Kind kind = Kind::Written;
    // The half that failed, for Failed: reading the source (a memory or
    // library failure counts as reading) or saving the result.
    Stage stage = Stage::Load;
    // The failure's own text, for Failed and Skipped; why it was re-encoded,
    // for a Written file that was.
    QString description;
    bool reencoded = false;   // Written through a lossy encoder again (see ConversionNotes)
    qint64 bytesIn = 0;       // the source's size, when it was read or looked at
    qint64 bytesOut = 0;      // the result's size; for Skipped, the existing output's
    qint64 milliseconds = 0;  // time spent on the file, filled in by the run
    // Written losslessly without the partial edge blocks of a JPEG.
    bool trimmed = false;
    // Written with its picture data as stored and the turn in its EXIF
    // orientation tag.
    bool tagged = false;
    // Skipped by Mode::Upright: stored as it is shown, nothing to apply.
    bool alreadyUpright = false;
    // What the user should know of a file that was done all the same:
    // other names of a file replaced in place that keep the old picture.
    QString warning{};
    // Metadata kept as its bytes because it could not be read, or not kept
    // byte for byte: said for the file, which is written all the same.
    QStringList notices{};
};

// Everything a run tells its caller. Callbacks are invoked from worker
// threads, one at a time (the run serialises them); a caller with a UI
// forwards them to its own thread.
struct RunObserver {
    // A file has started: `started` files have begun so far, out of `total`.
    std::function<void(int started, int total, const QString& source)> fileStarted;
    // A file is written: `output` holds the new file.
    std::function<void(const PlannedFile& file)> fileWritten;
    // One failed file: the half that failed, and the failure's description.
    // The file's planned output format tells what it was being saved as.
    std::function<void(const PlannedFile& file, Stage stage, const QString& description)> failure;
    // Every file that was written, failed or skipped, after the calls above.
    std::function<void(const PlannedFile& file, const FileOutcome& outcome)> fileFinished;
    std::function<void(const RunSummary& summary)> finished;
};

// One batch run over a snapshot of the list. `start` validates, plans and
// returns at once (the work goes on in a pool of threads); `wait` blocks
// until the run has finished. `cancel` stops promptly: files not yet begun
// are skipped and a file in work leaves no partial output.
class BatchRun {
  public:
    BatchRun(QStringList sources, RunOptions options, RunObserver observer);
    ~BatchRun();  // cancels and waits

    // Validates and plans without starting: plan() then holds every output
    // name, for a caller that checks them first. start() does this itself
    // when it has not been done.
    Refusal prepare();
    // Starts on the share of the plan that RunOptions::shareBegin names.
    Refusal start();
    void cancel();
    void wait();
    bool isRunning() const;
    const QList<PlannedFile>& plan() const;  // the whole list's, shares or not

    // Runs one file synchronously: read, transform, write atomically.
    using Outcome = FileOutcome;
    static Outcome processFile(const PlannedFile& file, const RunOptions& options,
                               const std::atomic<bool>* cancelled = nullptr);

  private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

}  // namespace tarnwick
