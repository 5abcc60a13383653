// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QStringList>
#include <functional>
#include <optional>

#include "engine/core/image.h"

// Private to the engine.
//
// Orientation and the tags a turn changes, read and rewritten with Exiv2 on
// raw metadata blobs. Each format finds the blobs in its own container and
// splices them back its own way; nothing here knows a container.
namespace tarnwick::metadata {

enum class BlobKind { Exif, Xmp };

// Called by a format for each EXIF (binary, starting with the TIFF header)
// and XMP blob of a file; the value returned replaces the blob.
using BlobVisitor = std::function<std::optional<QByteArray>(BlobKind, const QByteArray&)>;
// Visits every blob of one file with the visitor given.
using BlobWalk = std::function<void(const BlobVisitor&)>;

// The orientation (1..8) the blobs ask for: EXIF first, XMP tiff:Orientation
// where there is no EXIF orientation; 1 when neither.
int blobOrientation(const BlobWalk& walk);

// The visitor that rewrites each blob of a file whose pixels were moved by
// `applied`: adjustExif and adjustXmp.
// A block that cannot be read is kept as its bytes, and said in `notices`
// when given.
BlobVisitor turnedBlobs(Transform applied, bool resetOrientation,
                        const ThumbnailTurn& turnThumbnail, QStringList* notices = nullptr);

// Sets Exiv2 up for use from several threads at once. Called by
// initializeEngine(); safe to call again.
bool initialize();

// The orientation tag (1..8) of binary EXIF data (a TIFF header and IFDs, as
// in a JPEG APP1 after "Exif\0\0" or a PNG eXIf chunk); 0 when the data has
// none or cannot be read.
int exifOrientation(const QByteArray& tiffExif);

// tiff:Orientation of an XMP packet; 0 when absent or unreadable.
int xmpOrientation(const QByteArray& xmpPacket);

// The EXIF data of a picture whose pixels were moved by `applied`: the
// orientation tag (where present) reset to 1 when `resetOrientation`, the
// pixel dimensions swapped when the axes swap, and a JPEG thumbnail moved
// the same way by `turnThumbnail` (dropped when that is empty or fails, so
// it never shows the picture the wrong way round). Everything else stays as
// it was; the data is rewritten in place where Exiv2 can. Returns the input
// unchanged when nothing needs changing or the data cannot be read. Throws
// ImageError(Stage::Save) when an orientation that needs resetting cannot
// be: the pixels have moved, so the old tag would show them wrongly.
QByteArray adjustExif(const QByteArray& tiffExif, Transform applied, bool resetOrientation,
                      const ThumbnailTurn& turnThumbnail = {});

// The same for an XMP packet: tiff:Orientation and the pixel dimensions.
QByteArray adjustXmp(const QByteArray& xmpPacket, Transform applied, bool resetOrientation);

// For tests: while on, every EXIF or XMP rewrite fails the way an Exiv2
// failure does, which no well-formed file triggers on demand.
void simulateWriteFailure(bool on);

}  // namespace tarnwick::metadata
