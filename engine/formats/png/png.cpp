// SPDX-License-Identifier: MIT
#include "engine/formats/png/internal.h"

namespace tarnwick::png {

using namespace detail;

// Reads the header first, picks Gray8, Rgb8 or Rgba8 from the colour type and any tRNS chunk,
// checks the size against the limits, and only then sets libpng's transforms so that every row
// comes out in that layout. Rows are decoded straight into the image's buffer.
Image decode(const QByteArray& source, const CodecOptions& options) {
    requireSignature(source);
    ErrorState errors;
    ReadStruct in(errors);
    io::MemoryStream reader = io::MemoryStream::reading(source);
    guarded(in.png(), errors, Stage::Load, [&] {
        setUpReading(in.png(), &reader, options.limits);
        png_read_info(in.png(), in.info());
    });
    const Header header = readHeader(in.png(), in.info(), errors);
    const bool color = (header.colorType & PNG_COLOR_MASK_COLOR) != 0;
    // A tRNS chunk counts as alpha because png_set_expand below turns it into a real alpha
    // channel. A palette or grey file with tRNS therefore decodes to Rgba8.
    const bool alpha = (header.colorType & PNG_COLOR_MASK_ALPHA) != 0 ||
                       png_get_valid(in.png(), in.info(), PNG_INFO_tRNS) != 0;

    Image image;
    image.layout = alpha   ? Image::Layout::Rgba8
                   : color ? Image::Layout::Rgb8
                           : Image::Layout::Gray8;
    // Runs before any pixel buffer is sized, so an oversized header fails here instead of in an
    // allocation.
    checkDecodedSize(header.width, header.height, static_cast<std::uint64_t>(image.bytesPerPixel()),
                     options.limits);

    png_size_t rowBytes = 0;
    int channels = 0;
    guarded(in.png(), errors, Stage::Load, [&] {
        png_set_expand(in.png());  // palette to RGB, small greys to 8 bits, tRNS to alpha
        png_set_scale_16(in.png());
        // Grey with alpha has 2 channels, but Rgba8 needs 4, so the grey is widened to RGB. Grey
        // without alpha stays one channel as Gray8.
        if (alpha && !color) png_set_gray_to_rgb(in.png());
        // Makes png_read_image run every Adam7 pass, so an interlaced file still fills whole rows.
        png_set_interlace_handling(in.png());
        png_read_update_info(in.png(), in.info());
        rowBytes = png_get_rowbytes(in.png(), in.info());
        channels = png_get_channels(in.png(), in.info());
    });
    image.width = static_cast<int>(header.width);
    image.height = static_cast<int>(header.height);
    // Cross-checks the transforms against the chosen layout. For example, 16-bit RGB scaled to 8
    // bits gives 3 channels and width*3 row bytes. Any other result is refused rather than letting
    // libpng write rows of a different size into the buffer.
    if (channels != image.bytesPerPixel() || rowBytes != static_cast<std::size_t>(image.stride()))
        throw ImageError(Stage::Load,
                         QStringLiteral("The PNG file has a pixel layout that cannot be read"));

    image.pixels.resize(rowBytes * header.height);
    std::vector<png_bytep> rows(header.height);
    // One contiguous buffer, with each row pointer rowBytes after the last.
    for (png_uint_32 y = 0; y < header.height; ++y) rows[y] = image.pixels.data() + y * rowBytes;
    guarded(in.png(), errors, Stage::Load, [&] {
        png_read_image(in.png(), rows.data());
        png_read_end(in.png(), nullptr);
    });
    refuseDamage(errors);
    // An animation's other frames are not decoded, only counted.
    image.frames = frameCount(source);

    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 profileSize = 0;
    // Copies the profile only when libpng reports an iCCP chunk with a non-empty profile. The
    // chunk's name and compression are not kept.
    if (png_get_iCCP(in.png(), in.info(), &name, &compression, &profile, &profileSize) != 0 &&
        profile != nullptr && profileSize > 0)
        image.iccProfile =
            QByteArray(reinterpret_cast<const char*>(profile), static_cast<qsizetype>(profileSize));
    return image;
}

// Always writes 8 bits a sample, without interlacing and with the default filters. Cmyk8 is
// converted to packed RGB through rgbaAt, since PNG has no CMYK colour type.
QByteArray encode(const Image& image) {
    requireEncodable(image, "PNG");

    int colorType = PNG_COLOR_TYPE_RGB;
    std::ptrdiff_t rowBytes = image.stride();
    const std::uint8_t* pixels = image.pixels.data();
    std::vector<std::uint8_t> rgb;
    switch (image.layout) {
        case Image::Layout::Gray8:
            colorType = PNG_COLOR_TYPE_GRAY;
            break;
        case Image::Layout::Rgb8:
            colorType = PNG_COLOR_TYPE_RGB;
            break;
        case Image::Layout::Rgba8:
            colorType = PNG_COLOR_TYPE_RGB_ALPHA;
            break;
        case Image::Layout::Cmyk8: {
            // PNG has no CMYK.
            const std::size_t count = std::size_t(image.width) * std::size_t(image.height);
            rgb.resize(count * 3);
            for (std::size_t i = 0; i < count; ++i) {
                const Image::Rgba p = image.rgbaAt(i);
                rgb[i * 3] = p.r;
                rgb[i * 3 + 1] = p.g;
                rgb[i * 3 + 2] = p.b;
            }
            pixels = rgb.data();
            // The converted buffer is packed at 3 bytes a pixel, so the source stride no longer
            // describes it.
            rowBytes = std::ptrdiff_t{image.width} * 3;
            break;
        }
    }
    // A CMYK profile would describe colours the converted pixels no longer have.
    const bool withProfile = !image.iccProfile.isEmpty() && image.layout != Image::Layout::Cmyk8 &&
                             image.iccProfile.size() <= PNG_UINT_31_MAX;

    std::vector<png_bytep> rows(static_cast<std::size_t>(image.height));
    for (std::size_t y = 0; y < rows.size(); ++y)
        rows[y] = const_cast<png_bytep>(pixels) + std::ptrdiff_t(y) * rowBytes;

    QByteArray out;
    io::MemoryStream outStream = io::MemoryStream::writingInto(out);
    ErrorState errors;
    WriteStruct wr(errors);
    guarded(wr.png(), errors, Stage::Save, [&] {
        png_set_write_fn(wr.png(), &outStream, writeToMemory, flushMemory);
        // Raises libpng's default caps on width and height to the format's maximum, so large
        // pictures are not refused.
        png_set_user_limits(wr.png(), PNG_UINT_31_MAX, PNG_UINT_31_MAX);
        // A profile libpng finds unfit for the colour type is left out
        // instead of failing the whole picture.
        png_set_benign_errors(wr.png(), 1);
        png_set_IHDR(wr.png(), wr.info(), static_cast<png_uint_32>(image.width),
                     static_cast<png_uint_32>(image.height), 8, colorType, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        if (withProfile)
            png_set_iCCP(wr.png(), wr.info(), "ICC profile", PNG_COMPRESSION_TYPE_BASE,
                         reinterpret_cast<png_const_bytep>(image.iccProfile.constData()),
                         static_cast<png_uint_32>(image.iccProfile.size()));
        png_write_info(wr.png(), wr.info());
        png_write_image(wr.png(), rows.data());
        png_write_end(wr.png(), nullptr);
    });
    // Filled through outStream by writeToMemory during the guarded write calls.
    return out;
}

}  // namespace tarnwick::png
