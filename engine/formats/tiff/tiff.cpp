#include <tiffio.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/io/deleter.h"
#include "engine/io/memorystream.h"
#include "engine/io/tiffdirectory.h"
#include "engine/formats/codecs.h"
#include "engine/metadata/tagedit.h"
#include "engine/core/orientation.h"
#include "engine/core/raster.h"

namespace tarnwick::tiff {
namespace {

// ---- Memory streams and libtiff's messages --------------------------------

// One side of a TIFFClientOpen: reads a source, or writes into `output`.
struct Stream {
    Stream() = default;
    Stream(const Stream&) = delete;  // `file` points into `output`
    Stream& operator=(const Stream&) = delete;

    QByteArray output;
    io::MemoryStream file = io::MemoryStream::writingInto(output);
    std::string error;  // the last error libtiff reported on this handle
    int errors = 0;     // how many it reported, so a read can tell if it added one
};

io::MemoryStream& fileOf(thandle_t h) {
    return static_cast<Stream*>(h)->file;
}

tmsize_t readProc(thandle_t h, void* buffer, tmsize_t n) {
    if (n < 0) return -1;
    return tmsize_t(fileOf(h).read(buffer, std::size_t(n)));
}

tmsize_t writeProc(thandle_t h, void* buffer, tmsize_t n) {
    if (n < 0 || !fileOf(h).write(buffer, std::size_t(n))) return -1;
    return n;
}

toff_t seekProc(thandle_t h, toff_t offset, int whence) {
    io::MemoryStream& file = fileOf(h);
    if (!file.seek(static_cast<std::int64_t>(offset), whence)) return toff_t(-1);
    return file.position();
}

int closeProc(thandle_t) {
    return 0;
}
toff_t sizeProc(thandle_t h) {
    return fileOf(h).size();
}
int mapProc(thandle_t, void**, toff_t*) {
    return 0;
}
void unmapProc(thandle_t, void*, toff_t) {}

std::string formatMessage(const char* format, va_list args) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    return text;
}

// Messages libtiff reports without a handle land here. The handler is
// process-wide, so the text goes to the calling thread's own slot.
thread_local std::string threadError;

void globalErrorHandler(const char*, const char* format, va_list args) {
    threadError = formatMessage(format, args);
}

int handleError(TIFF*, void* user, const char*, const char* format, va_list args) {
    auto* stream = static_cast<Stream*>(user);
    stream->error = formatMessage(format, args);
    ++stream->errors;
    return 1;  // handled: keeps the process-wide handlers quiet
}

// Most warnings are harmless (an unknown tag), but the JPEG and fax decoders
// report damaged image data as warnings and carry on with made-up pixels:
// those count as errors.
int handleWarning(TIFF* tif, void* user, const char* module, const char* format, va_list args) {
    const std::string where = module ? module : "";
    if (where.rfind("JPEG", 0) == 0 || where.rfind("Fax", 0) == 0)
        return handleError(tif, user, module, format, args);
    return 1;
}


QString messageFor(const Stream& s, const QString& what) {
    const std::string& detail = s.error.empty() ? threadError : s.error;
    return detail.empty() ? what : what + QStringLiteral(": ") + QString::fromUtf8(detail);
}

[[noreturn]] void failLoad(const Stream& s, const QString& what) {
    throw ImageError(Stage::Load, messageFor(s, what));
}

[[noreturn]] void failSave(const Stream& s, const QString& what) {
    throw ImageError(Stage::Save, messageFor(s, what));
}

const QString kCannotRead = QStringLiteral("The TIFF cannot be read");
const QString kCannotWrite = QStringLiteral("The TIFF cannot be written");

using Tiff = io::Owned<TIFF, TIFFClose>;

// The stream must outlive the handle.
Tiff open(Stream& stream, const char* mode, const Limits* limits) {
    threadError.clear();
    const io::Owned<TIFFOpenOptions, TIFFOpenOptionsFree> options(TIFFOpenOptionsAlloc());
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), handleError, &stream);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), handleWarning, &stream);
    if (limits) {
        // No single allocation of libtiff's may exceed what the whole page
        // may take; the floor keeps small limits from failing on directories.
        const std::uint64_t cap = std::max<std::uint64_t>(limits->maxDecodedBytes, 64u << 20);
        TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(),
                                            tmsize_t(std::min<std::uint64_t>(cap, INT64_MAX)));
    }
    return Tiff(TIFFClientOpenExt("memory", mode, &stream, readProc, writeProc, seekProc, closeProc,
                                  sizeProc, mapProc, unmapProc, options.get()));
}

