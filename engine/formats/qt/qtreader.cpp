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
#include "engine/formats/ico/ico.h"
#include "engine/metadata/tagedit.h"

namespace tarnwick::qtreader {
namespace {

std::uint64_t littleEndian(const QByteArray& bytes, qsizetype at, int size) {
    std::uint64_t v = 0;
    for (int i = size - 1; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(bytes[at + i]);
    return v;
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

// A file a Qt reader knows but cannot decode, named by its format; Qt's
// own "Unable to read image data" says nothing a user can act on.
ImageError undecodable(const QImageReader& reader, const QByteArray& formatName) {
    const QString format = QString::fromLatin1(formatName).toUpper();
    if (reader.error() != QImageReader::InvalidDataError || format.isEmpty())
        return unreadable(reader.errorString());
    return ImageError(Stage::Load, QStringLiteral("The %1 file is damaged or incomplete: its "
                                                  "picture data cannot be read")
                                       .arg(format));
}

// What is wrong with a file no reader takes, in a user's words: files that
// begin almost like a known format are named as damaged copies of it.
ImageError unknownContent(const QByteArray& source) {
    const auto damaged = [](const char* format, const char* what) {
        return ImageError(Stage::Load, QStringLiteral("The %1 file is damaged: %2")
                                           .arg(QLatin1String(format), QLatin1String(what)));
    };
    const QByteArrayView d(source);
    if (d.startsWith("\x89PNG") || d.sliced(std::min<qsizetype>(12, d.size())).startsWith("IHDR"))
        return damaged("PNG", "its first bytes, which say it is a PNG, are broken");
    if (d.startsWith("GIF8")) return damaged("GIF", "its version is neither 87a nor 89a");
    if (d.startsWith(QByteArrayView("\0\0\1\0", 4)) || d.startsWith(QByteArrayView("\0\0\2\0", 4)))
        return damaged("icon", "its list of pictures is empty");
    if (d.startsWith("RIFF") && d.sliced(std::min<qsizetype>(8, d.size())).startsWith("WEBP"))
        return damaged("WebP", "its picture data cannot be read");
    return ImageError(Stage::Load,
                      QStringLiteral("The file is not a picture in any format Tarnwick reads: "
                                     "its content is not JPEG, PNG, GIF, TIFF, BMP, WebP, icon "
                                     "or another known format"));
}

}  // namespace

Image decode(const QByteArray& source, const CodecOptions& options) {
    // Bitmaps, icons and bitmap arrays go to the engine's own readers
    // (whose results Qt's readers do not match), wherever they come from.
    if (source.startsWith("BM")) return bmp::decode(source, options);
    if (ico::isIcon(source) || ico::isBitmapArray(source)) return ico::decode(source, options);
    QBuffer buffer;
    buffer.setData(source);
    if (!buffer.open(QIODevice::ReadOnly)) throw unreadable(buffer.errorString());
    QImageReader reader(&buffer);
    reader.setAutoTransform(false);
    if (!reader.canRead()) {
        if (reader.error() == QImageReader::UnsupportedFormatError) throw unknownContent(source);
        throw unreadable(reader.errorString());
    }
    const QByteArray format = QImageReader::imageFormat(&buffer);
    const int count = reader.imageCount();
    // Not every plugin knows the size before decoding; for those the
    // allocation limit below is the guard.
    const QSize size = reader.size();
    if (size.isValid()) checkDecodedSize(size.width(), size.height(), 4, options.limits);

    QImage picture;
    if (!reader.read(&picture) || picture.isNull()) throw undecodable(reader, format);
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
    if (count > 1) image.frames = count;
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
