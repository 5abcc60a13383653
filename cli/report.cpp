// SPDX-License-Identifier: MIT
#include "cli/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "cli/text.h"
#include "engine/io/nativename.h"

namespace tarnwick::cli {

namespace {

QString systemReason(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

}  // namespace

RunReport::~RunReport() {
    (void)close();
}

std::optional<QString> RunReport::open(const QByteArray& path, Opening opening) {
    // The user names this file, so a link there is followed as a shell
    // redirection would (/dev/stdout and process substitution are links).
    // Without blocking, so a pipe nobody reads yet is told apart; it is then
    // waited for, as a shell would. A device is never opened.
    struct stat info {};
    const auto refused = [](const struct stat& st) {
        return !S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode);
    };
    if (::stat(path.constData(), &info) == 0 && refused(info))
        return QStringLiteral("it is not a regular file or a pipe");
    const int append = opening == Opening::Append ? O_APPEND : 0;
    int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | append, 0666);
    if (fd < 0 && errno == ENXIO) fd = ::open(path.constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return systemReason(errno);
    if (::fstat(fd, &info) != 0 || refused(info)) {
        ::close(fd);
        return QStringLiteral("it is not a regular file or a pipe");
    }
    if (S_ISREG(info.st_mode) && opening == Opening::Empty && ::ftruncate(fd, 0) != 0) {
        const int error = errno;
        ::close(fd);
        return systemReason(error);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::lock_guard lock(mutex_);
    fd_ = fd;
    holding_ = false;
    write(std::exchange(held_, QByteArray()));
    return std::nullopt;
}

QByteArray RunReport::line(const Entry& e) {
    using Status = Entry::Status;
    QByteArray out = "{\"source\":" + jsonString(e.source);
    out += ",\"output\":" + (e.output.isEmpty() ? QByteArray("null") : jsonString(e.output));
    // A name that is not UTF-8 shows in the fields above through escapes;
    // its exact bytes are given as well, for tools that do not turn them back.
    if (io::holdsEscapedBytes(e.source))
        out += ",\"source_hex\":\"" + hexBytes(io::toNativeName(e.source)) + '"';
    if (io::holdsEscapedBytes(e.output))
        out += ",\"output_hex\":\"" + hexBytes(io::toNativeName(e.output)) + '"';
    out += ",\"status\":";
    out += e.status == Status::Written          ? "\"written\""
           : e.status == Status::Failed         ? "\"failed\""
           : e.status == Status::AlreadyUpright ? "\"already-upright\""
                                                : "\"skipped\"";
    out += ",\"coding\":";
    out += e.status != Status::Written ? "null"
           : e.reencoded               ? "\"re-encoded\""
           : e.trimmed                 ? "\"trimmed\""
           : e.tagged                  ? "\"tagged\""
                                       : "\"lossless\"";
    out += ",\"reason\":" + (e.reason.isEmpty() ? QByteArray("null") : jsonString(e.reason));
    out += ",\"bytes_in\":" + QByteArray::number(e.bytesIn);
    out += ",\"bytes_out\":" + QByteArray::number(e.bytesOut);
    out += ",\"ms\":" + QByteArray::number(e.milliseconds);
    if (!e.warning.isEmpty()) out += ",\"warning\":" + jsonString(e.warning);
    // Only where there are some, so that other lines stay as they were.
    if (!e.notices.isEmpty()) {
        out += ",\"notices\":[";
        for (qsizetype i = 0; i < e.notices.size(); ++i)
            out += (i ? "," : "") + jsonString(e.notices[i]);
        out += "]";
    }
    out += "}\n";
    return out;
}

void RunReport::add(const Entry& entry) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0 && holding_) held_ += line(entry);
    if (fd_ < 0 || error_ != 0) return;
    // One write per line, so a reader following the file never sees half of one.
    write(line(entry));
}

std::optional<QString> RunReport::addDurable(const QByteArray& jsonLine) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return QStringLiteral("the report is not open");
    write(jsonLine);
    if (error_ == 0 && ::fdatasync(fd_) != 0 && errno != EINVAL) error_ = errno;
    if (error_ != 0) return systemReason(error_);
    return std::nullopt;
}

void RunReport::addFirstLine(const QByteArray& jsonLine) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0 && holding_) held_.prepend(jsonLine);
    if (fd_ < 0 || error_ != 0) return;
    write(jsonLine);
}

void RunReport::write(const QByteArray& bytes) {
    if (error_ != 0) return;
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
