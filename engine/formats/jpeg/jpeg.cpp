// SPDX-License-Identifier: MIT
#include "engine/formats/jpeg/internal.h"

namespace tarnwick::jpeg::detail {

namespace {

// Composites each RGBA pixel over white with rounded integer arithmetic, since JPEG holds no
// alpha; the profile is left unset here.
Image flattenedOverWhite(const Image& rgba) {
    Image rgb;
    rgb.width = rgba.width;
    rgb.height = rgba.height;
    rgb.layout = Image::Layout::Rgb8;
    const std::size_t pixels = static_cast<std::size_t>(rgba.width) * rgba.height;
    rgb.pixels.resize(pixels * 3);
    for (std::size_t i = 0; i < pixels; ++i) {
        const int alpha = rgba.pixels[4 * i + 3];
        // Alpha 0 gives (65025+127)/255 = 255, white; alpha 255 gives (255c+127)/255 = c, the
        // sample unchanged.
        for (std::size_t c = 0; c < 3; ++c)
            rgb.pixels[3 * i + c] = static_cast<std::uint8_t>(
                (rgba.pixels[4 * i + c] * alpha + 255 * (255 - alpha) + 127) / 255);
    }
    return rgb;
}

}  // namespace

}  // namespace tarnwick::jpeg::detail

namespace tarnwick::jpeg {

using namespace detail;

Image decode(const QByteArray& source, const CodecOptions& options) {
    const Source src = examine(source, options.limits);
    Image image = decodeSamples(src);
    // Only files with an Adobe segment store complemented CMYK; flipping them yields ink amounts,
    // while other CMYK files keep their stored samples.
    if (image.layout == Image::Layout::Cmyk8 && src.has(&Segment::isAdobe)) complement(image);
    image.iccProfile = iccProfile(src);
    return image;
}

QByteArray encode(const Image& image) {
    requireEncodable(image, "JPEG");
    std::optional<Image> converted;
    if (image.layout == Image::Layout::Rgba8) {
        converted = flattenedOverWhite(image);
    } else if (image.layout == Image::Layout::Cmyk8) {
        // Complemented in a copy so the caller's image keeps its ink amounts.
        converted = image;
        complement(*converted);
    }
    const Image& pixels = converted ? *converted : image;
    // Colour is always coded 4:2:0 and baseline, at the fixed encode quality.
    const int subsampling = pixels.layout == Image::Layout::Gray8 ? TJSAMP_GRAY : TJSAMP_420;
    // The profile comes from the caller's image, since the flattened copy carries none.
    return withIccProfile(compress(pixels, subsampling, kEncodeQuality, false), image.iccProfile);
}
}  // namespace tarnwick::jpeg
