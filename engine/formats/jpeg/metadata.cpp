// SPDX-License-Identifier: MIT
// The JPEG file around its pixels: EXIF and XMP in APP1 segments, the JFIF
// densities, the EXIF thumbnail; and the same-format turn that puts them
// together with the pixels' turn.
#include <vector>

#include "engine/core/orientation.h"
#include "engine/formats/jpeg/internal.h"
#include "engine/formats/jpeg/jpeg.h"

namespace tarnwick::jpeg {
namespace {

using namespace segments;

const QByteArray kExifHeader("Exif\0\0", 6);
const QByteArray kXmpHeader("http://ns.adobe.com/xap/1.0/\0", 29);

// The segments before the first scan, by the one JPEG walker; none when the
// file's structure cannot be walked (the codec reports that on its own terms).
std::vector<Segment> headerOf(QByteArrayView file) {
    try {
        return walkSegments(file, Extent::Header).list;
    } catch (const ImageError&) {
        return {};
    }
}

// The JFIF segment's densities are per axis: swapped when the axes swap (they
// differ only for non-square pixels, so the file usually stays as it was).
QByteArray swapJfifDensity(QByteArray file) {
    const std::vector<Segment> header = headerOf(file);
    // APP0 "JFIF\0" version(2) units(1) Xdensity(2) Ydensity(2), first.
    if (header.empty() || !header.front().isJfif() || header.front().payload().size() < 12)
        return file;
    const qsizetype at = header.front().payload().data() - file.constData() + 8;
    const QByteArray x = file.mid(at, 2), y = file.mid(at + 2, 2);
    if (x == y) return file;
    file.replace(at, 2, y);
    file.replace(at + 2, 2, x);
    return file;
}

}  // namespace

// Every APP1 before the first scan is EXIF or XMP by its signature. A
// payload that no longer fits a segment is left as is.
QByteArray rewriteBlobs(const QByteArray& file, const metadata::BlobVisitor& visit) {
    using metadata::BlobKind;
    QByteArray out = file.left(2);
    bool changed = false;
    for (const Segment& s : headerOf(file)) {
        if (s.marker == kSos) {
            out.append(file.sliced(s.bytes.data() - file.constData()));
            break;
        }
        const QByteArray payload = s.payload().toByteArray();
        std::optional<QByteArray> replaced;
        if (s.marker == kApp1 && payload.startsWith(kExifHeader)) {
            if (auto r = visit(BlobKind::Exif, payload.mid(kExifHeader.size())))
                replaced = kExifHeader + *r;
        } else if (s.marker == kApp1 && payload.startsWith(kXmpHeader)) {
            if (auto r = visit(BlobKind::Xmp, payload.mid(kXmpHeader.size())))
                replaced = kXmpHeader + *r;
        }
        if (replaced && replaced->size() + 2 <= 0xFFFF && *replaced != payload) {
            const int n = static_cast<int>(replaced->size() + 2);
            out.append(char(0xFF))
                .append(char(s.marker))
                .append(char(n >> 8))
                .append(char(n & 0xFF));
            out.append(*replaced);
            changed = true;
        } else {
            out.append(s.bytes);
        }
    }
    return changed ? out : file;
}

int storedOrientation(const QByteArray& source) {
    return metadata::blobOrientation(
        [&](const metadata::BlobVisitor& visit) { rewriteBlobs(source, visit); });
}

// A JPEG's source is small next to its coefficients, and its segments are
// spliced into the result: it is kept to the end.
QByteArray turnFile(const QByteArray& source, const TurnRequest& request,
                    const CodecOptions& options) {
    const int stored = request.applyStoredOrientation ? storedOrientation(source) : 1;
    const OrientedTurn plan = orientTurn(stored, request.turn, request.applyStoredOrientation);
    QByteArray turned = transform(source, plan.pixels, options, request.notes);
    if (swapsAxes(plan.pixels)) turned = swapJfifDensity(std::move(turned));
    return rewriteBlobs(turned,
                        metadata::turnedBlobs(plan.pixels, plan.resetTag, turnExifThumbnail));
}

}  // namespace tarnwick::jpeg

namespace tarnwick {

// A thumbnail is tiny; one that claims otherwise is not worth the memory.
QByteArray turnExifThumbnail(const QByteArray& thumbnail, Transform applied) {
    CodecOptions options;
    options.limits.maxDecodedBytes = std::uint64_t{64} << 20;
    return jpeg::transform(thumbnail, applied, options);
}

}  // namespace tarnwick
