// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>
#include <optional>

class QUrl;

// File names are bytes to the system and text to the program. Every path
// going to or coming from the system passes through here, so that a name
// that is not valid UTF-8 (an archive from another system, say) reaches the
// same file again: each byte that is not part of a well-formed UTF-8
// sequence becomes the lone code unit U+DC80 + byte, which valid text never
// holds, and becomes that byte again on the way back. Qt's own conversions
// (QFile::encodeName and friends, QDir, QFileInfo) turn such bytes into
// U+FFFD and lose them, so paths never go through them.
namespace tarnwick::io {

// The name as text, losslessly.
QString fromNativeName(QByteArrayView bytes);

// The bytes a name stands for. A lone surrogate that no byte stands for
// (which only text made elsewhere holds) is written as its three-byte form.
QByteArray toNativeName(QStringView name);

// The byte a code unit stands for, when it is one of the escapes.
std::optional<unsigned char> escapedByte(QChar c);

// True when the name holds an escaped byte, so the system's spelling of it
// is not valid UTF-8.
bool holdsEscapedBytes(QStringView name);

// The length of the well-formed UTF-8 sequence at `i` and its code point,
// or 0 when the bytes there are not one (overlong forms and encoded
// surrogates included).
int utf8SequenceAt(QByteArrayView bytes, qsizetype i, char32_t* codePoint);

// The path with links, "." and ".." resolved, as realpath(3) gives it;
// nothing when it does not exist.
std::optional<QString> realPath(const QString& path);

// An absolute form of the path, without "." or ".." and without asking the
// file system about links; relative paths start at the current folder.
QString absoluteCleanPath(const QString& path);

// The current folder, as an absolute path.
QString currentFolder();

// True when the path names a folder, or a regular file (links followed).
bool isFolder(const QString& path);
bool isRegularFile(const QString& path);

// The local path of a file:// address, its percent-escapes taken as the
// name's bytes (QUrl::toLocalFile turns bytes that are not UTF-8 into U+FFFD).
QString fromFileUrl(const QUrl& url);

}  // namespace tarnwick::io
