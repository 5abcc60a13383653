// SPDX-License-Identifier: MIT
#include <algorithm>

#include "engine/formats/jpeg/internal.h"
#include "engine/formats/jpeg/jpeg.h"

namespace tarnwick::jpeg {
namespace {

std::uint32_t be16(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 8 | p[1];
}

}  // namespace

// A lossless turn holds the source's coefficient arrays only (two bytes a
// coefficient: for three full-size components 1.5 times the decoded
// pixels), the turned blocks being built a few rows at a time as they are
// written; measured peaks of 100-megapixel files match the one copy.
// Decoding for another format instead holds two rasters. The segments are
// read from the file, not walked in memory: a frame header far behind large
// metadata costs a few reads, not the file.
Footprint footprint(const io::FileHead& in, bool, const Limits&) {
    std::uint64_t at = 2;
    for (int count = 0; count < 4096; ++count) {
        std::uint8_t m[4];
        if (!in.read(at, m, 4) || m[0] != 0xFF) return {};
        if (m[1] == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        const std::uint8_t marker = m[1];
        if (segments::isFrameHeader(marker)) {
            std::uint8_t f[6 + 3 * 255];
            if (!in.read(at + 4, f, 6)) return {};
            const std::uint32_t components = f[5];
            if (components == 0 || !in.read(at + 10, f + 6, 3 * std::size_t{components})) return {};
            const std::uint64_t width = be16(f + 3);
            const std::uint64_t height = be16(f + 1);
            std::uint64_t hMax = 1;
            std::uint64_t vMax = 1;
            for (std::uint32_t c = 0; c < components; ++c) {
                hMax = std::max<std::uint64_t>(hMax, f[6 + 3 * c + 1] >> 4);
                vMax = std::max<std::uint64_t>(vMax, f[6 + 3 * c + 1] & 15);
            }
            // Coefficient blocks of every component, whole MCUs, two bytes
            // a coefficient.
            const std::uint64_t mcusWide = (width + 8 * hMax - 1) / (8 * hMax);
            const std::uint64_t mcusHigh = (height + 8 * vMax - 1) / (8 * vMax);
            std::uint64_t blocks = 0;
            for (std::uint32_t c = 0; c < components; ++c)
                blocks += mcusWide * (f[6 + 3 * c + 1] >> 4) * mcusHigh * (f[6 + 3 * c + 1] & 15);
            Footprint r{width, height, 4, 1};
            r.coefficientBytes = blocks * 64 * 2;
            return r;
        }
        if (marker == segments::kEoi || marker == segments::kSos) return {};
        at += 2 + be16(m + 2);
    }
    return {};
}

bool startUp() {
    const io::Owned<void, tjDestroy> handle(tjInitTransform());
    return handle != nullptr;
}

}  // namespace tarnwick::jpeg
