// SPDX-License-Identifier: MIT
#include "cli/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "cli/text.h"

namespace tarnwick::cli {

namespace {

QString systemReason(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

}  // namespace

RunReport::~RunReport() {
    (void)close();
}

std::optional<QString> RunReport::open(const QByteArray& path) {
    // The user names this file, so a link there is followed as a shell
    // redirection would (/dev/stdout and process substitution are links).
    fd_ = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return systemReason(errno);
    return std::nullopt;
}

QByteArray RunReport::line(const Entry& e) {
    using Status = Entry::Status;
    QByteArray out = "{\"source\":" + jsonString(e.source);
    out += ",\"output\":" + (e.output.isEmpty() ? QByteArray("null") : jsonString(e.output));
    out += ",\"status\":";
    out += e.status == Status::Written  ? "\"written\""
           : e.status == Status::Failed ? "\"failed\""
                                        : "\"skipped\"";
    out += ",\"coding\":";
    out += e.status != Status::Written ? "null" : e.reencoded ? "\"re-encoded\"" : "\"lossless\"";
    out += ",\"reason\":" + (e.reason.isEmpty() ? QByteArray("null") : jsonString(e.reason));
    out += ",\"bytes_in\":" + QByteArray::number(e.bytesIn);
    out += ",\"bytes_out\":" + QByteArray::number(e.bytesOut);
    out += ",\"ms\":" + QByteArray::number(e.milliseconds);
    out += "}\n";
    return out;
}

void RunReport::add(const Entry& entry) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0 || error_ != 0) return;
    // One write per line, so a reader following the file never sees half of one.
    const QByteArray bytes = line(entry);
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, std::size_t(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            error_ = errno;
            return;
        }
        p += n;
        left -= n;
    }
}

std::optional<QString> RunReport::close() {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return std::nullopt;
    if (::close(fd_) != 0 && error_ == 0) error_ = errno;
    fd_ = -1;
    if (error_ != 0) return systemReason(std::exchange(error_, 0));
    return std::nullopt;
}

}  // namespace tarnwick::cli
