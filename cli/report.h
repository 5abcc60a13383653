// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <mutex>
#include <optional>

// The --report file: one JSON object per line, per file, written as each
// file finishes, so a pipeline can follow it and an audit can read it later.
namespace tarnwick::cli {

class RunReport {
  public:
    struct Entry {
        QString source;
        QString output;  // empty: the file got no planned output
        enum class Status { Written, Failed, Skipped, AlreadyUpright } status = Status::Written;
        bool reencoded = false;  // for Written
        bool trimmed = false;    // for Written: lossless without partial edge blocks
        bool tagged = false;     // for Written: picture data kept, the turn in its tag
        QString reason;          // why it failed or was skipped
        qint64 bytesIn = 0;
        qint64 bytesOut = 0;
        qint64 milliseconds = 0;
        QString warning;  // what the user should know of a file done all the same
        QStringList notices;  // about the file's metadata, for Written
    };

    RunReport() = default;
    ~RunReport();
    RunReport(const RunReport&) = delete;
    RunReport& operator=(const RunReport&) = delete;

    // Lines added before open() are kept for it, so a report opened only
    // once the run is planned still begins with what was left out before.
    void holdUntilOpen() { holding_ = true; }
    // Opens the file, a regular file or a pipe (anything else is refused),
    // empties a regular one and writes the lines held; the reason when it
    // cannot.
    // With Opening::Append a regular file is added to instead (a journal).
    enum class Opening { Empty, Append };
    std::optional<QString> open(const QByteArray& path, Opening opening = Opening::Empty);
    bool isOpen() const { return fd_ >= 0; }
    void add(const Entry& entry);
    // A line that must last before the caller goes on: written and flushed
    // to disk; the system's reason when it cannot be.
    std::optional<QString> addDurable(const QByteArray& jsonLine);
    // A line that is no file's and goes before every other, such as which
    // shard of a run this is.
    void addFirstLine(const QByteArray& jsonLine);
    // The system's reason if any line could not be written or the file not be closed.
    std::optional<QString> close();

    static QByteArray line(const Entry& entry);

  private:
    std::mutex mutex_;
    void write(const QByteArray& bytes);  // with the mutex held

    int fd_ = -1;
    int error_ = 0;
    bool holding_ = false;
    QByteArray held_;
};

}  // namespace tarnwick::cli
