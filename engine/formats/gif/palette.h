// SPDX-License-Identifier: MIT
#pragma once
// Private to the GIF codec: the palette a picture is written with.

#include <gif_lib.h>

#include <cstdint>
#include <vector>

#include "engine/core/image.h"

namespace tarnwick::gif {

struct Indexed {
    std::vector<GifColorType> palette;
    std::vector<std::uint8_t> indices;
    int transparent = NO_TRANSPARENT_COLOR;
};

// The picture's own colours in order of first appearance when it has at
// most 256 (a transparent slot counted), otherwise giflib's median-cut
// palette of 255 or 256; pixels under half coverage become the transparent
// slot. Throws ImageError(Save) when the palette cannot be computed.
Indexed indexColours(const Image& image);

}  // namespace tarnwick::gif
