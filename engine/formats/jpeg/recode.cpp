// SPDX-License-Identifier: MIT
// The re-encode of a turn that cannot stay in the DCT domain, under the
// quality rule: the result keeps at least kVisuallyLosslessDb against the
// exact turn of the decoded source.
//
// A YCbCr or greyscale source is decoded to the planes it stores and those
// are turned and encoded again: no colour conversion, no chroma upsampled and
// averaged down again (which costs a good part of the quality budget by
// itself), and less to hold. Whether a setting keeps the quality is measured
// before the picture is encoded, on a sample of whole MCU rows: blocks are
// coded independently of each other, so those rows encode to exactly the
// blocks they get in the whole picture. The whole picture is then encoded
// once, and decoded again to be measured exactly only when the sample comes
// out near the line. Small pictures are measured whole.
#include <cmath>
#include <limits>

#include "engine/formats/jpeg/internal.h"

namespace tarnwick::jpeg::detail {

namespace {

// What a re-encode must keep against the exact turn of the decoded source to
// be visually lossless, with a margin over the usual 38 dB.
constexpr double kVisuallyLosslessDb = 39.0;

// How far the sampled figure may be from the whole picture's. A sample this
// far above the line is taken as it is; this far below, the setting is passed
// over without encoding the picture; in between the encoded picture is
// measured whole.
constexpr double kSampleMarginDb = 0.5;

// One MCU row in this many is measured, and pictures of fewer MCU rows than
// kSampledPeriod * kMinimumBands are measured whole.
constexpr int kSampledPeriod = 8;
constexpr int kMinimumBands = 8;

int recodedSubsampling(const Source& src, Transform t) {
    if (src.layout() == Image::Layout::Gray8) return TJSAMP_GRAY;
    if (src.subsampling < 0 || src.subsampling == TJSAMP_GRAY) return TJSAMP_444;
    // Keep the chroma resolution along each axis of the picture, as the
    // lossless transform does by swapping the sampling factors.
    if (swapsAxes(t) && src.subsampling == TJSAMP_422) return TJSAMP_440;
    if (swapsAxes(t) && src.subsampling == TJSAMP_440) return TJSAMP_422;
    return src.subsampling;
}

// Sums of squared differences, for a peak signal-to-noise ratio in dB.
struct SquaredError {
    std::uint64_t sum = 0;
    std::uint64_t samples = 0;

    void add(const std::uint8_t* a, const std::uint8_t* b, std::size_t count) {
        std::uint64_t rowSum = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const int d = int(a[i]) - int(b[i]);
            rowSum += std::uint64_t(d * d);
        }
        sum += rowSum;
        samples += count;
    }
    // Infinity when the pictures are equal.
    double db() const {
        if (sum == 0) return std::numeric_limits<double>::infinity();
        return 10 * std::log10(255.0 * 255.0 * double(samples) / double(sum));
    }
};

// Planes as TurboJPEG lays them out, each a tightly packed Gray8 image.
struct Planes {
    int width = 0;
    int height = 0;
    int subsampling = TJSAMP_444;
    std::vector<Image> planes;

