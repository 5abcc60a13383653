// SPDX-License-Identifier: MIT
#pragma once
// Private to the engine: what the JPEG folder offers its row, the tests and
// the formats whose files hold JPEG data (TIFF pages, EXIF thumbnails).

#include <QByteArray>
#include <QByteArrayView>
#include <functional>
#include <optional>

#include "engine/formats/formattable.h"
#include "engine/metadata/tagedit.h"

namespace tarnwick::jpeg {

// The pixels only: a lossless DCT transform when it is perfect for the
// picture, otherwise decode, transform exactly and re-encode at the source's
// estimated quality (at least 95) with its subsampling turned along, or
// finer where that would differ visibly from the exact turn. Every
// marker is kept as it is. `notes`, when given, tells whether and why it
// re-encoded; with options.losslessOnly it refuses instead.
QByteArray transform(const QByteArray& source, Transform t, const CodecOptions& options,
                     TurnNotes* notes = nullptr);
Image decode(const QByteArray& source, const CodecOptions& options);
QByteArray encode(const Image& image);
// A lossless turn keeps the block that held its coefficients for the
// calling thread's next turn; this hands it back to the system.
void releaseKeptCoefficients();

// The same-format turn: orientation from the EXIF or XMP segments, the
// pixels by transform, then the tags, the thumbnail and the JFIF densities
// made to match.
QByteArray turnFile(const QByteArray& source, const TurnRequest& request,
                    const CodecOptions& options);
// The orientation (1..8) the file's EXIF asks for, else its XMP; 1 when
// neither does.
int storedOrientation(const QByteArray& source);

// Calls `visit` for the EXIF (binary, starting with the TIFF header) and XMP
// blobs of the APP1 segments before the first scan; a value `visit` returns
// replaces the blob, unless it no longer fits a segment. Returns the
// rewritten file, or the input when nothing changed.
QByteArray rewriteBlobs(const QByteArray& file, const metadata::BlobVisitor& visit);

// Coefficients or rasters a turn of the file holds, from its frame header.
Footprint footprint(const io::FileHead& head, bool sameFormat, const Limits& limits);
// Whether TurboJPEG can be set up at all.
bool startUp();

}  // namespace tarnwick::jpeg
