/*
 * Finds the EXIF and XMP blobs in JPEG and PNG files and hands each to a visitor that may return a
 * replacement. rewriteBlobs picks the walker by format and passes every other format through
 * untouched. orientationTag uses it read-only, and adjustMetadata uses it to rewrite the blobs
 * after a transform. When no blob actually changes, a walker returns the input array itself rather
 * than a rebuilt copy.
 */
#include "containers.h"

#include <zlib.h>

#include <QtEndian>

#include "metadata.h"

namespace tarnwick::containers {
namespace {

// The explicit length of six keeps the two trailing NULs that belong to the EXIF signature.
const QByteArray kExifHeader("Exif\0\0", 6);
// The explicit length of 29 keeps the NUL that ends the XMP namespace signature.
const QByteArray kXmpHeader("http://ns.adobe.com/xap/1.0/\0", 29);
const QByteArray kXmpKeyword("XML:com.adobe.xmp");

// JPEG: walk the segments before the first SOS; every APP1 is EXIF or XMP
// by its signature. A payload that no longer fits a segment is left as is.
QByteArray rewriteJpeg(const QByteArray& file, const BlobVisitor& visit) {
    if (!file.startsWith("\xFF\xD8")) return file;
    QByteArray out = file.left(2);
    qsizetype pos = 2;
    bool changed = false;
    // Each segment header needs four bytes (marker pair and length), so the walk stops when fewer
    // remain.
    while (pos + 4 <= file.size()) {
        if (static_cast<unsigned char>(file[pos]) != 0xFF) break;
        const auto marker = static_cast<unsigned char>(file[pos + 1]);
        if (marker == 0xDA || marker == 0xD9) break;  // image data follows
        // Padding 0xFF bytes are copied one at a time until a real marker byte follows.
        if (marker == 0xFF) {                          // fill byte
            out.append(file[pos]);
            ++pos;
            continue;
        }
        // The big-endian length counts itself but not the marker, so a segment spans 2 + length
        // bytes. For example, a length of 0x0010 means 18 bytes in all, with a payload of 14.
        const int length = (static_cast<unsigned char>(file[pos + 2]) << 8) |
                           static_cast<unsigned char>(file[pos + 3]);
        // A length below 2, or one that runs past the end, stops the walk. Whatever follows is
        // then copied as it is.
        if (length < 2 || pos + 2 + length > file.size()) break;
        const QByteArray payload = file.mid(pos + 4, length - 2);
        std::optional<QByteArray> replaced;
        if (marker == 0xE1 && payload.startsWith(kExifHeader)) {
            if (auto r = visit(BlobKind::Exif, payload.mid(kExifHeader.size())))
                replaced = kExifHeader + *r;
        } else if (marker == 0xE1 && payload.startsWith(kXmpHeader)) {
            if (auto r = visit(BlobKind::Xmp, payload.mid(kXmpHeader.size())))
                replaced = kXmpHeader + *r;
        }
        // The 16-bit length includes its own two bytes, so a payload over 65533 bytes keeps the
        // old segment. A replacement equal to the old payload is not counted as a change.
        if (replaced && replaced->size() + 2 <= 0xFFFF && *replaced != payload) {
            const int n = static_cast<int>(replaced->size() + 2);
            out.append(char(0xFF)).append(char(marker)).append(char(n >> 8)).append(char(n & 0xFF));
            out.append(*replaced);
            changed = true;
        } else {
            out.append(file.mid(pos, 2 + length));
        }
        pos += 2 + length;
    }
    // Everything from the first SOS/EOI, or from where the walk stopped, is appended unchanged.
    if (!changed) return file;
    out.append(file.mid(pos));
    return out;
}

// Writes a PNG chunk: a 4-byte big-endian data length, the type, the data, and then zlib's CRC-32
// over type and data only.
void appendChunk(QByteArray& out, const QByteArray& type, const QByteArray& data) {
    char len[4];
    qToBigEndian<quint32>(static_cast<quint32>(data.size()), len);
    out.append(len, 4);
    const QByteArray body = type + data;
    out.append(body);
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(body.constData()), static_cast<uInt>(body.size()));
    char c[4];
    qToBigEndian<quint32>(static_cast<quint32>(crc), c);
    out.append(c, 4);
}

// PNG: eXIf holds bare EXIF; XMP sits in an uncompressed iTXt chunk.
QByteArray rewritePng(const QByteArray& file, const BlobVisitor& visit) {
    static const QByteArray kSignature("\x89PNG\r\n\x1A\n", 8);
    if (!file.startsWith(kSignature)) return file;
    QByteArray out = kSignature;
    qsizetype pos = 8;
    bool changed = false;
    // Every chunk carries 12 bytes of framing (length, type and CRC) around its data.
    while (pos + 12 <= file.size()) {
        const quint32 length = qFromBigEndian<quint32>(file.constData() + pos);
        // The length is compared with the remaining bytes as 64-bit values, so a huge 32-bit
        // length stops the walk instead of overrunning.
        if (length > static_cast<quint64>(file.size() - pos - 12)) break;
        const QByteArray type = file.mid(pos + 4, 4);
        const QByteArray data = file.mid(pos + 8, length);
        std::optional<QByteArray> replaced;
        if (type == "eXIf") {
            replaced = visit(BlobKind::Exif, data);
        } else if (type == "iTXt" && data.startsWith(kXmpKeyword + '\0')) {
            // keyword \0 compression-flag compression-method language \0 translated \0 text
            const qsizetype flagAt = kXmpKeyword.size() + 1;
            // Only uncompressed iTXt (flag 0) is visited. The language tag and the translated
            // keyword each end in a NUL. Everything after the second NUL is the XMP text, and the
            // prefix up to it is kept and joined back onto the replacement.
            if (flagAt + 2 <= data.size() && data[flagAt] == 0) {
                const qsizetype langEnd = data.indexOf('\0', flagAt + 2);
                const qsizetype transEnd = langEnd < 0 ? -1 : data.indexOf('\0', langEnd + 1);
                if (transEnd >= 0)
                    if (auto r = visit(BlobKind::Xmp, data.mid(transEnd + 1)))
                        replaced = data.left(transEnd + 1) + *r;
            }
        }
        // Changed chunks get a fresh CRC, while unchanged ones are copied byte for byte with their
        // old CRC.
        if (replaced && *replaced != data) {
            appendChunk(out, type, *replaced);
            changed = true;
        } else {
            out.append(file.mid(pos, 12 + length));
        }
        pos += 12 + length;
        // Nothing after IEND is parsed; it is appended as it stands.
        if (type == "IEND") break;
    }
    if (!changed) return file;
    out.append(file.mid(pos));
    return out;
}

}  // namespace