    std::vector<const unsigned char*> pointers() const {
        std::vector<const unsigned char*> p;
        for (const Image& plane : planes) p.push_back(plane.pixels.data());
        return p;
    }
    std::vector<int> strides() const {
        std::vector<int> s;
        for (const Image& plane : planes) s.push_back(plane.width);
        return s;
    }
};

Planes emptyPlanes(int width, int height, int subsampling) {
    Planes p{width, height, subsampling, {}};
    const int count = subsampling == TJSAMP_GRAY ? 1 : 3;
    for (int c = 0; c < count; ++c) {
        Image plane;
        plane.layout = Image::Layout::Gray8;
        plane.width = tjPlaneWidth(c, width, subsampling);
        plane.height = tjPlaneHeight(c, height, subsampling);
        plane.pixels.resize(std::size_t(plane.width) * std::size_t(plane.height));
        p.planes.push_back(std::move(plane));
    }
    return p;
}

// The sampling a plane-by-plane turn gives: the same factors along the
// turned axes. Nothing for samplings whose chroma the measure below cannot
// upsample as libjpeg does, or that TurboJPEG has no name for once turned.
std::optional<int> turnedSubsampling(int subsampling, Transform t) {
    switch (subsampling) {
        case TJSAMP_422:
            return swapsAxes(t) ? TJSAMP_440 : TJSAMP_422;
        case TJSAMP_440:
            return swapsAxes(t) ? TJSAMP_422 : TJSAMP_440;
        case TJSAMP_444:
        case TJSAMP_420:
        case TJSAMP_GRAY:
            return subsampling;
        default:
            return std::nullopt;
    }
}

// Whether the source's planes can be turned as planes: YCbCr or greyscale
// in a sampling TurboJPEG names, whose chroma samples cover whole pixels
// along every edge, so each lands on the pixels it covered before the turn.
bool turnsAsPlanes(const Source& src, Transform t) {
    if (src.subsampling < 0 || !turnedSubsampling(src.subsampling, t)) return false;
    if (src.colorspace == TJCS_GRAY) return src.subsampling == TJSAMP_GRAY;
    if (src.colorspace != TJCS_YCbCr || src.subsampling == TJSAMP_GRAY) return false;
    const int h = tjMCUWidth[src.subsampling] / 8;
    const int v = tjMCUHeight[src.subsampling] / 8;
    return src.width % h == 0 && src.height % v == 0;
}

// Decodes a JPEG into planes of its size and sampling; false when the
// library fails, whose message the handle then holds.
bool decompressToPlanes(tjhandle handle, QByteArrayView jpeg, Planes& p, int flags) {
    std::vector<unsigned char*> pointers;
    for (Image& plane : p.planes) pointers.push_back(plane.pixels.data());
    std::vector<int> strides = p.strides();
    return tjDecompressToYUVPlanes(handle, bytesOf(jpeg), static_cast<unsigned long>(jpeg.size()),
                                   pointers.data(), p.width, strides.data(), p.height, flags) == 0;
}

Planes decodePlanes(const Source& src) {
    Planes p = emptyPlanes(src.width, src.height, src.subsampling);
    Handle handle = openHandle(tjInitDecompress, Stage::Load);
    if (!decompressToPlanes(handle.get(), src.data, p, kReadFlags)) throw unreadable(handle.get());
    return p;
}

Planes turnedPlanes(Planes source, Transform t) {
    Planes out;
    out.width = swapsAxes(t) ? source.height : source.width;
    out.height = swapsAxes(t) ? source.width : source.height;
    out.subsampling = *turnedSubsampling(source.subsampling, t);
    for (Image& plane : source.planes) {
        out.planes.push_back(plane.transformed(t));
        plane = Image{};
    }
    return out;
}

QByteArray compressPlanes(const Planes& p, int quality, bool progressive) {
    std::vector<const unsigned char*> pointers = p.pointers();
    const std::vector<int> strides = p.strides();
    return compressWith(
        progressive, [&](tjhandle handle, unsigned char** out, unsigned long* size, int flags) {
            return tjCompressFromYUVPlanes(handle, pointers.data(), p.width, strides.data(),
                                           p.height, p.subsampling, out, size, quality, flags);
        });
}

// A chroma plane brought to the picture's size the way libjpeg's decoder
// does by default ("fancy" upsampling: each new sample three parts the
// nearest stored one, one part the next, rounded as the library rounds),
// which TurboJPEG does not offer for planes in hand.
Image upsampled(const Image& plane, int width, int height) {
    const bool wide = plane.width < width;
    const bool tall = plane.height < height;
    Image out;
    out.layout = Image::Layout::Gray8;
    out.width = width;
    out.height = height;
    out.pixels.resize(std::size_t(width) * std::size_t(height));
    std::vector<int> columnSums(std::size_t(plane.width));
    const auto row = [&](int y) {
        return plane.pixels.data() + std::size_t(std::clamp(y, 0, plane.height - 1)) * plane.width;
    };
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* near = row(tall ? y / 2 : y);
        const std::uint8_t* far = row(tall ? (y % 2 ? y / 2 + 1 : y / 2 - 1) : y);
        for (int x = 0; x < plane.width; ++x)
            columnSums[std::size_t(x)] = tall ? 3 * near[x] + far[x] : near[x];
        std::uint8_t* o = out.pixels.data() + std::size_t(y) * std::size_t(width);
        for (int x = 0; x < width; ++x) {
            if (!wide) {
                const int sum = columnSums[std::size_t(x)];
                o[x] = std::uint8_t(tall ? (sum + 1 + y % 2) >> 2 : sum);
                continue;
            }
            const int c = x / 2;
            const int n = std::clamp(x % 2 ? c + 1 : c - 1, 0, plane.width - 1);
            const int sum = 3 * columnSums[std::size_t(c)] + columnSums[std::size_t(n)];
            o[x] = std::uint8_t(tall ? (sum + 8 - x % 2) >> 4 : (sum + 1 + x % 2) >> 2);
        }
    }
    return out;
}

