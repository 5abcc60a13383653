// SPDX-License-Identifier: MIT
#include "engine/metadata/tagedit.h"

#include <atomic>
#include <exiv2/exiv2.hpp>
#include <mutex>

#include "engine/core/image.h"
#include "engine/metadata/exifedit.h"
#include "engine/metadata/xmpedit.h"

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

int exiv2ExifOrientation(const QByteArray& tiffExif) {
    try {
        Exiv2::ExifData exif;
        Exiv2::ExifParser::decode(exif, bytes(tiffExif), static_cast<uint32_t>(tiffExif.size()));
        const auto it = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
        return it == exif.end() ? 0 : orientationOf(*it);
    } catch (const std::exception&) {
        return 0;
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
    // The value the in-place edit would reset; Exiv2 reads what the walk
    // cannot.
    if (const auto tag = exifOrientationInPlace(tiffExif)) return *tag;
    return exiv2ExifOrientation(tiffExif);
}

namespace {

// The packet's orientation (0 when it has none); nullopt when Exiv2 cannot
// read the packet.
std::optional<int> readXmpOrientation(const QByteArray& xmpPacket) {
    if (xmpPacket.isEmpty()) return 0;
    initialize();
    try {
        Exiv2::XmpData xmp;
        if (Exiv2::XmpParser::decode(xmp, xmpPacket.toStdString()) != 0) return std::nullopt;
        const auto it = xmp.findKey(Exiv2::XmpKey("Xmp.tiff.Orientation"));
        return it == xmp.end() ? 0 : orientationOf(*it);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// adjustExif; a block the in-place walk cannot read is said in `notices`
// when given.
QByteArray adjustExifNoting(const QByteArray& tiffExif, Transform applied, bool resetOrientation,
                            const ThumbnailTurn& turnThumbnail, QStringList* notices) {
    const auto unreadable = [&] {
        if (notices)
            *notices << QStringLiteral("the EXIF block cannot be read and is kept as it was");
    };
    if (tiffExif.size() < 8) {
        unreadable();
        return tiffExif;
    }
    QByteArray edited = tiffExif;
    const ExifInPlaceEdit edit = editExifInPlace(edited, applied, resetOrientation, turnThumbnail);
    if (!edit.readable) unreadable();
    // Data the walk cannot follow is kept as it is; only an orientation
    // Exiv2 still finds in it makes that a failure.
    const bool mustReset =
        resetOrientation && (edit.readable ? edit.orientation && *edit.orientation != 1
                                           : exiv2ExifOrientation(tiffExif) > 1);
    try {
        if (mustReset && !edit.orientationReset)
            throw std::runtime_error(edit.readable ? "its value cannot be rewritten in place"
                                                   : "the EXIF directories cannot be read");
        if (!edit.changed) return tiffExif;
        failIfSimulated();
        if (mustReset && exiv2ExifOrientation(edited) > 1)
            throw std::runtime_error("the EXIF data still holds the old value");
        return edited;
    } catch (const std::exception& e) {
        if (mustReset) failReset(e.what());
        // Only dimensions or a thumbnail were left as they were.
        return tiffExif;
    }
}

// adjustXmp; a packet Exiv2 cannot read is said in `notices` when given.
QByteArray adjustXmpNoting(const QByteArray& xmpPacket, Transform applied, bool resetOrientation,
                           QStringList* notices) {
    const std::optional<int> before = readXmpOrientation(xmpPacket);
    if (notices && !before)
        *notices << QStringLiteral("the XMP packet cannot be read and is kept as it was");
    if (xmpPacket.isEmpty()) return xmpPacket;
    const bool mustReset = resetOrientation && before.value_or(0) > 1;
    try {
        const XmpInPacketEdit edit = editXmpInPacket(xmpPacket, applied, resetOrientation);
        if (mustReset && edit.orientationsFound == 0)
            throw std::runtime_error("the XMP orientation is in a form that cannot be edited");
        if (!edit.changed) return xmpPacket;
        failIfSimulated();
        // Exiv2 checks the edit: the packet still reads, with the new value.
        if (mustReset && xmpOrientation(edit.packet) != 1)
            throw std::runtime_error("the XMP packet cannot be written");
        return edit.packet;
    } catch (const std::exception& e) {
        if (mustReset) failReset(e.what());
        return xmpPacket;
    }
}

}  // namespace

int xmpOrientation(const QByteArray& xmpPacket) {
    return readXmpOrientation(xmpPacket).value_or(0);
}

void simulateWriteFailure(bool on) {
    gSimulateWriteFailure = on;
}

QByteArray adjustExif(const QByteArray& tiffExif, Transform applied, bool resetOrientation,
                      const ThumbnailTurn& turnThumbnail) {
    return adjustExifNoting(tiffExif, applied, resetOrientation, turnThumbnail, nullptr);
}

QByteArray adjustXmp(const QByteArray& xmpPacket, Transform applied, bool resetOrientation) {
    return adjustXmpNoting(xmpPacket, applied, resetOrientation, nullptr);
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
                        const ThumbnailTurn& turnThumbnail, QStringList* notices) {
    // The read that adjusts a block also says whether it could.
    return [=](BlobKind kind, const QByteArray& blob) {
        return std::optional<QByteArray>(
            kind == BlobKind::Exif
                ? adjustExifNoting(blob, applied, resetOrientation, turnThumbnail, notices)
                : adjustXmpNoting(blob, applied, resetOrientation, notices));
    };
}

}  // namespace tarnwick::metadata
