// SPDX-License-Identifier: MIT
#include "engine/core/image.h"

#include <algorithm>

#include "engine/core/raster.h"

namespace tarnwick {

// Tries 0 to 3 decimals and uses the first at which the figures differ. For example, 3.2 MiB
// against 3 MiB reads "3" and "3" with no decimals, then "3.2" and "3.0" with one.
QString needAndLimitText(long double needBytes, std::uint64_t limitBytes) {
    constexpr long double kMiB = 1024.0L * 1024.0L;
    const auto mib = [&](long double bytes, int decimals) {
        return QString::number(static_cast<double>(bytes / kMiB), 'f', decimals);
    };
    // Rounded alike, a need just over the limit would read as equal to it.
    for (int decimals = 0; decimals <= 3; ++decimals) {
        const QString need = mib(needBytes, decimals);
        const QString limit = mib(static_cast<long double>(limitBytes), decimals);
        if (need != limit)
            return QStringLiteral("need %1 MiB, the limit is %2 MiB").arg(need, limit);
    }
    // Used when even three decimals round alike.
    return QStringLiteral("need %1 bytes, the limit is %2 bytes")
        .arg(QString::number(static_cast<double>(needBytes), 'f', 0))
        .arg(limitBytes);
}

void checkDecodedSize(std::uint64_t width, std::uint64_t height, std::uint64_t bytesPerPixel,
                      const Limits& limits) {
    if (width == 0 || height == 0)
        throw ImageError(
            Stage::Load,
            QStringLiteral("The picture has no pixels (%1 x %2)").arg(width).arg(height));
    // The product is formed in long double, so huge dimensions cannot wrap a 64-bit value before
    // the comparison.
    const long double bytes =
        static_cast<long double>(width) * static_cast<long double>(height) * bytesPerPixel;
    if (bytes > static_cast<long double>(limits.maxDecodedBytes))
        throw ImageError(Stage::Load,
                         QStringLiteral("The picture is too large to process: %1 x %2 pixels %3")
                             .arg(width)
                             .arg(height)
                             .arg(needAndLimitText(bytes, limits.maxDecodedBytes)));
}

void checkCancelled(const Limits& limits) {
    // A null flag means the run cannot be cancelled. A relaxed load is used because the flag is
    // only polled.
    if (limits.cancelled && limits.cancelled->load(std::memory_order_relaxed))
        throw ImageError(Stage::Load, QStringLiteral("Cancelled"));
}

void requireEncodable(const Image& image, const char* formatName) {
    // The buffer must hold exactly stride × height bytes, with no row padding.
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != std::size_t(image.stride()) * std::size_t(image.height))
        throw ImageError(
            Stage::Save,
            QStringLiteral("There is no picture to write as %1").arg(QLatin1String(formatName)));
}

int Image::bytesPerPixel(Layout layout) {
    switch (layout) {
        case Layout::Gray8:
            return 1;
        case Layout::Rgb8:
            return 3;
        case Layout::Rgba8:
        case Layout::Cmyk8:
            return 4;
    }
    // Reached only for a value outside the enum.
    return 4;
}

Image::Rgba Image::rgbaAt(std::size_t index) const {
    // index counts pixels, not bytes.
    const std::uint8_t* p = pixels.data() + index * std::size_t(bytesPerPixel());
    switch (layout) {
        case Layout::Gray8:
            return {p[0], p[0], p[0], 255};
        case Layout::Rgb8:
            return {p[0], p[1], p[2], 255};
        case Layout::Rgba8:
            return {p[0], p[1], p[2], p[3]};
        case Layout::Cmyk8: {
            const auto ink = [&](int c) {
                // Each colour is 255 minus ink plus black, floored at 0. For example, C=100 and
                // K=50 give 105, while C=200 and K=100 give 0.
                return static_cast<std::uint8_t>(255 - std::min(255, p[c] + p[3]));
            };
            return {ink(0), ink(1), ink(2), 255};
        }
    }
    return {0, 0, 0, 255};
}

Image Image::transformed(Transform t) const {
    Image out;
    out.layout = layout;
    out.iccProfile = iccProfile;
    // A quarter turn or transpose swaps the sides. The buffer keeps its size because the pixel
    // count and layout do not change.
    out.width = swapsAxes(t) ? height : width;
    out.height = swapsAxes(t) ? width : height;
    out.pixels.resize(pixels.size());
    transformPixels(pixels.data(), width, height, stride(), bytesPerPixel(), t, out.pixels.data(),
                    out.stride());
    return out;
}

}  // namespace tarnwick
