// SPDX-License-Identifier: MIT
#include "engine/io/nativename.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QUrl>
#include <cstdlib>
#include <memory>

namespace tarnwick::io {

namespace {

// Escapes fill U+DC80 to U+DCFF in the low-surrogate range, which well-formed text never holds
// alone. Byte 0xE9 becomes U+DCE9.
constexpr char16_t kEscapeBase = 0xDC00;  // + byte, for bytes 0x80 to 0xFF

// Does not check for surrogates, so a lone surrogate comes out as its three-byte form, as
// toNativeName promises.
void appendUtf8(QByteArray& out, char32_t c) {
    if (c < 0x80) {
        out.append(char(c));
    } else if (c < 0x800) {
        out.append(char(0xC0 | (c >> 6)));
        out.append(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.append(char(0xE0 | (c >> 12)));
        out.append(char(0x80 | ((c >> 6) & 0x3F)));
        out.append(char(0x80 | (c & 0x3F)));
    } else {
        out.append(char(0xF0 | (c >> 18)));
        out.append(char(0x80 | ((c >> 12) & 0x3F)));
        out.append(char(0x80 | ((c >> 6) & 0x3F)));
        out.append(char(0x80 | (c & 0x3F)));
    }
}

bool isAscii(QByteArrayView bytes) {
    for (const char b : bytes)
        if (static_cast<unsigned char>(b) >= 0x80) return false;
    return true;
}

}  // namespace

// `i` must lie inside `s`. The lead byte picks the length and its payload bits, and `least` is the
// smallest code point that length may carry. This rejects overlong forms: C0 80 decodes to 0,
// which is below 0x80, so the result is 0.
int utf8SequenceAt(QByteArrayView s, qsizetype i, char32_t* codePoint) {
    const auto byte = [&](qsizetype k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    }
    int length = 0;
    char32_t cp = 0;
    char32_t least = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the bytes is not one, so its bytes get escaped one at a
    // time.
    if (i + length > s.size()) return 0;
    for (int k = 1; k < length; ++k) {
        const unsigned char next = byte(i + k);
        if ((next & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (next & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    *codePoint = cp;
    return length;
}

QString fromNativeName(QByteArrayView bytes) {
    // Most names are plain ASCII, which needs no look at sequences.
    if (isAscii(bytes)) return QString::fromLatin1(bytes);
    QString text;
    text.reserve(bytes.size());
    for (qsizetype i = 0; i < bytes.size();) {
        char32_t c = 0;
        const int length = utf8SequenceAt(bytes, i, &c);
        // A byte that starts no well-formed sequence is escaped alone, and decoding resumes at the
        // next byte. Bytes FF 41 give U+DCFF, then 'A'.
        if (length == 0) {
            text.append(QChar(char16_t(kEscapeBase + static_cast<unsigned char>(bytes[i]))));
            ++i;
            continue;
        }
        // Code points above U+FFFF take a UTF-16 surrogate pair.
        if (QChar::requiresSurrogates(c)) {
            text.append(QChar(QChar::highSurrogate(c)));
            text.append(QChar(QChar::lowSurrogate(c)));
        } else {
            text.append(QChar(char16_t(c)));
        }
        i += length;
    }
    return text;
}

QByteArray toNativeName(QStringView name) {
    QByteArray bytes;
    bytes.reserve(name.size());
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar c = name[i];
        // A proper pair is one code point. A lone high surrogate falls through to the branches
        // below.
        if (c.isHighSurrogate() && i + 1 < name.size() && name[i + 1].isLowSurrogate()) {
            appendUtf8(bytes, QChar::surrogateToUcs4(c, name[i + 1]));
            ++i;
        } else if (const std::optional<unsigned char> b = escapedByte(c)) {
            bytes.append(char(*b));
        } else {
            appendUtf8(bytes, c.unicode());
        }
    }
    return bytes;
}

std::optional<unsigned char> escapedByte(QChar c) {
    const char16_t u = c.unicode();
    // U+DC00 to U+DC7F would stand for ASCII bytes, which fromNativeName never escapes, so they
    // stay text.
    if (u >= kEscapeBase + 0x80 && u <= kEscapeBase + 0xFF) return static_cast<unsigned char>(u);
    return std::nullopt;
}

bool holdsEscapedBytes(QStringView name) {
    for (const QChar c : name)
        if (escapedByte(c)) return true;
    return false;
}

std::optional<QString> realPath(const QString& path) {
    // realpath with a null buffer allocates its result, which is released here with free.
    const std::unique_ptr<char, decltype(&std::free)> resolved(
        ::realpath(toNativeName(path).constData(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return fromNativeName(resolved.get());
}

QString currentFolder() {
    const std::unique_ptr<char, decltype(&std::free)> here(::getcwd(nullptr, 0), &std::free);
    // Falls back to Qt's answer when getcwd fails.
    return here ? fromNativeName(here.get()) : QDir::currentPath();
}

QString absoluteCleanPath(const QString& path) {
    // cleanPath resolves ".." by text alone: /a/link/.. becomes /a wherever link points.
    if (path.startsWith(QLatin1Char('/'))) return QDir::cleanPath(path);
    return QDir::cleanPath(currentFolder() + QLatin1Char('/') + path);
}

namespace {

bool hasKind(const QString& path, mode_t kind) {
    struct stat info {};
    // stat follows links, so a link to a folder counts as a folder. An empty path is refused
    // before any system call.
    return !path.isEmpty() && ::stat(toNativeName(path).constData(), &info) == 0 &&
           (info.st_mode & S_IFMT) == kind;
}

}  // namespace

bool isFolder(const QString& path) {
    return hasKind(path, S_IFDIR);
}

bool isRegularFile(const QString& path) {
    return hasKind(path, S_IFREG);
}

QString fromFileUrl(const QUrl& url) {
    if (!url.isLocalFile()) return QString();
    // The path is taken still percent-encoded, so decoding yields the name's own bytes, which then
    // become text losslessly.
    const QByteArray bytes =
        QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
    return fromNativeName(bytes);
}

}  // namespace tarnwick::io
