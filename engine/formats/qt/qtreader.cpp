// SPDX-License-Identifier: MIT
#include "engine/formats/qt/qtreader.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImage>
#include <QImageReader>
#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/formats/bmp/bmp.h"
#include "engine/metadata/tagedit.h"

namespace tarnwick::qtreader {
namespace {

std::uint64_t littleEndian(const QByteArray& bytes, qsizetype at, int size) {
    std::uint64_t v = 0;
    for (int i = size - 1; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(bytes[at + i]);
    return v;
}

// Qt's BMP reader fills the rows of a short file with black without a word.
// An uncompressed BMP's length follows from its header, so a short one is
// refused here; anything this check does not understand is left to Qt.
void requireCompleteBmp(const QByteArray& source) {
    if (!source.startsWith("BM") || source.size() < 34) return;
    const std::uint64_t pixelOffset = littleEndian(source, 10, 4);
    if (littleEndian(source, 14, 4) < 40) return;  // old OS/2 headers
    const auto width = static_cast<std::int32_t>(littleEndian(source, 18, 4));
    const auto height = static_cast<std::int32_t>(littleEndian(source, 22, 4));
    const std::uint64_t bitCount = littleEndian(source, 28, 2);
    const std::uint64_t compression = littleEndian(source, 30, 4);
    const bool uncompressed = compression == 0 || compression == 3 || compression == 6;
    if (!uncompressed || width <= 0 || height == 0 || bitCount == 0) return;
    const std::uint64_t rows = height < 0 ? -std::int64_t{height} : std::uint64_t(height);
    const std::uint64_t rowBits = std::uint64_t(width) * bitCount;
    const std::uint64_t rowBytes = (rowBits + 31) / 32 * 4;
    // Some writers leave off the padding of the last row.
    const std::uint64_t needed = pixelOffset + rowBytes * (rows - 1) + (rowBits + 7) / 8;
    if (needed > std::uint64_t(source.size()))
        throw ImageError(Stage::Load,
                         QStringLiteral("The BMP file is incomplete: it ends before its last row "
                                        "of pixels"));
}

// Qt's WebP reader reports no orientation, yet cameras, phones and editors
// store one in the container's EXIF chunk (or in XMP): read it from the RIFF
// chunks, EXIF first, as for every other format. 0 when there is none.
int webpOrientation(const QByteArray& source) {
    if (source.size() < 12 || !source.startsWith("RIFF") || source.mid(8, 4) != "WEBP") return 0;
    int fromExif = 0, fromXmp = 0;
    for (qsizetype at = 12; at + 8 <= source.size();) {
        const QByteArrayView id = QByteArrayView(source).sliced(at, 4);
        const std::uint64_t size = littleEndian(source, at + 4, 4);
        if (size > std::uint64_t(source.size() - at - 8)) break;
        QByteArray data = source.mid(at + 8, qsizetype(size));
        if (id == "EXIF" && !fromExif) {
            // Some writers keep the JPEG APP1 prefix.
            if (data.startsWith(QByteArrayView("Exif\0\0", 6))) data.remove(0, 6);
            fromExif = metadata::exifOrientation(data);
        } else if (id == "XMP " && !fromXmp) {
            fromXmp = metadata::xmpOrientation(data);
        }
        at += 8 + qsizetype(size) + qsizetype(size & 1);
    }
    return fromExif ? fromExif : fromXmp;
}

ImageError unreadable(const QString& why) {
    return ImageError(Stage::Load, QStringLiteral("Not a picture Tarnwick can read: %1").arg(why));
}

}  // namespace

Image decode(const QByteArray& source, const CodecOptions& options) {
    QBuffer buffer;
    buffer.setData(source);
    if (!buffer.open(QIODevice::ReadOnly)) throw unreadable(buffer.errorString());
    QImageReader reader(&buffer);
    reader.setAutoTransform(false);
    if (!reader.canRead()) throw unreadable(reader.errorString());
    const int count = reader.imageCount();
    // Icons and cursors: reserved 0, type 1 or 2 (the reader names no format).
    const bool icon = source.startsWith(QByteArrayView("\0\0\1\0", 4)) ||
                      source.startsWith(QByteArrayView("\0\0\2\0", 4));
    // Not every plugin knows the size before decoding; for those the
    // allocation limit below is the guard.
    const QSize size = reader.size();
    if (size.isValid()) checkDecodedSize(size.width(), size.height(), 4, options.limits);
    requireCompleteBmp(source);

    QImage picture;
    if (icon) {
        // One picture in several sizes: the largest is the picture.
        const int entry = bmp::largestIconEntry(source);
        if (std::optional<Image> exact = bmp::decodeIconEntry(source, entry, options))
            return *std::move(exact);
        if (entry > 0) reader.jumpToImage(entry);
    }
    if (!reader.read(&picture)) throw unreadable(reader.errorString());
    if (picture.isNull()) throw unreadable(reader.errorString());
    checkDecodedSize(picture.width(), picture.height(), 4, options.limits);

    Image image;
    image.width = picture.width();
    image.height = picture.height();
    image.layout = picture.hasAlphaChannel() ? Image::Layout::Rgba8 : Image::Layout::Rgb8;
    const QImage converted =
        picture.convertToFormat(image.hasAlpha() ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    picture = QImage();
    if (converted.isNull())
        throw ImageError(Stage::Load, QStringLiteral("Out of memory while reading the picture"));
    const auto rowBytes = static_cast<std::size_t>(image.stride());
    image.pixels.resize(rowBytes * static_cast<std::size_t>(image.height));
    for (int y = 0; y < image.height; ++y)
        std::memcpy(image.pixels.data() + rowBytes * static_cast<std::size_t>(y),
                    converted.constScanLine(y), rowBytes);
    if (!icon && count > 1) image.frames = count;
    const QColorSpace colorSpace = converted.colorSpace();
    if (colorSpace.isValid()) image.iccProfile = colorSpace.iccProfile();
    return image;
}

int storedOrientation(const QByteArray& source) {
    if (const int webp = webpOrientation(source)) return webp;
    QBuffer buffer;
    buffer.setData(source);
    if (!buffer.open(QIODevice::ReadOnly)) return 1;
    QImageReader reader(&buffer);
    // Qt names the same eight cases as the orientation tag, by what they do.
    switch (reader.transformation()) {
        case QImageIOHandler::TransformationNone:
            return 1;
        case QImageIOHandler::TransformationMirror:
            return 2;
        case QImageIOHandler::TransformationRotate180:
            return 3;
        case QImageIOHandler::TransformationFlip:
            return 4;
        case QImageIOHandler::TransformationFlipAndRotate90:
            return 5;  // transpose
        case QImageIOHandler::TransformationRotate90:
            return 6;
        case QImageIOHandler::TransformationMirrorAndRotate90:
            return 7;  // transverse
        case QImageIOHandler::TransformationRotate270:
            return 8;
    }
    return 1;
}

}  // namespace tarnwick::qtreader