Tiff openReader(Stream& stream, const QByteArray& source, const Limits& limits) {
    if (source.isEmpty()) throw ImageError(Stage::Load, QStringLiteral("The file is empty"));
    stream.file = io::MemoryStream::reading(source);
    Tiff tif = open(stream, "r", &limits);
    if (!tif) failLoad(stream, kCannotRead);
    return tif;
}

// TIFFClose flushes anything pending; every page is written by then.
QByteArray finish(Tiff out, Stream& stream) {
    TIFFClose(out.release());
    return std::move(stream.output);
}

// ---- Page layout ----------------------------------------------------------

struct PageFormat {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t bits = 1;
    std::uint16_t samples = 1;
    std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    std::uint16_t compression = COMPRESSION_NONE;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    bool tiled = false;
    std::uint32_t tileWidth = 0;
    std::uint32_t tileLength = 0;

    bool separate() const { return planar == PLANARCONFIG_SEPARATE && samples > 1; }
    int planes() const { return separate() ? samples : 1; }
    int samplesPerPlanePixel() const { return separate() ? 1 : samples; }
    std::uint64_t bitsPerPlanePixel() const { return std::uint64_t(samplesPerPlanePixel()) * bits; }
    std::uint64_t rowBytes(std::uint32_t w) const { return (w * bitsPerPlanePixel() + 7) / 8; }
    bool byteSamples() const { return bits % 8 == 0; }
    // Samples narrower than a byte, or of odd widths, are unpacked into the
    // smallest whole-byte container for the move.
    int containerBytes() const { return bits <= 8 ? 1 : bits <= 16 ? 2 : 4; }
    int movedPixelBytes() const {
        return byteSamples() ? samplesPerPlanePixel() * bits / 8
                             : samplesPerPlanePixel() * containerBytes();
    }
};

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

enum class Path { Exact, Rgba };

