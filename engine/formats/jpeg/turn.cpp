// SPDX-License-Identifier: MIT
#include "engine/core/transform.h"
#include "engine/formats/jpeg/internal.h"

namespace tarnwick::jpeg::detail {

namespace {

struct BlockSize {
    int width = 8;
    int height = 8;
};

// The size of the blocks a lossless turn moves whole (libjpeg's iMCU): the
// largest sampling factors times eight, or eight for a single component.
std::optional<BlockSize> blockSize(const Source& src) {
    for (const Segment& s : src.segments) {
        if (!isFrameHeader(s.marker)) continue;
        const QByteArrayView p = s.payload();
        if (p.size() < 6) return std::nullopt;
        const int components = byteAt(p, 5);
        if (components == 1) return BlockSize{};
        if (p.size() < 6 + 3 * components) return std::nullopt;
        int h = 1, v = 1;
        for (int c = 0; c < components; ++c) {
            const std::uint8_t factors = byteAt(p, 6 + 3 * c + 1);
            h = std::max(h, factors >> 4);
            v = std::max(v, factors & 0x0F);
        }
        return BlockSize{8 * h, 8 * v};
    }
    return std::nullopt;
}

// Why the coded data could not be turned as it is, in the user's words.
QString notLosslessReason(const Source& src) {
    const std::optional<BlockSize> block = blockSize(src);
    if (block && (src.width % block->width != 0 || src.height % block->height != 0))
        return QStringLiteral("%1 x %2 is not a whole number of %3 x %4 blocks")
            .arg(src.width)
            .arg(src.height)
            .arg(block->width)
            .arg(block->height);
    return QStringLiteral("its colour sampling cannot be turned block by block");
}

// Offsets a maker note keeps into the data after the picture stay right only
// while the turned picture is no longer than the old one (see withTrailer).
// Cameras often code with tables fitted to the picture, which the standard
// ones cannot match; tables fitted to the turned picture usually win the
// room back, at the cost of a second coding pass, paid only then.
std::optional<QByteArray> turnedFittingTrailer(const Source& src, Transform t,
                                               const CodecOptions& options, bool trim) {
    std::optional<QByteArray> turned = turnCoefficients(src, t, options.fittedCoding, trim);
    if (!turned || options.fittedCoding || src.imageEnd == src.data.size() ||
        turned->size() <= src.imageEnd)
        return turned;
    std::optional<QByteArray> fitted = turnCoefficients(src, t, true, trim);
    if (fitted && fitted->size() < turned->size()) return fitted;
    return turned;
}

}  // namespace

QByteArray applyTransform(const Source& src, Transform t, const CodecOptions& options,
                          TurnNotes* notes) {
    std::optional<QByteArray> exact = turnedFittingTrailer(src, t, options, false);
    if (exact) return *std::move(exact);
    const QString reason = notLosslessReason(src);
    if (options.imperfectJpeg == ImperfectJpeg::Trim) {
        std::optional<QByteArray> trimmed = turnedFittingTrailer(src, t, options, true);
        if (trimmed) {
            if (notes) {
                notes->imperfect = TurnNotes::Imperfect::Trimmed;
                notes->reason = reason;
            }
            return *std::move(trimmed);
        }
    }
    if (options.imperfectJpeg == ImperfectJpeg::Tag && notes) {
        // The picture data stays as it is; the caller writes the turn into
        // the orientation tag.
        notes->imperfect = TurnNotes::Imperfect::Tagged;
        notes->reason = reason;
        return src.data.first(src.imageEnd).toByteArray();
    }
    if (options.losslessOnly) throw notLossless(reason);
    if (notes) {
        notes->reencoded = true;
        notes->reason = reason;
    }
    return recodeTurned(src, t);
}
}  // namespace tarnwick::jpeg::detail

namespace tarnwick::jpeg {

using namespace detail;

QByteArray transform(const QByteArray& source, Transform t, const CodecOptions& options,
                     TurnNotes* notes) {
    const Source src = examine(source, options.limits);
    return withTrailer(applyTransform(src, t, options, notes), src, notes);
}
}  // namespace tarnwick::jpeg
