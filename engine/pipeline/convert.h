// SPDX-License-Identifier: MIT
#pragma once
// Private to the engine: the per-file job the batch run calls.

#include <QByteArray>

#include "engine/formats/formattable.h"

namespace tarnwick {

// Decodes by content, turns, encodes as `output`; uses the format's own
// same-format turn where content and output agree. Throws ImageError.
// A source moved in is let go as soon as it is no longer read.
QByteArray convert(QByteArray source, FileFormat output, const TurnRequest& request,
                   const CodecOptions& options);

// The same-format turn of a large file through its row's streamedTurn, from
// the open source to the output as it is made. False, with no output
// opened, for a file that goes through convert instead: another output
// format, a row that does not stream, a picture small enough to hold.
// Throws ImageError.
bool convertStreamed(const StreamedFiles& files, FileFormat output, const TurnRequest& request,
                     const CodecOptions& options);

}  // namespace tarnwick
