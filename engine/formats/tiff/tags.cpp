// SPDX-License-Identifier: MIT
#include "engine/formats/jpeg/quality.h"
#include "engine/formats/tiff/internal.h"

namespace tarnwick::tiff {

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
    // libtiff reads the old SGI DataType tag as a sample format, and its
    // "void" (no stated type) as SampleFormat 4, which many readers refuse;
    // such samples are plain unsigned integers, the format's default.
    std::uint16_t sampleFormat = SAMPLEFORMAT_UINT;
    if (TIFFGetField(in, TIFFTAG_SAMPLEFORMAT, &sampleFormat) && sampleFormat != SAMPLEFORMAT_VOID)
        TIFFSetField(out, TIFFTAG_SAMPLEFORMAT, sampleFormat);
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
        // The only lossy step: JPEG pages are decoded and encoded again, at
        // the quality a JPEG file's re-encode uses.
        std::uint32_t size = 0;
        const void* tables = nullptr;
        const QByteArrayView shared =
            TIFFGetField(in, TIFFTAG_JPEGTABLES, &size, &tables) && tables
                ? QByteArrayView(static_cast<const char*>(tables), qsizetype(size))
                : QByteArrayView();
        TIFFSetField(out, TIFFTAG_JPEGQUALITY, jpeg::recodeQuality(shared));
        if (f.photometric == PHOTOMETRIC_YCBCR)
            TIFFSetField(out, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
}

}  // namespace tarnwick::tiff