// Whether the decoded samples can be moved and written back as they are.
// May switch the reader to deliver JPEG-compressed YCbCr as RGB.
Path choosePath(TIFF* in, const Stream& s, const PageFormat& f) {
    switch (f.compression) {
        case COMPRESSION_OJPEG:
        case COMPRESSION_PIXARLOG:
        case COMPRESSION_SGILOG:
        case COMPRESSION_SGILOG24:
            return Path::Rgba;
        default:
            break;
    }
    if (f.photometric == PHOTOMETRIC_LOGL || f.photometric == PHOTOMETRIC_LOGLUV) return Path::Rgba;
    if (!TIFFIsCODECConfigured(f.compression))
        throw ImageError(Stage::Load,
                         QStringLiteral("The TIFF uses compression scheme %1, which cannot be read")
                             .arg(f.compression));
    if (f.bits == 0 || f.bits > 64 || (f.bits % 8 != 0 && f.bits > 32)) return Path::Rgba;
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

// A page's decoded samples: one buffer (contiguous) or one per sample plane.
struct Raster {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t stride = 0;
    std::vector<std::vector<std::uint8_t>> planes;
};

Raster makeRaster(const PageFormat& f, std::uint32_t w, std::uint32_t h) {
    Raster r{w, h, f.rowBytes(w), {}};
    r.planes.assign(std::size_t(f.planes()), std::vector<std::uint8_t>(r.stride * h));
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
        for (std::uint32_t y = 0; y < f.height; y += f.tileLength)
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
    return r;
}

// Samples of `bits` bits, most significant bit first, to and from native
// containers of `width` bytes.
void unpackRow(const std::uint8_t* src, std::size_t count, int bits, int width, std::uint8_t* dst) {
    std::uint64_t acc = 0;
    int held = 0;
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

Raster transformRaster(const Raster& src, const PageFormat& f, Transform t) {
    const bool swap = swapsAxes(t);
    Raster out = makeRaster(f, swap ? src.height : src.width, swap ? src.width : src.height);
    const int w = int(src.width);
    const int h = int(src.height);
    const int pixelBytes = f.movedPixelBytes();
    if (f.byteSamples()) {
        for (std::size_t p = 0; p < src.planes.size(); ++p)
            transformPixels(src.planes[p].data(), w, h, std::ptrdiff_t(src.stride), pixelBytes, t,
                            out.planes[p].data(), std::ptrdiff_t(out.stride));
        return out;
    }
    const int spp = f.samplesPerPlanePixel();
    const int cw = f.containerBytes();
    std::vector<std::uint8_t> wide(std::size_t(w) * std::size_t(h) * std::size_t(pixelBytes));
    std::vector<std::uint8_t> turned(wide.size());
    const std::size_t wideStride = std::size_t(w) * std::size_t(pixelBytes);
    const std::size_t turnedStride = std::size_t(out.width) * std::size_t(pixelBytes);
    for (std::size_t p = 0; p < src.planes.size(); ++p) {
        for (int y = 0; y < h; ++y)
            unpackRow(src.planes[p].data() + std::size_t(y) * src.stride, std::size_t(w) * spp,
                      f.bits, cw, wide.data() + std::size_t(y) * wideStride);
        transformPixels(wide.data(), w, h, std::ptrdiff_t(wideStride), pixelBytes, t, turned.data(),
                        std::ptrdiff_t(turnedStride));
        for (std::uint32_t y = 0; y < out.height; ++y)
            packRow(turned.data() + y * turnedStride, std::size_t(out.width) * spp, f.bits, cw,
                    out.planes[p].data() + y * out.stride);
    }
    return out;
}

// Strips of about 64 KiB, rounded by the codec where it needs to (JPEG).
void writeRaster(TIFF* out, const Stream& s, Raster& r) {
    if (TIFFScanlineSize64(out) != r.stride)
        throw ImageError(Stage::Save, QStringLiteral("The TIFF page layout cannot be written"));
    const auto request = std::uint32_t(std::max<std::uint64_t>(1, 65536 / r.stride));
    const std::uint32_t rowsPerStrip =
        std::clamp<std::uint32_t>(TIFFDefaultStripSize(out, request), 1, r.height);
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    for (std::size_t p = 0; p < r.planes.size(); ++p)
        for (std::uint32_t row = 0; row < r.height; row += std::min(rowsPerStrip, r.height - row)) {
            const std::uint32_t rows = std::min(rowsPerStrip, r.height - row);
            // libtiff may byte-swap the buffer in place; it is not read again.
            if (TIFFWriteEncodedStrip(out, TIFFComputeStrip(out, row, std::uint16_t(p)),
                                      r.planes[p].data() + row * r.stride,
                                      tmsize_t(rows * r.stride)) < 0)
                failSave(s, kCannotWrite);
        }
}

// ---- Tags -------------------------------------------------------------------

template <typename T>
void copyScalar(TIFF* in, TIFF* out, ttag_t tag) {
    T value{};
    if (TIFFGetField(in, tag, &value)) TIFFSetField(out, tag, value);
}

void copyBlob(TIFF* in, TIFF* out, ttag_t tag) {
    std::uint32_t count = 0;
    void* data = nullptr;
    if (TIFFGetField(in, tag, &count, &data) && data && count > 0)
        TIFFSetField(out, tag, count, data);
}

void copyFloats(TIFF* in, TIFF* out, ttag_t tag) {
    float* values = nullptr;
    if (TIFFGetField(in, tag, &values) && values) TIFFSetField(out, tag, values);
}

// What describes the page rather than its samples: kept on every path.
void copyDescription(TIFF* in, TIFF* out, Transform applied, bool resetOrientation) {
    const bool swap = swapsAxes(applied);
    float x = 0, y = 0;
    const bool hasX = TIFFGetField(in, TIFFTAG_XRESOLUTION, &x) != 0;
    const bool hasY = TIFFGetField(in, TIFFTAG_YRESOLUTION, &y) != 0;
    if (swap) {
        std::swap(x, y);
        if (hasY) TIFFSetField(out, TIFFTAG_XRESOLUTION, double(x));
        if (hasX) TIFFSetField(out, TIFFTAG_YRESOLUTION, double(y));
    } else {
        if (hasX) TIFFSetField(out, TIFFTAG_XRESOLUTION, double(x));
        if (hasY) TIFFSetField(out, TIFFTAG_YRESOLUTION, double(y));
    }
    copyScalar<std::uint16_t>(in, out, TIFFTAG_RESOLUTIONUNIT);
    copyScalar<std::uint32_t>(in, out, TIFFTAG_SUBFILETYPE);
    // Once the stored orientation has been applied to the pixels, the page
    // is upright as stored; otherwise the tag keeps describing them.
    if (resetOrientation)
        TIFFSetField(out, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    else
        copyScalar<std::uint16_t>(in, out, TIFFTAG_ORIENTATION);
    for (ttag_t tag : {TIFFTAG_IMAGEDESCRIPTION, TIFFTAG_MAKE, TIFFTAG_MODEL, TIFFTAG_SOFTWARE,
                       TIFFTAG_DATETIME, TIFFTAG_ARTIST, TIFFTAG_COPYRIGHT, TIFFTAG_DOCUMENTNAME,
                       TIFFTAG_PAGENAME, TIFFTAG_HOSTCOMPUTER}) {
        const char* text = nullptr;
        if (TIFFGetField(in, tag, &text) && text) TIFFSetField(out, tag, text);
    }
    std::uint16_t page = 0, pages = 0;
    if (TIFFGetField(in, TIFFTAG_PAGENUMBER, &page, &pages))
        TIFFSetField(out, TIFFTAG_PAGENUMBER, page, pages);
    for (ttag_t tag : {TIFFTAG_ICCPROFILE, TIFFTAG_RICHTIFFIPTC, TIFFTAG_PHOTOSHOP})
        copyBlob(in, out, tag);
    // XMP may repeat the orientation and size; it must agree with the page.
    std::uint32_t xmpSize = 0;
    void* xmp = nullptr;
    if (TIFFGetField(in, TIFFTAG_XMLPACKET, &xmpSize, &xmp) && xmp) {
        const QByteArray adjusted =
            metadata::adjustXmp(QByteArray(static_cast<const char*>(xmp), qsizetype(xmpSize)),
                                applied, resetOrientation);
        TIFFSetField(out, TIFFTAG_XMLPACKET, std::uint32_t(adjusted.size()), adjusted.constData());
    }
    copyFloats(in, out, TIFFTAG_WHITEPOINT);
    copyFloats(in, out, TIFFTAG_PRIMARYCHROMATICITIES);
}

// How the samples are laid out and compressed, for a page written exactly.
void copyLayout(TIFF* in, TIFF* out, const PageFormat& f) {
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, f.bits);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, f.samples);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, f.photometric);
    TIFFSetField(out, TIFFTAG_PLANARCONFIG, f.planar);
    copyScalar<std::uint16_t>(in, out, TIFFTAG_SAMPLEFORMAT);
    copyScalar<std::uint16_t>(in, out, TIFFTAG_FILLORDER);
    copyScalar<std::uint16_t>(in, out, TIFFTAG_INKSET);

    std::uint16_t extraCount = 0;
    std::uint16_t* extra = nullptr;
    if (TIFFGetField(in, TIFFTAG_EXTRASAMPLES, &extraCount, &extra) && extraCount > 0)
        TIFFSetField(out, TIFFTAG_EXTRASAMPLES, extraCount, extra);
    std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (f.photometric == PHOTOMETRIC_PALETTE &&
        TIFFGetField(in, TIFFTAG_COLORMAP, &red, &green, &blue))
        TIFFSetField(out, TIFFTAG_COLORMAP, red, green, blue);

    // A scheme libtiff cannot write (or one that would lose data) becomes
    // LZW: different bytes, the same samples.
    const std::uint16_t compression =
        isWriteKept(f.compression) ? f.compression : std::uint16_t(COMPRESSION_LZW);
    TIFFSetField(out, TIFFTAG_COMPRESSION, compression);
    if (compression == f.compression && usesPredictor(compression)) {
        std::uint16_t predictor = PREDICTOR_NONE;
        if (TIFFGetField(in, TIFFTAG_PREDICTOR, &predictor) && predictor != PREDICTOR_NONE)
            TIFFSetField(out, TIFFTAG_PREDICTOR, predictor);
    }
    if (compression == COMPRESSION_CCITTFAX3)
        copyScalar<std::uint32_t>(in, out, TIFFTAG_GROUP3OPTIONS);
    if (compression == COMPRESSION_CCITTFAX4)
        copyScalar<std::uint32_t>(in, out, TIFFTAG_GROUP4OPTIONS);

    if (f.photometric == PHOTOMETRIC_YCBCR) {
        std::uint16_t h = 1, v = 1;
        TIFFGetFieldDefaulted(in, TIFFTAG_YCBCRSUBSAMPLING, &h, &v);
        TIFFSetField(out, TIFFTAG_YCBCRSUBSAMPLING, h, v);
        copyScalar<std::uint16_t>(in, out, TIFFTAG_YCBCRPOSITIONING);
        if (compression != COMPRESSION_JPEG) {
            copyFloats(in, out, TIFFTAG_YCBCRCOEFFICIENTS);
            copyFloats(in, out, TIFFTAG_REFERENCEBLACKWHITE);
        }
    }
    if (compression == COMPRESSION_JPEG) {
        // The only lossy step: JPEG pages are decoded and encoded again.
        TIFFSetField(out, TIFFTAG_JPEGQUALITY, 90);
        if (f.photometric == PHOTOMETRIC_YCBCR)
            TIFFSetField(out, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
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
                        const Limits& limits) {
    checkDecodedSize(f.width, f.height, std::uint64_t(f.movedPixelBytes()) * f.planes(), limits);
    checkIntSize(f);
    Raster turned;
    {
        // The source raster goes before the page is compressed and written.
        const Raster source = readRaster(in, inStream, f, limits);
        turned = transformRaster(source, f, t);
    }
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, turned.width);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, turned.height);
    copyLayout(in, out, f);
    copyDescription(in, out, t, resetOrientation);
    writeRaster(out, outStream, turned);
}

