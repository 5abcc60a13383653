// SPDX-License-Identifier: MIT
#include <turbojpeg.h>

#include <QThread>
#include <QThreadPool>
#include <atomic>
#include <deque>
#include <limits>
#include <mutex>

#include "engine/core/pooledjob.h"
#include "engine/formats/jpeg/jpeg.h"
#include "engine/formats/jpeg/segments.h"
#include "engine/formats/tiff/internal.h"
#include "engine/formats/tiff/keptmetadata.h"
#include "engine/formats/tiff/lzw.h"
#include "engine/io/spillfile.h"

namespace tarnwick::tiff {

PageFormat readFormat(TIFF* in, const Stream& s) {
    PageFormat f;
    if (!TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &f.width) ||
        !TIFFGetField(in, TIFFTAG_IMAGELENGTH, &f.height))
        failLoad(s, QStringLiteral("The TIFF page has no size"));
    TIFFGetFieldDefaulted(in, TIFFTAG_BITSPERSAMPLE, &f.bits);
    TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLESPERPIXEL, &f.samples);
    TIFFGetFieldDefaulted(in, TIFFTAG_COMPRESSION, &f.compression);
    TIFFGetFieldDefaulted(in, TIFFTAG_PLANARCONFIG, &f.planar);
    if (!TIFFGetField(in, TIFFTAG_PHOTOMETRIC, &f.photometric))
        failLoad(s, QStringLiteral("The TIFF page does not say how its samples make colours"));
    f.tiled = TIFFIsTiled(in) != 0;
    if (f.tiled) {
        TIFFGetField(in, TIFFTAG_TILEWIDTH, &f.tileWidth);
        TIFFGetField(in, TIFFTAG_TILELENGTH, &f.tileLength);
    }
    return f;
}

bool isWriteKept(std::uint16_t compression) {
    switch (compression) {
        case COMPRESSION_NONE:
        case COMPRESSION_LZW:
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE:
        case COMPRESSION_PACKBITS:
        case COMPRESSION_CCITTFAX3:
        case COMPRESSION_CCITTFAX4:
        case COMPRESSION_ZSTD:
        case COMPRESSION_LZMA:
        case COMPRESSION_JPEG:
            return TIFFIsCODECConfigured(compression) != 0;
        default:
            return false;
    }
}

bool usesPredictor(std::uint16_t compression) {
    switch (compression) {
        case COMPRESSION_LZW:
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE:
        case COMPRESSION_ZSTD:
        case COMPRESSION_LZMA:
            return true;
        default:
            return false;
    }
}

bool rendersCoding(std::uint32_t compression, std::uint32_t photometric) {
    switch (compression) {
        case COMPRESSION_OJPEG:
        case COMPRESSION_PIXARLOG:
        case COMPRESSION_SGILOG:
        case COMPRESSION_SGILOG24:
            return true;
        default:
            return photometric == PHOTOMETRIC_LOGL || photometric == PHOTOMETRIC_LOGLUV;
    }
}

bool keepsSampleSize(std::uint32_t bits) {
    return bits != 0 && bits <= 64 && (bits % 8 == 0 || bits <= 32);
}

// Whether the decoded samples can be moved and written back as they are.
// May switch the reader to deliver JPEG-compressed YCbCr as RGB.
Path choosePath(TIFF* in, const Stream& s, const PageFormat& f) {
    if (rendersCoding(f.compression, f.photometric)) return Path::Rgba;
    if (!TIFFIsCODECConfigured(f.compression))
        throw ImageError(Stage::Load,
                         QStringLiteral("The TIFF uses compression scheme %1, which cannot be read")
                             .arg(f.compression));
    if (!keepsSampleSize(f.bits)) return Path::Rgba;
    if (f.compression == COMPRESSION_JPEG && f.bits != 8) return Path::Rgba;
    if (f.photometric == PHOTOMETRIC_YCBCR) {
        if (f.compression == COMPRESSION_JPEG) {
            if (f.separate()) return Path::Rgba;
            if (!TIFFSetField(in, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB))
                failLoad(s, kCannotRead);
        } else {
            std::uint16_t h = 1, v = 1;
            TIFFGetFieldDefaulted(in, TIFFTAG_YCBCRSUBSAMPLING, &h, &v);
            if (h != 1 || v != 1) return Path::Rgba;
        }
    }
    if (f.tiled &&
        (f.tileWidth == 0 || f.tileLength == 0 || (f.tileWidth * f.bitsPerPlanePixel()) % 8 != 0))
        return Path::Rgba;
    if (TIFFScanlineSize64(in) != f.rowBytes(f.width)) return Path::Rgba;
    return Path::Exact;
}

// ---- Rasters ----------------------------------------------------------------

Raster makeRaster(const PageFormat& f, std::uint32_t w, std::uint32_t h) {
    Raster r{w, h, f.rowBytes(w), {}};
    // Each plane made in place: assigning copies of one prototype would
    // hold a second raster while copying.
    r.planes.resize(std::size_t(f.planes()));
    for (auto& plane : r.planes) plane.resize(r.stride * h);
    return r;
}

