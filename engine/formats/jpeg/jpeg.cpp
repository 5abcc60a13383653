#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "engine/formats/codecs.h"
#include "engine/formats/jpeg/jpegmarkers.h"
#include "engine/formats/jpeg/threadhandles.h"
#include "engine/io/deleter.h"
#include "engine/io/jpegsegments.h"
#include "engine/io/tiffdirectory.h"

// CMYK samples: Image::Layout::Cmyk8 holds ink amounts (0 = no ink), the way
// TIFF stores them. CMYK JPEG files that carry an Adobe APP14 segment (every
// one Photoshop writes, and every one TurboJPEG writes) store the complement,
// and readers treat them so; decode() and encode() convert at that boundary,
// while the same-format transform moves the stored samples untouched.
namespace tarnwick::jpeg {
namespace {

// ---------------------------------------------------------------------------
// Marker structure: the walk itself is shared (engine/io/jpegsegments.h).

using namespace io::jpeg;

constexpr QByteArrayView kIccId("ICC_PROFILE\0", 12);

// Payload bytes before the data of an ICC chunk: the id, sequence number, count.
constexpr qsizetype kIccChunkHeader = 14;
// Largest payload of a segment (its length field counts itself) less the header.
constexpr qsizetype kIccChunkData = 65533 - kIccChunkHeader;

// What the size limit charges per pixel. The decoded raster is at most four
// bytes a pixel (CMYK), and the coefficient arrays of a lossless transform
// take about as much; one figure makes decode and transform accept the same
// files.
constexpr std::uint64_t kWorkingBytesPerPixel = 4;

constexpr int kEncodeQuality = 92;
constexpr int kDefaultQuality = 90;
// A turn that cannot stay in the DCT domain is re-encoded at no less than
// this, whatever the source's own quality: at the source's quality a second
// pass of the same loss stays visible (about 28-32 dB for sources at 50-73),
// while from here every real file stays above 38 dB against the exact turn of
// its decoded pixels (94 left one at 37.7 dB; 97 costs 1.2x the bytes of 95).
constexpr int kRecodeQualityFloor = 95;

// Decode and transform refuse anything the library only gets through with a
// warning (a cut-off or corrupt scan is a warning to libjpeg), and give up on
// progressive files with absurd scan counts instead of spinning on them.
constexpr int kReadFlags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;

std::vector<Segment> headerSegments(QByteArrayView d) {
    return walkSegments(d, Extent::Header).list;
}

// ---------------------------------------------------------------------------
// Quality estimate

// The IJG example luminance table (natural order), which libjpeg scales by
// the quality setting.
constexpr std::array<int, 64> kStandardLuminance{
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};

// Natural position of the k-th coefficient in zigzag order, the order DQT
// stores its values in.
constexpr std::array<int, 64> kZigzagToNatural{
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// libjpeg's jpeg_set_quality with baseline-compatible tables, as tjCompress2 uses it.
int scaledEntry(int base, int quality) {
    const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    return std::clamp((base * scale + 50) / 100, 1, 255);
}

using QuantTable = std::array<int, 64>;  // zigzag order

std::optional<QuantTable> luminanceTable(const std::vector<Segment>& segments) {
    std::array<std::optional<QuantTable>, 4> tables;
    int lumaSlot = 0;
    for (const Segment& s : segments) {
        if (s.marker == kSos) break;
        const QByteArrayView p = s.payload();
        if (s.marker == kDqt) {
            qsizetype i = 0;
            while (i < p.size()) {
                const int precision = byteAt(p, i) >> 4;
                const int slot = byteAt(p, i) & 0x0F;
                ++i;
                const qsizetype bytes = precision ? 128 : 64;
                if (slot > 3 || p.size() - i < bytes) break;
                QuantTable table{};
                for (int k = 0; k < 64; ++k)
                    table[k] = precision ? (byteAt(p, i + 2 * k) << 8) | byteAt(p, i + 2 * k + 1)
                                         : byteAt(p, i + k);
                tables[slot] = table;
                i += bytes;
            }
        } else if (isFrameHeader(s.marker) && p.size() >= 9) {
            lumaSlot = byteAt(p, 8) & 0x03;  // table of the first component
        }
    }
    return tables[lumaSlot];
}

int qualityOf(const std::vector<Segment>& segments) {
    const std::optional<QuantTable> table = luminanceTable(segments);
    if (!table) return kDefaultQuality;
    int best = kDefaultQuality;
    long bestDistance = -1;
    for (int quality = 1; quality <= 100; ++quality) {
        long distance = 0;
        for (int k = 0; k < 64; ++k)
            distance += std::abs((*table)[k] -
                                 scaledEntry(kStandardLuminance[kZigzagToNatural[k]], quality));
        // On a tie the higher quality wins: it loses less.
        if (bestDistance < 0 || distance <= bestDistance) {
            best = quality;
            bestDistance = distance;
        }
    }
    return best;
}

// ---------------------------------------------------------------------------
// TurboJPEG handles and buffers

// The reading thread's own decompressor (see threadhandles.h), lent for one
// call, or a handle of the call's own.
struct Handle {
    io::Owned<void, tjDestroy> owned;
    tjhandle handle = nullptr;
    tjhandle get() const { return handle; }
};
using TjBuffer = io::Owned<unsigned char, tjFree>;

// The library's message without the name of the API function that failed.
QString libraryMessage(tjhandle handle) {
    QString text = QString::fromLocal8Bit(tjGetErrorStr2(handle)).trimmed();
    const qsizetype cut = text.indexOf(QLatin1String("(): "));
    if (text.startsWith(QLatin1String("tj")) && cut > 0) text.remove(0, cut + 4);
    return text;
}

Handle openHandle(tjhandle (*init)(), Stage stage) {
    Handle handle;
    if (init == tjInitDecompress) {
        handle.handle = threadDecompressor();
    } else {
        handle.owned.reset(init());
        handle.handle = handle.owned.get();
    }
    if (handle.get() == nullptr)
        throw ImageError(
            stage,
            QStringLiteral("The JPEG library could not start: %1").arg(libraryMessage(nullptr)));
    return handle;
}

ImageError unreadable(tjhandle handle) {
    return ImageError(Stage::Load, QStringLiteral("The JPEG file is damaged or cannot be read: %1")
                                       .arg(libraryMessage(handle)));
}

const unsigned char* bytesOf(QByteArrayView d) {
    return reinterpret_cast<const unsigned char*>(d.data());
}

QByteArray toByteArray(const TjBuffer& buffer, unsigned long size) {
    return QByteArray(reinterpret_cast<const char*>(buffer.get()), static_cast<qsizetype>(size));
}

// ---------------------------------------------------------------------------
// The source file

struct Source {
    QByteArrayView data;
    // The file without the stray bytes of a damaged header, when it had
    // any; `data` then views this.
    QByteArray repaired;
    int width = 0;
    int height = 0;
    int subsampling = -1;  // TJSAMP_*, or -1 for sampling factors outside that list
    int colorspace = TJCS_YCbCr;
    std::vector<Segment> segments;  // every marker segment, in file order
    std::vector<Segment> metadata;  // the APPn and COM segments among them
    qsizetype imageEnd = 0;         // just past the end-of-image marker

    bool progressive() const {
        for (const Segment& s : segments)
            if (isFrameHeader(s.marker)) return isProgressiveFrame(s.marker);
        return false;
    }
    bool has(bool (Segment::*test)() const) const {
        return std::any_of(metadata.begin(), metadata.end(),
                           [&](const Segment& s) { return (s.*test)(); });
    }
    bool hasApp0() const {
        return std::any_of(metadata.begin(), metadata.end(),
                           [](const Segment& s) { return s.marker == kApp0; });
    }
    Image::Layout layout() const {
        if (colorspace == TJCS_GRAY) return Image::Layout::Gray8;
        if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) return Image::Layout::Cmyk8;
        return Image::Layout::Rgb8;
    }
};

// Reads the structure and header of a source and checks it against the size
// limit before anything large is allocated.
// The file with the stray bytes before its first scan left out, so that the
// library meets no warning before the picture data: junk after a segment
// whose length is a few bytes off, as some editors and cameras write them,
// loses nothing of the picture.
QByteArray withoutStrayBytes(QByteArrayView file, const Segments& found) {
    QByteArray out = file.first(2).toByteArray();
    const char* rest = nullptr;
    for (const Segment& s : found.list) {
        if (s.marker == kSos) {
            rest = s.bytes.data();
            break;
        }
        out.append(s.bytes);
    }
    if (rest) out.append(file.sliced(rest - file.data()));
    return out;
}

Source examine(const QByteArray& bytes, const Limits& limits) {
    Source src;
    src.data = bytes;
    Segments found = walkSegments(bytes, Extent::WholeFile);
    if (found.strayBytes > 0) {
        src.repaired = withoutStrayBytes(bytes, found);
        src.data = src.repaired;
        found = walkSegments(src.data, Extent::WholeFile);
    }
    src.segments = std::move(found.list);
    src.imageEnd = found.imageEnd;
    for (const Segment& s : src.segments)
        if (isMetadata(s.marker)) src.metadata.push_back(s);

    Handle handle = openHandle(tjInitDecompress, Stage::Load);
    constexpr int kUnset = -2;
    int subsampling = kUnset;
    int colorspace = kUnset;
    if (tjDecompressHeader3(handle.get(), bytesOf(src.data),
                            static_cast<unsigned long>(src.data.size()), &src.width, &src.height,
                            &subsampling, &colorspace) != 0) {
        // TurboJPEG 2.x fails the header call for sampling factors outside
        // its TJSAMP_* list after reading the header completely; such a file
        // still decodes to pixels.
        const bool unusualSampling =
            subsampling == -1 && colorspace >= 0 && src.width > 0 && src.height > 0;
        if (!unusualSampling) throw unreadable(handle.get());
    }
    src.subsampling = subsampling;
    src.colorspace = colorspace;
    checkDecodedSize(static_cast<std::uint64_t>(src.width), static_cast<std::uint64_t>(src.height),
                     kWorkingBytesPerPixel, limits);
    return src;
}

// The reassembled ICC profile of the source; empty when it has none or its
// chunks do not add up to one profile.
QByteArray iccProfile(const Source& src) {
    std::vector<std::optional<QByteArrayView>> chunks;
    for (const Segment& s : src.metadata) {
        const QByteArrayView p = s.payload();
        if (s.marker != kApp2 || !p.startsWith(kIccId) || p.size() < kIccChunkHeader) continue;
        const int sequence = byteAt(p, 12);
        const int count = byteAt(p, 13);
        if (count == 0 || sequence == 0 || sequence > count) return {};
        if (chunks.empty()) chunks.resize(static_cast<std::size_t>(count));
        if (chunks.size() != static_cast<std::size_t>(count) || chunks[sequence - 1]) return {};
        chunks[sequence - 1] = p.sliced(kIccChunkHeader);
    }
    QByteArray profile;
    for (const auto& chunk : chunks) {
        if (!chunk) return {};
        profile.append(*chunk);
    }
    return profile;
}

int pixelFormat(Image::Layout layout) {
    switch (layout) {
        case Image::Layout::Gray8:
            return TJPF_GRAY;
        case Image::Layout::Rgb8:
            return TJPF_RGB;
        case Image::Layout::Rgba8:
            return TJPF_RGBA;
        case Image::Layout::Cmyk8:
            return TJPF_CMYK;
    }
    return TJPF_RGB;
}

// The samples as the file stores them (CMYK not complemented).
Image decodeSamples(const Source& src) {
    Image image;
    image.width = src.width;
    image.height = src.height;
    image.layout = src.layout();
    image.pixels.resize(static_cast<std::size_t>(image.stride()) *
                        static_cast<std::size_t>(image.height));
    Handle handle = openHandle(tjInitDecompress, Stage::Load);
    if (tjDecompress2(handle.get(), bytesOf(src.data), static_cast<unsigned long>(src.data.size()),
                      image.pixels.data(), image.width, 0, image.height, pixelFormat(image.layout),
                      kReadFlags) != 0)
        throw unreadable(handle.get());
    return image;
}

void complement(Image& image) {
    for (std::uint8_t& sample : image.pixels) sample = static_cast<std::uint8_t>(255 - sample);
}

// ---------------------------------------------------------------------------
// Writing

QByteArray compress(const Image& image, int subsampling, int quality, bool progressive) {
    Handle handle = openHandle(tjInitCompress, Stage::Save);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // Without ACCURATEDCT TurboJPEG uses the fast, less exact DCT below quality 96.
    const int flags = TJFLAG_ACCURATEDCT | (progressive ? TJFLAG_PROGRESSIVE : 0);
    const int status =
        tjCompress2(handle.get(), image.pixels.data(), image.width, 0, image.height,
                    pixelFormat(image.layout), &out, &size, subsampling, quality, flags);
    const TjBuffer owned(out);
    if (status != 0)
        throw ImageError(
            Stage::Save,
            QStringLiteral("The JPEG encoder failed: %1").arg(libraryMessage(handle.get())));
    return toByteArray(owned, size);
}

// The APPn segments the library wrote itself right after SOI, and where the
// rest of its output begins.
struct WrittenHeader {
    std::optional<Segment> jfif;
    std::optional<Segment> adobe;
    qsizetype bodyStart = 2;
};

WrittenHeader readWrittenHeader(QByteArrayView encoded) {
    std::vector<Segment> segments;
    try {
        segments = headerSegments(encoded);
    } catch (const ImageError& e) {
        throw ImageError(
            Stage::Save,
            QStringLiteral("The JPEG encoder wrote unusable data: %1").arg(e.message()));
    }
    WrittenHeader header;
    for (const Segment& s : segments) {
        if (!isMetadata(s.marker)) break;
        if (s.isJfif()) header.jfif = s;
        if (s.isAdobe()) header.adobe = s;
        header.bodyStart = s.bytes.data() + s.bytes.size() - encoded.data();
    }
    return header;
}

enum class Coding { Kept, Recoded };

// The library's output with its own APPn segments replaced by the source's,
// byte for byte and in order, right after SOI. libjpeg would regenerate JFIF
// and Adobe segments from parsed fields (dropping a JFIF thumbnail) and put
// copied ones after its own, so the source's are put back here instead.
// The library's JFIF stays only when the source has no APP0 of its own, and
// then first, where JFIF readers look for it. When the pixels were recoded,
// the source's Adobe transform flag is set to the colour coding actually
// written (YCbCr, or YCCK for CMYK), and the library's Adobe segment is kept
// if the source had none, since YCCK cannot be recognised without it.
QByteArray withSourceMetadata(QByteArrayView encoded, const Source& src, Coding coding) {
    const WrittenHeader written = readWrittenHeader(encoded);
    std::optional<char> adobeTransform;
    if (coding == Coding::Recoded) {
        if (written.adobe)
            adobeTransform = written.adobe->payload()[kAdobeTransformAt];
        else if (src.layout() == Image::Layout::Rgb8)
            adobeTransform = 1;  // YCbCr: libjpeg writes no Adobe segment for it
    }
    QByteArray out;
    out.reserve(encoded.size() + 4096);
    out.append("\xFF\xD8", 2);
    if (written.jfif && !src.hasApp0()) out.append(written.jfif->bytes);
    for (const Segment& s : src.metadata) {
        if (s.isAdobe() && adobeTransform) {
            QByteArray patched = s.bytes.toByteArray();
            patched[4 + kAdobeTransformAt] = *adobeTransform;
            out.append(patched);
        } else {
            out.append(s.bytes);
        }
    }
    if (coding == Coding::Recoded && written.adobe && !src.has(&Segment::isAdobe))
        out.append(written.adobe->bytes);
    out.append(encoded.sliced(written.bodyStart));
    return out;
}

QByteArray withIccProfile(QByteArrayView encoded, const QByteArray& profile) {
    if (profile.isEmpty()) return encoded.toByteArray();
    const qsizetype count = (profile.size() + kIccChunkData - 1) / kIccChunkData;
    if (count > 255)
        throw ImageError(Stage::Save,
                         QStringLiteral("The ICC profile (%1 bytes) is too large for a JPEG file")
                             .arg(profile.size()));
    const WrittenHeader written = readWrittenHeader(encoded);
    QByteArray out = encoded.first(written.bodyStart).toByteArray();
    for (qsizetype i = 0; i < count; ++i) {
        const QByteArrayView chunk = QByteArrayView(profile).sliced(
            i * kIccChunkData, std::min(kIccChunkData, profile.size() - i * kIccChunkData));
        const qsizetype length = 2 + kIccChunkHeader + chunk.size();
        out.append(char(0xFF)).append(char(kApp2));
        out.append(char(length >> 8)).append(char(length & 0xFF));
        out.append(kIccId).append(char(i + 1)).append(char(count)).append(chunk);
    }
    out.append(encoded.sliced(written.bodyStart));
    return out;
}

// ---------------------------------------------------------------------------
// Transforms

int operationFor(Transform t) {
    switch (t) {
        case Transform::Identity:
            return TJXOP_NONE;
        case Transform::FlipHorizontal:
            return TJXOP_HFLIP;
        case Transform::FlipVertical:
            return TJXOP_VFLIP;
        case Transform::Transpose:
            return TJXOP_TRANSPOSE;
        case Transform::Transverse:
            return TJXOP_TRANSVERSE;
        case Transform::Rotate90:
            return TJXOP_ROT90;
        case Transform::Rotate180:
            return TJXOP_ROT180;
        case Transform::Rotate270:
            return TJXOP_ROT270;
    }
    return TJXOP_NONE;
}

// The DCT-domain transform, or nothing when it cannot be exact: partial
// iMCU blocks on an edge that moves, or sampling factors TurboJPEG does not
// know. Any damage it meets is refused here.
std::optional<QByteArray> transformCoefficients(const Source& src, Transform t) {
    Handle handle = openHandle(tjInitTransform, Stage::Load);
    tjtransform request{};
    request.op = operationFor(t);
    request.options =
        TJXOPT_PERFECT | TJXOPT_COPYNONE | (src.progressive() ? TJXOPT_PROGRESSIVE : 0);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int status =
        tjTransform(handle.get(), bytesOf(src.data), static_cast<unsigned long>(src.data.size()), 1,
                    &out, &size, &request, kReadFlags);
    const TjBuffer owned(out);
    // Spliced straight from the library's buffer: a 12-megapixel result
    // need not be held twice.
    if (status == 0)
        return withSourceMetadata(
            QByteArrayView(reinterpret_cast<const char*>(owned.get()), qsizetype(size)), src,
            Coding::Kept);
    if (tjGetErrorCode(handle.get()) == TJERR_WARNING) throw unreadable(handle.get());
    // Not perfect, or an error the pixel decoder will report on its own terms.
    return std::nullopt;
}

int recodedSubsampling(const Source& src, Transform t) {
    if (src.layout() == Image::Layout::Gray8) return TJSAMP_GRAY;
    if (src.subsampling < 0 || src.subsampling == TJSAMP_GRAY) return TJSAMP_444;
    // Keep the chroma resolution along each axis of the picture, as the
    // lossless transform does by swapping the sampling factors.
    if (swapsAxes(t) && src.subsampling == TJSAMP_422) return TJSAMP_440;
    if (swapsAxes(t) && src.subsampling == TJSAMP_440) return TJSAMP_422;
    return src.subsampling;
}

int recodeQuality(const Source& src) {
    return std::max(qualityOf(src.segments), kRecodeQualityFloor);
}

struct BlockSize {
    int width = 8;
    int height = 8;
};

// The size of the blocks a lossless turn moves whole (libjpeg's iMCU): the
// largest sampling factors times eight, or eight for a single component.
std::optional<BlockSize> blockSize(const Source& src) {
    for (const Segment& s : src.segments) {
        if (!isFrameHeader(s.marker)) continue;
        const QByteArrayView p = s.payload();
        if (p.size() < 6) return std::nullopt;
        const int components = byteAt(p, 5);
        if (components == 1) return BlockSize{};
        if (p.size() < 6 + 3 * components) return std::nullopt;
        int h = 1, v = 1;
        for (int c = 0; c < components; ++c) {
            const std::uint8_t factors = byteAt(p, 6 + 3 * c + 1);
            h = std::max(h, factors >> 4);
            v = std::max(v, factors & 0x0F);
        }
        return BlockSize{8 * h, 8 * v};
    }
    return std::nullopt;
}

// Why the coded data could not be turned as it is, in the user's words.
QString notLosslessReason(const Source& src) {
    const std::optional<BlockSize> block = blockSize(src);
    if (block && (src.width % block->width != 0 || src.height % block->height != 0))
        return QStringLiteral("%1 x %2 is not a whole number of %3 x %4 blocks")
            .arg(src.width)
            .arg(src.height)
            .arg(block->width)
            .arg(block->height);
    return QStringLiteral("its colour sampling cannot be turned block by block");
}

// Peak signal-to-noise ratio in dB between two pictures of one size and
// layout; infinity when they are equal.
double psnr(const Image& a, const Image& b) {
    double squares = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) {
        const double d = double(a.pixels[i]) - double(b.pixels[i]);
        squares += d * d;
    }
    if (squares == 0) return std::numeric_limits<double>::infinity();
    return 10 * std::log10(255.0 * 255.0 * double(a.pixels.size()) / squares);
}

// What a re-encode must keep against the exact turn of the decoded source to
// be visually lossless, with a margin over the usual 38 dB.
constexpr double kVisuallyLosslessDb = 39.0;

QByteArray transformRecoded(const Source& src, Transform t) {
    Image samples = decodeSamples(src);
    // The output always carries an Adobe segment for CMYK (see the top of
    // this file), so plain CMYK samples are stored complemented from now on.
    if (samples.layout == Image::Layout::Cmyk8 && !src.has(&Segment::isAdobe)) complement(samples);
    const Image turned = samples.transformed(t);
    samples = Image{};
    // The source's sampling at the quality rule is enough for almost every
    // picture. Halving the chroma a second time, or quantising a tiny or
    // sharp-coloured picture again, can cost more (a 4 x 4 picture at 4:2:0
    // loses 34 dB): each result is checked, and the next step keeps the
    // chroma whole, then raises the quality, which costs bytes, never looks.
    const int quality = recodeQuality(src);
    const int steps[][2] = {{recodedSubsampling(src, t), quality},
                            {TJSAMP_444, quality},
                            {TJSAMP_444, std::max(quality, 98)},
                            {TJSAMP_444, 100}};
    QByteArray encoded;
    const bool gray = turned.layout == Image::Layout::Gray8;
    for (const auto& [subsampling, q] : steps) {
        encoded = compress(turned, gray ? TJSAMP_GRAY : subsampling, q, src.progressive());
        if (psnr(decodeSamples(examine(encoded, Limits{})), turned) >= kVisuallyLosslessDb) break;
    }
    return withSourceMetadata(encoded, src, Coding::Recoded);
}

// ---------------------------------------------------------------------------
// Data after the end-of-image marker

// Where the multi-picture index (an APP2 "MPF" segment) starts its TIFF-style
// header in `file`, or -1.
qsizetype mpHeaderAt(QByteArrayView file) {
    for (const Segment& s : headerSegments(file)) {
        const QByteArrayView p = s.payload();
        if (s.marker == kApp2 && p.size() >= 12 && p.startsWith(QByteArrayView("MPF\0", 4)))
            return (p.data() - file.data()) + 4;
    }
    return -1;
}

// Phones put more behind the picture: preview and depth images indexed by
// an MPF segment, or a motion photo's video. All of it is kept, unchanged
// and in the same order; the MPF entries, which count from the MPF header,
// are moved to where the data now sits, and the first entry (the picture
// itself) gets its new size. Data that cannot be indexed is still kept.
QByteArray withTrailer(QByteArray out, const Source& src) {
    const QByteArrayView trailer = src.data.sliced(src.imageEnd);
    if (trailer.isEmpty()) return out;
    const qsizetype oldHeader = mpHeaderAt(src.data);
    const qsizetype newHeader = mpHeaderAt(out);
    const qsizetype newImageEnd = out.size();
    out.append(trailer);
    if (oldHeader < 0 || newHeader < 0) return out;

    char* header = out.data() + newHeader;
    // The index lies in the picture's header, before the trailer.
    const auto index =
        io::TiffDirectoryReader::open(QByteArrayView(header, newImageEnd - newHeader));
    if (!index) return out;
    const auto first = index->firstDirectory();
    if (!first) return out;
    for (const auto& entry : index->entries(*first)) {
        if (entry.tag != 0xB002) continue;  // the MP entry list
        const std::uint64_t list = entry.value, end = list + entry.count;
        if (end > std::uint64_t(newImageEnd - newHeader)) return out;
        for (std::uint64_t e = list; e + 16 <= end; e += 16) {
            const std::uint32_t offset = *index->value(e + 8, 4);
            if (offset == 0) {
                index->put32(header + e + 4, std::uint32_t(newImageEnd));
                continue;
            }
            const qsizetype absolute = oldHeader + qsizetype(offset);
            if (absolute < src.imageEnd) continue;  // not behind the picture: leave it
            index->put32(header + e + 8,
                         std::uint32_t(absolute - src.imageEnd + newImageEnd - newHeader));
        }
    }
    return out;
}

// The one place a JPEG is turned, with the final transform. An orientation
// read from the source composes into `t` before this is called.
QByteArray applyTransform(const Source& src, Transform t, const CodecOptions& options,
                          TurnNotes* notes) {
    std::optional<QByteArray> exact = transformCoefficients(src, t);
    if (exact) return *std::move(exact);
    const QString reason = notLosslessReason(src);
    if (options.losslessOnly) throw notLossless(reason);
    if (notes) {
        notes->reencoded = true;
        notes->reason = reason;
    }
    return transformRecoded(src, t);
}

Image flattenedOverWhite(const Image& rgba) {
    Image rgb;
    rgb.width = rgba.width;
    rgb.height = rgba.height;
    rgb.layout = Image::Layout::Rgb8;
    const std::size_t pixels = static_cast<std::size_t>(rgba.width) * rgba.height;
    rgb.pixels.resize(pixels * 3);
    for (std::size_t i = 0; i < pixels; ++i) {
        const int alpha = rgba.pixels[4 * i + 3];
        for (std::size_t c = 0; c < 3; ++c)
            rgb.pixels[3 * i + c] = static_cast<std::uint8_t>(
                (rgba.pixels[4 * i + c] * alpha + 255 * (255 - alpha) + 127) / 255);
    }
    return rgb;
}

}  // namespace

int estimateQuality(QByteArrayView jpeg) {
    return qualityOf(headerSegments(jpeg));
}

int recodeQuality(QByteArrayView jpegOrTables) {
    int quality = kDefaultQuality;
    try {
        quality = estimateQuality(jpegOrTables);
    } catch (const ImageError&) {
    }
    return std::max(quality, kRecodeQualityFloor);
}

QByteArray transform(const QByteArray& source, Transform t, const CodecOptions& options,
                     TurnNotes* notes) {
    const Source src = examine(source, options.limits);
    return withTrailer(applyTransform(src, t, options, notes), src);
}

Image decode(const QByteArray& source, const CodecOptions& options) {
    const Source src = examine(source, options.limits);
    Image image = decodeSamples(src);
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
        converted = image;
        complement(*converted);
    }
    const Image& pixels = converted ? *converted : image;
    const int subsampling = pixels.layout == Image::Layout::Gray8 ? TJSAMP_GRAY : TJSAMP_420;
    return withIccProfile(compress(pixels, subsampling, kEncodeQuality, false), image.iccProfile);
}

}  // namespace tarnwick::jpeg