// libtiff's 8-bit RGBA rendering of a page, premultiplied, in stored row
// order. `subject` names what is read in the messages.
std::vector<std::uint32_t> readRgba(TIFF* in, const Stream& stream, const PageFormat& f,
                                    const Limits& limits, const QString& subject) {
    checkDecodedSize(f.width, f.height, 4, limits);
    checkIntSize(f);
    char problem[1024] = {};
    if (!TIFFRGBAImageOK(in, problem))
        throw ImageError(Stage::Load, QStringLiteral("%1 cannot be read: %2").arg(subject, problem));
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
// them to 8-bit RGBA in stored order, written as 8-bit RGB(A) with LZW.
void transformRgbaPage(TIFF* in, const Stream& inStream, TIFF* out, const Stream& outStream,
                       const PageFormat& f, Transform t, bool resetOrientation,
                       const Limits& limits) {
    std::vector<std::uint32_t> rgba =
        readRgba(in, inStream, f, limits, QStringLiteral("The TIFF page"));

    std::uint16_t extraCount = 0;
    std::uint16_t* extra = nullptr;
    const bool alpha = TIFFGetField(in, TIFFTAG_EXTRASAMPLES, &extraCount, &extra) && extraCount;
    const int channels = alpha ? 4 : 3;
    PageFormat written;
    written.bits = 8;
    written.samples = std::uint16_t(channels);
    Raster source = makeRaster(written, f.width, f.height);
    std::uint8_t* dst = source.planes[0].data();
    for (const std::uint32_t p : rgba) {
        *dst++ = std::uint8_t(TIFFGetR(p));
        *dst++ = std::uint8_t(TIFFGetG(p));
        *dst++ = std::uint8_t(TIFFGetB(p));
        if (alpha) *dst++ = std::uint8_t(TIFFGetA(p));
    }
    rgba = {};
    Raster turned = transformRaster(source, written, t);
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, turned.width);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, turned.height);
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, channels);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    if (alpha) {
        // libtiff's RGBA rendering is premultiplied.
        const std::uint16_t kind = EXTRASAMPLE_ASSOCALPHA;
        TIFFSetField(out, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    copyDescription(in, out, t, resetOrientation);
    writeRaster(out, outStream, turned);
}

void transformPage(TIFF* in, const Stream& inStream, TIFF* out, const Stream& outStream,
                   const TurnRequest& request, const CodecOptions& options) {
    const PageFormat f = readFormat(in, inStream);
    const OrientedTurn plan = pageTurn(in, request);
    if (choosePath(in, inStream, f) == Path::Exact)
        transformExactPage(in, inStream, out, outStream, f, plan.pixels, plan.resetTag,
                           options.limits);
    else
        transformRgbaPage(in, inStream, out, outStream, f, plan.pixels, plan.resetTag,
                          options.limits);
}

// ---- EXIF and GPS sub-directories ------------------------------------------

// One field of a camera (EXIF) or GPS directory, held in the form libtiff
// hands it out, so it can be handed back unchanged.
struct CustomField {
    std::uint32_t tag = 0;
    enum class Kind { Counted, Text, Scalar, Array } kind = Kind::Scalar;
    int countSize = 0;  // bytes of the count argument, for Counted
    bool real = false;  // a floating-point or rational value, for Scalar
    int valueSize = 0;  // bytes per value in libtiff's own storage
    std::uint32_t count = 0;
    std::vector<std::uint8_t> bytes;
};

bool isReal(TIFFDataType type) {
    return type == TIFF_FLOAT || type == TIFF_DOUBLE || type == TIFF_RATIONAL ||
           type == TIFF_SRATIONAL;
}

std::vector<CustomField> readFields(TIFF* in) {
    std::vector<CustomField> fields;
    for (int i = 0, n = TIFFGetTagListCount(in); i < n; ++i) {
        CustomField f;
        f.tag = TIFFGetTagListEntry(in, i);
        const TIFFField* info = TIFFFieldWithTag(in, f.tag);
        if (!info) continue;
        f.valueSize = TIFFFieldSetGetSize(info);
        const TIFFDataType type = TIFFFieldDataType(info);
        void* data = nullptr;
        if (TIFFFieldPassCount(info)) {
            f.kind = CustomField::Kind::Counted;
            f.countSize = TIFFFieldSetGetCountSize(info);
            if (f.countSize == 4) {
                std::uint32_t c = 0;
                if (!TIFFGetField(in, f.tag, &c, &data)) continue;
                f.count = c;
            } else {
                std::uint16_t c = 0;
                if (!TIFFGetField(in, f.tag, &c, &data)) continue;
                f.count = c;
            }
        } else if (type == TIFF_ASCII) {
            f.kind = CustomField::Kind::Text;
            char* text = nullptr;
            if (!TIFFGetField(in, f.tag, &text) || !text) continue;
            f.bytes.assign(text, text + std::strlen(text) + 1);
        } else if (TIFFFieldReadCount(info) == 1) {
            f.kind = CustomField::Kind::Scalar;
            f.real = isReal(type);
            std::uint64_t value = 0;  // libtiff writes valueSize bytes here
            if (f.valueSize < 1 || f.valueSize > 8 || !TIFFGetField(in, f.tag, &value)) continue;
            f.bytes.resize(8);
            std::memcpy(f.bytes.data(), &value, 8);
        } else if (TIFFFieldReadCount(info) > 1) {
            f.kind = CustomField::Kind::Array;
            f.count = std::uint32_t(TIFFFieldReadCount(info));
            if (!TIFFGetField(in, f.tag, &data)) continue;
        } else {
            continue;  // a form this copy does not know is left out
        }
        if (data) {
            const auto* b = static_cast<const std::uint8_t*>(data);
            f.bytes.assign(b, b + std::size_t(f.count) * std::size_t(f.valueSize));
        }
        fields.push_back(std::move(f));
    }
    return fields;
}

bool writeField(TIFF* out, const CustomField& f) {
    void* data = const_cast<std::uint8_t*>(f.bytes.data());
    switch (f.kind) {
        case CustomField::Kind::Counted:
            return f.countSize == 4 ? TIFFSetField(out, f.tag, f.count, data)
                                    : TIFFSetField(out, f.tag, int(f.count), data);
        case CustomField::Kind::Text:
        case CustomField::Kind::Array:
            return TIFFSetField(out, f.tag, data);
        case CustomField::Kind::Scalar:
            break;
    }
    // Scalars travel through varargs: reals as double, integers promoted.
    if (f.real) {
        if (f.valueSize == 4) {
            float v = 0;
            std::memcpy(&v, data, 4);
            return TIFFSetField(out, f.tag, double(v));
        }
        double v = 0;
        std::memcpy(&v, data, 8);
        return TIFFSetField(out, f.tag, v);
    }
    switch (f.valueSize) {
        case 1:
            return TIFFSetField(out, f.tag, int(f.bytes[0]));
        case 2: {
            std::uint16_t v = 0;
            std::memcpy(&v, data, 2);
            return TIFFSetField(out, f.tag, int(v));
        }
        case 4: {
            std::uint32_t v = 0;
            std::memcpy(&v, data, 4);
            return TIFFSetField(out, f.tag, v);
        }
        default: {
            std::uint64_t v = 0;
            std::memcpy(&v, data, 8);
            return TIFFSetField(out, f.tag, v);
        }
    }
}

// The fields of the sub-directory `pointer` names on the current page of
// `in`; `in` is back on that page afterwards. A sub-directory that cannot be
// read gives nothing: the page itself is what matters.
std::vector<CustomField> readSubDirectory(TIFF* in, tdir_t page, ttag_t pointer,
                                          int (*readDirectory)(TIFF*, toff_t)) {
    std::uint64_t offset = 0;
    if (!TIFFGetField(in, pointer, &offset) || offset == 0) return {};
    std::vector<CustomField> fields;
    if (readDirectory(in, offset)) fields = readFields(in);
    if (!TIFFSetDirectory(in, page)) return {};
    return fields;
}

// Writes a sub-directory ahead of the page that will point at it; 0 when
// there is nothing to write. Leaves `out` ready for a new page.
std::uint64_t writeSubDirectory(TIFF* out, const Stream& outStream,
                                const std::vector<CustomField>& fields,
                                int (*createDirectory)(TIFF*)) {
    if (fields.empty()) return 0;
    if (createDirectory(out) != 0) failSave(outStream, kCannotWrite);
    for (const CustomField& f : fields) writeField(out, f);
    std::uint64_t offset = 0;
    if (!TIFFWriteCustomDirectory(out, &offset)) failSave(outStream, kCannotWrite);
    return offset;
}

// libtiff holds rationals as floating point, so 1/60 would come back as
// 8947849/536870912. The copied directories get the source's own fractions
// back, byte for byte, for every rational entry both directories hold with
// the same type and count. Classic TIFF only; BigTIFF keeps libtiff's values.
void restoreRationals(QByteArray& out, const QByteArray& source, std::uint64_t sourceIfd,
                      std::uint64_t outIfd) {
    if (source.size() < 8 || out.size() < 8 || source.left(4) != out.left(4)) return;
    // BigTIFF (43) does not open: it is left alone.
    const auto from = io::TiffDirectoryReader::open(source);
    const auto to = io::TiffDirectoryReader::open(out);
    if (!from || !to) return;
    const auto rationals = [](const io::TiffDirectoryReader& d, std::uint64_t ifd) {
        std::vector<io::TiffDirectoryReader::Entry> list;
        for (const auto& e : d.entries(ifd))
            if (e.type == TIFF_RATIONAL || e.type == TIFF_SRATIONAL) list.push_back(e);
        return list;
    };
    const auto wanted = rationals(*from, sourceIfd);
    for (const auto& e : rationals(*to, outIfd)) {
        const auto match = std::find_if(wanted.begin(), wanted.end(), [&](const auto& w) {
            return w.tag == e.tag && w.type == e.type && w.count == e.count;
        });
        const std::uint64_t bytes = 8 * std::uint64_t(e.count);
        if (match == wanted.end() || match->value + bytes > std::uint64_t(source.size()) ||
            e.value + bytes > std::uint64_t(out.size()))
            continue;
        std::memcpy(out.data() + e.value, source.constData() + match->value, std::size_t(bytes));
    }
}

void swapValues(std::vector<CustomField>& fields, std::uint32_t a, std::uint32_t b) {
    auto fa = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.tag == a; });
    auto fb = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.tag == b; });
    if (fa != fields.end() && fb != fields.end() && fa->valueSize == fb->valueSize)
        std::swap(fa->bytes, fb->bytes);
}

