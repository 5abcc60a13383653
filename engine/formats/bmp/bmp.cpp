// SPDX-License-Identifier: MIT
#include "engine/formats/bmp/bmp.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "engine/core/raster.h"
#include "engine/formats/bmp/dib.h"

namespace tarnwick::bmp {
namespace {

constexpr std::uint32_t kFileHeaderSize = 14;
constexpr std::uint32_t kInfoHeaderSize = 40;           // BITMAPINFOHEADER
constexpr std::uint32_t kV5HeaderSize = 124;            // BITMAPV5HEADER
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

// The run-length codes of one row of indices (-1 where nothing is drawn),
// without its end code: runs of one index, stretches of differing ones as
// they are, and moves over what is not drawn.
void runLengthRow(const std::int16_t* row, int width, bool four, QByteArray& out) {
    const auto packed = [four](int index) { return char(four ? (index << 4 | index) : index); };
    const auto sameRun = [&](int x, int wanted) {
        if (x + wanted > width) return false;
        for (int i = 1; i < wanted; ++i)
            if (row[x + i] != row[x]) return false;
        return true;
    };
    for (int x = 0; x < width;) {
        if (row[x] < 0) {
            int end = x;
            while (end < width && row[end] < 0) ++end;
            if (end == width) return;  // the row's end code skips the rest
            for (int skip = end - x; skip > 0; skip -= 255) {
                const int move = std::min(skip, 255);
                out += QByteArray("\0\x02", 2) + char(move) + '\0';
            }
            x = end;
            continue;
        }
        int run = 1;
        while (x + run < width && run < 255 && row[x + run] == row[x]) ++run;
        int literal = 0;
        if (run == 1)
            while (x + literal < width && literal < 255 && row[x + literal] >= 0 &&
                   !sameRun(x + literal, 3))
                ++literal;
        if (literal < 3) {
            out += char(run) + QByteArray(1, packed(row[x]));
            x += run;
            continue;
        }
        out += '\0' + QByteArray(1, char(literal));
        const int bytes = four ? (literal + 1) / 2 : literal;
        for (int i = 0; i < bytes; ++i) {
            if (!four) {
                out += char(row[x + i]);
                continue;
            }
            const int high = row[x + 2 * i];
            const int low = 2 * i + 1 < literal ? row[x + 2 * i + 1] : 0;
            out += char(high << 4 | low);
        }
        if (bytes % 2) out += '\0';
        x += literal;
    }
}

}  // namespace

QByteArray encodeIndexed(const Bitmap& b) {
    // 2-bit pixels are a Windows CE form few readers know; 4 bits hold them.
    const int bits = b.layout.bitCount == 2 ? 4 : b.layout.bitCount;
    const bool runLengths = b.layout.runLengths();
    int used = int(b.layout.palette.size());
    for (const std::int16_t index : b.indices) used = std::max(used, index + 1);
    used = std::clamp(used, 1, 1 << bits);
    QByteArray pixels;
    if (runLengths) {
        // Every row, the last too, ends with its own code before the
        // picture's: some readers take a picture that ends early as cut short.
        for (int y = b.height - 1; y >= 0; --y) {
            runLengthRow(b.indices.data() + std::ptrdiff_t(y) * b.width, b.width, bits == 4,
                         pixels);
            pixels += QByteArray("\0\0", 2);
        }
        pixels += QByteArray("\0\x01", 2);
    } else {
        const std::uint64_t stride = (std::uint64_t(b.width) * std::uint64_t(bits) + 31) / 32 * 4;
        if (stride * std::uint64_t(b.height) > std::numeric_limits<std::uint32_t>::max())
            return encode(toImage(b));  // refused there, in words
        pixels = QByteArray(qsizetype(stride * std::uint64_t(b.height)), '\0');
        const int perByte = 8 / bits;
        for (int y = 0; y < b.height; ++y) {
            const std::int16_t* in = b.indices.data() + std::ptrdiff_t(y) * b.width;
            auto* out = reinterpret_cast<std::uint8_t*>(pixels.data()) +
                        std::uint64_t(b.height - 1 - y) * stride;
            for (int x = 0; x < b.width; ++x)
                out[x / perByte] |=
                    std::uint8_t(std::max<int>(in[x], 0) << (8 - bits * (x % perByte + 1)));
        }
    }
    const std::uint32_t offset = kFileHeaderSize + kInfoHeaderSize + 4 * std::uint32_t(used);
    QByteArray out(qsizetype(offset), Qt::Uninitialized);
    Writer w(out.data());
    w.u16(0x4D42);  // 'BM'
    w.u32(offset + std::uint32_t(pixels.size()));
    w.u32(0);
    w.u32(offset);
    w.u32(kInfoHeaderSize);
    w.i32(b.width);
    w.i32(b.height);  // positive: rows run bottom-up
    w.u16(1);
    w.u16(std::uint16_t(bits));
    w.u32(runLengths ? (bits == 8 ? kBiRle8 : kBiRle4) : kBiRgb);
    w.u32(std::uint32_t(pixels.size()));
    w.u32(b.layout.xPixelsPerMeter);
    w.u32(b.layout.yPixelsPerMeter);
    w.u32(std::uint32_t(used));
    w.u32(0);
    for (int i = 0; i < used; ++i) {
        const QRgb c = std::size_t(i) < b.layout.palette.size() ? b.layout.palette[std::size_t(i)]
                                                                : qRgb(0, 0, 0);
        w.u32(std::uint32_t(qRed(c)) << 16 | std::uint32_t(qGreen(c)) << 8 | qBlue(c));
    }
    return out + pixels;
}

QByteArray transform(const QByteArray& source, const TurnRequest& request,
                     const CodecOptions& options) {
    Bitmap b = readBmpFile(source, options.limits);
    const Transform t = request.turn;
    // A colour profile needs the larger header, written from whole colours.
    if (b.indices.empty() || !b.layout.iccProfile.isEmpty())
        return encode(toImage(std::move(b)).transformed(t));
    const bool swap = swapsAxes(t);
    const int width = swap ? b.height : b.width;
    std::vector<std::int16_t> turned(b.indices.size());
    transformPixels(reinterpret_cast<const std::uint8_t*>(b.indices.data()), b.width, b.height,
                    std::ptrdiff_t(b.width) * 2, 2, t,
                    reinterpret_cast<std::uint8_t*>(turned.data()), std::ptrdiff_t(width) * 2);
    b.indices = std::move(turned);
    if (swap) {
        std::swap(b.width, b.height);
        std::swap(b.layout.xPixelsPerMeter, b.layout.yPixelsPerMeter);
    }
    return encodeIndexed(b);
}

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
