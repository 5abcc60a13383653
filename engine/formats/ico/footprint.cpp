// SPDX-License-Identifier: MIT
#include <algorithm>

#include "engine/formats/ico/directory.h"
#include "engine/formats/ico/ico.h"

namespace tarnwick::ico {

Footprint footprint(const io::FileHead& head, bool sameFormat, const Limits&) {
    // A bitmap array's pictures are found by following its chain: guessed
    // from the file's size instead.
    std::uint8_t directory[6];
    if (!head.read(0, directory, sizeof directory) || !isIcon(head.head())) return {};
    const int count = directory[4] | directory[5] << 8;
    // The largest picture, four bytes a pixel: what the directory lists (0
    // stands for 256), or what the picture's own header says where that is
    // more, since readers go by the header. The estimate only steers
    // scheduling; a picture past the size limit is still refused.
    std::uint64_t width = 0, height = 0;
    for (int i = 0; i < count; ++i) {
        std::uint8_t entry[16];
        if (!head.read(6 + 16 * std::uint64_t(i), entry, sizeof entry)) break;
        std::uint64_t w = entry[0] ? entry[0] : 256;
        std::uint64_t h = entry[1] ? entry[1] : 256;
        const std::uint64_t offset = std::uint64_t(entry[12]) | std::uint64_t(entry[13]) << 8 |
                                     std::uint64_t(entry[14]) << 16 |
                                     std::uint64_t(entry[15]) << 24;
        std::uint8_t own[24];
        if (head.read(offset, own, sizeof own)) {
            const auto be = [&](int at) {
                return std::uint64_t(own[at]) << 24 | std::uint64_t(own[at + 1]) << 16 |
                       std::uint64_t(own[at + 2]) << 8 | own[at + 3];
            };
            const auto le = [&](int at) {
                return std::uint32_t(own[at]) | std::uint32_t(own[at + 1]) << 8 |
                       std::uint32_t(own[at + 2]) << 16 | std::uint32_t(own[at + 3]) << 24;
            };
            if (isPngEntry(QByteArrayView(reinterpret_cast<const char*>(own), sizeof own))) {
                // Held to what a header may claim, so the area cannot overflow.
                w = std::max(w, std::min<std::uint64_t>(be(16), 0x7FFFFFFF));
                h = std::max(h, std::min<std::uint64_t>(be(20), 0x7FFFFFFF));
            } else if (le(0) >= 40 && le(0) <= 124) {  // an info header, V5 at most
                const auto ownHeight = std::int64_t(std::int32_t(le(8)));
                w = std::max<std::uint64_t>(w, std::uint64_t(std::int32_t(le(4)) > 0 ? le(4) : 0));
                h = std::max<std::uint64_t>(h, std::uint64_t(std::abs(ownHeight) / 2));
            }
        }
        if (w * h > width * height) {
            width = w;
            height = h;
        }
    }
    Footprint r{width, height, 4};
    // A turn back to an icon holds each turned picture and the file they
    // are gathered into, together about as large as the source again.
    if (sameFormat) r.growth = 2 * head.size();
    return r;
}

}  // namespace tarnwick::ico
