// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace tarnwick {

// The whole content of a regular file of at most `maxBytes`, read through
// one descriptor whose type and size are checked once it is open, so a FIFO,
// a device or a huge file put in a file's place neither blocks nor floods
// the program. Nothing when the path names no such file; a read error
// throws Failure.
std::optional<QByteArray> readSmallFile(const QString& path, qint64 maxBytes);

}  // namespace tarnwick
