// SPDX-License-Identifier: MIT
#pragma once

#include <sys/types.h>

#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <set>
#include <utility>

namespace tarnwick {

// A name the program will not handle: it holds a control character (below
// 32, or 127 to 159). Bytes that are not UTF-8 are no reason: they are
// carried as escapes (engine/io/nativename.h).
bool HasInvalidChars(const QString& name);

// Case-insensitive wildcard match of a file name ('*' any run, '?' any one
// character; nothing else is special); "*.*" matches every name, with or
// without a dot.
bool matchesPattern(const QString& fileName, const QString& pattern);

// What one reading of a folder found. Hidden names (a leading '.') and
// unusable names are left out; both lists are bare names in case-insensitive
// order, so gathering is repeatable.
struct FolderListing {
    enum class Outcome {
        Read,    // read to the end
        Denied,  // the folder may not be read, or its path is one the system refuses
        Gone,    // the folder no longer exists, or is no folder any more
        Failed,  // any other failure; what was read before it is kept
    };
    Outcome outcome = Outcome::Read;
    QString error;        // the system's description when not Read
    QStringList folders;  // subfolders, links to folders included
    QStringList files;    // regular files, links to regular files included
    // Files and folders (these with a '/' added) left out for their names, as
    // the file system spells them, for callers that tell what was not taken.
    QList<QByteArray> unusableNames;
};

// Reads a folder once. Entries whose kind the directory itself tells are not
// looked up one by one, which is what keeps a large tree cheap to walk.
FolderListing readFolder(const QString& folder);

// A breadth-first walk over the folders below some start folders: all
// folders of one depth, in the order of their parents and within one parent
// in name order, before any folder of the next depth. Links to folders are
// followed, but no folder is entered twice (device and inode decide), so link
// loops end.
class FolderWalk {
  public:
    struct Step {
        QString folder;        // a start folder as given, else parent + name + "/"
        bool entered = false;  // false: no existing folder, or below the depth read
        FolderListing listing;
    };

    // Only the start folders themselves are read unless `recursive`; their
    // subfolders are then given without being read.
    explicit FolderWalk(const QStringList& start, bool recursive = true);

    // A folder never to enter, such as the output folder of a run whose
    // results would otherwise join its own list; nothing when it does not exist.
    void leaveOut(const QString& folder);

    // The next folder and what reading it found; false once all are given.
    bool next(Step& step);

  private:
    struct Pending {
        QString folder;
        int level = 0;
    };
    std::deque<Pending> queue_;
    std::set<std::pair<dev_t, ino_t>> seen_;
    bool recursive_;
};

// Every file of the tree below `root` whose name matches `pattern`, folder
// by folder in the walk's order, names in case-insensitive order. Folders
// that cannot be read are left out. `keepGoing` is asked between folders;
// returning false stops the walk early.
QStringList gatherFiles(const QString& root, const QString& pattern,
                        const std::function<bool()>& keepGoing = {});

}  // namespace tarnwick
