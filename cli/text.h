// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

// How the command line spells names and values in what it prints.
namespace tarnwick::cli {

// A name from the command line or a list, if it is valid UTF-8 without NUL
// (the engine and the file system only see such names unchanged).
std::optional<QString> decodeName(QByteArrayView bytes);

// Text for one line of a terminal or a line-based consumer: every backslash
// is doubled, tab, newline and carriage return become \t, \n and \r, and any
// other control character (C0, DEL, C1) or byte that is not valid UTF-8
// becomes \xHH per byte, so `printf '%b'` gives back the exact bytes.
QByteArray escaped(QByteArrayView utf8);
inline QByteArray escaped(const QByteArray& utf8) {
    return escaped(QByteArrayView(utf8));
}
inline QByteArray escaped(const QString& text) {
    return escaped(QByteArrayView(text.toUtf8()));
}

// A JSON string literal, quotes included.
QByteArray jsonString(const QString& text);

// Columns the text takes on a terminal (wide characters count two).
int displayWidth(QStringView text);

// The end of `text` that fits into `columns`, behind an ellipsis when cut.
QString fitFromEnd(const QString& text, int columns);

}  // namespace tarnwick::cli
