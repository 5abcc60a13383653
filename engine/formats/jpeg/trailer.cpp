// SPDX-License-Identifier: MIT
#include <algorithm>

#include "engine/formats/jpeg/internal.h"
#include "engine/io/tiffdirectory.h"

namespace tarnwick::jpeg::detail {

namespace {

// Where the TIFF-style header of the first APP segment of `marker` whose
// payload starts with `signature` begins in `file`, or -1.
qsizetype tiffHeaderAt(QByteArrayView file, int marker, QByteArrayView signature) {
    for (const Segment& s : headerSegments(file)) {
        const QByteArrayView p = s.payload();
        if (s.marker == marker && p.size() >= signature.size() + 8 && p.startsWith(signature))
            return (p.data() - file.data()) + signature.size();
    }
    return -1;
}

qsizetype mpHeaderAt(QByteArrayView file) {
    return tiffHeaderAt(file, kApp2, QByteArrayView("MPF\0", 4));
}

qsizetype exifHeaderAt(QByteArrayView file) {
    return tiffHeaderAt(file, kApp1, QByteArrayView("Exif\0\0", 6));
}

}  // namespace

std::vector<MpEntry> mpEntries(QByteArrayView file, qsizetype header, qsizetype end,
                               std::optional<io::TiffDirectoryReader>& index) {
    index = io::TiffDirectoryReader::open(file.sliced(header, end - header));
    if (!index) return {};
    const auto first = index->firstDirectory();
    if (!first) return {};
    std::vector<MpEntry> list;
    for (const auto& entry : index->entries(*first)) {
        if (entry.tag != 0xB002) continue;  // the MP entry list
        const std::uint64_t at = entry.value, stop = at + entry.count;
        if (stop > std::uint64_t(end - header)) return {};
        for (std::uint64_t e = at; e + 16 <= stop; e += 16)
            list.push_back({e, *index->value(e + 8, 4), *index->value(e + 4, 4)});
    }
    return list;
}

// Offsets into the trailer may count from the EXIF header (a maker note's
// preview, a thumbnail placed after the picture) as well as from the MPF
// header. The trailer keeps its distance from the EXIF header where the
// turned picture is no longer than the old one, the gap filled with zeros,
// which readers skip after the end-of-image marker; otherwise it moves and
// only the MPF index, the one whose offsets are known, follows it.
QByteArray withTrailer(QByteArray out, const Source& src, TurnNotes* notes) {
    const QByteArrayView trailer = src.data.sliced(src.imageEnd);
    if (trailer.isEmpty()) return out;
    const qsizetype oldHeader = mpHeaderAt(src.data);
    const qsizetype newHeader = mpHeaderAt(out);
    const qsizetype newImageEnd = out.size();
    const qsizetype oldExif = exifHeaderAt(src.data);
    const qsizetype newExif = exifHeaderAt(out);
    qsizetype trailerAt = newImageEnd;
    if (oldExif >= 0 && newExif >= 0) {
        const qsizetype kept = newExif + (src.imageEnd - oldExif);
        if (kept >= newImageEnd) trailerAt = kept;
    }
    out.append(QByteArray(trailerAt - newImageEnd, '\0'));
    out.append(trailer);

    std::optional<io::TiffDirectoryReader> index;
    const std::vector<MpEntry> entries = oldHeader >= 0 && newHeader >= 0
                                             ? mpEntries(out, newHeader, newImageEnd, index)
                                             : std::vector<MpEntry>();
    // What of the trailer the index accounts for, in trailer bytes.
    qsizetype indexed = 0;
    char* header = out.data() + std::max<qsizetype>(newHeader, 0);
    for (const MpEntry& e : entries) {
        if (e.offset == 0) {
            index->put32(header + e.field + 4, std::uint32_t(newImageEnd));
            continue;
        }
        const qsizetype absolute = oldHeader + qsizetype(e.offset);
        if (absolute < src.imageEnd) continue;  // not behind the picture: leave it
        indexed += std::min<qsizetype>(e.size, src.data.size() - absolute);
        index->put32(header + e.field + 8,
                     std::uint32_t(absolute - src.imageEnd + trailerAt - newHeader));
    }
    const qsizetype moved = (trailerAt - std::max<qsizetype>(newExif, 0)) -
                            (src.imageEnd - std::max<qsizetype>(oldExif, 0));
    if (notes && oldExif >= 0 && moved != 0 && indexed < trailer.size())
        notes->metadataNotices << QStringLiteral(
                                      "the %1 bytes after the picture moved %2 bytes; offsets "
                                      "a maker note holds into them are off by as much")
                                      .arg(trailer.size() - indexed)
                                      .arg(moved);
    return out;
}
}  // namespace tarnwick::jpeg::detail
