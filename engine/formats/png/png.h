// SPDX-License-Identifier: MIT
#pragma once
// Private to the engine: what the PNG folder offers its row and the tests.

#include <QByteArray>
#include <QByteArrayView>
#include <cstdint>
#include <functional>

#include "engine/formats/formattable.h"
#include "engine/metadata/tagedit.h"

namespace tarnwick::png {

// The pixels only, with the same colour type, bit depth, interlacing and
// ancillary chunks as the source. `releaseSource`, when given, is called
// once the source is no longer read; `writableSource`, as in TurnRequest.
QByteArray transform(const QByteArray& source, Transform t, const CodecOptions& options,
                     const std::function<void()>& releaseSource = {},
                     char* writableSource = nullptr);
Image decode(const QByteArray& source, const CodecOptions& options);
QByteArray encode(const Image& image);
// Whether a turn of a picture of `rasterBytes` (as its samples are held)
// writes the result band by band, holding one raster instead of two: for
// pictures whose second raster would cost too much.
bool turnsInBands(std::uint64_t rasterBytes, const Limits& limits);

// The same-format turn: orientation from eXIf, a raw EXIF profile or XMP,
// the pixels by transform, then the tags and thumbnail made to match.
QByteArray turnFile(const QByteArray& source, const TurnRequest& request,
                    const CodecOptions& options);
// The orientation (1..8) the file's EXIF asks for, else its XMP; 1 when
// neither does.
int storedOrientation(const QByteArray& source);

// Calls `visit` for the EXIF and XMP blobs of the file (eXIf, raw EXIF
// profiles in tEXt or zTXt, XMP in iTXt); a value `visit` returns replaces
// the blob. Returns the rewritten file, or the input when nothing changed.
QByteArray rewriteBlobs(const QByteArray& file, const metadata::BlobVisitor& visit);

// The frames an animated PNG declares in its animation control chunk, when
// that comes before the image data (after it, the file is a still picture);
// 1 for anything else.
int frameCount(QByteArrayView file);

// The same-format turn of a non-interlaced still PNG of eight or sixteen
// bits a sample whose raster is past Limits::streamAboveBytes, from file to
// file in bounded memory (see FormatRow::streamedTurn); false for others.
bool streamedTurn(const StreamedFiles& files, const TurnRequest& request,
                  const CodecOptions& options);
// What such a turn holds in memory.
std::uint64_t streamedTurnBytes(std::uint64_t width, std::uint64_t height,
                                std::uint64_t bytesPerPixel);

// The rasters a turn or decode of the file holds, from its header.
Footprint footprint(const io::FileHead& head, bool sameFormat, const Limits& limits);

}  // namespace tarnwick::png
