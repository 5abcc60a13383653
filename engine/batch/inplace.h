// SPDX-License-Identifier: MIT
#pragma once
// Private to the engine, but for ReplaceJournal, which callers implement:
// how a run replaces each source with its turned self.
//
// The result is written as any output is (a temporary file in the source's
// folder, flushed, renamed over the name), keeping the source's permission
// bits and, where the user may, its owner and group. A source that is a
// symbolic link is refused: the link would be replaced, not the picture it
// leads to. A source with other names (hard links) is replaced under the
// name given only; the others keep the old picture, which the file's
// outcome warns of. Just before the rename the source must still be the
// file that was read (same file, size and time), the backup, if asked for,
// is made (a second name of the original, or a copy where the file system
// has no hard links), and the journal is told.

#include <sys/stat.h>

#include <QString>
#include <optional>

#include "engine/io/atomicfile.h"

namespace tarnwick {

struct PlannedFile;
struct RunOptions;

// What an in-place run keeps of its work, so that a run stopped at any
// moment and started again never turns a file twice. Called from worker
// threads at once.
class ReplaceJournal {
  public:
    virtual ~ReplaceJournal() = default;
    // Whether the file at a source's name, as it is now, is one this
    // journal recorded making.
    virtual bool made(const struct stat& now) const = 0;
    // Records the finished result that is about to replace `source`, and
    // makes the record last before returning; the reason it could not.
    virtual std::optional<QString> replacing(const QString& source, const struct stat& made) = 0;
};

namespace inplace {

// Why a source cannot be replaced in place, before it is read: a link, not
// a regular file, a folder that cannot be written, a format that would
// change. `info` is the source's own (not followed) status.
std::optional<QString> refusal(const QString& source, const struct stat& info);

// "it has N other names ..." for a source with hard links (its backup
// aside); empty otherwise.
QString hardLinkWarning(const QString& source, const struct stat& info, const RunOptions& options);

// Sets `write` up to replace `source`, which was read as `before`.
void prepareWrite(const QString& source, const struct stat& before, const RunOptions& options,
                  io::WriteOptions* write);

// The hidden temporary file a run killed between naming its result and the
// rename may have left beside `source`: removed when it is the file the
// journal recorded (`made`). Whether one was.
bool removeLeftover(const QString& source, dev_t device, ino_t inode);

}  // namespace inplace
}  // namespace tarnwick
