// SPDX-License-Identifier: MIT
#include "engine/formats/tiff/internal.h"
#include "engine/io/spillfile.h"

namespace tarnwick::tiff {

// ---- Memory streams and libtiff's messages --------------------------------

io::MemoryStream& fileOf(thandle_t h) {
    return static_cast<Stream*>(h)->file;
}

tmsize_t readProc(thandle_t h, void* buffer, tmsize_t n) {
    if (n < 0) return -1;
    auto* s = static_cast<Stream*>(h);
    if (s->fd >= 0) {
        const std::uint64_t left = s->fileSize > s->position ? s->fileSize - s->position : 0;
        const auto count = std::size_t(std::min<std::uint64_t>(std::uint64_t(n), left));
        if (io::readFully(s->fd, buffer, count, s->position) != 0) return -1;
        s->position += count;
        return tmsize_t(count);
    }
    return tmsize_t(fileOf(h).read(buffer, std::size_t(n)));
}

tmsize_t writeProc(thandle_t h, void* buffer, tmsize_t n) {
    if (n < 0) return -1;
    auto* s = static_cast<Stream*>(h);
    if (s->discardWrites) return n;
    if (s->fd >= 0) {
        if (const int error = io::writeFully(s->fd, buffer, std::size_t(n), s->position);
            error != 0) {
            s->error = io::errorText(error).toStdString();
            return -1;
        }
        s->position += std::uint64_t(n);
        s->fileSize = std::max(s->fileSize, s->position);
        return n;
    }
    if (!fileOf(h).write(buffer, std::size_t(n))) return -1;
    return n;
}

toff_t seekProc(thandle_t h, toff_t offset, int whence) {
    auto* s = static_cast<Stream*>(h);
    if (s->fd >= 0) {
        const std::uint64_t base = whence == SEEK_SET   ? 0
                                   : whence == SEEK_CUR ? s->position
                                                        : s->fileSize;
        s->position = base + offset;
        return s->position;
    }
    io::MemoryStream& file = fileOf(h);
    if (!file.seek(static_cast<std::int64_t>(offset), whence)) return toff_t(-1);
    return file.position();
}

int closeProc(thandle_t) {
    return 0;
}
toff_t sizeProc(thandle_t h) {
    const auto* s = static_cast<Stream*>(h);
    return s->fd >= 0 ? s->fileSize : fileOf(h).size();
}
int mapProc(thandle_t, void**, toff_t*) {
    return 0;
}
void unmapProc(thandle_t, void*, toff_t) {}

std::string formatMessage(const char* format, va_list args) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    return text;
}

// Messages libtiff reports without a handle land here. The handler is
// process-wide, so the text goes to the calling thread's own slot.
thread_local std::string threadError;

void globalErrorHandler(const char*, const char* format, va_list args) {
    threadError = formatMessage(format, args);
}

int handleError(TIFF*, void* user, const char*, const char* format, va_list args) {
    auto* stream = static_cast<Stream*>(user);
    stream->error = formatMessage(format, args);
    ++stream->errors;
    return 1;  // handled: keeps the process-wide handlers quiet
}

// Most warnings are harmless (an unknown tag), but the JPEG and fax decoders
// report damaged image data as warnings and carry on with made-up pixels:
// those count as errors.
int handleWarning(TIFF* tif, void* user, const char* module, const char* format, va_list args) {
    const std::string where = module ? module : "";
    if (where.rfind("JPEG", 0) == 0 || where.rfind("Fax", 0) == 0)
        return handleError(tif, user, module, format, args);
    return 1;
}

QString messageFor(const Stream& s, const QString& what) {
    const std::string& detail = s.error.empty() ? threadError : s.error;
    return detail.empty() ? what : what + QStringLiteral(": ") + QString::fromUtf8(detail);
}

[[noreturn]] void failLoad(const Stream& s, const QString& what) {
    throw ImageError(Stage::Load, messageFor(s, what));
}

[[noreturn]] void failSave(const Stream& s, const QString& what) {
    throw ImageError(Stage::Save, messageFor(s, what));
}

// The stream must outlive the handle.
Tiff open(Stream& stream, const char* mode, const Limits* limits) {
    threadError.clear();
    const io::Owned<TIFFOpenOptions, TIFFOpenOptionsFree> options(TIFFOpenOptionsAlloc());
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), handleError, &stream);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), handleWarning, &stream);
    if (limits) {
        // No single allocation of libtiff's may exceed what the whole page
        // may take; the floor keeps small limits from failing on directories.
        const std::uint64_t cap = std::max<std::uint64_t>(limits->maxDecodedBytes, 64u << 20);
        TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(),
                                            tmsize_t(std::min<std::uint64_t>(cap, INT64_MAX)));
    }
    return Tiff(TIFFClientOpenExt("memory", mode, &stream, readProc, writeProc, seekProc, closeProc,
                                  sizeProc, mapProc, unmapProc, options.get()));
}

Tiff openReader(Stream& stream, const QByteArray& source, const Limits& limits) {
    stream.file = io::MemoryStream::reading(source);
    Tiff tif = open(stream, "r", &limits);
    if (!tif) failLoad(stream, kCannotRead);
    return tif;
}

Tiff openFile(Stream& stream, int fd, std::uint64_t size, const char* mode, const Limits* limits) {
    stream.fd = fd;
    stream.fileSize = size;
    stream.position = 0;
    return open(stream, mode, limits);
}

// TIFFClose flushes anything pending; every page is written by then.
QByteArray finish(Tiff out, Stream& stream) {
    TIFFClose(out.release());
    return std::move(stream.output);
}

}  // namespace tarnwick::tiff