std::uint8_t unpremultiply(std::uint32_t c, std::uint32_t a) {
    return std::uint8_t(std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
}

}  // namespace

QByteArray transform(const QByteArray& source, const TurnRequest& request,
                     const CodecOptions& options) {
    Stream inStream;
    const Tiff in = openReader(inStream, source, options.limits);
    std::string mode = TIFFIsBigEndian(in.get()) ? "wb" : "wl";
    if (TIFFIsBigTIFF(in.get())) mode += '8';
    Stream outStream;
    // The result is about the size of the source; growing by doubling would
    // hold up to twice that.
    outStream.output.reserve(source.size() + (qsizetype{1} << 16));
    Tiff out = open(outStream, mode.c_str(), nullptr);
    if (!out) failSave(outStream, kCannotWrite);

    std::vector<std::pair<std::uint64_t, std::uint64_t>> copiedDirectories;  // source, output
    for (tdir_t page = 0;; ++page) {
        // Camera and GPS tags sit in directories of their own that the page
        // points at; they are copied ahead of the page, which then points at
        // the copies.
        std::vector<CustomField> exif =
            readSubDirectory(in.get(), page, TIFFTAG_EXIFIFD, TIFFReadEXIFDirectory);
        const std::vector<CustomField> gps =
            readSubDirectory(in.get(), page, TIFFTAG_GPSIFD, TIFFReadGPSDirectory);
        if (swapsAxes(pageTurn(in.get(), request).pixels))
            swapValues(exif, EXIFTAG_PIXELXDIMENSION, EXIFTAG_PIXELYDIMENSION);
        const std::uint64_t exifAt =
            writeSubDirectory(out.get(), outStream, exif, TIFFCreateEXIFDirectory);
        const std::uint64_t gpsAt =
            writeSubDirectory(out.get(), outStream, gps, TIFFCreateGPSDirectory);
        for (const auto& [pointer, at] :
             {std::pair{TIFFTAG_EXIFIFD, exifAt}, std::pair{TIFFTAG_GPSIFD, gpsAt}}) {
            std::uint64_t from = 0;
            if (at && TIFFGetField(in.get(), pointer, &from))
                copiedDirectories.push_back({from, at});
        }
        if ((exifAt || gpsAt) && TIFFCreateDirectory(out.get()) != 0)
            failSave(outStream, kCannotWrite);

        transformPage(in.get(), inStream, out.get(), outStream, request, options);
        if (exifAt) TIFFSetField(out.get(), TIFFTAG_EXIFIFD, exifAt);
        if (gpsAt) TIFFSetField(out.get(), TIFFTAG_GPSIFD, gpsAt);
        if (!TIFFWriteDirectory(out.get())) failSave(outStream, kCannotWrite);
        inStream.error.clear();
        threadError.clear();
        if (!TIFFReadDirectory(in.get())) {
            // The end of the page chain is silent; anything else is damage.
            if (!inStream.error.empty() || !threadError.empty()) failLoad(inStream, kCannotRead);
            break;
        }
    }
    QByteArray written = finish(std::move(out), outStream);
    for (const auto& [from, at] : copiedDirectories) restoreRationals(written, source, from, at);
    return written;
}