Raster readRaster(TIFF* in, const Stream& s, const PageFormat& f, const Limits& limits) {
    Raster r = makeRaster(f, f.width, f.height);
    const auto damaged = [&] { failLoad(s, QStringLiteral("The TIFF page is damaged")); };
    // libtiff may report damage and still return the bytes it made up.
    const int errorsBefore = s.errors;
    const auto check = [&](tmsize_t got) {
        if (got < 0 || s.errors != errorsBefore) damaged();
    };
    if (!f.tiled) {
        std::uint32_t rowsPerStrip = f.height;
        TIFFGetFieldDefaulted(in, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
        rowsPerStrip = std::clamp<std::uint32_t>(rowsPerStrip, 1, f.height);
        for (int p = 0; p < f.planes(); ++p)
            for (std::uint32_t row = 0; row < f.height;
                 row += std::min(rowsPerStrip, f.height - row)) {
                checkCancelled(limits);
                const std::uint32_t rows = std::min(rowsPerStrip, f.height - row);
                const std::uint32_t strip = TIFFComputeStrip(in, row, std::uint16_t(p));
                check(TIFFReadEncodedStrip(in, strip, r.planes[p].data() + row * r.stride,
                                           tmsize_t(rows * r.stride)));
            }
        return r;
    }
    const std::uint64_t tileRow = TIFFTileRowSize64(in);
    // The tile size is the file's own claim; it must pass the limit too.
    if (TIFFTileSize64(in) > limits.maxDecodedBytes)
        throw ImageError(Stage::Load,
                         QStringLiteral("The TIFF declares tiles too large to process (%1 bytes)")
                             .arg(TIFFTileSize64(in)));
    std::vector<std::uint8_t> tile(TIFFTileSize64(in));
    if (tile.empty() || tileRow * f.tileLength > tile.size()) damaged();
    for (int p = 0; p < f.planes(); ++p)
        for (std::uint32_t y = 0; y < f.height; y += f.tileLength) {
            checkCancelled(limits);
            for (std::uint32_t x = 0; x < f.width; x += f.tileWidth) {
                const std::uint32_t index = TIFFComputeTile(in, x, y, 0, std::uint16_t(p));
                check(TIFFReadEncodedTile(in, index, tile.data(), tmsize_t(tile.size())));
                const std::uint32_t rows = std::min(f.tileLength, f.height - y);
                const std::uint32_t cols = std::min(f.tileWidth, f.width - x);
                const std::uint64_t bytes = (cols * f.bitsPerPlanePixel() + 7) / 8;
                const std::uint64_t offset = x * f.bitsPerPlanePixel() / 8;
                for (std::uint32_t k = 0; k < rows; ++k)
                    std::memcpy(r.planes[p].data() + (y + k) * r.stride + offset,
                                tile.data() + k * tileRow, bytes);
            }
        }
    return r;
}

// Samples of `bits` bits, most significant bit first, to and from native
// containers of `width` bytes. Unpacking may start `firstBit` bits into the
// row, where a band of columns begins inside a byte.
void unpackRow(const std::uint8_t* src, std::uint64_t firstBit, std::size_t count, int bits,
               int width, std::uint8_t* dst) {
    src += firstBit / 8;
    std::uint64_t acc = 0;
    int held = 0;
    if (firstBit % 8 != 0) {
        acc = *src++;
        held = 8 - int(firstBit % 8);
    }
    const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
    for (std::size_t i = 0; i < count; ++i, dst += width) {
        while (held < bits) {
            acc = acc << 8 | *src++;
            held += 8;
        }
        held -= bits;
        const auto value = std::uint32_t((acc >> held) & mask);
        if (width == 1) *dst = std::uint8_t(value);
        if (width == 2) {
            const auto v = std::uint16_t(value);
            std::memcpy(dst, &v, 2);
        }
        if (width == 4) std::memcpy(dst, &value, 4);
    }
}

void packRow(const std::uint8_t* src, std::size_t count, int bits, int width, std::uint8_t* dst) {
    std::uint64_t acc = 0;
    int held = 0;
    for (std::size_t i = 0; i < count; ++i, src += width) {
        std::uint32_t value = 0;
        if (width == 1) value = *src;
        if (width == 2) {
            std::uint16_t v = 0;
            std::memcpy(&v, src, 2);
            value = v;
        }
        if (width == 4) std::memcpy(&value, src, 4);
        acc = acc << bits | value;
        held += bits;
        while (held >= 8) {
            held -= 8;
            *dst++ = std::uint8_t(acc >> held);
        }
    }
    if (held > 0) *dst = std::uint8_t(acc << (8 - held));
}

// Turns a page band by band: each call fills rows of the turned page from
// the source raster, so no whole turned copy is ever held.
class BandTurner {
  public:
    BandTurner(const Raster& source, const PageFormat& f, Transform t)
        : src_(source),
          f_(f),
          t_(t),
          swap_(swapsAxes(t)),
          outWidth_(swap_ ? source.height : source.width),
          outHeight_(swap_ ? source.width : source.height) {}

    std::uint32_t width() const { return outWidth_; }
    std::uint32_t height() const { return outHeight_; }

    // Rows [firstRow, firstRow + rows) of plane `plane`, `stride` bytes apart.
    void fill(int plane, std::uint32_t firstRow, std::uint32_t rows, std::uint8_t* dst,
              std::uint64_t stride) {
        const std::uint8_t* src = src_.planes[std::size_t(plane)].data();
        const int w = int(src_.width);
        const int h = int(src_.height);
        const int pixelBytes = f_.movedPixelBytes();
        if (f_.byteSamples()) {
            transformPixelRows(src, w, h, std::ptrdiff_t(src_.stride), pixelBytes, t_,
                               int(firstRow), int(rows), dst, std::ptrdiff_t(stride));
            return;
        }
        // Narrow samples are unpacked for just the source rows or columns
        // the band comes from, turned, and packed again.
        const int spp = f_.samplesPerPlanePixel();
        const int cw = f_.containerBytes();
        const Transform back = inverse(t_);
        const Point a = mapPoint(back, int(outWidth_), int(outHeight_), {0, int(firstRow)});
        const Point b = mapPoint(back, int(outWidth_), int(outHeight_),
                                 {int(outWidth_) - 1, int(firstRow + rows) - 1});
        const std::size_t bandPixels = std::size_t(rows) * outWidth_;
        wide_.resize(bandPixels * std::size_t(pixelBytes));
        turned_.resize(wide_.size());
        int bandW = w;
        int bandH = h;
        if (swap_) {
            // The band is source columns [first, first + rows) of every row.
            const auto first = std::uint64_t(std::min(a.x, b.x));
            bandW = int(rows);
            const std::size_t wideStride = std::size_t(bandW) * std::size_t(pixelBytes);
            for (int y = 0; y < h; ++y)
                unpackRow(src + std::size_t(y) * src_.stride, first * f_.bitsPerPlanePixel(),
                          std::size_t(bandW) * std::size_t(spp), f_.bits, cw,
                          wide_.data() + std::size_t(y) * wideStride);
        } else {
            const auto first = std::size_t(std::min(a.y, b.y));
            bandH = int(rows);
            const std::size_t wideStride = std::size_t(w) * std::size_t(pixelBytes);
            for (int y = 0; y < bandH; ++y)
                unpackRow(src + (first + std::size_t(y)) * src_.stride, 0,
                          std::size_t(w) * std::size_t(spp), f_.bits, cw,
                          wide_.data() + std::size_t(y) * wideStride);
        }
        const std::size_t turnedStride = std::size_t(outWidth_) * std::size_t(pixelBytes);
        transformPixels(wide_.data(), bandW, bandH,
                        std::ptrdiff_t(std::size_t(bandW) * std::size_t(pixelBytes)), pixelBytes,
                        t_, turned_.data(), std::ptrdiff_t(turnedStride));
        for (std::uint32_t y = 0; y < rows; ++y)
            packRow(turned_.data() + y * turnedStride, std::size_t(outWidth_) * std::size_t(spp),
                    f_.bits, cw, dst + y * stride);
    }

  private:
    const Raster& src_;
    const PageFormat& f_;
    Transform t_;
    bool swap_;
    std::uint32_t outWidth_;
    std::uint32_t outHeight_;
    std::vector<std::uint8_t> wide_;    // the band's source samples, unpacked
    std::vector<std::uint8_t> turned_;  // the band turned, before packing
};

// Strips of about 64 KiB, rounded by the codec where it needs to (JPEG).
// Rows are made a band of whole strips at a time by `fill(plane, firstRow,
// rows, buffer)`, into one buffer used again for the next band.
void writeStrips(TIFF* out, const Stream& s, std::uint32_t height, std::uint64_t stride, int planes,
                 const StripFiller& fill, const StripWriter& write) {
    if (TIFFScanlineSize64(out) != stride)
        throw ImageError(Stage::Save, QStringLiteral("The TIFF page layout cannot be written"));
    const auto request = std::uint32_t(std::max<std::uint64_t>(1, 65536 / stride));
    const std::uint32_t rowsPerStrip =
        std::clamp<std::uint32_t>(TIFFDefaultStripSize(out, request), 1, height);
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    // A turn that swaps the axes reads a band's rows from source columns,
    // across every source row: bands of some 64 rows (within 8 MiB) read
    // each source cache line once, where a strip of a wide page can be a
    // single row.
    constexpr std::uint64_t kBandRows = 64;
    constexpr std::uint64_t kBandBytes = std::uint64_t{8} << 20;
    const std::uint64_t stripBytes = std::uint64_t{rowsPerStrip} * stride;
    const std::uint64_t stripsPerBand = std::max<std::uint64_t>(
        1, std::min((kBandRows + rowsPerStrip - 1) / rowsPerStrip, kBandBytes / stripBytes));
    const auto bandRows =
        std::uint32_t(std::min<std::uint64_t>(stripsPerBand * rowsPerStrip, height));
    std::vector<std::uint8_t> band(std::size_t(bandRows) * stride);
    for (int p = 0; p < planes; ++p)
        for (std::uint32_t row = 0; row < height; row += std::min(bandRows, height - row)) {
            const std::uint32_t rows = std::min(bandRows, height - row);
            // libtiff may byte-swap the rows in place; the band is filled anew.
            fill(p, row, rows, band.data());
            for (std::uint32_t k = 0; k < rows; k += std::min(rowsPerStrip, rows - k)) {
                const std::uint32_t n = std::min(rowsPerStrip, rows - k);
                const std::uint32_t strip = TIFFComputeStrip(out, row + k, std::uint16_t(p));
                if (write)
                    write(strip, band.data() + k * stride, n);
                else if (TIFFWriteEncodedStrip(out, strip, band.data() + k * stride,
                                               tmsize_t(n * stride)) < 0)
                    failSave(s, kCannotWrite);
            }
        }
}

// Every page carries its own orientation; each goes through the one rule.
OrientedTurn pageTurn(TIFF* in, const TurnRequest& request) {
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(in, TIFFTAG_ORIENTATION, &orientation);
    return orientTurn(orientation, request.turn, request.applyStoredOrientation);
}

void checkIntSize(const PageFormat& f) {
    if (f.width > std::uint32_t(INT_MAX) || f.height > std::uint32_t(INT_MAX))
        throw ImageError(Stage::Load, QStringLiteral("The TIFF page is too large to process"));
}

void transformExactPage(TIFF* in, const Stream& inStream, TIFF* out, const Stream& outStream,
                        const PageFormat& f, Transform t, bool resetOrientation,
                        const Limits& limits, const std::function<void()>& releaseSource) {
    // The source raster is what the page holds besides a band of strips;
    // narrow samples are counted as whole bytes a pixel.
    checkDecodedSize(f.width, f.height, (f.bitsPerPlanePixel() * std::uint64_t(f.planes()) + 7) / 8,
                     limits);
    checkIntSize(f);
    const Raster source = readRaster(in, inStream, f, limits);
    BandTurner turner(source, f, t);
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, turner.width());
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, turner.height());
    copyLayout(in, out, f);
    copyDescription(in, out, t, resetOrientation);
    if (releaseSource) releaseSource();
    const std::uint64_t stride = f.rowBytes(turner.width());
    writeStrips(out, outStream, turner.height(), stride, f.planes(),
                [&](int plane, std::uint32_t row, std::uint32_t rows, std::uint8_t* dst) {
                    turner.fill(plane, row, rows, dst, stride);
                });
}

