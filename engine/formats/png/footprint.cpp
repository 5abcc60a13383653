// SPDX-License-Identifier: MIT
#include <algorithm>

#include "engine/formats/png/chunks.h"
#include "engine/formats/png/png.h"

namespace tarnwick::png {

Footprint footprint(const io::FileHead& head, bool sameFormat, const Limits& limits) {
    // The signature, then IHDR: width, height, bit depth, colour type.
    std::uint8_t h[29];
    if (!head.read(0, h, sizeof h)) return {};
    const std::optional<Chunk> ihdr =
        chunkAt(QByteArrayView(reinterpret_cast<const char*>(h), sizeof h), kSignature.size());
    if (!ihdr || ihdr->type != "IHDR") return {};
    const std::uint32_t depth = h[24];
    std::uint32_t channels = 1;
    switch (h[25]) {
        case 2:
            channels = 3;
            break;
        case 4:
            channels = 2;
            break;
        case 6:
            channels = 4;
            break;
        default:
            break;
    }
    const std::uint64_t width = be32(h + 16);
    const std::uint64_t height = be32(h + 20);
    // Decoding for another format widens to four bytes a pixel.
    if (!sameFormat)
        return Footprint{width, height, std::max<std::uint64_t>(channels * depth / 8, 4)};
    // A turn keeps the samples as stored, below eight bits one a byte. It
    // holds the inflated source and the turned rows (the compressed source
    // and result, as large as the file, come on top); a picture whose
    // second raster would cost too much is written band by band from one.
    Footprint r{width, height, channels * (depth == 16 ? 2 : 1)};
    if (depth >= 8 && h[28] == 0 && r.rasterBytes() > limits.streamAboveBytes)
        r.streamed = streamedTurnBytes(width, height, r.bytesPerPixel);
    r.rasters = turnsInBands(r.rasterBytes(), limits) ? 1 : 2;
    return r;
}

}  // namespace tarnwick::png
