// SPDX-License-Identifier: MIT
#pragma once
// Private to the engine: the one place that says what a format is.

#include <QByteArray>
#include <QByteArrayView>
#include <span>

#include "engine/formats/codecs.h"

namespace tarnwick {

// One row per format. Adding a format means adding a row here and a folder
// under engine/formats/.
struct FormatRow {
    FileFormat id;
    const char* name;
    // Leading bytes that identify the content; several spellings allowed.
    std::span<const QByteArrayView> magic;
    // Source extensions (lower case) whose files are written back in this
    // format under the same extension.
    std::span<const char* const> keptExtensions;
    Image (*decode)(const QByteArray& source, const CodecOptions& options);
    // Never null: formats written only as a fallback still encode.
    QByteArray (*encode)(const Image& image);
    // The same-format turn; null where a file of this content is always
    // decoded and encoded again.
    QByteArray (*turn)(const QByteArray& source, const TurnRequest& request,
                       const CodecOptions& options);
    // The stored orientation (1..8) of a file; null for formats that carry
    // no orientation tag.
    int (*storedOrientation)(const QByteArray& source);
    // The window's error report names the step that failed: the save step
    // of each output format, for a turn and for a flip.
    int saveStepRotate;
    int saveStepFlip;
};

// Every row, the content-only "Other" (read by Qt's plugins) last.
std::span<const FormatRow> formatTable();
const FormatRow& formatRow(FileFormat format);

// The format of a file's content, from its first bytes; Other for anything
// the magic numbers do not name (Qt's readers may still know it).
FileFormat sniffFormat(QByteArrayView data);

// The output format a source path is written in: its own when the
// extension is one a row keeps, BMP otherwise.
FileFormat outputFormatForExtension(const QString& lowerCaseExtension);

}  // namespace tarnwick