// libtiff's 8-bit RGBA rendering of a page, premultiplied, in stored row
// order. `subject` names what is read in the messages.
std::vector<std::uint32_t> readRgba(TIFF* in, const Stream& stream, const PageFormat& f,
                                    const Limits& limits, const QString& subject) {
    checkDecodedSize(f.width, f.height, 4, limits);
    checkIntSize(f);
    char problem[1024] = {};
    if (!TIFFRGBAImageOK(in, problem))
        throw ImageError(Stage::Load,
                         QStringLiteral("%1 cannot be read: %2").arg(subject, problem));
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(in, TIFFTAG_ORIENTATION, &orientation);
    std::vector<std::uint32_t> rgba(std::size_t(f.width) * f.height);
    // Asking for the page's own orientation keeps the stored row order.
    const int errorsBefore = stream.errors;
    if (!TIFFReadRGBAImageOriented(in, f.width, f.height, rgba.data(), orientation, 1) ||
        stream.errors != errorsBefore)
        failLoad(stream, QStringLiteral("%1 is damaged").arg(subject));
    return rgba;
}

// Pages whose samples cannot be kept as they are (old-style JPEG, log-luminance,
// YCbCr with subsampling outside JPEG, unusual sample sizes): libtiff renders
// them to 8-bit RGBA in stored order, written as 8-bit RGB(A) with the
// most compact lossless coding every reader knows: Deflate on differences
// between neighbours, which keeps a photograph from an old-style JPEG page
// within a few times its coded size.
void transformRgbaPage(TIFF* in, const Stream& inStream, TIFF* out, const Stream& outStream,
                       const PageFormat& f, Transform t, bool resetOrientation,
                       const Limits& limits, const std::function<void()>& releaseSource) {
    std::vector<std::uint32_t> rgba =
        readRgba(in, inStream, f, limits, QStringLiteral("The TIFF page"));

    std::uint16_t extraCount = 0;
    std::uint16_t* extra = nullptr;
    const bool alpha = TIFFGetField(in, TIFFTAG_EXTRASAMPLES, &extraCount, &extra) && extraCount;
    const int channels = alpha ? 4 : 3;
    // The 8-bit samples are packed into the front of the RGBA buffer itself:
    // pixel i is read whole before its bytes, at or behind its own, are
    // written, so the page never needs a second raster.
    auto* bytes = reinterpret_cast<std::uint8_t*>(rgba.data());
    std::uint8_t* dst = bytes;
    for (const std::uint32_t p : rgba) {
        *dst++ = std::uint8_t(TIFFGetR(p));
        *dst++ = std::uint8_t(TIFFGetG(p));
        *dst++ = std::uint8_t(TIFFGetB(p));
        if (alpha) *dst++ = std::uint8_t(TIFFGetA(p));
    }
    PageFormat written;
    written.bits = 8;
    written.samples = std::uint16_t(channels);
    const std::uint64_t sourceStride = written.rowBytes(f.width);
    const bool swap = swapsAxes(t);
    const std::uint32_t width = swap ? f.height : f.width;
    const std::uint32_t height = swap ? f.width : f.height;
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, channels);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(out, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    TIFFSetField(out, TIFFTAG_ZIPQUALITY, 9);
    if (alpha) {
        // libtiff's RGBA rendering is premultiplied.
        const std::uint16_t kind = EXTRASAMPLE_ASSOCALPHA;
        TIFFSetField(out, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    copyDescription(in, out, t, resetOrientation);
    if (releaseSource) releaseSource();
    const std::uint64_t stride = written.rowBytes(width);
    writeStrips(out, outStream, height, stride, 1,
                [&](int, std::uint32_t row, std::uint32_t rows, std::uint8_t* strip) {
                    transformPixelRows(bytes, int(f.width), int(f.height),
                                       std::ptrdiff_t(sourceStride), channels, t, int(row),
                                       int(rows), strip, std::ptrdiff_t(stride));
                });
}

namespace {

// `size` bytes at `offset` of the file `in` reads, through the handle's own
// stream: libtiff hands out no raw strips of old-style JPEG pages.
std::optional<QByteArray> readRange(TIFF* in, std::uint64_t offset, std::uint64_t size) {
    const thandle_t file = TIFFClientdata(in);
    const std::uint64_t fileSize = TIFFGetSizeProc(in)(file);
    if (size < 4 || offset > fileSize || size > fileSize - offset ||
        TIFFGetSeekProc(in)(file, toff_t(offset), SEEK_SET) != toff_t(offset))
        return std::nullopt;
    QByteArray bytes(qsizetype(size), Qt::Uninitialized);
    if (TIFFGetReadProc(in)(file, bytes.data(), tmsize_t(size)) != tmsize_t(size))
        return std::nullopt;
    return bytes;
}

// A whole JPEG stream, up to its last end-of-image marker.
std::optional<QByteArray> wholeStream(std::optional<QByteArray> bytes) {
    if (!bytes || !bytes->startsWith(QByteArrayView("\xFF\xD8\xFF", 3))) return std::nullopt;
    const qsizetype end = bytes->lastIndexOf(QByteArrayView("\xFF\xD9", 2));
    if (end < 0) return std::nullopt;
    bytes->truncate(end + 2);
    return bytes;
}

// The bytes of a JPEG stream up to the end of its scan header, the frame
// header among them: nothing where the stream is cut short or damaged there.
std::optional<jpeg::segments::Segments> headerOf(QByteArrayView stream) {
    try {
        jpeg::segments::Segments found =
            jpeg::segments::walkSegments(stream, jpeg::segments::Extent::Header);
        if (found.strayBytes != 0 || found.list.empty() ||
            found.list.back().marker != jpeg::segments::kSos)
            return std::nullopt;
        return found;
    } catch (const ImageError&) {
        return std::nullopt;
    }
}

// One JPEG stream from the tables, frame and scan header `header` and the
// strips that follow one another in the file from `begin`, each a run of
// whole rows of blocks coded on its own, its prediction restarted: restart
// markers go between the strips, and a restart interval of one strip's
// blocks in place of any the header had. Nothing where the pieces do not
// add up.
std::optional<QByteArray> joinedStrips(TIFF* in, const PageFormat& f, QByteArrayView header,
                                       bool headerInFirstStrip, std::uint64_t begin,
                                       std::uint32_t strips) {
    namespace seg = jpeg::segments;
    const std::optional<seg::Segments> walked = headerOf(header);
    if (!walked) return std::nullopt;
    const seg::Segment* frame = nullptr;
    for (const seg::Segment& s : walked->list)
        if (seg::isFrameHeader(s.marker)) frame = &s;
    // Baseline or extended sequential coding with Huffman tables only.
    if (!frame || (frame->marker != 0xC0 && frame->marker != 0xC1)) return std::nullopt;
    const QByteArrayView payload = frame->payload();
    if (payload.size() < 6) return std::nullopt;
    const int components = seg::byteAt(payload, 5);
    if (components < 1 || payload.size() < 6 + 3 * components) return std::nullopt;
    const std::uint32_t height =
        std::uint32_t(seg::byteAt(payload, 1)) << 8 | seg::byteAt(payload, 2);
    const std::uint32_t width =
        std::uint32_t(seg::byteAt(payload, 3)) << 8 | seg::byteAt(payload, 4);
    if (width != f.width || height != f.height) return std::nullopt;
    int maxH = 1, maxV = 1;
    for (int c = 0; c < components; ++c) {
        const std::uint8_t factors = seg::byteAt(payload, 6 + 3 * c + 1);
        maxH = std::max(maxH, factors >> 4);
        maxV = std::max(maxV, factors & 0x0F);
    }
    // One scan holds every component; a lone component is coded block by
    // block, whatever its factors.
    const QByteArrayView scanHeader = walked->list.back().bytes;
    if (f.separate() || scanHeader.size() < 5 || seg::byteAt(scanHeader, 4) != components)
        return std::nullopt;
    const bool interleaved = components > 1;
    const std::uint32_t blockWidth = interleaved ? 8u * std::uint32_t(maxH) : 8u;
    const std::uint32_t blockHeight = interleaved ? 8u * std::uint32_t(maxV) : 8u;
    std::uint32_t rowsPerStrip = f.height;
    TIFFGetFieldDefaulted(in, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    if (rowsPerStrip == 0 || rowsPerStrip % blockHeight != 0 ||
        std::uint64_t(strips) != (std::uint64_t(f.height) + rowsPerStrip - 1) / rowsPerStrip)
        return std::nullopt;
    const std::uint64_t interval =
        std::uint64_t((width + blockWidth - 1) / blockWidth) * (rowsPerStrip / blockHeight);
    if (interval == 0 || interval > 0xFFFF) return std::nullopt;

    QByteArray stream("\xFF\xD8", 2);
    for (const seg::Segment& s : walked->list)
        if (s.marker != 0xDD && s.marker != seg::kSos) stream.append(s.bytes);
    const char restart[] = {'\xFF', '\xDD', 0, 4, char(interval >> 8), char(interval & 0xFF)};
    stream.append(restart, sizeof restart);
    stream.append(scanHeader);
    std::uint64_t at = begin;
    for (std::uint32_t i = 0; i < strips; ++i) {
        const std::uint64_t count = TIFFGetStrileByteCount(in, i);
        std::optional<QByteArray> strip = readRange(in, at, count);
        if (!strip) return std::nullopt;
        at += count;
        QByteArrayView data = *strip;
        if (i == 0 && headerInFirstStrip) data = data.sliced(header.size());
        if (i + 1 == strips && data.endsWith(QByteArrayView("\xFF\xD9", 2))) data.chop(2);
        if (i > 0) {
            const char marker[] = {'\xFF', char(0xD0 + (i - 1) % 8)};
            stream.append(marker, sizeof marker);
        }
        stream.append(data);
    }
    stream.append("\xFF\xD9", 2);
    return stream;
}

// The whole JPEG stream of an old-style JPEG page. In one strip: the strip
// itself, as most writers of such pages did, or the interchange stream the
// page points at, which holds the tables kept apart from the strip and the
// strip after them. In several strips that follow one another in the file:
// the header of the first strip or of the interchange stream, then the
// strips' coded rows. Nothing for tiles or for strips that do not line up,
// which are rendered instead.
std::optional<QByteArray> oldJpegStream(TIFF* in, const PageFormat& f) {
    const std::uint32_t strips = TIFFNumberOfStrips(in);
    if (f.compression != COMPRESSION_OJPEG || f.tiled || strips == 0) return std::nullopt;
    std::uint64_t at = 0, size = 0;
    const bool interchange = TIFFGetField(in, TIFFTAG_JPEGIFOFFSET, &at) &&
                             TIFFGetField(in, TIFFTAG_JPEGIFBYTECOUNT, &size);
    const std::uint64_t begin = TIFFGetStrileOffset(in, 0);
    if (strips == 1) {
        if (auto strip = wholeStream(readRange(in, begin, TIFFGetStrileByteCount(in, 0))))
            return strip;
        if (!interchange) return std::nullopt;
        return wholeStream(readRange(in, at, size));
    }
    std::uint64_t end = begin;
    for (std::uint32_t s = 0; s < strips; ++s) {
        const std::uint64_t count = TIFFGetStrileByteCount(in, s);
        if (TIFFGetStrileOffset(in, s) != end || count == 0 ||
            count > std::numeric_limits<std::uint64_t>::max() - end)
            return std::nullopt;
        end += count;
    }
    const std::optional<QByteArray> first = readRange(in, begin, TIFFGetStrileByteCount(in, 0));
    if (!first) return std::nullopt;
    if (first->startsWith(QByteArrayView("\xFF\xD8\xFF", 3))) {
        const std::optional<jpeg::segments::Segments> walked = headerOf(*first);
        if (!walked) return std::nullopt;
        const QByteArrayView sos = walked->list.back().bytes;
        const qsizetype headerEnd = sos.data() + sos.size() - first->constData();
        return joinedStrips(in, f, QByteArrayView(*first).first(headerEnd), true, begin, strips);
    }
    if (!interchange) return std::nullopt;
    // The interchange stream's header, laid before the strips.
    const std::optional<QByteArray> stream = readRange(in, at, size);
    if (!stream) return std::nullopt;
    const std::optional<jpeg::segments::Segments> walked = headerOf(*stream);
    if (!walked) return std::nullopt;
    const QByteArrayView sos = walked->list.back().bytes;
    const qsizetype headerEnd = sos.data() + sos.size() - stream->constData();
    if (at + std::uint64_t(headerEnd) > begin) return std::nullopt;
    return joinedStrips(in, f, QByteArrayView(*stream).first(headerEnd), false, begin, strips);
}

void destroyTurboJpeg(void* handle) {
    tjDestroy(handle);
}

// An old-style JPEG page turned in the DCT domain, its coefficients kept,
// and written as a JPEG page of today's kind holding the turned stream:
// lossless and as compact as the source. False when the turn is not
// perfect for the page's blocks or the stream is not plain YCbCr or grey,
// and the page is rendered instead.
bool turnOldJpegPage(TIFF* in, TIFF* out, const Stream& outStream, const PageFormat& f,
                     const OrientedTurn& plan, const CodecOptions& options,
                     const std::function<void()>& releaseSource) {
    const std::optional<QByteArray> stream = oldJpegStream(in, f);
    if (!stream) return false;
    const io::Owned<void, destroyTurboJpeg> reader(tjInitDecompress());
    int frameWidth = 0, frameHeight = 0, frameSubsampling = 0, frameColorspace = 0;
    // Pieces that do not add up to the page are rendered as libtiff reads them.
    if (!reader ||
        tjDecompressHeader3(reader.get(),
                            reinterpret_cast<const unsigned char*>(stream->constData()),
                            static_cast<unsigned long>(stream->size()), &frameWidth, &frameHeight,
                            &frameSubsampling, &frameColorspace) != 0 ||
        std::uint32_t(frameWidth) != f.width || std::uint32_t(frameHeight) != f.height)
        return false;
    CodecOptions strict = options;
    strict.losslessOnly = true;
    QByteArray turned;
    try {
        turned = jpeg::transform(*stream, plan.pixels, strict);
    } catch (const ImageError&) {
        return false;
    }
    const io::Owned<void, destroyTurboJpeg> handle(tjInitDecompress());
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (!handle || tjDecompressHeader3(handle.get(),
                                       reinterpret_cast<const unsigned char*>(turned.constData()),
                                       static_cast<unsigned long>(turned.size()), &width, &height,
                                       &subsampling, &colorspace) != 0)
        return false;
    std::uint16_t h = 1, v = 1;
    switch (subsampling) {
        case TJSAMP_444:
            break;
        case TJSAMP_422:
            h = 2;
            break;
        case TJSAMP_440:
            v = 2;
            break;
        case TJSAMP_420:
            h = v = 2;
            break;
        case TJSAMP_GRAY:
            break;
        default:
            return false;
    }
    const bool grey = colorspace == TJCS_GRAY;
    if (!grey && colorspace != TJCS_YCbCr) return false;
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, std::uint32_t(width));
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, std::uint32_t(height));
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, grey ? 1 : 3);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_YCBCR);
    TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    if (!grey) TIFFSetField(out, TIFFTAG_YCBCRSUBSAMPLING, h, v);
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, std::uint32_t(height));
    copyDescription(in, out, plan.pixels, plan.resetTag);
    if (releaseSource) releaseSource();
    // The stream carries its own tables, as a JPEG page's strip may.
    if (TIFFWriteRawStrip(out, 0, turned.data(), tmsize_t(turned.size())) < 0)
        failSave(outStream, kCannotWrite);
    return true;
}

}  // namespace

