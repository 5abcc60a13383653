// SPDX-License-Identifier: MIT
#include "engine/formats/gif/palette.h"

#include <mutex>
#include <unordered_map>

namespace tarnwick::gif {
namespace {

using Rgba = Image::Rgba;

// GIF transparency is all or nothing; half-covered pixels go the way most
// exporters send them, transparent below half coverage.
bool isTransparent(const Rgba& p) {
    return p.a < 128;
}

// Exact palette in order of first appearance, or nothing when the picture
// has more colours than a GIF can hold.
bool indexExactly(const Image& image, Indexed& out) {
    constexpr std::uint32_t kTransparentKey = 0xFF000000u;  // no RGB colour has this key
    std::unordered_map<std::uint32_t, std::uint8_t> slotOf;
    const std::size_t count = std::size_t(image.width) * std::size_t(image.height);
    out.indices.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const Rgba p = image.rgbaAt(i);
        const std::uint32_t key = isTransparent(p)
                                      ? kTransparentKey
                                      : std::uint32_t(p.r) << 16 | std::uint32_t(p.g) << 8 | p.b;
        auto [it, added] = slotOf.try_emplace(key, std::uint8_t(slotOf.size()));
        if (added) {
            if (slotOf.size() > 256) return false;
            out.palette.push_back({p.r, p.g, p.b});
            if (key == kTransparentKey) {
                out.palette.back() = {0, 0, 0};
                out.transparent = it->second;
            }
        }
        out.indices[i] = it->second;
    }
    return true;
}

// More than 256 colours: giflib's own median-cut quantiser (GifQuantizeBuffer,
// exported by libgif 5.2.1) over the visible pixels only, so that a
// transparent slot stays free when the picture needs one.
void quantise(const Image& image, Indexed& out) {
    const std::size_t count = std::size_t(image.width) * std::size_t(image.height);
    std::vector<GifByteType> red, green, blue;
    red.reserve(count);
    green.reserve(count);
    blue.reserve(count);
    bool anyTransparent = false;
    for (std::size_t i = 0; i < count; ++i) {
        const Rgba p = image.rgbaAt(i);
        if (isTransparent(p)) {
            anyTransparent = true;
            continue;
        }
        red.push_back(p.r);
        green.push_back(p.g);
        blue.push_back(p.b);
    }
    int colours = anyTransparent ? 255 : 256;
    std::vector<GifColorType> map(256);
    std::vector<GifByteType> visible(red.size());
    // The quantiser sorts through a file-static variable inside giflib, so
    // workers must take turns.
    static std::mutex quantiserInUse;
    const std::lock_guard lock(quantiserInUse);
    if (GifQuantizeBuffer(unsigned(red.size()), 1, &colours, red.data(), green.data(), blue.data(),
                          visible.data(), map.data()) == GIF_ERROR)
        throw ImageError(Stage::Save, QStringLiteral("The GIF palette cannot be computed"));
    out.palette.assign(map.begin(), map.begin() + colours);
    if (anyTransparent) {
        out.transparent = colours;
        out.palette.push_back({0, 0, 0});
    }
    out.indices.resize(count);
    std::size_t next = 0;
    for (std::size_t i = 0; i < count; ++i)
        out.indices[i] =
            isTransparent(image.rgbaAt(i)) ? std::uint8_t(out.transparent) : visible[next++];
}

}  // namespace

Indexed indexColours(const Image& image) {
    Indexed indexed;
    if (!indexExactly(image, indexed)) {
        indexed = {};
        quantise(image, indexed);
    }
    return indexed;
}

}  // namespace tarnwick::gif
