/*
 * Collects the folders of a tree and then the files that match a wildcard in each. gatherFolders
 * walks breadth-first and dedups folders by device and inode, so link loops end. listMatchingFiles
 * compiles the wildcard once in a PatternMatcher and checks every name against it. gatherFiles
 * runs the two in turn, and `keepGoing` can stop either phase.
 */
#include "gather.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include "paths.h"

namespace tarnwick {

// Rejects C0 controls, DEL and the C1 range, and any name holding U+FFFD, which stands for bytes
// that could not be decoded.
bool HasInvalidChars(const QString& name) {
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        if (u < 32 || (u >= 127 && u <= 159) || c == QChar::ReplacementCharacter) return true;
    }
    return false;
}

namespace {

// Compiled once per listing: gathering a large tree matches every name.
class PatternMatcher {
public:
    // "*" and "*.*" skip the regex entirely, so "README" matches "*.*" even though it has no dot;
    // any other pattern becomes an anchored, case-insensitive regex.
    explicit PatternMatcher(const QString& pattern)
        : all_(pattern == QLatin1String("*.*") || pattern == QLatin1String("*")),
          re_(all_ ? QString() : QRegularExpression::wildcardToRegularExpression(pattern),
              QRegularExpression::CaseInsensitiveOption) {}
    bool matches(const QString& name) const { return all_ || re_.match(name).hasMatch(); }

private:
    bool all_;
    QRegularExpression re_;
};

}  // namespace

bool matchesPattern(const QString& fileName, const QString& pattern) {
    return PatternMatcher(pattern).matches(fileName);
}

namespace {

using FolderId = std::pair<dev_t, ino_t>;

// stat follows links, so two paths to the same folder give the same id; anything that is not a
// folder gives false.
bool folderId(const QString& path, FolderId* id) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    *id = {st.st_dev, st.st_ino};
    return true;
}

QString withSlash(const QString& path) {
    return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
}

QStringList sortedEntries(const QString& folder, QDir::Filters filters) {
    QDir dir(folder);
    dir.setFilter(filters | QDir::NoDotAndDotDot);
    dir.setSorting(QDir::Name | QDir::IgnoreCase);
    return dir.entryList();
}

}  // namespace

QStringList gatherFolders(const QString& root, const std::function<bool()>& keepGoing) {
    QStringList result;
    std::set<FolderId> seen;
    FolderId id;
    // A root that is missing or is not a folder yields an empty list.
    const QString start = NormalizePath(withSlash(root));
    if (!folderId(start, &id)) return result;
    seen.insert(id);
    result.append(start);
    // `result` doubles as the queue: `i` reaches entries appended during the loop, which gives
    // breadth-first order.
    for (qsizetype i = 0; i < result.size(); ++i) {
        if (keepGoing && !keepGoing()) break;
        const QString parent = result[i];
        for (const QString& name : sortedEntries(parent, QDir::Dirs)) {
            if (HasInvalidChars(name)) continue;
            const QString path = parent + name + QLatin1Char('/');
            // A false `second` means the folder was already reached, for example through a link
            // back to an ancestor.
            if (!folderId(path, &id) || !seen.insert(id).second) continue;
            // An unreadable folder contributes nothing, not even itself.
            if (!QDir(path).isReadable()) continue;
            result.append(path);
        }
    }
    return result;
}

QStringList listMatchingFiles(const QString& folder, const QString& pattern) {
    QStringList files;
    // Adds the slash so "a" and "x.jpg" join as "a/x.jpg".
    const QString base = withSlash(folder);
    const PatternMatcher matcher(pattern);
    for (const QString& name : sortedEntries(base, QDir::Files)) {
        if (HasInvalidChars(name) || !matcher.matches(name)) continue;
        files.append(NormalizePath(base + name));
    }
    return files;
}

QStringList gatherFiles(const QString& root, const QString& pattern,
                        const std::function<bool()>& keepGoing) {
    QStringList files;
    for (const QString& folder : gatherFolders(root, keepGoing)) {
        // Checked again here, so a stop also ends the listing phase and not just the folder walk.
        if (keepGoing && !keepGoing()) break;
        files += listMatchingFiles(folder, pattern);
    }
    return files;
}

}  // namespace tarnwick
