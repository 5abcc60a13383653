// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <functional>
#include <optional>

#include "engine/core/image.h"
#include "engine/core/transform.h"

// Private to the engine: the codec contract. Every format's folder
// implements these; formattable.cpp wires them into one row per format, and
// only the pipeline and the tests call them directly.
//
// Every function works on whole files held in memory and throws ImageError:
// Stage::Load for a source that cannot be read (missing data, damage, not
// that format, too large), Stage::Save for a result that cannot be encoded.
// An empty source never reaches them: the pipeline refuses it first.
namespace tarnwick {

enum class FileFormat { Jpeg, Png, Gif, Tiff, Bmp, Heif, Other };

// What a JPEG turn does when an edge that moves is not a whole number of
// blocks: decode and compress again, drop the partial blocks (at most 15
// pixels along that edge), or keep the picture data as it is and carry the
// turn in its EXIF orientation tag.
enum class ImperfectJpeg { Reencode, Trim, Tag };

struct CodecOptions {
    Limits limits;
    // Refuse a turn that would go through a lossy encoder again (see
    // notLossless) instead of re-encoding.
    bool losslessOnly = false;
    // Huffman tables made for this picture on a lossless JPEG turn: a few
    // percent smaller, for a thumbnail that has to fit where it was.
    bool fittedCoding = false;
    ImperfectJpeg imperfectJpeg = ImperfectJpeg::Reencode;
};

// What a turn did besides producing its result, for callers that report per
// file.
struct TurnNotes {
    // The result went through a lossy encoder again instead of keeping the
    // source's coded data or exact pixels: a JPEG that could not be turned in
    // the DCT domain, or other content written as JPEG.
    bool reencoded = false;
    // Why, when re-encoded, trimmed or tagged: "1000 x 750 is not a whole
    // number of 16 x 16 blocks".
    QString reason;
    // A JPEG that could not be turned whole yet stayed lossless (see
    // ImperfectJpeg): its partial edge blocks dropped, or the turn written
    // into its orientation tag.
    enum class Imperfect { None, Trimmed, Tagged };
    Imperfect imperfect = Imperfect::None;
};

// The refusal a lossless-only turn gives when it would have to re-encode.
ImageError notLossless(const QString& reason);

// What every same-format turn receives: the turn the user asked for, and
// whether the stored orientation is applied with it (and then reset).
struct TurnRequest {
    TurnRequest(Transform requested = Transform::Identity, bool applyStored = true)
        : turn(requested), applyStoredOrientation(applyStored) {}
    Transform turn;
    bool applyStoredOrientation;
    // Turns an embedded JPEG thumbnail; handed in by the pipeline.
    ThumbnailTurn turnThumbnail;
    // Where to tell what the turn did; may be null.
    TurnNotes* notes = nullptr;
    // Set by the pipeline when it holds the source's only copy: a codec
    // calls it once it reads nothing more of the source, so that a large
    // file's bytes go before its result is made. `source` is empty after it.
    std::function<void()> releaseSource;
    // Set along with releaseSource when the source's bytes are the
    // pipeline's alone: `source`'s own bytes, writable, which a codec may
    // rearrange in place once it has read them, before it lets them go.
    char* writableSource = nullptr;
};

namespace jpeg {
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
}  // namespace jpeg

namespace png {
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
// resolution and ICC profile; each page's own orientation goes through the
// orientation rule, and its tags are reset by the codec.
QByteArray transform(const QByteArray& source, const TurnRequest& request,
                     const CodecOptions& options);
Image decode(const QByteArray& source, const CodecOptions& options);  // first page, as stored
QByteArray encode(const Image& image);
// The first page's orientation tag (1..8); 1 when it has none.
int storedOrientation(const QByteArray& source);
// Process-wide libtiff set-up, made once by initializeEngine().
void installMessageHandlers();
// From a page's header values: codings and colour models libtiff renders to
// 8-bit RGB(A) for the turn (old-style JPEG, PixarLog, log-luminance), and
// the sample sizes a page keeps as they are.
bool rendersCoding(std::uint32_t compression, std::uint32_t photometric);
bool keepsSampleSize(std::uint32_t bitsPerSample);
}  // namespace tiff

namespace bmp {
// Every layout, by the engine's own reader.
Image decode(const QByteArray& source, const CodecOptions& options);
// Paletted bitmaps keep their bit depth, palette and run-length coding;
// others are decoded and encoded again.
QByteArray transform(const QByteArray& source, const TurnRequest& request,
                     const CodecOptions& options);
// 24-bit, or 32-bit with alpha when the picture has alpha.
QByteArray encode(const Image& image);
}  // namespace bmp

namespace qtreader {
// Any format Qt's image plugins can read (bmp, webp, ppm, ico, ...), as stored.
Image decode(const QByteArray& source, const CodecOptions& options);
// The orientation (1..8) the file's own metadata asks for, as Qt reads it.
int storedOrientation(const QByteArray& source);
}  // namespace qtreader

}  // namespace tarnwick
