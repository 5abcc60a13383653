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

}  // namespace tarnwick
