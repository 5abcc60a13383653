// SPDX-License-Identifier: MIT
// The JPEG file around its pixels: EXIF and XMP in APP1 segments, the JFIF
// densities, the EXIF thumbnail; and the same-format turn that puts them
// together with the pixels' turn.
#include <vector>

#include "engine/core/orientation.h"
#include "engine/formats/jpeg/internal.h"
#include "engine/formats/jpeg/jpeg.h"
#include "engine/io/tiffdirectory.h"
#include "engine/metadata/exifedit.h"
#include "engine/metadata/xmpedit.h"

namespace tarnwick::jpeg {
namespace {

using namespace segments;

const QByteArray kExifHeader("Exif\0\0", 6);
const QByteArray kXmpHeader("http://ns.adobe.com/xap/1.0/\0", 29);
const QByteArray kMpfHeader("MPF\0", 4);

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

// The pictures a multi-picture index lists after the first are found by
// offsets from the index's own header: when segments after that header
// change length, those pictures move by as much.
void shiftMultiPictureOffsets(QByteArray& out, qsizetype header, qsizetype moved) {
    std::optional<io::TiffDirectoryReader> index;
    for (const detail::MpEntry& e : detail::mpEntries(out, header, out.size(), index)) {
        if (e.offset == 0) continue;  // the first picture
        const std::int64_t shifted = std::int64_t(e.offset) + moved;
        if (shifted <= 0 || shifted > std::int64_t(UINT32_MAX)) continue;
        index->put32(out.data() + header + e.field + 8, std::uint32_t(shifted));
    }
}

CodecOptions thumbnailOptions() {
    CodecOptions options;
    // A thumbnail is tiny; one that claims otherwise is not worth the memory.
    options.limits.maxDecodedBytes = std::uint64_t{64} << 20;
    // Its EXIF block may have no room for a larger one.
    options.fittedCoding = true;
    return options;
}

// Turned whole, a thumbnail whose edges are not whole blocks is coded again
// and can outgrow its segment; without those few rows or columns it stays
// as it was coded, and no larger.
QByteArray turnExifThumbnailTrimmed(const QByteArray& thumbnail, Transform applied) {
    CodecOptions options = thumbnailOptions();
    options.imperfectJpeg = ImperfectJpeg::Trim;
    return transform(thumbnail, applied, options);
}

}  // namespace

// Every APP1 before the first scan is EXIF or XMP by its signature. A
// payload that no longer fits a segment is left as is.
QByteArray rewriteBlobs(const QByteArray& file, const metadata::BlobVisitor& visit) {
    using metadata::BlobKind;
    // The blobs are visited first and the file is put together only when
    // one changes: reading the orientation visits every file, and must not
    // copy it.
    struct Change {
        const Segment* segment;
        QByteArray payload;
    };
    const std::vector<Segment> header = headerOf(file);
    std::vector<Change> changes;
    for (const Segment& s : header) {
        if (s.marker == kSos) break;
        const QByteArrayView payload = s.payload();
        if (s.marker != kApp1) continue;
        const bool exif = payload.startsWith(kExifHeader);
        if (!exif && !payload.startsWith(kXmpHeader)) continue;
        const QByteArray& signature = exif ? kExifHeader : kXmpHeader;
        const std::optional<QByteArray> blob = visit(
            exif ? BlobKind::Exif : BlobKind::Xmp, payload.sliced(signature.size()).toByteArray());
        if (!blob) continue;
        QByteArray replaced = signature + *blob;
        if (replaced.size() + 2 <= 0xFFFF && QByteArrayView(replaced) != payload)
            changes.push_back({&s, std::move(replaced)});
    }
    if (changes.empty()) return file;

    QByteArray out = file.left(2);
    qsizetype mpHeader = -1;  // in `out`
    qsizetype grownAfterMpHeader = 0;
    auto change = changes.cbegin();
    for (const Segment& s : header) {
        if (s.marker == kSos) {
            out.append(file.sliced(s.bytes.data() - file.constData()));
            break;
        }
        if (s.marker == kApp2 && mpHeader < 0 && s.payload().startsWith(kMpfHeader))
            mpHeader = out.size() + 4 + kMpfHeader.size();
        if (change == changes.cend() || change->segment != &s) {
            out.append(s.bytes);
            continue;
        }
        const int n = static_cast<int>(change->payload.size() + 2);
        out.append(char(0xFF)).append(char(s.marker)).append(char(n >> 8)).append(char(n & 0xFF));
        out.append(change->payload);
        if (mpHeader >= 0) grownAfterMpHeader += change->payload.size() - s.payload().size();
        ++change;
    }
    if (mpHeader >= 0 && grownAfterMpHeader != 0)
        shiftMultiPictureOffsets(out, mpHeader, grownAfterMpHeader);
    return out;
}

// A file whose picture data stays as stored, with `tag` as its EXIF
// orientation: set in the first EXIF block, or in a block of its own put
// right after SOI (after the JFIF segment, which comes first) when the file
// has none. Nothing else changes: the dimensions, densities and thumbnail
// still describe the stored picture, which the tag applies to as a whole.
static QByteArray withOrientationTag(const QByteArray& file, int tag) {
    bool sawExif = false, hadExif = false;
    QByteArray out = rewriteBlobs(file, [&](metadata::BlobKind kind, const QByteArray& blob) {
        // An XMP orientation says the same, so readers that look there agree.
        if (kind == metadata::BlobKind::Xmp)
            return std::optional<QByteArray>(
                metadata::editXmpInPacket(blob, Transform::Identity, true, tag).packet);
        if (sawExif) return std::optional<QByteArray>();
        sawExif = true;
        QByteArray edited = blob;
        if (!metadata::setExifOrientationInPlace(edited, tag)) return std::optional<QByteArray>();
        hadExif = true;
        return std::optional<QByteArray>(std::move(edited));
    });
    if (sawExif) {
        if (hadExif && metadata::blobOrientation([&](const metadata::BlobVisitor& visit) {
                           rewriteBlobs(out, visit);
                       }) == tag)
            return out;
        throw ImageError(Stage::Save,
                         QStringLiteral("the EXIF orientation cannot be written in this file"));
    }
    const std::vector<Segment> header = headerOf(out);
    qsizetype at = 2;
    if (!header.empty() && header.front().isJfif())
        at = header.front().bytes.data() - out.constData() + header.front().bytes.size();
    const QByteArray payload = kExifHeader + metadata::exifWithOrientation(tag);
    const int n = int(payload.size() + 2);
    QByteArray segment;
    segment.append(char(0xFF)).append(char(kApp1)).append(char(n >> 8)).append(char(n & 0xFF));
    segment.append(payload);
    out.insert(at, segment);
    // A multi-picture index counts from its own header, which now sits
    // further on along with the pictures it lists: the offsets hold.
    return out;
}

// The width and height in a file's frame header.
static std::optional<std::pair<std::uint32_t, std::uint32_t>> frameSize(const QByteArray& file) {
    for (const Segment& s : headerOf(file)) {
        if (!isFrameHeader(s.marker)) continue;
        const QByteArrayView p = s.payload();
        if (p.size() < 5) return std::nullopt;
        const auto byte = [&](int i) { return std::uint32_t(std::uint8_t(p[i])); };
        return std::pair{byte(3) << 8 | byte(4), byte(1) << 8 | byte(2)};
    }
    return std::nullopt;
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
    TurnNotes ownNotes;
    TurnNotes* notes = request.notes ? request.notes : &ownNotes;
    QByteArray turned = transform(source, plan.pixels, options, notes);
    if (notes->imperfect == TurnNotes::Imperfect::Tagged) {
        // Shown as the turned picture would be, with the tag it would carry.
        const int kept = plan.resetTag ? 1 : storedOrientation(source);
        return withOrientationTag(
            turned,
            orientationTagFor(compose(
                plan.pixels, transformForOrientationTag(kept).value_or(Transform::Identity))));
    }
    if (swapsAxes(plan.pixels)) turned = swapJfifDensity(std::move(turned));
    const metadata::BlobVisitor edit =
        metadata::turnedBlobs(plan.pixels, plan.resetTag, turnExifThumbnail,
                              request.notes ? &request.notes->metadataNotices : nullptr);
    const metadata::BlobVisitor trimmingThumbnail =
        metadata::turnedBlobs(plan.pixels, plan.resetTag, turnExifThumbnailTrimmed);
    const metadata::BlobVisitor keepingThumbnail =
        metadata::turnedBlobs(plan.pixels, plan.resetTag, {});
    std::optional<std::pair<std::uint32_t, std::uint32_t>> trimmedSize;
    if (notes->imperfect == TurnNotes::Imperfect::Trimmed) trimmedSize = frameSize(turned);
    return rewriteBlobs(turned, [&](metadata::BlobKind kind, const QByteArray& blob) {
        std::optional<QByteArray> edited = edit(kind, blob);
        // The partial blocks are gone: the EXIF says what is left.
        if (kind == metadata::BlobKind::Exif && trimmedSize) {
            if (!edited) edited = blob;
            metadata::setExifPixelDimensionsInPlace(*edited, trimmedSize->first,
                                                    trimmedSize->second);
        }
        // A turned thumbnail that makes the EXIF too large for its segment
        // loses its partial edge blocks, and failing that is emptied, so the
        // rest of the edit still fits.
        const auto tooLarge = [](const std::optional<QByteArray>& exif) {
            return exif && exif->size() + kExifHeader.size() + 2 > 0xFFFF;
        };
        if (kind == metadata::BlobKind::Exif && tooLarge(edited)) {
            edited = trimmingThumbnail(kind, blob);
            if (tooLarge(edited)) {
                edited = keepingThumbnail(kind, blob);
                if (request.notes)
                    request.notes->metadataNotices << QStringLiteral(
                        "the EXIF thumbnail was dropped: turned, it no "
                        "longer fits its segment");
            } else if (request.notes) {
                request.notes->metadataNotices << QStringLiteral(
                    "the EXIF thumbnail lost its partial edge blocks to fit "
                    "its segment turned");
            }
        }
        return edited;
    });
}

}  // namespace tarnwick::jpeg

namespace tarnwick {

QByteArray turnExifThumbnail(const QByteArray& thumbnail, Transform applied) {
    return jpeg::transform(thumbnail, applied, jpeg::thumbnailOptions());
}

}  // namespace tarnwick
