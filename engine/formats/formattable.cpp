// SPDX-License-Identifier: MIT
#include "engine/formats/formattable.h"

#include <array>

#include "engine/formats/bmp/bmp.h"
#include "engine/formats/gif/gif.h"
#include "engine/formats/heif/heif.h"
#include "engine/formats/ico/ico.h"
#include "engine/formats/jpeg/jpeg.h"
#include "engine/formats/png/png.h"
#include "engine/formats/qt/qtreader.h"
#include "engine/formats/tiff/tiff.h"

namespace tarnwick {
namespace {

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
constexpr std::array<const char*, 2> kIconExtensions{"ico", "cur"};

const std::array<FormatRow, 8> kTable{{
    {.id = FileFormat::Jpeg,
     .name = "JPEG",
     .magic = kJpegMagic,
     .keptExtensions = kJpegExtensions,
     .decode = jpeg::decode,
     .encode = jpeg::encode,
     .lossyEncode = true,
     .turn = jpeg::turnFile,
     .storedOrientation = jpeg::storedOrientation,
     .footprint = jpeg::footprint,
     .startUp = jpeg::startUp,
     .releaseWorkerState = jpeg::releaseKeptCoefficients},
    {.id = FileFormat::Png,
     .name = "PNG",
     .magic = kPngMagic,
     .keptExtensions = kPngExtensions,
     .decode = png::decode,
     .encode = png::encode,
     .turn = png::turnFile,
     .streamedTurn = png::streamedTurn,
     .storedOrientation = png::storedOrientation,
     .pictureCount = png::frameCount,
     .footprint = png::footprint},
    {.id = FileFormat::Gif,
     .name = "GIF",
     .magic = kGifMagic,
     .keptExtensions = kGifExtensions,
     .decode = gif::decode,
     .encode = gif::encode,
     .turn = gif::turnFile,
     .footprint = gif::footprint},
    {.id = FileFormat::Tiff,
     .name = "TIFF",
     .magic = kTiffMagic,
     .keptExtensions = kTiffExtensions,
     .decode = tiff::decode,
     .encode = tiff::encode,
     .turn = tiff::transform,
     .streamedTurn = tiff::streamedTurn,
     .storedOrientation = tiff::storedOrientation,
     .pictures = PictureKind::Pages,
     .footprint = tiff::footprint,
     .startUp = tiff::installMessageHandlers},
    // Sniffed by its file type box's brands, which no fixed prefix names.
    // Readers apply its rotation and mirror properties themselves: no
    // stored orientation is applied on top.
    {.id = FileFormat::Heif,
     .name = "HEIF",
     .magic = {},
     .keptExtensions = kHeifExtensions,
     .decode = heif::decode,
     .encode = heif::encode,
     .turn = heif::transform,
     .footprint = heif::footprint,
     .sniff = heif::sniff},
    // Icons and cursors, sniffed by their directory's head (no fixed prefix
    // names both kinds and a count of pictures). Bitmap arrays, which Qt
    // names icons too, are content of the last row.
    {.id = FileFormat::Ico,
     .name = "ICO",
     .magic = {},
     .keptExtensions = kIconExtensions,
     .decode = ico::decode,
     .encode = ico::encode,
     .turn = ico::turnFile,
     .footprint = ico::footprint,
     .sniff = ico::isIcon},
    // Files that are not written back in their own format become BMP.
    {.id = FileFormat::Bmp,
     .name = "BMP",
     .magic = kBmpMagic,
     .keptExtensions = {},
     .decode = bmp::decode,
     .encode = bmp::encode,
     .turn = bmp::transform,
     .footprint = bmp::footprint},
    // Whatever Qt's image plugins can read; written as BMP.
    {.id = FileFormat::Other,
     .name = "other",
     .magic = {},
     .keptExtensions = {},
     .decode = qtreader::decode,
     .encode = bmp::encode,
     .storedOrientation = qtreader::storedOrientation,
     .footprint = qtreader::footprint},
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
    for (const FormatRow& row : kTable)
        if (row.sniff && row.sniff(data)) return row.id;
    return FileFormat::Other;
}

FileFormat outputFormatForExtension(const QString& lowerCaseExtension) {
    for (const FormatRow& row : kTable)
        for (const char* kept : row.keptExtensions)
            if (lowerCaseExtension == QLatin1String(kept)) return row.id;
    return FileFormat::Bmp;
}

QString outputExtension(const QString& lowerCaseExtension) {
    // A kept format keeps the source's own spelling of its extension.
    if (outputFormatForExtension(lowerCaseExtension) != FileFormat::Bmp) return lowerCaseExtension;
    return QStringLiteral("bmp");
}

bool startFormats() {
    for (const FormatRow& row : kTable)
        if (row.startUp && !row.startUp()) return false;
    return true;
}

void releaseWorkerState() {
    for (const FormatRow& row : kTable)
        if (row.releaseWorkerState) row.releaseWorkerState();
}

}  // namespace tarnwick
