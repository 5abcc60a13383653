// SPDX-License-Identifier: MIT
#include "engine/formats/jpeg/quality.h"

#include <array>
#include <cstdlib>

#include "engine/formats/jpeg/internal.h"

namespace tarnwick::jpeg::detail {

namespace {

// The IJG example luminance table (natural order), which libjpeg scales by
// the quality setting.
constexpr std::array<int, 64> kStandardLuminance{
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};

// Natural position of the k-th coefficient in zigzag order, the order DQT
// stores its values in.
constexpr std::array<int, 64> kZigzagToNatural{
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// libjpeg's jpeg_set_quality with baseline-compatible tables, as tjCompress2 uses it.
int scaledEntry(int base, int quality) {
    // The scale is a percentage of each base entry: quality 50 gives 100 (the table as it stands),
    // 75 gives 50, and 10 gives 500. The quality must be at least 1, which the caller's loop
    // ensures.
    const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    // The +50 rounds to the nearest integer, and the clamp keeps entries within 8-bit baseline
    // range. For example, base 16 at quality 75 gives (16·50+50)/100 = 8.
    return std::clamp((base * scale + 50) / 100, 1, 255);
}

using QuantTable = std::array<int, 64>;  // zigzag order

// Collects every DQT table defined before the first SOS, indexed by slot; a later table in the
// same slot replaces the earlier one. Returns the slot chosen by the frame header, or nothing when
// no table fills that slot.
std::optional<QuantTable> luminanceTable(const std::vector<Segment>& segments) {
    std::array<std::optional<QuantTable>, 4> tables;
    int lumaSlot = 0;
    for (const Segment& s : segments) {
        if (s.marker == kSos) break;
        const QByteArrayView p = s.payload();
        if (s.marker == kDqt) {
            qsizetype i = 0;
            while (i < p.size()) {
                // A nonzero high nibble means 16-bit entries (128 bytes); the low nibble is the
                // destination slot.
                const int precision = byteAt(p, i) >> 4;
                const int slot = byteAt(p, i) & 0x0F;
                ++i;
                const qsizetype bytes = precision ? 128 : 64;
                // An out-of-range slot or a truncated table ends parsing of this segment. Tables
                // already read are kept.
                if (slot > 3 || p.size() - i < bytes) break;
                QuantTable table{};
                for (int k = 0; k < 64; ++k)
                    table[k] = precision ? (byteAt(p, i + 2 * k) << 8) | byteAt(p, i + 2 * k + 1)
                                         : byteAt(p, i + k);
                tables[slot] = table;
                i += bytes;
            }
        } else if (isFrameHeader(s.marker) && p.size() >= 9) {
            // Payload byte 8 is the first component's table selector. Masking to 0..3 keeps it a
            // valid index, and slot 0 is used when no frame header comes first.
            lumaSlot = byteAt(p, 8) & 0x03;  // table of the first component
        }
    }
    return tables[lumaSlot];
}

}  // namespace

// Tries every quality from 1 to 100 and keeps the one whose scaled standard table has the smallest
// summed absolute difference from the file's table. The table is in zigzag order, so each standard
// entry is looked up by its natural position.
int qualityOf(const std::vector<Segment>& segments) {
    const std::optional<QuantTable> table = luminanceTable(segments);
    if (!table) return kDefaultQuality;
    int best = kDefaultQuality;
    // -1 means no candidate yet, so quality 1 is always taken first.
    long bestDistance = -1;
    for (int quality = 1; quality <= 100; ++quality) {
        long distance = 0;
        for (int k = 0; k < 64; ++k)
            distance += std::abs((*table)[k] -
                                 scaledEntry(kStandardLuminance[kZigzagToNatural[k]], quality));
        // On a tie the higher quality wins: it loses less.
        if (bestDistance < 0 || distance <= bestDistance) {
            best = quality;
            bestDistance = distance;
        }
    }
    return best;
}

int recodeQuality(const Source& src) {
    // The estimate is never allowed below kRecodeQualityFloor.
    return std::max(qualityOf(src.segments), kRecodeQualityFloor);
}
}  // namespace tarnwick::jpeg::detail

namespace tarnwick::jpeg {

using namespace detail;

int estimateQuality(QByteArrayView jpeg) {
    return qualityOf(headerSegments(jpeg));
}

// Any ImageError from a broken marker structure is swallowed. The default quality stands, and the
// floor is still applied.
int recodeQuality(QByteArrayView jpegOrTables) {
    int quality = kDefaultQuality;
    try {
        quality = estimateQuality(jpegOrTables);
    } catch (const ImageError&) {
    }
    return std::max(quality, kRecodeQualityFloor);
}
}  // namespace tarnwick::jpeg
