// SPDX-License-Identifier: MIT
#include "engine/metadata/blobsplice.h"

#include <zlib.h>

#include <QList>
#include <QtEndian>
#include <algorithm>
#include <cctype>
#include <vector>

#include "engine/io/jpegsegments.h"
#include "engine/io/tiffdirectory.h"
#include "engine/metadata/tagedit.h"

namespace tarnwick::containers {
namespace {

const QByteArray kExifHeader("Exif\0\0", 6);
const QByteArray kXmpHeader("http://ns.adobe.com/xap/1.0/\0", 29);
const QByteArray kXmpKeyword("XML:com.adobe.xmp");
const QByteArray kMpfHeader("MPF\0", 4);

// The segments before the first scan, by the one JPEG walker; none when the
// file's structure cannot be walked (the codec reports that on its own terms).
std::vector<io::jpeg::Segment> jpegHeader(QByteArrayView file) {
    try {
        return io::jpeg::walkSegments(file, io::jpeg::Extent::Header).list;
    } catch (const ImageError&) {
        return {};
    }
}

// The pictures a multi-picture index lists after the first are found by
// offsets from the index's own header: when segments after that header
// change length, those pictures move by as much.
void shiftMultiPictureOffsets(QByteArray& out, qsizetype header, qsizetype moved) {
    const auto index = io::TiffDirectoryReader::open(QByteArrayView(out).sliced(header));
    const auto first = index ? index->firstDirectory() : std::nullopt;
    if (!first) return;
    for (const auto& entry : index->entries(*first)) {
        if (entry.tag != 0xB002) continue;  // the MP entry list
        const std::uint64_t list = entry.value, end = list + entry.count;
        if (end > std::uint64_t(out.size() - header)) return;
        for (std::uint64_t e = list; e + 16 <= end; e += 16) {
            const auto offset = index->value(e + 8, 4);
            if (!offset || *offset == 0) continue;  // the first picture
            const std::int64_t shifted = std::int64_t(*offset) + moved;
            if (shifted <= 0 || shifted > std::int64_t(UINT32_MAX)) continue;
            index->put32(out.data() + header + e + 8, std::uint32_t(shifted));
        }
    }
}

// JPEG: every APP1 before the first scan is EXIF or XMP by its signature. A
// payload that no longer fits a segment is left as is.
QByteArray rewriteJpeg(const QByteArray& file, const BlobVisitor& visit) {
    QByteArray out = file.left(2);
    bool changed = false;
    qsizetype mpHeader = -1;  // in `out`
    qsizetype grownAfterMpHeader = 0;
    for (const io::jpeg::Segment& s : jpegHeader(file)) {
        if (s.marker == io::jpeg::kSos) {
            out.append(file.sliced(s.bytes.data() - file.constData()));
            break;
        }
        const QByteArray payload = s.payload().toByteArray();
        std::optional<QByteArray> replaced;
        if (s.marker == io::jpeg::kApp1 && payload.startsWith(kExifHeader)) {
            if (auto r = visit(BlobKind::Exif, payload.mid(kExifHeader.size())))
                replaced = kExifHeader + *r;
        } else if (s.marker == io::jpeg::kApp1 && payload.startsWith(kXmpHeader)) {
            if (auto r = visit(BlobKind::Xmp, payload.mid(kXmpHeader.size())))
                replaced = kXmpHeader + *r;
        } else if (s.marker == io::jpeg::kApp2 && payload.startsWith(kMpfHeader) && mpHeader < 0) {
            mpHeader = out.size() + 4 + kMpfHeader.size();
        }
        if (replaced && replaced->size() + 2 <= 0xFFFF && *replaced != payload) {
            const int n = static_cast<int>(replaced->size() + 2);
            out.append(char(0xFF))
                .append(char(s.marker))
                .append(char(n >> 8))
                .append(char(n & 0xFF));
            out.append(*replaced);
            changed = true;
            if (mpHeader >= 0) grownAfterMpHeader += replaced->size() - payload.size();
        } else {
            out.append(s.bytes);
        }
    }
    if (changed && mpHeader >= 0 && grownAfterMpHeader != 0)
        shiftMultiPictureOffsets(out, mpHeader, grownAfterMpHeader);
    return changed ? out : file;
}

void appendChunk(QByteArray& out, const QByteArray& type, const QByteArray& data) {
    char len[4];
    qToBigEndian<quint32>(static_cast<quint32>(data.size()), len);
    out.append(len, 4);
    const QByteArray body = type + data;
    out.append(body);
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(body.constData()),
                static_cast<uInt>(body.size()));
    char c[4];
    qToBigEndian<quint32>(static_cast<quint32>(crc), c);
    out.append(c, 4);
}

// Older PNG writers (ImageMagick, Exiv2) keep EXIF as a "raw profile": text
// of the form "\nexif\n  LENGTH\nHEX...", usually zlib-compressed in zTXt.
const QByteArray kRawExifKeyword("Raw profile type exif");
const QByteArray kRawApp1Keyword("Raw profile type APP1");

std::optional<QByteArray> inflate(const QByteArray& data) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return std::nullopt;
    QByteArray out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    z.avail_in = static_cast<uInt>(data.size());
    int status = Z_OK;
    char buffer[16384];
    while (status == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        status = ::inflate(&z, Z_NO_FLUSH);
        out.append(buffer, qsizetype(sizeof buffer - z.avail_out));
        if (out.size() > (qsizetype{64} << 20)) status = Z_MEM_ERROR;  // not a real profile
    }
    inflateEnd(&z);
    if (status != Z_STREAM_END) return std::nullopt;
    return out;
}