Image decode(const QByteArray& source, const CodecOptions& options) {
    Stream stream;
    const Tiff in = openReader(stream, source, options.limits);
    TIFF* tif = in.get();
    const PageFormat f = readFormat(tif, stream);
    // The pipeline applies the orientation, all eight values alike (libtiff's
    // own handling leaves out the transposing ones).
    const std::vector<std::uint32_t> rgba =
        readRgba(tif, stream, f, options.limits, QStringLiteral("The TIFF"));

    const bool alpha =
        std::any_of(rgba.begin(), rgba.end(), [](std::uint32_t p) { return TIFFGetA(p) != 255; });
    const bool gray = !alpha && (f.photometric == PHOTOMETRIC_MINISBLACK ||
                                 f.photometric == PHOTOMETRIC_MINISWHITE);
    Image image;
    image.width = int(f.width);
    image.height = int(f.height);
    image.layout = alpha ? Image::Layout::Rgba8 : gray ? Image::Layout::Gray8 : Image::Layout::Rgb8;
    image.pixels.resize(rgba.size() * std::size_t(image.bytesPerPixel()));
    std::uint8_t* dst = image.pixels.data();
    for (const std::uint32_t p : rgba) {
        if (gray) {
            *dst++ = std::uint8_t(TIFFGetR(p));
            continue;
        }
        const std::uint32_t a = TIFFGetA(p);
        // libtiff premultiplies; Image keeps straight alpha.
        const bool scale = alpha && a != 255 && a != 0;
        *dst++ = scale ? unpremultiply(TIFFGetR(p), a) : std::uint8_t(TIFFGetR(p));
        *dst++ = scale ? unpremultiply(TIFFGetG(p), a) : std::uint8_t(TIFFGetG(p));
        *dst++ = scale ? unpremultiply(TIFFGetB(p), a) : std::uint8_t(TIFFGetB(p));
        if (alpha) *dst++ = std::uint8_t(a);
    }
    std::uint32_t iccSize = 0;
    void* icc = nullptr;
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &iccSize, &icc) && icc)
        image.iccProfile = QByteArray(static_cast<const char*>(icc), qsizetype(iccSize));
    return image;
}

