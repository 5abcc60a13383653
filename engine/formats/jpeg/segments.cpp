// SPDX-License-Identifier: MIT
#include "engine/formats/jpeg/segments.h"

#include <QString>
#include <cstring>

#include "engine/core/image.h"

namespace tarnwick::jpeg::segments {
namespace {

ImageError damaged(const QString& why) {
    return ImageError(Stage::Load, QStringLiteral("The JPEG file is damaged: %1").arg(why));
}

ImageError incomplete(const QString& where) {
    return ImageError(Stage::Load,
                      QStringLiteral("The JPEG file is incomplete: it ends %1").arg(where));
}

// Where the entropy-coded data that starts at `pos` ends: the 0xFF of the
// next marker. Stuffed zero bytes and restart markers belong to the data.
qsizetype endOfScan(QByteArrayView d, qsizetype pos) {
    // Searches with memchr for each 0xFF, then skips any fill 0xFFs after it to read the code
    // byte. For bytes FF FF D9 at offsets 10–12, the code D9 is at 12, so the function returns 11:
    // the last 0xFF, which is where the caller expects a marker.
    const qsizetype n = d.size();
    for (;;) {
        const void* hit = std::memchr(d.data() + pos, 0xFF, static_cast<std::size_t>(n - pos));
        // No 0xFF remains, so the data ends before any marker follows the scan.
        if (!hit) throw incomplete(QStringLiteral("inside its picture data"));
        qsizetype next = static_cast<const char*>(hit) - d.data() + 1;
        while (next < n && byteAt(d, next) == 0xFF) ++next;
        if (next >= n) throw incomplete(QStringLiteral("inside its picture data"));
        const std::uint8_t code = byteAt(d, next);
        // FF 00 is a stuffed data byte, and RST0–RST7 sit inside the scan, so the search resumes
        // after them.
        if (code == 0x00 || (code >= 0xD0 && code <= 0xD7)) {
            pos = next + 1;
            continue;
        }
        return next - 1;
    }
}

// From `pos`, the next 0xFF that starts a marker (one not followed by 0x00),
// as libjpeg resynchronises; the end of the data when there is none.
qsizetype nextMarker(QByteArrayView d, qsizetype pos) {
    // Unlike endOfScan, it treats restart codes as markers, and it never throws.
    const qsizetype n = d.size();
    while (pos < n) {
        const void* hit = std::memchr(d.data() + pos, 0xFF, static_cast<std::size_t>(n - pos));
        if (!hit) return n;
        qsizetype at = static_cast<const char*>(hit) - d.data();
        qsizetype code = at + 1;
        while (code < n && byteAt(d, code) == 0xFF) ++code;
        // A run of 0xFF at the very end of the data returns its last 0xFF. The caller then fails
        // on that marker as incomplete.
        if (code >= n || byteAt(d, code) != 0x00) return code - 1;
        pos = code + 1;
    }
    return n;
}

}  // namespace

// Requires SOI first, then reads marker segments until EOI. Bytes outside any marker are counted
// and skipped before the first scan, but are damage once scanning has begun. With Extent::Header
// it stops at the first SOS; otherwise endOfScan skips each scan's data. imageEnd is the offset
// just past EOI.
Segments walkSegments(QByteArrayView d, Extent extent) {
    if (d.size() < 2 || byteAt(d, 0) != 0xFF || byteAt(d, 1) != kSoi)
        throw ImageError(Stage::Load,
                         QStringLiteral("The file is not a JPEG picture: it does not begin "
                                        "with a JPEG start-of-image marker"));
    Segments found;
    const qsizetype n = d.size();
    qsizetype pos = 2;
    bool scanning = false;  // the first scan has begun
    for (;;) {
        if (pos >= n) throw incomplete(QStringLiteral("before its end-of-image marker"));
        // The byte here is not a marker: either it is not 0xFF, or it is a 0xFF followed by 0x00.
        if (byteAt(d, pos) != 0xFF || (pos + 1 < n && byteAt(d, pos + 1) == 0x00)) {
            if (scanning)
                throw damaged(
                    QStringLiteral("unexpected bytes where a marker should be (byte %1)").arg(pos));
            const qsizetype marker = nextMarker(d, pos);
            if (marker >= n)  // nothing but junk after the header
                throw damaged(
                    QStringLiteral("unexpected bytes where a marker should be (byte %1)").arg(pos));
            found.strayBytes += marker - pos;
            pos = marker;
            continue;
        }
        while (pos < n && byteAt(d, pos) == 0xFF) ++pos;  // fill bytes
        if (pos >= n) throw incomplete(QStringLiteral("inside a marker"));
        // start is the 0xFF directly before the code, so each stored segment begins with the bytes
        // FF and the marker code.
        const qsizetype start = pos - 1;
        const std::uint8_t marker = byteAt(d, pos++);
        if (marker == kEoi) {
            found.imageEnd = pos;
            return found;
        }
        // FF FF 00 counts as stray bytes here: pos − start covers the last 0xFF and the 0x00.
        // Earlier fill bytes are not counted.
        if (marker == 0x00 && !scanning) {  // a stray FF 00 after fill bytes
            found.strayBytes += pos - start;
            continue;
        }
        if (marker == kSoi || marker == 0x00)
            throw damaged(QStringLiteral("a misplaced marker at byte %1").arg(start));
        // TEM and RST0–RST7 have no length field, so they are skipped and not listed.
        if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;  // no length field
        if (n - pos < 2) throw incomplete(QStringLiteral("inside a marker"));
        // The big-endian length includes its own two bytes, so the slice of length + 2 covers FF,
        // the marker, the length and the payload.
        const qsizetype length = (qsizetype{byteAt(d, pos)} << 8) | byteAt(d, pos + 1);
        if (length < 2)
            throw damaged(
                QStringLiteral("a marker segment with an impossible length (byte %1)").arg(start));
        if (n - pos < length) throw incomplete(QStringLiteral("inside a marker segment"));
        found.list.push_back({marker, d.sliced(start, length + 2)});
        pos += length;
        if (marker == kSos) {
            if (extent == Extent::Header) return found;
            scanning = true;
            // Resumes at the 0xFF of the marker that ends the scan.
            pos = endOfScan(d, pos);
        }
    }
}

}  // namespace tarnwick::jpeg::segments
