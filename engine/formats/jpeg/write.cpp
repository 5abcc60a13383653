// SPDX-License-Identifier: MIT
#include "engine/formats/jpeg/internal.h"

namespace tarnwick::jpeg::detail {

// Runs one encoder call on a compress handle made for this call, not the shared thread
// decompressor, so no settings carry over from an earlier picture; the buffer the library
// allocates is wrapped in TjBuffer before the status is checked.
QByteArray compressWith(bool progressive, const Compression& run) {
    Handle handle = openHandle(tjInitCompress, Stage::Save);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // Without ACCURATEDCT TurboJPEG uses the fast, less exact DCT below quality 96.
    const int flags = TJFLAG_ACCURATEDCT | (progressive ? TJFLAG_PROGRESSIVE : 0);
    const int status = run(handle.get(), &out, &size, flags);
    const TjBuffer owned(out);
    if (status != 0)
        throw ImageError(
            Stage::Save,
            QStringLiteral("The JPEG encoder failed: %1").arg(libraryMessage(handle.get())));
    return toByteArray(owned, size);
}

// Encodes the whole image in one call; pitch 0 lets TurboJPEG take the row length from the width
// and pixel format.
QByteArray compress(const Image& image, int subsampling, int quality, bool progressive) {
    return compressWith(
        progressive, [&](tjhandle handle, unsigned char** out, unsigned long* size, int flags) {
            return tjCompress2(handle, image.pixels.data(), image.width, 0, image.height,
                               pixelFormat(image.layout), out, size, subsampling, quality, flags);
        });
}

namespace {

// The APPn segments the library wrote itself right after SOI, and where the
// rest of its output begins.
struct WrittenHeader {
    std::optional<Segment> jfif;
    std::optional<Segment> adobe;
    qsizetype bodyStart = 2;
};

// The encoder's own bytes failing the walk is an encoder fault, so it is re-raised as a Save
// error. Scanning stops at the first segment that is not APPn or COM, so bodyStart ends just past
// the last leading one, or at 2, right after SOI, when there is none; a later JFIF or Adobe
// segment replaces an earlier one.
WrittenHeader readWrittenHeader(QByteArrayView encoded) {
    std::vector<Segment> segments;
    try {
        segments = headerSegments(encoded);
    } catch (const ImageError& e) {
        throw ImageError(
            Stage::Save,
            QStringLiteral("The JPEG encoder wrote unusable data: %1").arg(e.message()));
    }
    WrittenHeader header;
    for (const Segment& s : segments) {
        if (!isMetadata(s.marker)) break;
        if (s.isJfif()) header.jfif = s;
        if (s.isAdobe()) header.adobe = s;
        header.bodyStart = s.bytes.data() + s.bytes.size() - encoded.data();
    }
    return header;
}

}  // namespace

// Builds SOI, then the encoder's JFIF segment only when the source has no APP0, then every source
// metadata segment in order, then the encoder's Adobe segment when recoding a source without one,
// then the encoder's data from bodyStart on.
QByteArray withSourceMetadata(QByteArrayView encoded, const Source& src, Coding coding) {
    const WrittenHeader written = readWrittenHeader(encoded);
    std::optional<char> adobeTransform;
    // Recoded data may use another colour transform than the source did, so the copied Adobe
    // segment must state the new one: the encoder's own flag, or 1 for RGB coded without an Adobe
    // segment.
    if (coding == Coding::Recoded) {
        if (written.adobe)
            adobeTransform = written.adobe->payload()[kAdobeTransformAt];
        else if (src.layout() == Image::Layout::Rgb8)
            adobeTransform = 1;  // YCbCr: libjpeg writes no Adobe segment for it
    }
    QByteArray out;
    out.reserve(encoded.size() + 4096);
    out.append("\xFF\xD8", 2);
    if (written.jfif && !src.hasApp0()) out.append(written.jfif->bytes);
    for (const Segment& s : src.metadata) {
        if (s.isAdobe() && adobeTransform) {
            QByteArray patched = s.bytes.toByteArray();
            // The 4 skips the marker and length field, landing on the payload's transform byte.
            patched[4 + kAdobeTransformAt] = *adobeTransform;
            out.append(patched);
        } else {
            out.append(s.bytes);
        }
    }
    if (coding == Coding::Recoded && written.adobe && !src.has(&Segment::isAdobe))
        out.append(written.adobe->bytes);
    out.append(encoded.sliced(written.bodyStart));
    return out;
}

QByteArray withIccProfile(QByteArrayView encoded, const QByteArray& profile) {
    if (profile.isEmpty()) return encoded.toByteArray();
    // Rounds up: a profile one byte longer than two chunks needs count 3. Sequence and count are
    // one byte each, hence the limit of 255.
    const qsizetype count = (profile.size() + kIccChunkData - 1) / kIccChunkData;
    if (count > 255)
        throw ImageError(Stage::Save,
                         QStringLiteral("The ICC profile (%1 bytes) is too large for a JPEG file")
                             .arg(profile.size()));
    const WrittenHeader written = readWrittenHeader(encoded);
    QByteArray out = encoded.first(written.bodyStart).toByteArray();
    for (qsizetype i = 0; i < count; ++i) {
        const QByteArrayView chunk = QByteArrayView(profile).sliced(
            i * kIccChunkData, std::min(kIccChunkData, profile.size() - i * kIccChunkData));
        // The big-endian length counts its own 2 bytes, the chunk header and the data, but not the
        // FF marker bytes.
        const qsizetype length = 2 + kIccChunkHeader + chunk.size();
        out.append(char(0xFF)).append(char(kApp2));
        out.append(char(length >> 8)).append(char(length & 0xFF));
        out.append(kIccId).append(char(i + 1)).append(char(count)).append(chunk);
    }
    out.append(encoded.sliced(written.bodyStart));
    return out;
}
}  // namespace tarnwick::jpeg::detail
