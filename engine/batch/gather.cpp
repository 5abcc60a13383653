// SPDX-License-Identifier: MIT
#include "engine/batch/gather.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "engine/batch/paths.h"
#include "engine/io/deleter.h"
#include "engine/io/nativename.h"

namespace tarnwick {

bool HasInvalidChars(const QString& name) {
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        if (u < 32 || (u >= 127 && u <= 159)) return true;
    }
    return false;
}

namespace {

// One code point of `s` at `i`, and how many code units it takes, so that
// '?' stands for one character even outside the basic plane.
char32_t codePointAt(QStringView s, qsizetype i, qsizetype* width) {
    const QChar c = s[i];
    if (c.isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate()) {
        *width = 2;
        return QChar::surrogateToUcs4(c, s[i + 1]);
    }
    *width = 1;
    return c.unicode();
}

// Most names and patterns are plain ASCII; the table lookup is for the rest.
char32_t fold(char32_t c) {
    if (c < 128) return c >= U'A' && c <= U'Z' ? c + 32 : c;
    return QChar::toCaseFolded(c);
}

// Greedy matching that returns to the last '*' on a mismatch, so it never
// takes more than name length times pattern length steps.
bool wildcardMatch(QStringView name, QStringView pattern) {
    qsizetype n = 0, p = 0;
    qsizetype starPattern = -1, starName = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == QLatin1Char('*')) {
            starPattern = p++;
            starName = n;
            continue;
        }
        if (p < pattern.size()) {
            qsizetype nameWidth = 1, patternWidth = 1;
            const char32_t c = codePointAt(name, n, &nameWidth);
            const char32_t w = codePointAt(pattern, p, &patternWidth);
            if (w == U'?' || c == w || fold(c) == fold(w)) {
                n += nameWidth;
                p += patternWidth;
                continue;
            }
        }
        if (starPattern < 0) return false;
        // Let the last '*' take one more character and try again after it.
        qsizetype width = 1;
        codePointAt(name, starName, &width);
        starName += width;
        n = starName;
        p = starPattern + 1;
    }
    while (p < pattern.size() && pattern[p] == QLatin1Char('*')) ++p;
    return p == pattern.size();
}

using FolderId = std::pair<dev_t, ino_t>;

