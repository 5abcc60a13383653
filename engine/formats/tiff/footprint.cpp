// SPDX-License-Identifier: MIT
#include <algorithm>
#include <vector>

#include "engine/formats/tiff/tiff.h"

namespace tarnwick::tiff {
namespace {

std::uint32_t be16(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 8 | p[1];
}
std::uint32_t be32(const std::uint8_t* p) {
    return be16(p) << 16 | be16(p + 2);
}
std::uint32_t le16(const std::uint8_t* p) {
    return std::uint32_t{p[1]} << 8 | p[0];
}
std::uint32_t le32(const std::uint8_t* p) {
    return le16(p + 2) << 16 | le16(p);
}

}  // namespace

// Read from the file rather than walked in memory (io/tiffdirectory): the
// estimate comes before the file is read, and needs the first directory's
// few entries only.
Footprint footprint(const io::FileHead& in, bool sameFormat, const Limits& limits) {
    std::uint8_t h[8];
    if (!in.read(0, h, sizeof h)) return {};
    const bool little = h[0] == 'I';
    const auto u16 = [&](const std::uint8_t* p) { return little ? le16(p) : be16(p); };
    const auto u32 = [&](const std::uint8_t* p) { return little ? le32(p) : be32(p); };
    if (u16(h + 2) != 42) return {};  // BigTIFF and others: guessed from the size
    const std::uint32_t ifd = u32(h + 4);
    std::uint8_t countBytes[2];
    if (!in.read(ifd, countBytes, 2)) return {};
    const std::uint32_t count = std::min<std::uint32_t>(u16(countBytes), 512);
    std::vector<std::uint8_t> entries(std::size_t{count} * 12);
    if (!in.read(ifd + 2, entries.data(), entries.size())) return {};
    Footprint r;
    std::uint64_t bits = 1;  // the format's default
    std::uint64_t samples = 1;
    std::uint32_t compression = 1;
    std::uint32_t photometric = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* e = entries.data() + std::size_t{i} * 12;
        const std::uint32_t tag = u16(e);
        const bool isShort = u16(e + 2) == 3;
        const std::uint32_t value = isShort ? u16(e + 8) : u32(e + 8);
        if (tag == 256) r.width = value;
        if (tag == 257) r.height = value;
        if (tag == 258) {
            // One size a sample: up to two fit in the entry, more are stored
            // elsewhere. The first stands for all.
            std::uint8_t first[2];
            if (!isShort)
                bits = value;
            else if (u32(e + 4) <= 2)
                bits = u16(e + 8);
            else if (in.read(u32(e + 8), first, 2))
                bits = u16(first);
        }
        if (tag == 259) compression = value;
        if (tag == 262) photometric = value;
        if (tag == 277) samples = value;
    }
    // A page is turned from its decoded samples as stored, strip by strip
    // into the result: one raster is held. Pages libtiff must render for us
    // (old-style JPEG, log-luminance and PixarLog coding, subsampled YCbCr
    // outside JPEG, odd sample sizes) hold four bytes a pixel instead.
    // YCbCr outside JPEG is rendered when subsampled, which the estimate
    // takes it to be.
    constexpr std::uint32_t kYCbCr = 6, kJpeg = 7;
    const bool rendered = rendersCoding(compression, photometric) ||
                          !keepsSampleSize(std::uint32_t(bits)) ||
                          (photometric == kYCbCr && compression != kJpeg);
    r.bytesPerPixel = std::max<std::uint64_t>((bits * samples + 7) / 8, rendered ? 4 : 1);
    // A rendered page is written anew (8-bit Deflate), a result that can be far
    // larger than its source: counted as a second raster.
    r.rasters = rendered ? 2 : 1;
    // libtiff writes the result into a buffer that grows as it goes, which
    // can stand at up to twice its final size, about the source's.
    r.growth = in.size();
    if (sameFormat && !rendered && bits % 8 == 0 && compression != kJpeg &&
        r.rasterBytes() > limits.streamAboveBytes)
        r.streamed = streamedTurnBytes(r.width, r.height, r.bytesPerPixel);
    return r;
}

}  // namespace tarnwick::tiff
