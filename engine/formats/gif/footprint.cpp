// SPDX-License-Identifier: MIT
#include "engine/formats/gif/gif.h"

namespace tarnwick::gif {

QByteArray turnFile(const QByteArray& source, const TurnRequest& request,
                    const CodecOptions& options) {
    return transform(source, request.turn, options);
}

Footprint footprint(const io::FileHead& head, bool, const Limits&) {
    // "GIF89a", then the screen's width and height, little-endian.
    std::uint8_t h[10];
    if (!head.read(0, h, sizeof h)) return {};
    return Footprint{std::uint64_t{h[7]} << 8 | h[6], std::uint64_t{h[9]} << 8 | h[8], 4};
}

}  // namespace tarnwick::gif
