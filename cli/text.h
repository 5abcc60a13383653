// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

// How the command line spells names and values in what it prints.
namespace tarnwick::cli {

// Text for one line of a terminal or a line-based consumer: every backslash
// is doubled, tab, newline and carriage return become \t, \n and \r, and any
// other control character (C0, DEL, C1) or byte that is not valid UTF-8
// becomes \xHH per byte, so `printf '%b'` gives back the exact bytes.
QByteArray escaped(QByteArrayView utf8);
inline QByteArray escaped(const QByteArray& utf8) {
    return escaped(QByteArrayView(utf8));
}
// Text the program holds, such as a path, by the bytes it stands for
// (engine/io/nativename.h), so a name that is not UTF-8 shows its bytes.
QByteArray escaped(const QString& text);

// A JSON string literal, quotes included. A byte of a name that is not
// UTF-8 is written as the escape \udc80 to \udcff that stands for it.
QByteArray jsonString(const QString& text);

// The bytes as lowercase hexadecimal digits, two a byte.
QByteArray hexBytes(QByteArrayView bytes);

// Columns the text takes on a terminal (wide characters count two).
int displayWidth(QStringView text);

// The end of `text` that fits into `columns`, behind an ellipsis when cut.
QString fitFromEnd(const QString& text, int columns);

}  // namespace tarnwick::cli