QByteArray rewriteBlobs(const QByteArray& file, FileFormat format, const BlobVisitor& visit) {
    switch (format) {
        case FileFormat::Jpeg: return rewriteJpeg(file, visit);
        case FileFormat::Png: return rewritePng(file, visit);
        default: return file;
    }
}

// The visitor always returns nullopt, so nothing is rebuilt. The first nonzero EXIF and XMP values
// are kept, EXIF wins over XMP, and 1 is the result when neither has one.
int orientationTag(const QByteArray& file, FileFormat format) {
    int fromExif = 0, fromXmp = 0;
    rewriteBlobs(file, format, [&](BlobKind kind, const QByteArray& blob) -> std::optional<QByteArray> {
        if (kind == BlobKind::Exif && !fromExif) fromExif = metadata::exifOrientation(blob);
        if (kind == BlobKind::Xmp && !fromXmp) fromXmp = metadata::xmpOrientation(blob);
        return std::nullopt;
    });
    if (fromExif) return fromExif;
    return fromXmp ? fromXmp : 1;
}

// Every blob found goes to the metadata adjuster for its kind. The walkers then decide whether the
// result differs enough to rewrite the file.
QByteArray adjustMetadata(const QByteArray& file, FileFormat format, Transform applied,
                          bool resetOrientation) {
    return rewriteBlobs(file, format, [&](BlobKind kind, const QByteArray& blob) {
        return std::optional<QByteArray>(kind == BlobKind::Exif
                                             ? metadata::adjustExif(blob, applied, resetOrientation)
                                             : metadata::adjustXmp(blob, applied, resetOrientation));
    });
}

}  // namespace tarnwick::containers