// The pixels a viewer shows for planes, as libjpeg's decoder makes them.
Image planesToPixels(const Planes& p) {
    Image image;
    image.width = p.width;
    image.height = p.height;
    image.layout = p.subsampling == TJSAMP_GRAY ? Image::Layout::Gray8 : Image::Layout::Rgb8;
    if (p.subsampling == TJSAMP_GRAY) {
        image.pixels = p.planes[0].pixels;
        return image;
    }
    Planes full{p.width, p.height, TJSAMP_444, {}};
    full.planes.push_back(p.planes[0]);
    for (std::size_t c = 1; c < p.planes.size(); ++c)
        full.planes.push_back(upsampled(p.planes[c], p.width, p.height));
    image.pixels.resize(std::size_t(image.stride()) * std::size_t(image.height));
    std::vector<const unsigned char*> pointers = full.pointers();
    const std::vector<int> strides = full.strides();
    Handle handle = openHandle(tjInitDecompress, Stage::Save);
    if (tjDecodeYUVPlanes(handle.get(), pointers.data(), strides.data(), TJSAMP_444,
                          image.pixels.data(), image.width, 0, image.height,
                          pixelFormat(image.layout), 0) != 0)
        throw ImageError(Stage::Save, QStringLiteral("The JPEG library could not convert: %1")
                                          .arg(libraryMessage(handle.get())));
    return image;
}

// Whole MCU rows of the picture to measure, each band `rows` high.
struct Bands {
    int rows = 0;
    std::vector<int> tops;
};

// Every kSampledPeriod-th MCU row, or nothing when the picture is too small
// for a sample to speak for it.
std::optional<Bands> sampledBands(int height, int mcuHeight) {
    const int mcuRows = height / mcuHeight;
    if (mcuRows < kSampledPeriod * kMinimumBands) return std::nullopt;
    Bands bands{mcuHeight, {}};
    for (int row = kSampledPeriod / 2; row < mcuRows; row += kSampledPeriod)
        bands.tops.push_back(row * mcuHeight);
    return bands;
}

// The bands of a picture (or of a plane `scale` times smaller than the
// picture along its height) stacked into one.
Image stackedBands(const Image& image, const Bands& bands, int scale = 1) {
    Image out;
    out.layout = image.layout;
    out.width = image.width;
    const int rows = bands.rows / scale;
    out.height = rows * int(bands.tops.size());
    out.pixels.resize(std::size_t(out.stride()) * std::size_t(out.height));
    const std::size_t bandBytes = std::size_t(image.stride()) * std::size_t(rows);
    for (std::size_t b = 0; b < bands.tops.size(); ++b)
        std::copy_n(image.pixels.begin() + std::ptrdiff_t(image.stride()) * (bands.tops[b] / scale),
                    bandBytes, out.pixels.begin() + std::ptrdiff_t(b * bandBytes));
    return out;
}

Planes stackedBands(const Planes& p, const Bands& bands) {
    Planes out{p.width, bands.rows * int(bands.tops.size()), p.subsampling, {}};
    for (const Image& plane : p.planes)
        out.planes.push_back(stackedBands(plane, bands, p.height / plane.height));
    return out;
}

// The error of stacked bands, leaving out each band's first and last row:
// an upsampler reads the chroma rows next to them, which in the stack come
// from other bands, and in the picture from rows not encoded here.
SquaredError bandError(const Image& a, const Image& b, const Bands& bands) {
    SquaredError error;
    const std::size_t stride = std::size_t(a.stride());
    for (int y = 0; y < a.height; ++y) {
        const int inBand = y % bands.rows;
        if (inBand == 0 || inBand == bands.rows - 1) continue;
        error.add(a.pixels.data() + y * stride, b.pixels.data() + y * stride, stride);
    }
    return error;
}

// One way of encoding the turned picture.
struct Setting {
    int subsampling;
    int quality;
    bool fromPlanes;
};

class Recoder {
  public:
    Recoder(const Source& src, Transform t) : src_(src), t_(t) {
        if (turnsAsPlanes(src, t)) planes_ = turnedPlanes(decodePlanes(src), t);
    }