void transformPage(TIFF* in, const Stream& inStream, TIFF* out, const Stream& outStream,
                   const TurnRequest& request, const CodecOptions& options,
                   const std::function<void()>& releaseSource) {
    const PageFormat f = readFormat(in, inStream);
    const OrientedTurn plan = pageTurn(in, request);
    const Path path = choosePath(in, inStream, f);
    // Such a page keeps its compression, and JPEG cannot be written again
    // without loss: the file is re-encoded like a JPEG that cannot be turned
    // in the DCT domain, and refused where only lossless turns are asked for.
    if (path == Path::Exact && f.compression == COMPRESSION_JPEG) {
        const QString reason = QStringLiteral("JPEG-compressed TIFF pages are compressed again");
        if (options.losslessOnly) throw notLossless(reason);
        if (request.notes) *request.notes = {true, reason};
    }
    if (path == Path::Rgba && turnOldJpegPage(in, out, outStream, f, plan, options, releaseSource))
        return;
    if (path == Path::Exact)
        transformExactPage(in, inStream, out, outStream, f, plan.pixels, plan.resetTag,
                           options.limits, releaseSource);
    else
        transformRgbaPage(in, inStream, out, outStream, f, plan.pixels, plan.resetTag,
                          options.limits, releaseSource);
}

}  // namespace tarnwick::tiff