QByteArray deflate(const QByteArray& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    QByteArray out(qsizetype(size), '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                  reinterpret_cast<const Bytef*>(data.constData()), static_cast<uLong>(data.size()),
                  Z_BEST_COMPRESSION) != Z_OK)
        return {};
    out.resize(qsizetype(size));
    return out;
}

// The binary profile of a raw-profile text, and its name line.
std::optional<std::pair<QByteArray, QByteArray>> parseRawProfile(const QByteArray& text) {
    const QList<QByteArray> lines = text.split('\n');
    // "", name, length, hex lines...
    if (lines.size() < 4 || !lines[0].isEmpty()) return std::nullopt;
    bool ok = false;
    const qsizetype length = lines[2].trimmed().toLongLong(&ok);
    if (!ok || length <= 0) return std::nullopt;
    QByteArray hex;
    for (qsizetype i = 3; i < lines.size(); ++i) hex += lines[i].trimmed();
    const QByteArray bytes = QByteArray::fromHex(hex);
    if (bytes.size() < length) return std::nullopt;
    return std::pair{lines[1], bytes.left(length)};
}

// A profile text laid out as `model` was: its digits per line and their case.
QByteArray formatRawProfile(const QByteArray& name, const QByteArray& bytes,
                            const QByteArray& model) {
    const QList<QByteArray> lines = model.split('\n');
    const qsizetype width =
        lines.size() > 3 && !lines[3].trimmed().isEmpty() ? lines[3].trimmed().size() : 72;
    const bool upper = lines.size() > 3 && lines[3] != lines[3].toLower();
    QByteArray text =
        "\n" + name + "\n" + QByteArray::number(bytes.size()).rightJustified(8, ' ') + "\n";
    const QByteArray hex = upper ? bytes.toHex().toUpper() : bytes.toHex();
    for (qsizetype i = 0; i < hex.size(); i += width) text += hex.mid(i, width) + "\n";
    return text;
}

// The profile's text with `bytes` written over its hex digits, the lines,
// spacing and letter case kept; nullopt when the sizes differ.
std::optional<QByteArray> overwriteRawProfile(QByteArray text, qsizetype hexFrom,
                                              const QByteArray& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    qsizetype nibble = 0;
    for (qsizetype i = hexFrom; i < text.size() && nibble < 2 * bytes.size(); ++i) {
        const char c = text[i];
        if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
        const int v = (static_cast<unsigned char>(bytes[nibble / 2]) >> (nibble % 2 ? 0 : 4)) & 15;
        const char digit = kDigits[v];
        text[i] = std::isupper(static_cast<unsigned char>(c))
                      ? char(std::toupper(static_cast<unsigned char>(digit)))
                      : digit;
        ++nibble;
    }
    if (nibble != 2 * bytes.size()) return std::nullopt;
    return text;
}

