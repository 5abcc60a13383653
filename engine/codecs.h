#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include "image.h"
#include "transform.h"

// One family of functions per file format. Every function works on whole
// files held in memory and throws ImageError: Stage::Load for a source that
// cannot be read (missing data, damage, not that format, too large),
// Stage::Save for a result that cannot be encoded.
namespace tarnwick {

enum class FileFormat { Jpeg, Png, Gif, Tiff, Bmp, Other };

// The format of a file's content, from its first bytes; Other for anything
// the magic numbers do not name (Qt's readers may still know it).
FileFormat sniffFormat(QByteArrayView data);
QString formatName(FileFormat format);

struct CodecOptions {
    Limits limits;
    // Apply the source's orientation tag before the requested transform and
    // write the result upright with orientation 1.
    bool autoOrient = true;
};

namespace jpeg {
// Same-format path: a lossless DCT transform when it is perfect for the
// picture, otherwise decode, transform exactly and re-encode at the source's
// estimated quality and subsampling. Every marker is kept. `reencoded`, when
// given, tells which of the two it was.
QByteArray transform(const QByteArray& source, Transform t, const CodecOptions& options,
                     bool* reencoded = nullptr);
Image decode(const QByteArray& source, const CodecOptions& options);
QByteArray encode(const Image& image);
}  // namespace jpeg

namespace png {
// Same colour type, bit depth, interlacing and ancillary chunks as the source.
QByteArray transform(const QByteArray& source, Transform t, const CodecOptions& options);
Image decode(const QByteArray& source, const CodecOptions& options);
QByteArray encode(const Image& image);
}  // namespace png

namespace gif {
// Turns the colour indices of every frame; palettes, transparency, timing,
// disposal, loop count and extensions stay as they are.
QByteArray transform(const QByteArray& source, Transform t, const CodecOptions& options);
Image decode(const QByteArray& source, const CodecOptions& options);  // first frame
QByteArray encode(const Image& image);
}  // namespace gif

namespace tiff {
// Every page, keeping bit depth, samples, photometric, compression,
// resolution and ICC profile.
QByteArray transform(const QByteArray& source, Transform t, const CodecOptions& options);
Image decode(const QByteArray& source, const CodecOptions& options);  // first page
QByteArray encode(const Image& image);
}  // namespace tiff

namespace bmp {
// 24-bit, or 32-bit with alpha when the picture has alpha.
QByteArray encode(const Image& image);
}  // namespace bmp

namespace qtreader {
// Any format Qt's image plugins can read (bmp, webp, ppm, ico, ...).
Image decode(const QByteArray& source, const CodecOptions& options);
}  // namespace qtreader

// What a conversion did besides producing its result, for callers that
// report per file.
struct ConversionNotes {
    // The result went through a lossy encoder again instead of keeping the
    // source's coded data or exact pixels: a JPEG that could not be turned in
    // the DCT domain, or other content written as JPEG.
    bool reencoded = false;
};

// The whole per-file job: decode by content, transform, encode as `output`.
// Uses the format's own same-format path where content and output agree.
QByteArray convert(const QByteArray& source, FileFormat output, Transform t,
                   const CodecOptions& options, ConversionNotes* notes = nullptr);

}  // namespace tarnwick