namespace tarnwick::tiff {

bool streamsPage(TIFF* in, const Stream& s) {
    const PageFormat f = readFormat(in, s);
    return choosePath(in, s, f) == Path::Exact && f.byteSamples() && !f.separate() &&
           f.compression != COMPRESSION_JPEG;
}

// What the streamed turn's decoding holds at once: source rows decoded
// ahead, on their way to disk or to be turned.
constexpr std::uint64_t kDecodeBytes = std::uint64_t{32} << 20;

std::uint64_t streamedTurnBytes(std::uint64_t width, std::uint64_t height,
                                std::uint64_t bytesPerPixel) {
    // Three bands of some hundreds of rows at most: while the output is
    // written, the column or band of tiles it is turned from, a source strip
    // or row of tiles, and a band of output strips; before that, only the
    // tiles the decoding jobs gather for disk, a mebibyte each. Then the
    // source rows decoded ahead, and the source's bytes outside its pixel
    // data, for its metadata.
    constexpr std::uint64_t kSide = io::TiledSpill::kTileSide;
    return 3 * kSide * std::max(width, height) * bytesPerPixel + (std::uint64_t{16} << 20) +
           kDecodeBytes + kMostKeptBytes;
}

namespace {

// What a strip's coder needs of the page it belongs to, read from the
// output's directory once its layout is set.
struct StripCoding {
    std::string mode;
    std::uint32_t width = 0;
    std::uint16_t bits = 8, samples = 1, photometric = 0, planar = PLANARCONFIG_CONTIG;
    std::uint16_t sampleFormat = SAMPLEFORMAT_UINT, fillOrder = FILLORDER_MSB2LSB;
    std::uint16_t compression = COMPRESSION_NONE, predictor = PREDICTOR_NONE;
    std::vector<std::uint16_t> extra;

