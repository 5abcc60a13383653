// SPDX-License-Identifier: MIT
#include "cli/text.h"

#include <langinfo.h>

#include <QList>
#include <cstring>
#include <cwchar>

#include "engine/io/nativename.h"

namespace tarnwick::cli {

namespace {

// C0 controls, DEL and C1 controls, which escaped writes as escapes even when they are valid
// UTF-8.
bool isControl(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool utf8Terminal() {
    // Read once, from the locale in effect at the first call.
    static const bool utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    return utf8;
}

int widthOf(char32_t c) {
    // ASCII is settled without wcwidth: controls take no column and the rest take one.
    if (c < 0x7F) return c < 0x20 ? 0 : 1;
    const int w = ::wcwidth(static_cast<wchar_t>(c));
    // Unknown to the locale: most terminals still give it one column.
    return w < 0 ? 1 : w;
}

}  // namespace

// Goes one UTF-8 sequence at a time. A valid non-control sequence is copied as it is, with a
// backslash doubled. A control character is escaped byte by byte over its whole sequence, so
// U+0085, bytes c2 85, becomes \xc2\x85. Where no sequence is found, one byte is escaped, so the
// loop always moves on.
QByteArray escaped(QByteArrayView utf8) {
    static const char kHex[] = "0123456789abcdef";
    QByteArray out;
    out.reserve(utf8.size());
    for (qsizetype i = 0; i < utf8.size();) {
        char32_t c = 0;
        const int length = io::utf8SequenceAt(utf8, i, &c);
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

QByteArray escaped(const QString& text) {
    return escaped(QByteArrayView(io::toNativeName(text)));
}

QByteArray jsonString(const QString& text) {
    static const char kHex[] = "0123456789abcdef";
    const QByteArray bytes = io::toNativeName(text);
    QByteArray out;
    out.reserve(bytes.size() + 2);
    out.append('"');
    for (qsizetype i = 0; i < bytes.size();) {
        char32_t c = 0;
        const int length = io::utf8SequenceAt(bytes, i, &c);
        if (length == 0) {
            // A byte of a name that is not UTF-8, as the escape that stands
            // for it (what Python's os.fsencode turns back into the byte).
            const auto b = static_cast<unsigned char>(bytes[i++]);
            out.append("\\udc");
            out.append(kHex[b >> 4]);
            out.append(kHex[b & 0xF]);
            continue;
        }
        switch (c) {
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
                if (c < 0x20) {
                    out.append("\\u00");
                    out.append(kHex[c >> 4]);
                    out.append(kHex[c & 0xF]);
                } else {
                    out.append(bytes.sliced(i, length));
                }
        }
        i += length;
    }
    out.append('"');
    return out;
}

QByteArray hexBytes(QByteArrayView bytes) {
    return bytes.toByteArray().toHex();
}

// Counted per code point after conversion from UTF-16, so a surrogate pair counts once.
int displayWidth(QStringView text) {
    int width = 0;
    for (const char32_t c : text.toUcs4()) width += widthOf(c);
    return width;
}

// Keeps the end of the text. Code points are added from the back while they fit into the columns
// less the ellipsis's width, and the result is empty when the ellipsis alone fills them. Fitting
// 20 columns into 8 with a one-column ellipsis leaves room 7; with "..." the room is 5.
QString fitFromEnd(const QString& text, int columns) {
    if (displayWidth(text) <= columns) return text;
    const QString ellipsis = utf8Terminal() ? QStringLiteral("\u2026") : QStringLiteral("...");
    const int room = columns - displayWidth(ellipsis);
    if (room <= 0) return QString();
    const QList<uint> codePoints = text.toUcs4();
    qsizetype from = codePoints.size();
    int used = 0;
    // Stops at the first code point that does not fit, so a wide one may leave a column unused.
    while (from > 0 && used + widthOf(codePoints[from - 1]) <= room)
        used += widthOf(codePoints[--from]);
    return ellipsis +
           QString::fromUcs4(reinterpret_cast<const char32_t*>(codePoints.constData()) + from,
                             codePoints.size() - from);
}

}  // namespace tarnwick::cli
