// SPDX-License-Identifier: MIT
#pragma once
// Private to the JPEG folder.
//
// The one walk over a JPEG file's marker segments, shared by the JPEG codec
// and the metadata splicing. It never decodes: scans are skipped to the next
// marker.

#include <QByteArrayView>
#include <cstdint>
#include <vector>

namespace tarnwick::jpeg::segments {

constexpr std::uint8_t kSoi = 0xD8;
constexpr std::uint8_t kEoi = 0xD9;
constexpr std::uint8_t kSos = 0xDA;
constexpr std::uint8_t kDqt = 0xDB;
constexpr std::uint8_t kApp0 = 0xE0;
constexpr std::uint8_t kApp1 = 0xE1;
constexpr std::uint8_t kApp2 = 0xE2;
constexpr std::uint8_t kApp14 = 0xEE;
constexpr std::uint8_t kCom = 0xFE;

constexpr QByteArrayView kJfifId("JFIF\0", 5);
constexpr QByteArrayView kAdobeId("Adobe", 5);
// Offset of the colour transform flag in an Adobe payload: after the id,
// version and two flag words.
constexpr qsizetype kAdobeTransformAt = 11;

inline std::uint8_t byteAt(QByteArrayView d, qsizetype i) {
    return static_cast<std::uint8_t>(d[i]);
}

inline bool isMetadata(std::uint8_t marker) {
    return (marker >= kApp0 && marker <= 0xEF) || marker == kCom;
}

inline bool isFrameHeader(std::uint8_t marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

inline bool isProgressiveFrame(std::uint8_t marker) {
    return marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
}

struct Segment {
    std::uint8_t marker = 0;
    QByteArrayView bytes;  // marker, length field and payload, exactly as stored

    QByteArrayView payload() const { return bytes.sliced(4); }
    bool isJfif() const { return marker == kApp0 && payload().startsWith(kJfifId); }
    bool isAdobe() const {
        return marker == kApp14 && payload().startsWith(kAdobeId) &&
               payload().size() > kAdobeTransformAt;
    }
};

enum class Extent { Header, WholeFile };

struct Segments {
    std::vector<Segment> list;  // in file order
    qsizetype imageEnd = 0;     // just past the end-of-image marker (WholeFile)
    // Stray bytes skipped before the first scan: a stray FF 00, text, or the
    // end of a segment whose length field was a few bytes short. libjpeg
    // skips them the same way, with a warning.
    qsizetype strayBytes = 0;
};

// Every marker segment of the file in order, up to and including the first
// scan header (Header) or to the end-of-image marker (WholeFile). Stray
// bytes before the first scan are skipped as libjpeg skips them; from the
// first scan on, anything that is not a well-formed marker structure throws
// ImageError(Load), as does a file that is not a JPEG or ends early.
Segments walkSegments(QByteArrayView d, Extent extent);

}  // namespace tarnwick::jpeg::segments
