// SPDX-License-Identifier: MIT
// The PNG file around its pixels: EXIF in eXIf or in a raw profile, XMP in
// iTXt; and the same-format turn that puts them together with the pixels'
// turn.
#include <zlib.h>

#include <QList>
#include <algorithm>
#include <cctype>
#include <vector>

#include "engine/core/orientation.h"
#include "engine/formats/png/chunks.h"
#include "engine/formats/png/png.h"

namespace tarnwick::png {
namespace {

const QByteArray kExifHeader("Exif\0\0", 6);
const QByteArray kXmpKeyword("XML:com.adobe.xmp");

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
                                            const metadata::BlobVisitor& visit) {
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
    const std::optional<QByteArray> replaced = visit(metadata::BlobKind::Exif, exif);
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
std::optional<QByteArray> rewriteXmpText(const QByteArray& data,
                                         const metadata::BlobVisitor& visit) {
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
    const std::optional<QByteArray> replaced = visit(metadata::BlobKind::Xmp, *packet);
    if (!replaced || *replaced == *packet) return std::nullopt;
    const QByteArray text = compressed ? deflate(*replaced) : *replaced;
    if (text.isEmpty() && !replaced->isEmpty()) return std::nullopt;
    return data.left(transEnd + 1) + text;
}

}  // namespace

// eXIf holds bare EXIF; XMP sits in an iTXt chunk, compressed or not.
// Only chunks that change are copied: the file comes back as it is when
// none does, and is put together once, around the new chunks, when some do,
// so its image data is never copied twice.
QByteArray rewriteBlobs(const QByteArray& file, const metadata::BlobVisitor& visit) {
    using metadata::BlobKind;
    struct Change {
        qsizetype at = 0;      // where the old chunk starts
        qsizetype length = 0;  // the old chunk's whole length
        QByteArray chunk;      // the new one
    };
    std::vector<Change> changes;
    qsizetype grows = 0;
    forEachChunk(file, [&](const Chunk& c) {
        if (!c.complete) return false;
        const QByteArray type = c.type.toByteArray();
        const bool mayHoldBlob =
            type == "eXIf" || type == "zTXt" || type == "tEXt" || type == "iTXt";
        std::optional<QByteArray> replaced;
        const QByteArray data = mayHoldBlob ? c.data.toByteArray() : QByteArray();
        if (type == "eXIf") {
            replaced = visit(BlobKind::Exif, data);
        } else if (type == "zTXt" || type == "tEXt") {
            replaced = rewriteRawProfile(type, data, visit);
        } else if (type == "iTXt" && data.startsWith(kXmpKeyword + '\0')) {
            replaced = rewriteXmpText(data, visit);
        }
        if (replaced && *replaced != data) {
            Change change{qsizetype(c.at), 12 + qsizetype(c.length), {}};
            appendChunk(change.chunk, type.constData(), replaced->constData(),
                        std::size_t(replaced->size()));
            grows += change.chunk.size() - change.length;
            changes.push_back(std::move(change));
        }
        return type != "IEND";
    });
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

int storedOrientation(const QByteArray& source) {
    return metadata::blobOrientation(
        [&](const metadata::BlobVisitor& visit) { rewriteBlobs(source, visit); });
}

// PNG keeps its exact pixels on every turn.
QByteArray turnFile(const QByteArray& source, const TurnRequest& request,
                    const CodecOptions& options) {
    const int stored = request.applyStoredOrientation ? storedOrientation(source) : 1;
    const OrientedTurn plan = orientTurn(stored, request.turn, request.applyStoredOrientation);
    const QByteArray turned =
        transform(source, plan.pixels, options, request.releaseSource, request.writableSource);
    return rewriteBlobs(
        turned, metadata::turnedBlobs(plan.pixels, plan.resetTag, turnExifThumbnail,
                                      request.notes ? &request.notes->metadataNotices : nullptr));
}

}  // namespace tarnwick::png