    QByteArray run() {
        // The source's sampling at the quality rule is enough for almost
        // every picture. Halving the chroma a second time, or quantising a
        // tiny or sharp-coloured picture again, can cost more (a 4 x 4
        // picture at 4:2:0 loses 34 dB): each setting is checked, and the
        // next one keeps the chroma whole, then raises the quality, which
        // costs bytes, never looks.
        const int quality = recodeQuality(src_);
        const bool gray = src_.layout() == Image::Layout::Gray8;
        const auto sampling = [&](int subsampling) { return gray ? TJSAMP_GRAY : subsampling; };
        std::vector<Setting> settings;
        for (const Setting& s :
             {Setting{planes_ ? planes_->subsampling : sampling(recodedSubsampling(src_, t_)),
                      quality, bool(planes_)},
              Setting{sampling(TJSAMP_444), quality, false},
              Setting{sampling(TJSAMP_444), std::max(quality, 98), false},
              Setting{sampling(TJSAMP_444), 100, false}}) {
            // The same setting again gives the same result.
            const bool repeated =
                std::any_of(settings.begin(), settings.end(), [&](const Setting& o) {
                    return o.subsampling == s.subsampling && o.quality == s.quality;
                });
            if (!repeated) settings.push_back(s);
        }

        QByteArray encoded;
        for (std::size_t i = 0; i < settings.size(); ++i) {
            const Setting& s = settings[i];
            const bool last = i + 1 == settings.size();
            const std::optional<double> sampled = sampledDb(s);
            if (sampled && !last && *sampled < kVisuallyLosslessDb - kSampleMarginDb) continue;
            encoded = encode(s, src_.progressive());
            if (last || (sampled && *sampled >= kVisuallyLosslessDb + kSampleMarginDb)) break;
            if (exactDb(encoded) >= kVisuallyLosslessDb) break;
        }
        return encoded;
    }

  private:
    // The samples as the file stores them (CMYK complemented as written),
    // turned: the reference of every measure, and what a setting that
    // does not keep the planes encodes.
    const Image& turnedSamples() {
        if (!samples_) {
            Image samples = decodeSamples(src_);
            // The output always carries an Adobe segment for CMYK (see
            // internal.h), so plain CMYK samples are stored complemented
            // from now on.
            if (samples.layout == Image::Layout::Cmyk8 && !src_.has(&Segment::isAdobe))
                complement(samples);
            samples_ = samples.transformed(t_);
        }
        return *samples_;
    }

    QByteArray encode(const Setting& s, bool progressive) {
        if (s.fromPlanes) return compressPlanes(*planes_, s.quality, progressive);
        return compress(turnedSamples(), s.subsampling, s.quality, progressive);
    }

    double exactDb(const QByteArray& encoded) {
        const Image got = decodeSamples(examine(encoded, Limits{}));
        const Image& want = turnedSamples();
        SquaredError error;
        error.add(got.pixels.data(), want.pixels.data(), want.pixels.size());
        return error.db();
    }

    // The quality of a setting on a sample of the picture's MCU rows;
    // nothing when the picture is too small to sample.
    std::optional<double> sampledDb(const Setting& s) {
        const int height = planes_ ? planes_->height : swapsAxes(t_) ? src_.width : src_.height;
        const std::optional<Bands> bands = sampledBands(height, tjMCUHeight[s.subsampling]);
        if (!bands) return std::nullopt;
        if (s.fromPlanes) {
            const Planes stacked = stackedBands(*planes_, *bands);
            const QByteArray encoded = compressPlanes(stacked, s.quality, false);
            Planes decoded = emptyPlanes(stacked.width, stacked.height, stacked.subsampling);
            Handle handle = openHandle(tjInitDecompress, Stage::Save);
            if (!decompressToPlanes(handle.get(), encoded, decoded, 0))
                throw ImageError(Stage::Save,
                                 QStringLiteral("The JPEG encoder wrote unreadable data: %1")
                                     .arg(libraryMessage(handle.get())));
            return bandError(planesToPixels(decoded), planesToPixels(stacked), *bands).db();
        }
        const Image stacked = stackedBands(turnedSamples(), *bands);
        const QByteArray encoded = compress(stacked, s.subsampling, s.quality, false);
        return bandError(decodeSamples(examine(encoded, Limits{})), stacked, *bands).db();
    }

    const Source& src_;
    const Transform t_;
    std::optional<Planes> planes_;
    std::optional<Image> samples_;
};

}  // namespace

QByteArray recodeTurned(const Source& src, Transform t) {
    return withSourceMetadata(Recoder(src, t).run(), src, Coding::Recoded);
}

}  // namespace tarnwick::jpeg::detail
