// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <functional>
#include <optional>

#include "engine/core/transform.h"
#include "engine/formats/codecs.h"
#include "engine/metadata/tagedit.h"

// Private to the engine.
//
// Finding and replacing metadata blobs inside encoded files, without
// decoding or re-encoding any pixels.
namespace tarnwick::containers {

enum class BlobKind { Exif, Xmp };

// Calls `visit` for the EXIF (binary, starting with the TIFF header) and XMP
// blobs of a JPEG or PNG file; the result of `visit` replaces the blob when
// it returns a value. Returns the rewritten file (or the input unchanged).
using BlobVisitor = std::function<std::optional<QByteArray>(BlobKind, const QByteArray&)>;
QByteArray rewriteBlobs(const QByteArray& file, FileFormat format, const BlobVisitor& visit);

// The orientation (1..8) the file's metadata asks for: EXIF first, XMP
// tiff:Orientation where there is no EXIF orientation; 1 when neither.
// JPEG and PNG only; other formats give 1.
int orientationTag(const QByteArray& file, FileFormat format);

// The output's metadata after its pixels were moved by `applied`; see
// metadata::adjustExif for the thumbnail and for failures.
QByteArray adjustMetadata(const QByteArray& file, FileFormat format, Transform applied,
                          bool resetOrientation, const ThumbnailTurn& turnThumbnail);

}  // namespace tarnwick::containers
