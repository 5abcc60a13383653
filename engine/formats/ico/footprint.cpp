// SPDX-License-Identifier: MIT
#include <algorithm>

#include "engine/formats/ico/ico.h"

namespace tarnwick::ico {

Footprint footprint(const io::FileHead& head, bool, const Limits&) {
    // A bitmap array's pictures are found by following its chain: guessed
    // from the file's size instead.
    std::uint8_t directory[6];
    if (!head.read(0, directory, sizeof directory) || !isIcon(head.head())) return {};
    const int count = directory[4] | directory[5] << 8;
    // The largest entry the directory lists (0 stands for 256), decoded to
    // four bytes a pixel; the estimate only steers scheduling, so an entry
    // whose own header claims more is still held to the size limit.
    std::uint64_t width = 0, height = 0;
    for (int i = 0; i < count; ++i) {
        std::uint8_t entry[2];
        if (!head.read(6 + 16 * std::uint64_t(i), entry, sizeof entry)) break;
        const std::uint64_t w = entry[0] ? entry[0] : 256;
        const std::uint64_t h = entry[1] ? entry[1] : 256;
        if (w * h > width * height) {
            width = w;
            height = h;
        }
    }
    return Footprint{width, height, 4};
}

}  // namespace tarnwick::ico
