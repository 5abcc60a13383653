// SPDX-License-Identifier: MIT
#pragma once
// Private to the engine: the per-file job the batch run calls.

#include <QByteArray>

#include "engine/formats/codecs.h"

namespace tarnwick {

// Decodes by content, turns, encodes as `output`; uses the format's own
// same-format turn where content and output agree. Throws ImageError.
QByteArray convert(const QByteArray& source, FileFormat output, const TurnRequest& request,
                   const CodecOptions& options);

}  // namespace tarnwick
