// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <string>

// Turning what the user names (arguments, list files, folders) into the
// run's list of files, telling about everything that is left out.
namespace tarnwick::cli {

// The name pattern for an --ext value: "jpg", ".jpg" and "*.jpg" all give
// "*.jpg". Nothing for a value that names no extension.
std::optional<QString> extensionPattern(const std::string& value);

// All names of a list file ("-": standard input), split at `separator`;
// empty names are dropped. The system's reason when the file cannot be read.
std::optional<QString> readNameList(const QByteArray& file, char separator,
                                    QList<QByteArray>* names);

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
