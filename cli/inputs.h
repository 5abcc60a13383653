// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <string>
#include <utility>

// Turning what the user names (arguments, list files, folders) into the
// run's list of files, telling about everything that is left out.
namespace tarnwick::cli {

// The name pattern for an --ext value: "jpg", ".jpg" and "*.jpg" all give
// "*.jpg". Nothing for a value that names no extension.
std::optional<QString> extensionPattern(const std::string& value);

// The most names a run takes from lists and folders together: each costs a
// few hundred bytes while the run plans and follows it.
inline constexpr qsizetype kMaxNames = 5'000'000;

// Each name of a list file ("-": standard input), split at `separator`, as
// it is read, so the list itself is never held; empty names are dropped.
// `take` returns false to stop. Why the list cannot be read, if so: the
// system's reason, or a list split by lines that holds NUL bytes.
std::optional<QString> readNameList(const QByteArray& file, char separator,
                                    const std::function<bool(const QByteArray&)>& take);

class InputGatherer {
  public:
    // An item left out: the path as printed (escaped), as reported, and why.
    using ProblemSink =
        std::function<void(const QByteArray& shown, const QString& path, const QString& reason)>;
    // Folder searches never enter `leftOutFolder` (the output folder).
    InputGatherer(QStringList patterns, QString leftOutFolder, ProblemSink problem);

    // A name as the user gave it: a folder is searched through its whole
    // tree for files matching the patterns, anything else is taken as a file.
    void add(const QByteArray& name);

    const QStringList& sources() const { return sources_; }
    QStringList takeSources() { return std::exchange(sources_, {}); }
    // False once more than kMaxNames files are taken; later names are not.
    bool hasRoom() const { return sources_.size() <= kMaxNames; }
    const QStringList& foldersSearched() const { return folders_; }
    const QStringList& patterns() const { return patterns_; }

  private:
    void searchFolder(const QString& root);
    bool matches(const QString& name) const;

    QStringList patterns_;
    QString leftOutFolder_;
    ProblemSink problem_;
    QStringList sources_;
    QStringList folders_;
};

}  // namespace tarnwick::cli
