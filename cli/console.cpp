// SPDX-License-Identifier: MIT
#include "cli/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/text.h"
#include "engine/io/nativename.h"

namespace tarnwick::cli {

namespace {

// Redraws are capped so a run of many small files does not spend its time
// on the terminal; a changed line still shows within this time.
constexpr std::chrono::milliseconds kRedrawEvery{100};

// Writes all of `bytes`; the error number of a failure, else 0.
int writeAll(int fd, const char* bytes, qsizetype size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, std::size_t(size));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes += n;
        size -= n;
    }
    return 0;
}

int terminalColumns() {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

}  // namespace

Console::Console(Setup setup) : setup_(setup), stdoutIsTerminal_(::isatty(STDOUT_FILENO) != 0) {}

void Console::addPath(const QString& path) {
    std::lock_guard lock(mutex_);
    if (stdoutFailed_) return;
    if (setup_.nulSeparated) {
        pending_.append(io::toNativeName(path));
        pending_.append('\0');
    } else {
        pending_.append(escaped(path));
        pending_.append('\n');
    }
}

void Console::flushPaths() {
    std::lock_guard lock(mutex_);
    if (pending_.isEmpty()) return;
    // Only a terminal shared with the progress line needs it out of the way.
    const bool redraw = progressShown_ && stdoutIsTerminal_;
    if (redraw) clearLine();
    const int error = writeAll(STDOUT_FILENO, pending_.constData(), pending_.size());
    pending_.clear();
    if (error != 0) {
        stdoutFailed_ = true;
        if (progressShown_) clearLine();
        writeErr(QByteArray("tarnwick-cli: cannot write to standard output: ") +
                 std::strerror(error) + "; the run goes on\n");
    }
    if (redraw || error != 0) drawLine();
}

bool Console::pathsWritten() const {
    std::lock_guard lock(mutex_);
    return !stdoutFailed_;
}

void Console::errorLine(const QByteArray& line) {
    std::lock_guard lock(mutex_);
    const bool redraw = progressShown_;
    if (redraw) clearLine();
    writeErr(line + '\n');
    if (redraw) drawLine();
}

void Console::setProgress(const Progress& progress) {
    std::lock_guard lock(mutex_);
    progress_ = progress;
    progressDirty_ = true;
    if (std::chrono::steady_clock::now() - lastDraw_ >= kRedrawEvery) drawLine();
}

void Console::tick() {
    std::lock_guard lock(mutex_);
    if (progressDirty_) drawLine();
}

void Console::endProgress() {
    std::lock_guard lock(mutex_);
    clearLine();
    progressEnded_ = true;
}

void Console::clearLine() {
    if (!progressShown_) return;
    writeErr("\r\033[K");
    progressShown_ = false;
}

void Console::drawLine() {
    if (!setup_.progress || progressEnded_) return;
    QString head = QStringLiteral("[%1/%2").arg(progress_.done).arg(progress_.total);
    if (progress_.failed > 0) head += QStringLiteral(", %1 failed").arg(progress_.failed);
    head += QStringLiteral("] ");
    // The last column stays free: a character there makes some terminals
    // wrap, and the line could then no longer be taken away.
    const int columns = terminalColumns() - 1;
    QString line = fitFromEnd(head, columns);
    line += fitFromEnd(progress_.current, columns - displayWidth(line));
    writeErr("\r" + line.toUtf8() + "\033[K");
    progressShown_ = true;
    progressDirty_ = false;
    lastDraw_ = std::chrono::steady_clock::now();
}

void Console::writeErr(const QByteArray& bytes) {
    // Nothing better can be done when standard error itself fails.
    (void)writeAll(STDERR_FILENO, bytes.constData(), bytes.size());
}

}  // namespace tarnwick::cli
