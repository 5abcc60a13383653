// SPDX-License-Identifier: MIT
#include "engine/formats/gif/repair.h"

#include <cstdint>
#include <optional>

#include "engine/core/image.h"

namespace tarnwick::gif {
namespace {

constexpr qsizetype kScreenFlagsAt = 10;
constexpr qsizetype kScreenEnd = 13;  // signature, logical screen descriptor
constexpr std::uint8_t kHasColorTable = 0x80;
constexpr int kLargestCodeSize = 8;
constexpr std::uint8_t kExtension = 0x21;
constexpr std::uint8_t kImage = 0x2C;
constexpr std::uint8_t kTrailer = 0x3B;

std::uint8_t byteAt(const QByteArray& d, qsizetype i) {
    return static_cast<std::uint8_t>(d[i]);
}

qsizetype colorTableBytes(std::uint8_t flags) {
    return (flags & kHasColorTable) ? 3 * (qsizetype{2} << (flags & 0x07)) : 0;
}

// Past the data sub-blocks that start at `pos`, their terminator included;
// nothing when they are cut off.
std::optional<qsizetype> afterSubBlocks(const QByteArray& d, qsizetype pos) {
    while (pos < d.size()) {
        const int length = byteAt(d, pos);
        pos += 1 + length;
        if (length == 0) return pos <= d.size() ? std::optional(pos) : std::nullopt;
    }
    return std::nullopt;
}

// The end of the image record at `pos`, nothing when it is cut off.
std::optional<qsizetype> afterImage(const QByteArray& d, qsizetype pos) {
    if (pos + 10 >= d.size()) return std::nullopt;
    const std::uint8_t flags = byteAt(d, pos + 9);
    const qsizetype codeAt = pos + 10 + colorTableBytes(flags);
    if (codeAt >= d.size()) return std::nullopt;
    const int codeSize = byteAt(d, codeAt);
    // LZW codes are at most 12 bits wide; beyond that the byte is damage.
    if (codeSize > 12)
        throw ImageError(Stage::Load,
                         QStringLiteral("The GIF is damaged: a frame's picture data does not "
                                        "start as the format requires"));
    if (codeSize > kLargestCodeSize)
        throw ImageError(Stage::Load,
                         QStringLiteral("The GIF cannot be read: a frame is compressed with %1-bit "
                                        "codes, more than the 8 bits the GIF format allows")
                             .arg(codeSize));
    return afterSubBlocks(d, codeAt + 1);
}

}  // namespace

QByteArray readableByGiflib(const QByteArray& d) {
    if (d.size() < kScreenEnd) return d;
    const std::uint8_t screenFlags = byteAt(d, kScreenFlagsAt);
    qsizetype pos = kScreenEnd + colorTableBytes(screenFlags);
    if (pos > d.size()) return d;
    QByteArray out = d.left(pos);
    bool changed = false, frameWithoutTable = false, anyFrame = false, ended = false;
    // Ends the file after the whole frames read so far.
    const auto endHere = [&] {
        out.append(char(kTrailer));
        changed = ended = true;
    };
    while (pos < d.size() && !ended) {
        const std::uint8_t record = byteAt(d, pos);
        if (record == kExtension && pos + 2 < d.size() && byteAt(d, pos + 2) == 0) {
            pos += 3;  // an extension with no data: nothing is lost
            changed = true;
            continue;
        }
        if (record == kTrailer) {
            out.append(char(kTrailer));
            ended = true;
            break;
        }
        std::optional<qsizetype> end;
        if (record == kExtension) {
            end = afterSubBlocks(d, pos + 2);
        } else if (record == kImage) {
            if (pos + 9 < d.size())
                frameWithoutTable = frameWithoutTable || !(byteAt(d, pos + 9) & kHasColorTable);
            end = afterImage(d, pos);
        }
        if (!end) {
            // Damage, or an extension cut short, after whole frames holds
            // nothing of theirs; a frame cut short, or damage before any
            // whole frame, is giflib's to refuse.
            if (anyFrame && record != kImage) {
                endHere();
            } else {
                out.append(d.sliced(pos));
                pos = d.size();
                ended = true;
            }
            break;
        }
        out.append(d.sliced(pos, *end - pos));
        anyFrame = anyFrame || record == kImage;
        pos = *end;
    }
    if (!ended && anyFrame) endHere();
    if (!(screenFlags & kHasColorTable) && frameWithoutTable) {
        QByteArray table(3 * 256, '\0');
        table[3] = table[4] = table[5] = char(0xFF);
        out[kScreenFlagsAt] = char(screenFlags | kHasColorTable | 0x07);
        out.insert(kScreenEnd, table);
        changed = true;
    }
    return changed ? out : d;
}

}  // namespace tarnwick::gif