    // Coded by the engine's own LZW coder rather than by libtiff's.
    bool ownLzw() const {
        return compression == COMPRESSION_LZW && (bits == 8 || bits == 16) &&
               (planar == PLANARCONFIG_CONTIG || samples == 1) && fillOrder == FILLORDER_MSB2LSB &&
               (predictor == PREDICTOR_NONE || predictor == PREDICTOR_HORIZONTAL);
    }
};

StripCoding codingOf(TIFF* out, std::uint32_t width) {
    StripCoding c;
    c.mode = TIFFIsBigEndian(out) ? "wb" : "wl";
    c.width = width;
    TIFFGetFieldDefaulted(out, TIFFTAG_BITSPERSAMPLE, &c.bits);
    TIFFGetFieldDefaulted(out, TIFFTAG_SAMPLESPERPIXEL, &c.samples);
    TIFFGetField(out, TIFFTAG_PHOTOMETRIC, &c.photometric);
    TIFFGetFieldDefaulted(out, TIFFTAG_PLANARCONFIG, &c.planar);
    TIFFGetFieldDefaulted(out, TIFFTAG_SAMPLEFORMAT, &c.sampleFormat);
    TIFFGetFieldDefaulted(out, TIFFTAG_FILLORDER, &c.fillOrder);
    TIFFGetFieldDefaulted(out, TIFFTAG_COMPRESSION, &c.compression);
    TIFFGetField(out, TIFFTAG_PREDICTOR, &c.predictor);
    std::uint16_t count = 0;
    std::uint16_t* values = nullptr;
    if (TIFFGetField(out, TIFFTAG_EXTRASAMPLES, &count, &values))
        c.extra.assign(values, values + count);
    return c;
}

// A pooled job that tells whether it has finished without waiting.
struct TellingJob : PooledJob {
    std::atomic<bool> finished{false};
    virtual void perform() noexcept = 0;
    void work() noexcept final {
        perform();
        finished = true;
    }
};

// Waits for the oldest of `jobs`, running meanwhile, on the calling thread,
// the newest that no pool thread has started: the thread that made them
// would otherwise sit idle while one core does the work.
template <typename Job>
void waitForOldest(const std::deque<std::shared_ptr<Job>>& jobs) {
    const std::shared_ptr<Job>& oldest = jobs.front();
    for (auto it = jobs.rbegin(); it != jobs.rend() && !oldest->finished; ++it)
        if (QThreadPool::globalInstance()->tryTake(it->get())) (*it)->run();
    oldest->wait();
}

// A few strips coded by a handle of their own in memory, with the page's
// coding: the bytes the page's own handle would write for them. Strips are
// coded independently of each other, so several jobs can run at once.
struct StripJob : TellingJob {
    const StripCoding* coding = nullptr;
    std::vector<std::uint8_t> rows;  // the strips' rows, one after another
    std::uint32_t rowsPerStrip = 0;  // of each strip; the last may have fewer
    std::uint32_t count = 0;         // rows in all
    std::vector<QByteArray> coded;   // each strip's bytes
    std::string error;

    void perform() noexcept override {
        try {
            if (coding->ownLzw())
                codeLzw();
            else
                code();
        } catch (const std::exception&) {
            error = "out of memory";
        }
    }

    void codeLzw() {
        // One coder and two buffers per pool thread, kept from job to job:
        // the coder's tables take some 100 KiB. A strip is coded into the
        // scratch buffer, room for the worst case, and kept at its size.
        thread_local LzwCoder coder;
        thread_local std::vector<std::uint8_t> stored;
        thread_local std::vector<std::uint8_t> scratch;
        const std::size_t stride = rows.size() / count;
        const bool difference = coding->predictor == PREDICTOR_HORIZONTAL;
        const bool bigEndianFile = coding->mode == "wb";
        const std::uint8_t* samples = rows.data();
        if (samplesChangeForFile(coding->bits, difference, bigEndianFile)) {
            stored.resize(rows.size());
            fileSamples(rows.data(), stored.data(), count, stride, coding->samples, coding->bits,
                        difference, bigEndianFile);
            samples = stored.data();
        }
        const std::uint32_t strips = (count + rowsPerStrip - 1) / rowsPerStrip;
        for (std::uint32_t k = 0; k < strips; ++k) {
            const std::uint32_t n = std::min(rowsPerStrip, count - k * rowsPerStrip);
            const std::size_t size = std::size_t(n) * stride;
            scratch.resize(LzwCoder::worstSize(size));
            const std::size_t written =
                coder.code(samples + std::size_t(k) * rowsPerStrip * stride, size, scratch.data());
            coded.emplace_back(reinterpret_cast<const char*>(scratch.data()), qsizetype(written));
        }
    }

    void code() {
        Stream stream;
        Tiff tif = open(stream, coding->mode.c_str(), nullptr);
        if (!tif) {
            error = stream.error.empty() ? "cannot code a strip" : stream.error;
            return;
        }
        TIFF* t = tif.get();
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, coding->width);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, count);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, coding->bits);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, coding->samples);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, coding->photometric);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, coding->planar);
        TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, coding->sampleFormat);
        TIFFSetField(t, TIFFTAG_FILLORDER, coding->fillOrder);
        if (!coding->extra.empty())
            TIFFSetField(t, TIFFTAG_EXTRASAMPLES, std::uint16_t(coding->extra.size()),
                         coding->extra.data());
        TIFFSetField(t, TIFFTAG_COMPRESSION, coding->compression);
        if (coding->predictor != PREDICTOR_NONE)
            TIFFSetField(t, TIFFTAG_PREDICTOR, coding->predictor);
        const std::size_t stride = rows.size() / count;
        const std::uint32_t strips = (count + rowsPerStrip - 1) / rowsPerStrip;
        for (std::uint32_t k = 0; k < strips; ++k) {
            const std::uint32_t n = std::min(rowsPerStrip, count - k * rowsPerStrip);
            if (TIFFWriteEncodedStrip(t, k, rows.data() + std::size_t(k) * rowsPerStrip * stride,
                                      tmsize_t(n * stride)) < 0) {
                error = stream.error.empty() ? "cannot code a strip" : stream.error;
                return;
            }
        }
        std::uint64_t* offsets = nullptr;
        std::uint64_t* sizes = nullptr;
        if (!TIFFGetField(t, TIFFTAG_STRIPOFFSETS, &offsets) ||
            !TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &sizes) || !offsets || !sizes) {
            error = "cannot code a strip";
            return;
        }
        for (std::uint32_t k = 0; k < strips; ++k) {
            if (offsets[k] + sizes[k] > std::uint64_t(stream.output.size())) {
                error = "cannot code a strip";
                return;
            }
            coded.push_back(stream.output.mid(qsizetype(offsets[k]), qsizetype(sizes[k])));
        }
        // Freed without the directory TIFFClose would write: only the
        // strips are wanted.
        TIFFCleanup(tif.release());
    }
};

// Strips as writeStrips cuts them, coded on every core, a few to a job,
// and written in order; the rows of a few bands are in flight at once.
void writeStripsInParallel(TIFF* out, const Stream& s, std::uint32_t width, std::uint32_t height,
                           std::uint64_t stride, const StripFiller& fill,
                           const CodedStripWriter& write) {
    const StripCoding coding = codingOf(out, width);
    std::deque<std::shared_ptr<StripJob>> inFlight;
    // Waits for every job still running, however the page ends.
    const auto drainAll = [&] {
        for (const auto& job : inFlight) job->wait();
    };
    struct Drain {
        const std::function<void()> run;
        ~Drain() { run(); }
    } const drain{drainAll};
    // Jobs of some 256 KiB of rows: enough that setting up a coder is
    // little of a job's work.
    constexpr std::size_t kJobBytes = std::size_t{256} << 10;
    // Enough queued that the pool codes on while this thread reads and
    // turns the next column of tiles: some 2 MiB of rows a core, 16 MiB in
    // all at most.
    const std::size_t most =
        std::clamp<std::size_t>(std::size_t(std::max(QThread::idealThreadCount(), 1)) * 8, 2, 64);
    std::uint32_t next = 0;  // the next strip to write
    const auto writeOldest = [&] {
        waitForOldest(inFlight);
        const std::shared_ptr<StripJob> job = inFlight.front();
        inFlight.pop_front();
        if (!job->error.empty())
            throw ImageError(Stage::Save, kCannotWrite + QStringLiteral(": ") +
                                              QString::fromStdString(job->error));
        for (QByteArray& coded : job->coded)
            if (write)
                write(next++, coded);
            else if (TIFFWriteRawStrip(out, next++, coded.data(), tmsize_t(coded.size())) < 0)
                failSave(s, kCannotWrite);
    };
    std::shared_ptr<StripJob> filling;
    const auto submit = [&] {
        while (inFlight.size() >= most) writeOldest();
        inFlight.push_back(filling);
        QThreadPool::globalInstance()->start(filling.get());
        filling.reset();
    };
    writeStrips(out, s, height, stride, 1, fill,
                [&](std::uint32_t, const std::uint8_t* rows, std::uint32_t count) {
                    if (!filling) {
                        filling = std::make_shared<StripJob>();
                        filling->coding = &coding;
                        filling->rowsPerStrip = count;
                        filling->rows.reserve(kJobBytes + std::size_t(count) * stride);
                    }
                    filling->rows.insert(filling->rows.end(), rows,
                                         rows + std::size_t(count) * stride);
                    filling->count += count;
                    // A short strip ends the page.
                    if (filling->rows.size() >= kJobBytes || count != filling->rowsPerStrip)
                        submit();
                });
    if (filling) submit();
    while (!inFlight.empty()) writeOldest();
}

