// SPDX-License-Identifier: MIT
#include "app/smallfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <system_error>

#include "app/errorreport.h"

namespace tarnwick {

namespace {
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

QString systemError(int error) {
    return QString::fromStdString(std::generic_category().message(error));
}
}  // namespace

std::optional<QByteArray> readSmallFile(const QString& path, qint64 maxBytes) {
    // Non-blocking, so opening a FIFO returns at once; the type check below
    // then turns it away.
    Descriptor file{::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > maxBytes)
        return std::nullopt;
    QByteArray content;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(file.fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw Failure(systemError(errno));
        }
        if (got == 0) break;
        content.append(buffer, static_cast<qsizetype>(got));
        // A file that grows while it is read is still held to the limit.
        if (content.size() > maxBytes) return std::nullopt;
    }
    return content;
}

}  // namespace tarnwick
