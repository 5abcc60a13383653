// SPDX-License-Identifier: MIT
#include <algorithm>

#include "engine/formats/png/chunks.h"
#include "engine/formats/png/png.h"

namespace tarnwick::png {

Footprint footprint(const io::FileHead& head, bool sameFormat, const Limits& limits) {
    // The signature, then IHDR: width, height, bit depth, colour type.
    std::uint8_t h[29];
    if (!head.read(0, h, sizeof h)) return {};
    const std::optional<HeaderFields> fields =
        headerFields(QByteArrayView(reinterpret_cast<const char*>(h), sizeof h));
    if (!fields) return {};
    const std::uint64_t width = fields->width;
    const std::uint64_t height = fields->height;
    // Decoding for another format widens to four bytes a pixel.
    if (!sameFormat)
        return Footprint{
            width, height,
            std::max<std::uint64_t>(fields->channels() * std::uint32_t(fields->bitDepth) / 8, 4)};
    // A turn keeps the samples as stored, below eight bits one a byte. It
    // holds the inflated source and the turned rows (the compressed source
    // and result, as large as the file, come on top); a picture whose
    // second raster would cost too much is written band by band from one.
    Footprint r{width, height, fields->bytesPerPixel()};
    if (fields->streams(limits)) r.streamed = streamedTurnBytes(width, height, r.bytesPerPixel);
    r.rasters = turnsInBands(r.rasterBytes(), limits) ? 1 : 2;
    return r;
}

}  // namespace tarnwick::png
