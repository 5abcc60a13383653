// SPDX-License-Identifier: MIT
#include "engine/metadata/tagedit.h"

#include <atomic>
#include <exiv2/exiv2.hpp>
#include <mutex>

#include "engine/core/image.h"

namespace tarnwick::metadata {
namespace {

std::mutex gXmpMutex;
std::atomic<bool> gSimulateWriteFailure{false};

void failIfSimulated() {
    if (gSimulateWriteFailure)
        throw Exiv2::Error(Exiv2::kerErrorMessage, "simulated write failure");
}

// An orientation that had to be reset and was not leaves the turned pixels
// tagged as the source was: that output would show them wrongly.
[[noreturn]] void failReset(const char* why) {
    throw ImageError(
        Stage::Save,
        QStringLiteral("The orientation tag could not be reset: %1").arg(QString::fromUtf8(why)));
}

void lockXmp(void*, bool lock) {
    if (lock)
        gXmpMutex.lock();
    else
        gXmpMutex.unlock();
}

const Exiv2::byte* bytes(const QByteArray& data) {
    return reinterpret_cast<const Exiv2::byte*>(data.constData());
}

int orientationOf(const Exiv2::Metadatum& datum) {
    const long value = datum.toLong();
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 0;
}

// Swaps the values of two tags holding a picture's width and height.
template <class Data, class Key>
bool swapDimensions(Data& data, const char* widthKey, const char* heightKey) {
    auto w = data.findKey(Key(widthKey));
    auto h = data.findKey(Key(heightKey));
    if (w == data.end() || h == data.end()) return false;
    const auto wv = w->getValue();
    const auto hv = h->getValue();
    w->setValue(hv.get());
    h->setValue(wv.get());
    return true;
}

std::string value(const Exiv2::ExifData& exif, const char* key) {
    const auto it = exif.findKey(Exiv2::ExifKey(key));
    return it == exif.end() ? std::string() : it->toString();
}

void turnThumbnail(Exiv2::ExifData& exif, Transform applied, const ThumbnailTurn& turn) {
    Exiv2::ExifThumbC reader(exif);
    if (std::string(reader.mimeType()) != "image/jpeg") return;
    const Exiv2::DataBuf thumb = reader.copy();
    if (thumb.size_ <= 0) return;
    try {
        if (!turn) throw std::runtime_error("no way to turn the thumbnail");
        const QByteArray turned =
            turn(QByteArray(reinterpret_cast<const char*>(thumb.pData_), thumb.size_), applied);
        Exiv2::ExifThumb(exif).setJpegThumbnail(bytes(turned), static_cast<long>(turned.size()));
    } catch (const std::exception&) {
        // A thumbnail that cannot be turned is dropped rather than left
        // showing the picture the wrong way round.
        Exiv2::ExifThumb(exif).erase();
    }
}

}  // namespace

bool initialize() {
    static const bool ok = [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        return Exiv2::XmpParser::initialize(lockXmp, nullptr);
    }();
    return ok;
}

int exifOrientation(const QByteArray& tiffExif) {
    if (tiffExif.size() < 8) return 0;
    try {
        Exiv2::ExifData exif;
        Exiv2::ExifParser::decode(exif, bytes(tiffExif), static_cast<uint32_t>(tiffExif.size()));
        const auto it = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
        return it == exif.end() ? 0 : orientationOf(*it);
    } catch (const std::exception&) {
        return 0;
    }
}

int xmpOrientation(const QByteArray& xmpPacket) {
    if (xmpPacket.isEmpty()) return 0;
    initialize();
    try {
        Exiv2::XmpData xmp;
        if (Exiv2::XmpParser::decode(xmp, xmpPacket.toStdString()) != 0) return 0;
        const auto it = xmp.findKey(Exiv2::XmpKey("Xmp.tiff.Orientation"));
        return it == xmp.end() ? 0 : orientationOf(*it);
    } catch (const std::exception&) {
        return 0;
    }
}

void simulateWriteFailure(bool on) {
    gSimulateWriteFailure = on;
}

QByteArray adjustExif(const QByteArray& tiffExif, Transform applied, bool resetOrientation,
                      const ThumbnailTurn& turnThumbnailBy) {
    if (tiffExif.size() < 8) return tiffExif;
    bool mustReset = false;
    try {
        Exiv2::ExifData exif;
        const Exiv2::ByteOrder order = Exiv2::ExifParser::decode(
            exif, bytes(tiffExif), static_cast<uint32_t>(tiffExif.size()));
        bool changed = false;
        const auto orientation = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
        if (resetOrientation && orientation != exif.end() && orientation->toLong() != 1) {
            mustReset = true;
            orientation->setValue("1");
            changed = true;
        }
        if (swapsAxes(applied)) {
            changed |= swapDimensions<Exiv2::ExifData, Exiv2::ExifKey>(
                exif, "Exif.Photo.PixelXDimension", "Exif.Photo.PixelYDimension");
            changed |= swapDimensions<Exiv2::ExifData, Exiv2::ExifKey>(
                exif, "Exif.Image.ImageWidth", "Exif.Image.ImageLength");
            // Resolution is per axis too; it only differs for non-square pixels.
            if (value(exif, "Exif.Image.XResolution") != value(exif, "Exif.Image.YResolution"))
                changed |= swapDimensions<Exiv2::ExifData, Exiv2::ExifKey>(
                    exif, "Exif.Image.XResolution", "Exif.Image.YResolution");
        }
        if (applied != Transform::Identity &&
            exif.findKey(Exiv2::ExifKey("Exif.Thumbnail.JPEGInterchangeFormat")) != exif.end()) {
            turnThumbnail(exif, applied, turnThumbnailBy);
            changed = true;
        }
        if (!changed) return tiffExif;
        failIfSimulated();
        QByteArray inPlace = tiffExif;
        Exiv2::Blob blob;
        const Exiv2::WriteMethod method =
            Exiv2::ExifParser::encode(blob, reinterpret_cast<Exiv2::byte*>(inPlace.data()),
                                      static_cast<uint32_t>(inPlace.size()), order, exif);
        if (method == Exiv2::wmNonIntrusive) return inPlace;
        return QByteArray(reinterpret_cast<const char*>(blob.data()),
                          static_cast<qsizetype>(blob.size()));
    } catch (const std::exception& e) {
        if (mustReset) failReset(e.what());
        // Only dimensions or a thumbnail were left as they were.
        return tiffExif;
    }
}

QByteArray adjustXmp(const QByteArray& xmpPacket, Transform applied, bool resetOrientation) {
    if (xmpPacket.isEmpty()) return xmpPacket;
    initialize();
    bool mustReset = false;
    try {
        Exiv2::XmpData xmp;
        if (Exiv2::XmpParser::decode(xmp, xmpPacket.toStdString()) != 0) return xmpPacket;
        bool changed = false;
        const auto orientation = xmp.findKey(Exiv2::XmpKey("Xmp.tiff.Orientation"));
        if (resetOrientation && orientation != xmp.end() && orientation->toLong() != 1) {
            mustReset = true;
            orientation->setValue("1");
            changed = true;
        }
        if (swapsAxes(applied)) {
            changed |= swapDimensions<Exiv2::XmpData, Exiv2::XmpKey>(
                xmp, "Xmp.exif.PixelXDimension", "Xmp.exif.PixelYDimension");
            changed |= swapDimensions<Exiv2::XmpData, Exiv2::XmpKey>(xmp, "Xmp.tiff.ImageWidth",
                                                                     "Xmp.tiff.ImageLength");
        }
        if (!changed) return xmpPacket;
        failIfSimulated();
        std::string packet;
        if (Exiv2::XmpParser::encode(packet, xmp, Exiv2::XmpParser::omitPacketWrapper) != 0) {
            if (mustReset) failReset("the XMP packet cannot be written");
            return xmpPacket;
        }
        // Keep the packet wrapper the source had, with its padding, so
        // readers that look for it still find it.
        if (xmpPacket.startsWith("<?xpacket")) {
            std::string wrapped;
            if (Exiv2::XmpParser::encode(wrapped, xmp, 0) == 0) packet = wrapped;
        }
        return QByteArray::fromStdString(packet);
    } catch (const ImageError&) {
        throw;
    } catch (const std::exception& e) {
        if (mustReset) failReset(e.what());
        return xmpPacket;
    }
}

int blobOrientation(const BlobWalk& walk) {
    int fromExif = 0, fromXmp = 0;
    walk([&](BlobKind kind, const QByteArray& blob) -> std::optional<QByteArray> {
        if (kind == BlobKind::Exif && !fromExif) fromExif = exifOrientation(blob);
        if (kind == BlobKind::Xmp && !fromXmp) fromXmp = xmpOrientation(blob);
        return std::nullopt;
    });
    if (fromExif) return fromExif;
    return fromXmp ? fromXmp : 1;
}

BlobVisitor turnedBlobs(Transform applied, bool resetOrientation,
                        const ThumbnailTurn& turnThumbnail) {
    return [=](BlobKind kind, const QByteArray& blob) {
        return std::optional<QByteArray>(
            kind == BlobKind::Exif ? adjustExif(blob, applied, resetOrientation, turnThumbnail)
                                   : adjustXmp(blob, applied, resetOrientation));
    };
}

}  // namespace tarnwick::metadata