bool folderId(const QString& path, FolderId* id) {
    struct stat st {};
    if (::stat(io::toNativeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    *id = {st.st_dev, st.st_ino};
    return true;
}

QString withSlash(const QString& path) {
    return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
}

// Case-insensitive name order; names that differ only in case keep a fixed
// order between them, too.
bool nameLess(const QString& a, const QString& b) {
    const int c = a.compare(b, Qt::CaseInsensitive);
    return c != 0 ? c < 0 : a < b;
}

}  // namespace

bool matchesPattern(const QString& fileName, const QString& pattern) {
    if (pattern == QLatin1String("*.*")) return true;
    return wildcardMatch(fileName, pattern);
}

namespace {

using DirHandle = io::Owned<DIR, ::closedir>;

FolderListing::Outcome outcomeOf(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
        case ENAMETOOLONG:  // too deep: skipped like a folder that may not be read
        case ELOOP:
            return FolderListing::Outcome::Denied;
        case ENOENT:
        case ENOTDIR:
            return FolderListing::Outcome::Gone;
        default:
            return FolderListing::Outcome::Failed;
    }
}

// Reads one folder with the directory's own record of each entry's kind, so
// only links and entries of unknown kind are looked up, relative to the open
// folder. Qt's and the standard library's iterators build and take apart a
// full path per entry, which on a tree of a hundred thousand files costs as
// much as the reading itself. `ids` receives the identity of each subfolder,
// in the order of `folders`, when asked for.
FolderListing readFolderWithIds(const QString& folder, std::vector<FolderId>* ids) {
    FolderListing listing;
    const auto fail = [&](int error) {
        listing.outcome = outcomeOf(error);
        listing.error = QString::fromStdString(std::generic_category().message(error));
    };
    const DirHandle dir(::opendir(io::toNativeName(folder).constData()));
    if (!dir) {
        fail(errno);
        return listing;
    }
    std::vector<std::pair<QString, FolderId>> folders;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) fail(errno);
            break;
        }
        if (entry->d_name[0] == '.') continue;  // hidden, and "." and ".."
        bool isFolder = entry->d_type == DT_DIR;
        bool isFile = entry->d_type == DT_REG;
        struct stat st {};
        const bool known = isFolder || isFile;
        if (!known || (isFolder && ids != nullptr)) {
            // Follows links; a dangling or unreadable one is neither kind.
            if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, 0) != 0) continue;
            isFolder = S_ISDIR(st.st_mode);
            isFile = S_ISREG(st.st_mode);
        }
        if (!isFolder && !isFile) continue;
        QString name = io::fromNativeName(entry->d_name);
        if (HasInvalidChars(name)) {
            listing.unusableNames.append(QByteArray(entry->d_name) + (isFolder ? "/" : ""));
            continue;
        }
        if (isFolder)
            folders.emplace_back(std::move(name), FolderId{st.st_dev, st.st_ino});
        else
            listing.files.append(std::move(name));
    }
    std::sort(folders.begin(), folders.end(),
              [](const auto& a, const auto& b) { return nameLess(a.first, b.first); });
    listing.folders.reserve(qsizetype(folders.size()));
    if (ids != nullptr) ids->reserve(folders.size());
    for (auto& [name, id] : folders) {
        listing.folders.append(std::move(name));
        if (ids != nullptr) ids->push_back(id);
    }
    std::sort(listing.files.begin(), listing.files.end(), nameLess);
    return listing;
}

}  // namespace

FolderListing readFolder(const QString& folder) {
    return readFolderWithIds(folder, nullptr);
}

FolderWalk::FolderWalk(const QStringList& start, bool recursive) : recursive_(recursive) {
    for (const QString& folder : start) queue_.push_back({folder, 0});
}

bool FolderWalk::next(Step& step) {
    if (queue_.empty()) return false;
    // Taken off the queue first, so a failure below never repeats the folder.
    Pending pending = std::move(queue_.front());
    queue_.pop_front();
    step = Step{pending.folder, false, {}};

    if (pending.level == 0) {
        FolderId id;
        if (!folderId(pending.folder, &id) || !seen_.insert(id).second) return true;
    } else if (!recursive_) {
        return true;
    }

    step.entered = true;
    std::vector<FolderId> ids;
    step.listing = readFolderWithIds(pending.folder, &ids);
    const QString parent = withSlash(pending.folder);
    for (qsizetype i = 0; i < step.listing.folders.size(); ++i) {
        if (!seen_.insert(ids[std::size_t(i)]).second) continue;
        queue_.push_back({parent + step.listing.folders[i] + QLatin1Char('/'), pending.level + 1});
    }
    return true;
}

void FolderWalk::leaveOut(const QString& folder) {
    FolderId id;
    if (folderId(folder, &id)) seen_.insert(id);
}

namespace {

bool readable(const FolderWalk::Step& step) {
    return step.entered && step.listing.outcome != FolderListing::Outcome::Denied &&
           step.listing.outcome != FolderListing::Outcome::Gone;
}

}  // namespace

QStringList gatherFiles(const QString& root, const QString& pattern,
                        const std::function<bool()>& keepGoing) {
    QStringList files;
    FolderWalk walk({NormalizePath(withSlash(root))});
    FolderWalk::Step step;
    while ((!keepGoing || keepGoing()) && walk.next(step)) {
        if (!readable(step)) continue;
        // Names hold no separator, so the folder alone needs normalizing.
        const QString folder = NormalizePath(step.folder);
        for (const QString& name : std::as_const(step.listing.files))
            if (matchesPattern(name, pattern)) files.append(folder + name);
    }
    return files;
}

}  // namespace tarnwick