// The EXIF in a tEXt or zTXt raw profile chunk, rewritten through `visit`.
// An edit that keeps the size is written over the old digits; only a grown
// one (a larger thumbnail) lays the text out anew.
std::optional<QByteArray> rewriteRawProfile(const QByteArray& type, const QByteArray& data,
                                            const BlobVisitor& visit) {
    const qsizetype nul = data.indexOf('\0');
    if (nul < 0) return std::nullopt;
    const QByteArray keyword = data.left(nul);
    if (keyword != kRawExifKeyword && keyword != kRawApp1Keyword) return std::nullopt;
    const bool compressed = type == "zTXt";
    if (compressed && (nul + 1 >= data.size() || data[nul + 1] != 0)) return std::nullopt;
    const QByteArray body = data.mid(nul + (compressed ? 2 : 1));
    const std::optional<QByteArray> text = compressed ? inflate(body) : std::optional(body);
    if (!text) return std::nullopt;
    const auto profile = parseRawProfile(*text);
    if (!profile) return std::nullopt;
    const bool headed = profile->second.startsWith(kExifHeader);
    const QByteArray exif = headed ? profile->second.mid(kExifHeader.size()) : profile->second;
    const std::optional<QByteArray> replaced = visit(BlobKind::Exif, exif);
    if (!replaced || *replaced == exif) return std::nullopt;
    const QByteArray newBytes = (headed ? kExifHeader : QByteArray()) + *replaced;
    // The digits start on the line after the name and the length.
    const qsizetype nameEnd = text->indexOf('\n', 1);
    const qsizetype lengthEnd = nameEnd < 0 ? -1 : text->indexOf('\n', nameEnd + 1);
    std::optional<QByteArray> newText;
    if (newBytes.size() == profile->second.size() && lengthEnd > 0)
        newText = overwriteRawProfile(*text, lengthEnd + 1, newBytes);
    if (!newText) newText = formatRawProfile(profile->first, newBytes, *text);
    if (!compressed) return keyword + '\0' + *newText;
    const QByteArray packed = deflate(*newText);
    if (packed.isEmpty()) return std::nullopt;
    return keyword + '\0' + '\0' + packed;
}

// XMP in an iTXt chunk, compressed or not, rewritten through `visit`:
// keyword \0 compression-flag compression-method language \0 translated \0 text.
std::optional<QByteArray> rewriteXmpText(const QByteArray& data, const BlobVisitor& visit) {
    const qsizetype flagAt = kXmpKeyword.size() + 1;
    if (flagAt + 2 > data.size() || data[flagAt + 1] != 0) return std::nullopt;
    const bool compressed = data[flagAt] == 1;
    if (!compressed && data[flagAt] != 0) return std::nullopt;
    const qsizetype langEnd = data.indexOf('\0', flagAt + 2);
    const qsizetype transEnd = langEnd < 0 ? -1 : data.indexOf('\0', langEnd + 1);
    if (transEnd < 0) return std::nullopt;
    const QByteArray stored = data.mid(transEnd + 1);
    const std::optional<QByteArray> packet = compressed ? inflate(stored) : std::optional(stored);
    if (!packet) return std::nullopt;
    const std::optional<QByteArray> replaced = visit(BlobKind::Xmp, *packet);
    if (!replaced || *replaced == *packet) return std::nullopt;
    const QByteArray text = compressed ? deflate(*replaced) : *replaced;
    if (text.isEmpty() && !replaced->isEmpty()) return std::nullopt;
    return data.left(transEnd + 1) + text;
}