// A libtiff handle over the source file, at the page being turned.
struct SourceHandle {
    Stream stream;
    Tiff tif;
};

// Handles over the source for the workers that decode its strips, each
// reading the file with pread where it needs: made as workers first need
// them, then handed from one job to the next.
class SourceHandles {
  public:
    SourceHandles(const Stream& source, tdir_t page, const Limits& limits)
        : fd_(source.fd), size_(source.fileSize), page_(page), limits_(limits) {}

    std::unique_ptr<SourceHandle> take(std::string* error) {
        {
            const std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                std::unique_ptr<SourceHandle> h = std::move(free_.back());
                free_.pop_back();
                return h;
            }
        }
        auto h = std::make_unique<SourceHandle>();
        h->tif = openFile(h->stream, fd_, size_, "r", &limits_);
        if (!h->tif || !TIFFSetDirectory(h->tif.get(), page_)) {
            *error = h->stream.error.empty() ? threadError : h->stream.error;
            return nullptr;
        }
        return h;
    }

    void give(std::unique_ptr<SourceHandle> h) {
        const std::lock_guard lock(mutex_);
        free_.push_back(std::move(h));
    }

  private:
    int fd_;
    std::uint64_t size_;
    tdir_t page_;
    const Limits& limits_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<SourceHandle>> free_;
};

// Rows [firstRow, firstRow + rows) of the page, whole strips or rows of
// tiles, decoded by a handle of its own, and put in the spill if one is
// given: the writes to disk then run on every core as well.
struct DecodeJob : TellingJob {
    SourceHandles* handles = nullptr;
    const PageFormat* format = nullptr;
    const io::TiledSpill* spill = nullptr;
    std::uint32_t firstRow = 0;
    std::uint32_t rows = 0;
    std::uint32_t unit = 1;  // rows a strip or a row of tiles holds
    std::size_t stride = 0;
    std::vector<std::uint8_t> pixels;
    bool failed = false;
    std::string error;
    std::exception_ptr spillFailure;

    void perform() noexcept override {
        try {
            decode();
            if (spill && !failed) {
                spill->writeRows(firstRow, rows, pixels.data(), stride);
                pixels = {};
            }
        } catch (const ImageError&) {
            spillFailure = std::current_exception();
        } catch (const std::exception&) {
            failed = true;
            error = "out of memory";
        }
    }

    void decode() {
        std::unique_ptr<SourceHandle> h = handles->take(&error);
        if (!h) {
            failed = true;
            return;
        }
        TIFF* t = h->tif.get();
        const PageFormat& f = *format;
        const int errorsBefore = h->stream.errors;
        // libtiff may report damage and still return the bytes it made up.
        const auto ok = [&](tmsize_t got) {
            if (got >= 0 && h->stream.errors == errorsBefore) return true;
            failed = true;
            error = h->stream.error;
            return false;
        };
        pixels.resize(std::size_t(rows) * stride);
        const std::uint32_t end = firstRow + rows;
        if (!f.tiled) {
            for (std::uint32_t row = firstRow; row < end; row += unit) {
                const std::uint32_t n = std::min(unit, end - row);
                if (!ok(TIFFReadEncodedStrip(t, TIFFComputeStrip(t, row, 0),
                                             pixels.data() + (row - firstRow) * stride,
                                             tmsize_t(n * stride))))
                    return;
            }
        } else {
            const std::size_t bpp = std::size_t(f.movedPixelBytes());
            const std::uint64_t tileRow = TIFFTileRowSize64(t);
            std::vector<std::uint8_t> tile(TIFFTileSize64(t));
            for (std::uint32_t y = firstRow; y < end; y += unit) {
                const std::uint32_t n = std::min(unit, end - y);
                for (std::uint32_t x = 0; x < f.width; x += f.tileWidth) {
                    if (!ok(TIFFReadEncodedTile(t, TIFFComputeTile(t, x, y, 0, 0), tile.data(),
                                                tmsize_t(tile.size()))))
                        return;
                    const std::size_t cols = std::min(f.tileWidth, f.width - x);
                    for (std::uint32_t k = 0; k < n; ++k)
                        std::memcpy(pixels.data() + (y - firstRow + k) * stride + x * bpp,
                                    tile.data() + k * tileRow, cols * bpp);
                }
            }
        }
        handles->give(std::move(h));
    }
};

// Rows a decoding job takes: some 64, within 4 MiB, where strips are small.
std::uint32_t decodeJobRows(const PageFormat& f, std::uint32_t unit, std::size_t stride) {
    const std::uint64_t unitBytes = std::uint64_t{unit} * stride;
    const std::uint64_t units = std::max<std::uint64_t>(
        1, std::min<std::uint64_t>((64 + unit - 1) / unit, (std::uint64_t{4} << 20) / unitBytes));
    return std::uint32_t(std::min<std::uint64_t>(units * unit, f.height));
}

// Rows [first, end) of the page, `first` on a strip or tile boundary,
// decoded on every core, a few strips to a job, and handed to `add` in
// order, or put in `spill` by the jobs themselves.
void readRowsInParallel(SourceHandles& handles, const PageFormat& f, std::uint32_t unit,
                        std::size_t stride, const Limits& limits, std::uint32_t first,
                        std::uint32_t end,
                        const std::function<void(const std::uint8_t*, std::size_t)>& add,
                        const io::TiledSpill* spill = nullptr) {
    const std::uint32_t jobRows = decodeJobRows(f, unit, stride);
    const std::uint64_t jobBytes = std::uint64_t{jobRows} * stride;
    const auto threads = std::size_t(std::max(QThread::idealThreadCount(), 1));
    // Jobs that put their rows in the spill let go of them when done: only
    // those running hold rows, and twice as many may be under way, so that
    // no thread runs out of work while the oldest job finishes.
    const std::size_t most =
        spill ? std::clamp<std::size_t>(std::size_t(2 * kDecodeBytes / jobBytes), 1, threads * 4)
              : std::clamp<std::size_t>(std::size_t(kDecodeBytes / jobBytes), 1, threads * 2);
    std::deque<std::shared_ptr<DecodeJob>> inFlight;
    struct Drain {
        std::deque<std::shared_ptr<DecodeJob>>& jobs;
        ~Drain() {
            for (const auto& job : jobs) job->wait();
        }
    } const drain{inFlight};
    const auto takeOldest = [&] {
        waitForOldest(inFlight);
        const std::shared_ptr<DecodeJob> job = inFlight.front();
        inFlight.pop_front();
        if (job->failed) {
            const QString detail = QString::fromStdString(job->error);
            throw ImageError(Stage::Load,
                             detail.isEmpty()
                                 ? QStringLiteral("The TIFF page is damaged")
                                 : QStringLiteral("The TIFF page is damaged: ") + detail);
        }
        if (job->spillFailure) std::rethrow_exception(job->spillFailure);
        if (!spill) add(job->pixels.data(), job->rows);
    };
    for (std::uint32_t row = first; row < end; row += jobRows) {
        checkCancelled(limits);
        auto job = std::make_shared<DecodeJob>();
        job->handles = &handles;
        job->format = &f;
        job->spill = spill;
        job->firstRow = row;
        job->rows = std::min(jobRows, end - row);
        job->unit = unit;
        job->stride = stride;
        while (inFlight.size() >= most) takeOldest();
        inFlight.push_back(job);
        QThreadPool::globalInstance()->start(job.get());
    }
    while (!inFlight.empty()) takeOldest();
}

}  // namespace

