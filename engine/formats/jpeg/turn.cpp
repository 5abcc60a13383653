// SPDX-License-Identifier: MIT
#include <cmath>
#include <limits>

#include "engine/core/transform.h"
#include "engine/formats/jpeg/internal.h"

namespace tarnwick::jpeg::detail {

namespace {

int recodedSubsampling(const Source& src, Transform t) {
    if (src.layout() == Image::Layout::Gray8) return TJSAMP_GRAY;
    if (src.subsampling < 0 || src.subsampling == TJSAMP_GRAY) return TJSAMP_444;
    // Keep the chroma resolution along each axis of the picture, as the
    // lossless transform does by swapping the sampling factors.
    if (swapsAxes(t) && src.subsampling == TJSAMP_422) return TJSAMP_440;
    if (swapsAxes(t) && src.subsampling == TJSAMP_440) return TJSAMP_422;
    return src.subsampling;
}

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

// Peak signal-to-noise ratio in dB between two pictures of one size and
// layout; infinity when they are equal.
double psnr(const Image& a, const Image& b) {
    double squares = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) {
        const double d = double(a.pixels[i]) - double(b.pixels[i]);
        squares += d * d;
    }
    if (squares == 0) return std::numeric_limits<double>::infinity();
    return 10 * std::log10(255.0 * 255.0 * double(a.pixels.size()) / squares);
}

// What a re-encode must keep against the exact turn of the decoded source to
// be visually lossless, with a margin over the usual 38 dB.
constexpr double kVisuallyLosslessDb = 39.0;

QByteArray transformRecoded(const Source& src, Transform t) {
    Image samples = decodeSamples(src);
    // The output always carries an Adobe segment for CMYK (see the top of
    // this file), so plain CMYK samples are stored complemented from now on.
    if (samples.layout == Image::Layout::Cmyk8 && !src.has(&Segment::isAdobe)) complement(samples);
    const Image turned = samples.transformed(t);
    samples = Image{};
    // The source's sampling at the quality rule is enough for almost every
    // picture. Halving the chroma a second time, or quantising a tiny or
    // sharp-coloured picture again, can cost more (a 4 x 4 picture at 4:2:0
    // loses 34 dB): each result is checked, and the next step keeps the
    // chroma whole, then raises the quality, which costs bytes, never looks.
    const int quality = recodeQuality(src);
    const int steps[][2] = {{recodedSubsampling(src, t), quality},
                            {TJSAMP_444, quality},
                            {TJSAMP_444, std::max(quality, 98)},
                            {TJSAMP_444, 100}};
    QByteArray encoded;
    const bool gray = turned.layout == Image::Layout::Gray8;
    for (const auto& [subsampling, q] : steps) {
        encoded = compress(turned, gray ? TJSAMP_GRAY : subsampling, q, src.progressive());
        if (psnr(decodeSamples(examine(encoded, Limits{})), turned) >= kVisuallyLosslessDb) break;
    }
    return withSourceMetadata(encoded, src, Coding::Recoded);
}

}  // namespace

QByteArray applyTransform(const Source& src, Transform t, const CodecOptions& options,
                          TurnNotes* notes) {
    std::optional<QByteArray> exact = turnCoefficients(src, t, options.fittedCoding);
    if (exact) return *std::move(exact);
    const QString reason = notLosslessReason(src);
    if (options.imperfectJpeg == ImperfectJpeg::Trim) {
        std::optional<QByteArray> trimmed = turnCoefficients(src, t, options.fittedCoding, true);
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
    return transformRecoded(src, t);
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
