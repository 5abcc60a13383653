// SPDX-License-Identifier: MIT
#include <cstdlib>

#include "engine/formats/bmp/bmp.h"

namespace tarnwick::bmp {

Footprint footprint(const io::FileHead& head, bool, const Limits&) {
    // The file header, then the info header's width and height (negative
    // for a picture stored top down), little-endian.
    std::uint8_t h[26];
    if (!head.read(0, h, sizeof h)) return {};
    const auto le32 = [&](int at) {
        return std::uint32_t{h[at]} | std::uint32_t{h[at + 1]} << 8 |
               std::uint32_t{h[at + 2]} << 16 | std::uint32_t{h[at + 3]} << 24;
    };
    return Footprint{le32(18), static_cast<std::uint64_t>(std::abs(std::int32_t(le32(22)))), 4};
}

}  // namespace tarnwick::bmp