int storedOrientation(const QByteArray& source) {
    Stream stream;
    const Tiff in = openReader(stream, source, Limits{});
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(in.get(), TIFFTAG_ORIENTATION, &orientation);
    return orientation;
}

QByteArray encode(const Image& image) {
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != std::size_t(image.stride()) * std::size_t(image.height))
        throw ImageError(Stage::Save, QStringLiteral("There is no picture to write"));
    Stream stream;
    Tiff out = open(stream, "w", nullptr);
    if (!out) failSave(stream, kCannotWrite);
    TIFF* tif = out.get();
    const int channels = image.bytesPerPixel();
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, std::uint32_t(image.width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, std::uint32_t(image.height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, channels);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    switch (image.layout) {
        case Image::Layout::Gray8:
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
            break;
        case Image::Layout::Rgb8:
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
            break;
        case Image::Layout::Rgba8: {
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
            const std::uint16_t kind = EXTRASAMPLE_UNASSALPHA;
            TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &kind);
            break;
        }
        case Image::Layout::Cmyk8:
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
            TIFFSetField(tif, TIFFTAG_INKSET, INKSET_CMYK);
            break;
    }
    if (!image.iccProfile.isEmpty())
        TIFFSetField(tif, TIFFTAG_ICCPROFILE, std::uint32_t(image.iccProfile.size()),
                     image.iccProfile.constData());
    PageFormat f;
    f.bits = 8;
    f.samples = std::uint16_t(channels);
    // libtiff may change the rows it is handed, so it gets a copy.
    Raster r = makeRaster(f, std::uint32_t(image.width), std::uint32_t(image.height));
    std::memcpy(r.planes[0].data(), image.pixels.data(), image.pixels.size());
    writeRaster(tif, stream, r);
    if (!TIFFWriteDirectory(tif)) failSave(stream, kCannotWrite);
    return finish(std::move(out), stream);
}

void installMessageHandlers() {
    // Every handle has its own handlers; these only catch what libtiff
    // reports before a handle exists, and keep it off stderr.
    TIFFSetErrorHandler(globalErrorHandler);
    TIFFSetWarningHandler(nullptr);
}

}  // namespace tarnwick::tiff