// PNG: eXIf holds bare EXIF; XMP sits in an uncompressed iTXt chunk.
// Only chunks that change are copied: the file comes back as it is when
// none does, and is put together once, around the new chunks, when some do,
// so its image data is never copied twice.
QByteArray rewritePng(const QByteArray& file, const BlobVisitor& visit) {
    static const QByteArray kSignature("\x89PNG\r\n\x1A\n", 8);
    if (!file.startsWith(kSignature)) return file;
    struct Change {
        qsizetype at = 0;      // where the old chunk starts
        qsizetype length = 0;  // the old chunk's whole length
        QByteArray chunk;      // the new one
    };
    std::vector<Change> changes;
    qsizetype grows = 0;
    qsizetype pos = 8;
    while (pos + 12 <= file.size()) {
        const quint32 length = qFromBigEndian<quint32>(file.constData() + pos);
        if (length > static_cast<quint64>(file.size() - pos - 12)) break;
        const QByteArray type = file.mid(pos + 4, 4);
        const bool mayHoldBlob =
            type == "eXIf" || type == "zTXt" || type == "tEXt" || type == "iTXt";
        std::optional<QByteArray> replaced;
        const QByteArray data = mayHoldBlob ? file.mid(pos + 8, length) : QByteArray();
        if (type == "eXIf") {
            replaced = visit(BlobKind::Exif, data);
        } else if (type == "zTXt" || type == "tEXt") {
            replaced = rewriteRawProfile(type, data, visit);
        } else if (type == "iTXt" && data.startsWith(kXmpKeyword + '\0')) {
            replaced = rewriteXmpText(data, visit);
        }
        if (replaced && *replaced != data) {
            Change change{pos, 12 + qsizetype(length), {}};
            appendChunk(change.chunk, type, *replaced);
            grows += change.chunk.size() - change.length;
            changes.push_back(std::move(change));
        }
        pos += 12 + length;
        if (type == "IEND") break;
    }
    if (changes.empty()) return file;
    QByteArray out;
    out.reserve(file.size() + std::max<qsizetype>(grows, 0));
    qsizetype from = 0;
    for (const Change& change : changes) {
        out.append(file.constData() + from, change.at - from);
        out.append(change.chunk);
        from = change.at + change.length;
    }
    out.append(file.constData() + from, file.size() - from);
    return out;
}

}  // namespace

QByteArray rewriteBlobs(const QByteArray& file, FileFormat format, const BlobVisitor& visit) {
    switch (format) {
        case FileFormat::Jpeg:
            return rewriteJpeg(file, visit);
        case FileFormat::Png:
            return rewritePng(file, visit);
        default:
            return file;
    }
}

int orientationTag(const QByteArray& file, FileFormat format) {
    int fromExif = 0, fromXmp = 0;
    rewriteBlobs(file, format,
                 [&](BlobKind kind, const QByteArray& blob) -> std::optional<QByteArray> {
                     if (kind == BlobKind::Exif && !fromExif)
                         fromExif = metadata::exifOrientation(blob);
                     if (kind == BlobKind::Xmp && !fromXmp)
                         fromXmp = metadata::xmpOrientation(blob);
                     return std::nullopt;
                 });
    if (fromExif) return fromExif;
    return fromXmp ? fromXmp : 1;
}

// The JFIF segment's densities are per axis: swapped when the axes swap (they
// differ only for non-square pixels, so the file usually stays as it was).
QByteArray swapJfifDensity(QByteArray file) {
    const std::vector<io::jpeg::Segment> header = jpegHeader(file);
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

QByteArray adjustMetadata(const QByteArray& file, FileFormat format, Transform applied,
                          bool resetOrientation, const ThumbnailTurn& turnThumbnail) {
    const QByteArray& base =
        format == FileFormat::Jpeg && swapsAxes(applied) ? swapJfifDensity(file) : file;
    return rewriteBlobs(base, format, [&](BlobKind kind, const QByteArray& blob) {
        if (kind == BlobKind::Xmp)
            return std::optional<QByteArray>(metadata::adjustXmp(blob, applied, resetOrientation));
        QByteArray exif = metadata::adjustExif(blob, applied, resetOrientation, turnThumbnail);
        // A turned thumbnail that makes the EXIF too large for its segment is
        // emptied instead, so the rest of the edit still fits.
        if (format == FileFormat::Jpeg && exif.size() + kExifHeader.size() + 2 > 0xFFFF)
            exif = metadata::adjustExif(blob, applied, resetOrientation, {});
        return std::optional<QByteArray>(exif);
    });
}

}  // namespace tarnwick::containers
