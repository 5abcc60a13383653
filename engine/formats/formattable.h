// SPDX-License-Identifier: MIT
#pragma once
// Private to the engine: the format contract, and the one table of formats.
//
// A format is a folder under engine/formats/ and one row of the table in
// formattable.cpp. The folder holds everything that knows the format's bytes:
// its codec, the walk over its container (JPEG segments, PNG chunks), the
// splicing of its metadata blobs, and the estimate of what turning one of its
// files holds; only structures several formats share (TIFF directories, as in
// EXIF and a JPEG's MPF index) live in io/. Its header (formats/NAME/NAME.h)
// declares the functions its row points at; outside formats/ only the tests
// include it. The pipeline (one file) and the batch run (many) ask the table
// only and name no format; metadata/ edits EXIF and XMP values handed to it by
// the formats and includes none of them. A new format adds its folder, its
// FileFormat value and row here, its files to engine/CMakeLists.txt and its
// tests; the contract test takes every row as it is.
//
// Every function of a row but streamedTurn works on whole files held in
// memory. Every function throws
// ImageError: Stage::Load for a source that cannot be read (missing data,
// damage, not that format, too large), Stage::Save for a result that cannot
// be encoded. An empty source never reaches them: the pipeline refuses it
// first.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>

#include "engine/core/image.h"
#include "engine/core/transform.h"
#include "engine/io/filehead.h"

namespace tarnwick {

// Which row; the batch run plans outputs by it. Other is content that only
// Qt's image plugins read.
enum class FileFormat { Jpeg, Png, Gif, Tiff, Bmp, Heif, Ico, Other };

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
    // Metadata the turn could not understand and kept as its bytes, or could
    // not keep byte for byte: "the XMP packet cannot be read; kept as it was".
    QStringList metadataNotices{};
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

// What turning one file holds at its peak besides its source and result,
// read from the head of the file: its rasters, or a JPEG's coefficients.
// All zero when the head cannot be read; the memory budget then guesses
// from the file's size.
struct Footprint {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t bytesPerPixel = 0;
    std::uint64_t rasters = 2;           // held at once
    std::uint64_t coefficientBytes = 0;  // held instead, when that is more
    // Held besides either: a result whose buffer grows as it is written
    // past the size it ends at.
    std::uint64_t growth = 0;
    // Set when the file goes the row's streamedTurn (see
    // Limits::streamAboveBytes): all it holds then, its bands and
    // compression buffers; neither its source nor its result is in memory.
    std::uint64_t streamed = 0;
    // A turn that moves no pixels (it edits the container only) holds no
    // raster: the layout is known, the rasters are simply not made.
    bool noRaster = false;

    std::uint64_t rasterBytes() const { return width * height * bytesPerPixel; }
    std::uint64_t held() const {
        return std::max(rasterBytes() * rasters, coefficientBytes) + growth;
    }
};

// The files a streamed turn works between. The output is made only once the
// turn knows it streams.
struct StreamedFiles {
    int source = -1;  // a regular file, read with pread
    std::uint64_t sourceSize = 0;
    // The output's temporary file, open for writing at its start, or -1
    // with `reason` set.
    std::function<int(QString* reason)> openOutput;
    // The folder a temporary file for the decoded picture goes to when
    // TMPDIR cannot take one: the output's.
    int spillBeside = -1;
};

// What the pictures of a file are called when it holds several.
enum class PictureKind { Frames, Pages };

// One row per format.
struct FormatRow {
    FileFormat id;
    // As the format is named to users: "JPEG".
    const char* name;
    // Leading bytes that identify the content; several spellings allowed.
    std::span<const QByteArrayView> magic;
    // Source extensions (lower case) whose files are written back in this
    // format under the same extension.
    std::span<const char* const> keptExtensions;
    Image (*decode)(const QByteArray& source, const CodecOptions& options);
    // Never null: formats written only as a fallback still encode.
    QByteArray (*encode)(const Image& image);
    // Whether encode goes through a lossy coder: a file of other content
    // written in this format is then reported as re-encoded.
    bool lossyEncode = false;
    // The same-format turn, whole: the stored orientation read and composed
    // with the request (orientTurn), the pixels moved once, and the format's
    // own metadata (tags, thumbnails, densities) made to match. Null where a
    // file of this content is always decoded and encoded again.
    QByteArray (*turn)(const QByteArray& source, const TurnRequest& request,
                       const CodecOptions& options) = nullptr;
    // The same-format turn of a file whose picture is past
    // Limits::streamAboveBytes, in bounded memory: read a piece at a time,
    // written as it is made, the decoded picture on disk where the order of
    // reading asks for it; the result is the same picture and metadata as
    // turn's. Returns false, having opened no output, for a file it leaves
    // to turn (a small one, a layout it does not stream). Null: always turn.
    bool (*streamedTurn)(const StreamedFiles& files, const TurnRequest& request,
                         const CodecOptions& options) = nullptr;
    // The stored orientation (1..8) of a file, for a decode that is turned
    // on the way to another format; null for formats that carry none.
    int (*storedOrientation)(const QByteArray& source) = nullptr;
    // The pictures of a file counted from its structure, before any are
    // decoded, so that a file whose other pictures would be lost is refused
    // first; null where only decoding counts them (Image::frames).
    int (*pictureCount)(QByteArrayView source) = nullptr;
    PictureKind pictures = PictureKind::Frames;
    // What turning a file holds, from its head; `sameFormat` when it is
    // written back in this format. Null: guessed from the file's size.
    Footprint (*footprint)(const io::FileHead& head, bool sameFormat,
                           const Limits& limits) = nullptr;
    // Process-wide set-up, once, when the engine starts; false fails it.
    bool (*startUp)() = nullptr;
    // Lets go of what the calling worker thread keeps for its next file of
    // this format (a reused buffer): called when it runs out of work, or
    // moves to a file of another format.
    void (*releaseWorkerState)() = nullptr;
    // For content no fixed prefix names (a box of brands): whether the
    // file's first bytes are this format's; asked after every row's magic.
    bool (*sniff)(QByteArrayView head) = nullptr;
};

// Every row, the content-only "Other" (read by Qt's plugins) last.
std::span<const FormatRow> formatTable();
const FormatRow& formatRow(FileFormat format);

// The format of a file's content, from its first bytes; Other for anything
// the magic numbers do not name (Qt's readers may still know it).
FileFormat sniffFormat(QByteArrayView data);

// The output format a source path is written in: its own when the
// extension is one a row keeps, BMP otherwise.
FileFormat outputFormatForExtension(const QString& lowerCaseExtension);
// The extension such an output gets: the source's own when kept, else "bmp".
QString outputExtension(const QString& lowerCaseExtension);

// Every row's start-up hook; false when one fails.
bool startFormats();
// Every row's releaseWorkerState hook, for the calling thread.
void releaseWorkerState();

// EXIF thumbnails are JPEG pictures whatever file holds them: the formats
// whose metadata carries one turn it by this (the JPEG folder's), and drop
// it when this throws.
QByteArray turnExifThumbnail(const QByteArray& thumbnail, Transform applied);

}  // namespace tarnwick