void transformPageStreamed(TIFF* in, const Stream& inStream, TIFF* out, const Stream& outStream,
                           const TurnRequest& request, const CodecOptions& options,
                           const StreamedFiles& files, const CodedStripWriter& write) {
    constexpr std::size_t kSide = io::TiledSpill::kTileSide;
    const Limits& limits = options.limits;
    const PageFormat f = readFormat(in, inStream);
    const OrientedTurn plan = pageTurn(in, request);
    const Transform t = plan.pixels;
    checkIntSize(f);
    const std::size_t bpp = std::size_t(f.movedPixelBytes());
    const std::size_t stride = std::size_t(f.rowBytes(f.width));
    // A page past the size limit is taken on the file's word only as far
    // as its compressed data could hold it.
    constexpr long double kMostInflation = 4096;
    const long double raster = static_cast<long double>(f.width) * f.height * bpp;
    if (raster > static_cast<long double>(limits.maxDecodedBytes) &&
        raster > static_cast<long double>(files.sourceSize) * kMostInflation)
        checkDecodedSize(f.width, f.height, bpp, limits);

    std::uint32_t unit = f.height;  // rows a strip or a row of tiles holds
    if (!f.tiled) {
        TIFFGetFieldDefaulted(in, TIFFTAG_ROWSPERSTRIP, &unit);
        unit = std::clamp<std::uint32_t>(unit, 1, f.height);
        if (std::uint64_t{unit} * stride > limits.maxDecodedBytes)
            throw ImageError(Stage::Load,
                             QStringLiteral("The TIFF declares strips too large to process"));
    } else {
        if (TIFFTileSize64(in) > limits.maxDecodedBytes ||
            std::uint64_t{f.tileLength} * stride > limits.maxDecodedBytes)
            throw ImageError(
                Stage::Load,
                QStringLiteral("The TIFF declares tiles too large to process (%1 bytes)")
                    .arg(TIFFTileSize64(in)));
        if (TIFFTileSize64(in) == 0 || TIFFTileRowSize64(in) * f.tileLength > TIFFTileSize64(in))
            failLoad(inStream, QStringLiteral("The TIFF page is damaged"));
        unit = f.tileLength;
    }
    SourceHandles handles(inStream, TIFFCurrentDirectory(in), limits);

    // A turn that swaps the axes needs every source row before its first
    // output row: the decoded page goes to disk first, in tiles. Other
    // turns take source rows in bands, downwards or upwards, straight from
    // the file, unless its strips are so tall that a band of them and the
    // strip being decoded would be two strips held at once.
    const bool swap = swapsAxes(t);
    const bool spilled = swap || unit > kSide;
    std::optional<io::TiledSpill> spill;
    if (spilled) {
        // Tiles a decoding job's rows deep (kSide at most, the band a turn
        // that keeps the axes reads back), in as many files as jobs can be
        // running at once (one per pool thread and the one that waits on
        // them), so that no job waits on another's write to the same file.
        spill.emplace(files.spillBeside, f.width, f.height, bpp, swap,
                      std::min<std::size_t>(decodeJobRows(f, unit, stride), kSide),
                      std::size_t(std::max(QThread::idealThreadCount(), 1)) * 2 + 1);
        readRowsInParallel(handles, f, unit, stride, limits, 0, f.height, {}, &*spill);
    }
    // Output rows come a column of tiles at a time when the axes swap, a
    // row of tiles at a time from other spills, and otherwise in bands of
    // whole strips or rows of tiles, some kSide rows, read straight from the
    // file.
    const std::size_t bandRows = swap      ? kSide
                                 : spilled ? spill->tileHeight(0)
                                           : std::size_t(unit) * ((kSide + unit - 1) / unit);

    const std::uint32_t outWidth = swap ? f.height : f.width;
    const std::uint32_t outHeight = swap ? f.width : f.height;
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, outWidth);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, outHeight);
    copyLayout(in, out, f);
    copyDescription(in, out, t, plan.resetTag);
    // Source column (or row) 0 lands on output row `origin.y`: at the top,
    // output rows follow the source's order, else they run backwards.
    const Point origin = mapPoint(t, int(f.width), int(f.height), {0, 0});
    const bool backwards = origin.y != 0;
    std::vector<std::uint8_t> sub;
    std::size_t cached = SIZE_MAX;
    std::size_t subWidth = 0, subHeight = 0, subFirstRow = 0, subRows = 0;
    const std::uint64_t outStride = f.rowBytes(outWidth);
    writeStripsInParallel(
        out, outStream, outWidth, outHeight, outStride,
        [&](int, std::uint32_t firstRow, std::uint32_t rows, std::uint8_t* dst) {
            checkCancelled(limits);
            for (std::size_t r = firstRow; r < std::size_t(firstRow) + rows;) {
                const std::size_t from = backwards ? outHeight - 1 - r : r;
                const std::size_t i = from / bandRows;
                if (i != cached) {
                    if (swap) {
                        spill->readColumn(i, sub);
                        subWidth = spill->tileWidth(i);
                        subHeight = f.height;
                        subRows = subWidth;
                    } else if (spilled) {
                        spill->readBand(i, sub);
                        subWidth = f.width;
                        subHeight = spill->tileHeight(i);
                        subRows = subHeight;
                    } else {
                        const auto first = std::uint32_t(i * bandRows);
                        subWidth = f.width;
                        subHeight = std::min<std::size_t>(bandRows, f.height - first);
                        subRows = subHeight;
                        sub.resize(subHeight * stride);
                        std::size_t at = 0;
                        readRowsInParallel(handles, f, unit, stride, limits, first,
                                           first + std::uint32_t(subHeight),
                                           [&](const std::uint8_t* decoded, std::size_t count) {
                                               std::memcpy(sub.data() + at, decoded,
                                                           count * stride);
                                               at += count * stride;
                                           });
                    }
                    subFirstRow = backwards ? outHeight - i * bandRows - subRows : i * bandRows;
                    cached = i;
                }
                const std::size_t n =
                    std::min(std::size_t(firstRow) + rows, subFirstRow + subRows) - r;
                transformPixelRows(sub.data(), int(subWidth), int(subHeight),
                                   std::ptrdiff_t(subWidth * bpp), int(bpp), t,
                                   int(r - subFirstRow), int(n), dst + (r - firstRow) * outStride,
                                   std::ptrdiff_t(outStride));
                r += n;
            }
        },
        write);
}

}  // namespace tarnwick::tiff
