// SPDX-License-Identifier: MIT
#include "engine/formats/formattable.h"

#include <array>

#include "engine/core/orientation.h"
#include "engine/formats/heif/heif.h"
#include "engine/metadata/blobsplice.h"

namespace tarnwick {
namespace {

// JPEG and PNG keep their orientation in EXIF or XMP blobs: the pixels turn
// in the codec, then the blobs are edited to match.
template <FileFormat Format, QByteArray (*TurnPixels)(const QByteArray&, Transform,
                                                      const CodecOptions&, const TurnRequest&)>
QByteArray turnTaggedFile(const QByteArray& source, const TurnRequest& request,
                          const CodecOptions& options) {
    const int stored =
        request.applyStoredOrientation ? containers::orientationTag(source, Format) : 1;
    const OrientedTurn plan = orientTurn(stored, request.turn, request.applyStoredOrientation);
    QByteArray turned = TurnPixels(source, plan.pixels, options, request);
    return containers::adjustMetadata(std::move(turned), Format, plan.pixels, plan.resetTag,
                                      request.turnThumbnail);
}

// A JPEG's source is small next to its coefficients, and its segments are
// spliced into the result: it is kept to the end.
QByteArray turnJpegPixels(const QByteArray& source, Transform t, const CodecOptions& options,
                          const TurnRequest& request) {
    return jpeg::transform(source, t, options, request.notes);
}

// PNG keeps its exact pixels on every turn.
QByteArray turnPngPixels(const QByteArray& source, Transform t, const CodecOptions& options,
                         const TurnRequest& request) {
    return png::transform(source, t, options, request.releaseSource, request.writableSource);
}

template <FileFormat Format>
int blobOrientation(const QByteArray& source) {
    return containers::orientationTag(source, Format);
}

// Orientation is not a GIF concept.
QByteArray turnGif(const QByteArray& source, const TurnRequest& request,
                   const CodecOptions& options) {
    return gif::transform(source, request.turn, options);
}

// The start marker alone: a file damaged right after it is still a JPEG,
// for the JPEG codec to repair or refuse in its own words.
constexpr std::array<QByteArrayView, 1> kJpegMagic{QByteArrayView("\xFF\xD8", 2)};
constexpr std::array<QByteArrayView, 1> kPngMagic{QByteArrayView("\x89PNG\r\n\x1A\n", 8)};
constexpr std::array<QByteArrayView, 2> kGifMagic{QByteArrayView("GIF87a", 6),
                                                  QByteArrayView("GIF89a", 6)};
// Classic TIFF (42) and BigTIFF (43), in either byte order.
constexpr std::array<QByteArrayView, 4> kTiffMagic{
    QByteArrayView("II*\0", 4), QByteArrayView("MM\0*", 4), QByteArrayView("II+\0", 4),
    QByteArrayView("MM\0+", 4)};
constexpr std::array<QByteArrayView, 1> kBmpMagic{QByteArrayView("BM", 2)};

// jpeg and tiff keep their own spelling, so scan.jpeg and scan.tiff do not
// both end up as one BMP.
constexpr std::array<const char*, 2> kJpegExtensions{"jpg", "jpeg"};
constexpr std::array<const char*, 1> kPngExtensions{"png"};
constexpr std::array<const char*, 1> kGifExtensions{"gif"};
constexpr std::array<const char*, 2> kTiffExtensions{"tif", "tiff"};
constexpr std::array<const char*, 3> kHeifExtensions{"heic", "heif", "avif"};

const std::array<FormatRow, 7> kTable{{
    {FileFormat::Jpeg, "JPEG", kJpegMagic, kJpegExtensions, jpeg::decode, jpeg::encode,
     turnTaggedFile<FileFormat::Jpeg, turnJpegPixels>, blobOrientation<FileFormat::Jpeg>, 150, 212},
    {FileFormat::Png, "PNG", kPngMagic, kPngExtensions, png::decode, png::encode,
     turnTaggedFile<FileFormat::Png, turnPngPixels>, blobOrientation<FileFormat::Png>, 162, 224},
    {FileFormat::Gif, "GIF", kGifMagic, kGifExtensions, gif::decode, gif::encode, turnGif, nullptr,
     156, 218},
    {FileFormat::Tiff, "TIFF", kTiffMagic, kTiffExtensions, tiff::decode, tiff::encode,
     tiff::transform, tiff::storedOrientation, 168, 230},
    // Sniffed by its file type box's brands, which no fixed prefix names.
    // Readers apply its rotation and mirror properties themselves: no
    // stored orientation is applied on top.
    {FileFormat::Heif,
     "HEIF",
     {},
     kHeifExtensions,
     heif::decode,
     heif::encode,
     heif::transform,
     nullptr,
     144,
     206},
    // Files that are not written back in their own format become BMP.
    {FileFormat::Bmp,
     "BMP",
     kBmpMagic,
     {},
     bmp::decode,
     bmp::encode,
     bmp::transform,
     nullptr,
     144,
     206},
    // Whatever Qt's image plugins can read; written as BMP.
    {FileFormat::Other,
     "other",
     {},
     {},
     qtreader::decode,
     bmp::encode,
     nullptr,
     qtreader::storedOrientation,
     144,
     206},
}};

}  // namespace

ImageError notLossless(const QString& reason) {
    return ImageError(
        Stage::Save,
        QStringLiteral("Not turned, since only lossless turns are asked for: %1").arg(reason));
}

std::span<const FormatRow> formatTable() {
    return kTable;
}

const FormatRow& formatRow(FileFormat format) {
    for (const FormatRow& row : kTable)
        if (row.id == format) return row;
    return kTable.back();
}

FileFormat sniffFormat(QByteArrayView data) {
    for (const FormatRow& row : kTable)
        for (const QByteArrayView magic : row.magic)
            if (data.startsWith(magic)) return row.id;
    if (heif::sniff(data)) return FileFormat::Heif;
    return FileFormat::Other;
}

FileFormat outputFormatForExtension(const QString& lowerCaseExtension) {
    for (const FormatRow& row : kTable)
        for (const char* kept : row.keptExtensions)
            if (lowerCaseExtension == QLatin1String(kept)) return row.id;
    return FileFormat::Bmp;
}

}  // namespace tarnwick
