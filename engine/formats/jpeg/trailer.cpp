// SPDX-License-Identifier: MIT
#include "engine/formats/jpeg/internal.h"
#include "engine/io/tiffdirectory.h"

namespace tarnwick::jpeg::detail {

namespace {

// Where the multi-picture index (an APP2 "MPF" segment) starts its TIFF-style
// header in `file`, or -1.
qsizetype mpHeaderAt(QByteArrayView file) {
    for (const Segment& s : headerSegments(file)) {
        const QByteArrayView p = s.payload();
        if (s.marker == kApp2 && p.size() >= 12 && p.startsWith(QByteArrayView("MPF\0", 4)))
            return (p.data() - file.data()) + 4;
    }
    return -1;
}

}  // namespace

QByteArray withTrailer(QByteArray out, const Source& src) {
    const QByteArrayView trailer = src.data.sliced(src.imageEnd);
    if (trailer.isEmpty()) return out;
    const qsizetype oldHeader = mpHeaderAt(src.data);
    const qsizetype newHeader = mpHeaderAt(out);
    const qsizetype newImageEnd = out.size();
    out.append(trailer);
    if (oldHeader < 0 || newHeader < 0) return out;

    char* header = out.data() + newHeader;
    // The index lies in the picture's header, before the trailer.
    const auto index =
        io::TiffDirectoryReader::open(QByteArrayView(header, newImageEnd - newHeader));
    if (!index) return out;
    const auto first = index->firstDirectory();
    if (!first) return out;
    for (const auto& entry : index->entries(*first)) {
        if (entry.tag != 0xB002) continue;  // the MP entry list
        const std::uint64_t list = entry.value, end = list + entry.count;
        if (end > std::uint64_t(newImageEnd - newHeader)) return out;
        for (std::uint64_t e = list; e + 16 <= end; e += 16) {
            const std::uint32_t offset = *index->value(e + 8, 4);
            if (offset == 0) {
                index->put32(header + e + 4, std::uint32_t(newImageEnd));
                continue;
            }
            const qsizetype absolute = oldHeader + qsizetype(offset);
            if (absolute < src.imageEnd) continue;  // not behind the picture: leave it
            index->put32(header + e + 8,
                         std::uint32_t(absolute - src.imageEnd + newImageEnd - newHeader));
        }
    }
    return out;
}
}  // namespace tarnwick::jpeg::detail
