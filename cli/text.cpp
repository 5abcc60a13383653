// SPDX-License-Identifier: MIT
#include "cli/text.h"

#include <langinfo.h>

#include <QList>
#include <cstring>
#include <cwchar>

namespace tarnwick::cli {

namespace {

// The length of the well-formed UTF-8 sequence at `i` and its code point,
// or 0 when the bytes there are not one (overlong forms and surrogates
// included, as the file system would get other bytes back from them).
int sequenceAt(QByteArrayView s, qsizetype i, char32_t* codePoint) {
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

bool isControl(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool utf8Terminal() {
    static const bool utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    return utf8;
}

int widthOf(char32_t c) {
    if (c < 0x7F) return c < 0x20 ? 0 : 1;
    const int w = ::wcwidth(static_cast<wchar_t>(c));
    // Unknown to the locale: most terminals still give it one column.
    return w < 0 ? 1 : w;
}

}  // namespace

std::optional<QString> decodeName(QByteArrayView bytes) {
    for (qsizetype i = 0; i < bytes.size();) {
        char32_t c = 0;
        const int length = sequenceAt(bytes, i, &c);
        if (length == 0 || c == 0) return std::nullopt;
        i += length;
    }
    return QString::fromUtf8(bytes);
}

QByteArray escaped(QByteArrayView utf8) {
    static const char kHex[] = "0123456789abcdef";
    QByteArray out;
    out.reserve(utf8.size());
    for (qsizetype i = 0; i < utf8.size();) {
        char32_t c = 0;
        const int length = sequenceAt(utf8, i, &c);
        if (length > 0 && !isControl(c)) {
            if (c == U'\\') out.append('\\');
            out.append(utf8.sliced(i, length));
            i += length;
            continue;
        }
        const int bytes = length > 0 ? length : 1;
        for (int k = 0; k < bytes; ++k, ++i) {
            const auto b = static_cast<unsigned char>(utf8[i]);
            switch (b) {
                case '\t':
                    out.append("\\t");
                    break;
                case '\n':
                    out.append("\\n");
                    break;
                case '\r':
                    out.append("\\r");
                    break;
                default:
                    out.append("\\x");
                    out.append(kHex[b >> 4]);
                    out.append(kHex[b & 0xF]);
            }
        }
    }
    return out;
}

QByteArray jsonString(const QString& text) {
    static const char kHex[] = "0123456789abcdef";
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    out.reserve(utf8.size() + 2);
    out.append('"');
    for (const char ch : utf8) {
        const auto b = static_cast<unsigned char>(ch);
        switch (b) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default:
                if (b < 0x20) {
                    out.append("\\u00");
                    out.append(kHex[b >> 4]);
                    out.append(kHex[b & 0xF]);
                } else {
                    out.append(ch);
                }
        }
    }
    out.append('"');
    return out;
}

int displayWidth(QStringView text) {
    int width = 0;
    for (const char32_t c : text.toUcs4()) width += widthOf(c);
    return width;
}

QString fitFromEnd(const QString& text, int columns) {
    if (displayWidth(text) <= columns) return text;
    const QString ellipsis = utf8Terminal() ? QStringLiteral("\u2026") : QStringLiteral("...");
    const int room = columns - displayWidth(ellipsis);
    if (room <= 0) return QString();
    const QList<uint> codePoints = text.toUcs4();
    qsizetype from = codePoints.size();
    int used = 0;
    while (from > 0 && used + widthOf(codePoints[from - 1]) <= room)
        used += widthOf(codePoints[--from]);
    return ellipsis +
           QString::fromUcs4(reinterpret_cast<const char32_t*>(codePoints.constData()) + from,
                             codePoints.size() - from);
}

}  // namespace tarnwick::cli
