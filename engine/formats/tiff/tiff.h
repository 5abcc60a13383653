// SPDX-License-Identifier: MIT
#pragma once
// Private to the engine: what the TIFF folder offers its row and the tests.

#include <QByteArray>
#include <QByteArrayView>
#include <cstdint>

#include "engine/formats/formattable.h"

namespace tarnwick::tiff {

// Every page, keeping bit depth, samples, photometric, compression,
// resolution and ICC profile; each page's own orientation goes through the
// orientation rule, and its tags are reset with it.
QByteArray transform(const QByteArray& source, const TurnRequest& request,
                     const CodecOptions& options);
// The same turn from file to file in bounded memory, for files whose every
// page keeps whole-byte samples in one plane (not JPEG), one page at least
// past Limits::streamAboveBytes, and whose camera or GPS directories, if
// any, can stay where they are; false for others (see
// FormatRow::streamedTurn).
bool streamedTurn(const StreamedFiles& files, const TurnRequest& request,
                  const CodecOptions& options);
// What such a turn holds for a page of this size.
std::uint64_t streamedTurnBytes(std::uint64_t width, std::uint64_t height,
                                std::uint64_t bytesPerPixel);
Image decode(const QByteArray& source, const CodecOptions& options);  // first page, as stored
QByteArray encode(const Image& image);
// The first page's orientation tag (1..8); 1 when it has none.
int storedOrientation(const QByteArray& source);
// Process-wide libtiff set-up: its messages go to each handle, not stderr.
bool installMessageHandlers();
// From a page's header values: codings and colour models libtiff renders to
// 8-bit RGB(A) for the turn (old-style JPEG, PixarLog, log-luminance), and
// the sample sizes a page keeps as they are.
bool rendersCoding(std::uint32_t compression, std::uint32_t photometric);
bool keepsSampleSize(std::uint32_t bitsPerSample);

// The first page's raster, from its directory.
Footprint footprint(const io::FileHead& head, bool sameFormat, const Limits& limits);

}  // namespace tarnwick::tiff
