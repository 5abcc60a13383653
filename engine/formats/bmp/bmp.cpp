// SPDX-License-Identifier: MIT
#include "engine/formats/bmp/bmp.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace tarnwick::bmp {
namespace {

constexpr std::uint32_t kFileHeaderSize = 14;
constexpr std::uint32_t kInfoHeaderSize = 40;  // BITMAPINFOHEADER
constexpr std::uint32_t kV5HeaderSize = 124;   // BITMAPV5HEADER
constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiBitfields = 3;
constexpr std::uint32_t kLcsSrgb = 0x73524742;          // 'sRGB'
constexpr std::uint32_t kProfileEmbedded = 0x4D424544;  // 'MBED'
constexpr std::uint32_t kLcsGmImages = 4;               // perceptual intent

// Little-endian fields written one after the other into a buffer sized
// beforehand.
class Writer {
  public:
    explicit Writer(char* at) : at_(at) {}
    void u16(std::uint16_t v) { bytes(v, 2); }
    void u32(std::uint32_t v) { bytes(v, 4); }
    void i32(std::int32_t v) { bytes(static_cast<std::uint32_t>(v), 4); }
    void zeros(int count) {
        for (int i = 0; i < count; ++i) *at_++ = 0;
    }

  private:
    void bytes(std::uint32_t v, int count) {
        for (int i = 0; i < count; ++i) *at_++ = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    char* at_;
};

}  // namespace

QByteArray encode(const Image& image) {
    const bool alpha = image.hasAlpha();
    const bool profile = !image.iccProfile.isEmpty();
    // The plain header is the one every reader knows; the V5 header is only
    // needed for an alpha mask or a colour profile.
    const bool v5 = alpha || profile;
    const std::uint32_t headerSize = v5 ? kV5HeaderSize : kInfoHeaderSize;
    const std::uint64_t bytesPerPixel = alpha ? 4 : 3;
    const std::uint64_t rowBytes = (std::uint64_t(image.width) * bytesPerPixel + 3) / 4 * 4;
    const std::uint64_t pixelBytes = rowBytes * std::uint64_t(image.height);
    const std::uint64_t profileBytes = profile ? std::uint64_t(image.iccProfile.size()) : 0;
    const std::uint64_t total = kFileHeaderSize + headerSize + pixelBytes + profileBytes;
    if (total > std::numeric_limits<std::uint32_t>::max())
        throw ImageError(Stage::Save,
                         QStringLiteral("The picture is too large for a BMP file (%1 x %2 pixels; "
                                        "BMP files end at 4 GiB)")
                             .arg(image.width)
                             .arg(image.height));
    // After the size check, which needs no pixels to refuse a picture.
    requireEncodable(image, "BMP");

    QByteArray out(static_cast<qsizetype>(total), Qt::Uninitialized);
    Writer w(out.data());
    // BITMAPFILEHEADER
    w.u16(0x4D42);  // 'BM'
    w.u32(static_cast<std::uint32_t>(total));
    w.u32(0);
    w.u32(kFileHeaderSize + headerSize);
    // BITMAPINFOHEADER, the start of every later header too
    w.u32(headerSize);
    w.i32(image.width);
    w.i32(image.height);  // positive: rows run bottom-up
    w.u16(1);
    w.u16(static_cast<std::uint16_t>(bytesPerPixel * 8));
    w.u32(alpha ? kBiBitfields : kBiRgb);
    w.u32(static_cast<std::uint32_t>(pixelBytes));
    w.i32(0);  // no resolution known
    w.i32(0);
    w.u32(0);
    w.u32(0);
    if (v5) {
        if (alpha) {
            w.u32(0x00FF0000);
            w.u32(0x0000FF00);
            w.u32(0x000000FF);
            w.u32(0xFF000000);
        } else {
            w.zeros(16);
        }
        w.u32(profile ? kProfileEmbedded : kLcsSrgb);
        w.zeros(36 + 12);  // endpoints and gamma, unused for these colour spaces
        w.u32(kLcsGmImages);
        // The profile's offset counts from the start of the info header.
        w.u32(profile ? static_cast<std::uint32_t>(headerSize + pixelBytes) : 0);
        w.u32(static_cast<std::uint32_t>(profileBytes));
        w.u32(0);
    }

    auto* pixels = reinterpret_cast<std::uint8_t*>(out.data()) + kFileHeaderSize + headerSize;
    for (int row = 0; row < image.height; ++row) {
        // Rows go bottom-up.
        const std::size_t first = std::size_t(image.height - 1 - row) * std::size_t(image.width);
        std::uint8_t* dst = pixels + std::uint64_t(row) * rowBytes;
        std::uint8_t* const rowEnd = dst + rowBytes;
        for (int x = 0; x < image.width; ++x) {
            const Image::Rgba p = image.rgbaAt(first + std::size_t(x));
            *dst++ = p.b;
            *dst++ = p.g;
            *dst++ = p.r;
            if (alpha) *dst++ = p.a;
        }
        while (dst != rowEnd) *dst++ = 0;
    }
    if (profile)
        std::copy(image.iccProfile.cbegin(), image.iccProfile.cend(),
                  out.begin() + static_cast<qsizetype>(kFileHeaderSize + headerSize + pixelBytes));
    return out;
}

}  // namespace tarnwick::bmp
