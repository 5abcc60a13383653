// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <mutex>

// Standard output and standard error of tarnwick-cli, shared by the worker
// threads' callbacks and the main thread. On a terminal, one progress line
// lives at the bottom of standard error; it is taken away before anything
// else is printed and drawn again after, so the two never run together.
namespace tarnwick::cli {

class Console {
  public:
    struct Setup {
        bool progress = false;      // standard error is a terminal and progress is wanted
        bool nulSeparated = false;  // paths on standard output end with NUL, unescaped
    };
    explicit Console(Setup setup);

    // One path on standard output; written out by `flushPaths`.
    void addPath(const QString& path);
    void flushPaths();
    // False once standard output could not be written; later paths are dropped.
    bool pathsWritten() const;

    // One line on standard error, printed as it stands (callers escape names).
    void errorLine(const QByteArray& line);

    struct Progress {
        int done = 0;
        int total = 0;
        int failed = 0;
        QString current;  // the file in work, escaped
    };
    void setProgress(const Progress& progress);
    // Redraws the progress line if it changed since it was last drawn.
    void tick();
    // Takes the progress line away for good.
    void endProgress();

  private:
    void clearLine();  // with the mutex held
    void drawLine();   // with the mutex held
    void writeErr(const QByteArray& bytes);

    Setup setup_;
    bool stdoutIsTerminal_ = false;
    mutable std::mutex mutex_;
    QByteArray pending_;  // paths not yet written
    bool stdoutFailed_ = false;
    Progress progress_;
    bool progressShown_ = false;  // the line is on the screen now
    bool progressDirty_ = false;  // the state changed since the line was drawn
    bool progressEnded_ = false;
    std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace tarnwick::cli
