// SPDX-License-Identifier: MIT
// For the benchmark: the size of a PNG's image data against the same
// picture written by libpng at its defaults (zlib's default level, adaptive
// filtering). Prints "IDAT_BYTES DEFAULT_IDAT_BYTES" for the file named.
#include <png.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Sums the declared lengths of the IDAT chunks, walking chunk by chunk from just past the 8-byte
// signature. Each chunk adds 12 bytes (length, type, CRC) to its data, so a chunk of length 100 at
// offset 8 moves pos to 120. The walk stops once fewer than 12 bytes remain.
unsigned long idatBytes(const Bytes& png) {
    unsigned long total = 0;
    for (std::size_t pos = 8; pos + 12 <= png.size();) {
        // The chunk length is stored big-endian in the four bytes before the type.
        const unsigned long length =
            (unsigned long)png[pos] << 24 | png[pos + 1] << 16 | png[pos + 2] << 8 | png[pos + 3];
        if (std::memcmp(&png[pos + 4], "IDAT", 4) == 0) total += length;
        pos += 12 + length;
    }
    return total;
}

// A read cursor over the whole file; it starts at 8 because png_set_sig_bytes tells libpng the
// signature is already consumed.
struct Reader {
    const Bytes* data;
    std::size_t pos = 8;
};

// libpng's read callback; png_error on a short file jumps back to the setjmp in main.
void readBytes(png_structp png, png_bytep out, png_size_t n) {
    auto* r = static_cast<Reader*>(png_get_io_ptr(png));
    if (r->pos + n > r->data->size()) png_error(png, "short");
    std::memcpy(out, r->data->data() + r->pos, n);
    r->pos += n;
}

void writeBytes(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

void noFlush(png_structp) {}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE.png\n", argv[0]);
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    const Bytes source{std::istreambuf_iterator<char>(file), {}};
    if (source.size() < 8) return 1;

    png_structp in = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(in);
    png_structp out = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop outInfo = png_create_info_struct(out);
    // Both jump buffers are set from this frame, so any libpng error while reading or writing
    // returns here and the program exits with 1.
    if (setjmp(png_jmpbuf(in)) || setjmp(png_jmpbuf(out))) return 1;
    Reader reader{&source};
    png_set_read_fn(in, &reader, readBytes);
    png_set_sig_bytes(in, 8);
    // Raises the width and height limits to the format's maximum so large images are measured too.
    png_set_user_limits(in, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    // The identity transform keeps the bit depth, colour type and palette indices as stored, so
    // the rows can be written back unchanged.
    png_read_png(in, info, PNG_TRANSFORM_IDENTITY, nullptr);

    png_uint_32 w = 0, h = 0;
    int depth = 0, color = 0, interlace = 0;
    png_get_IHDR(in, info, &w, &h, &depth, &color, &interlace, nullptr, nullptr);
    Bytes written;
    png_set_write_fn(out, &written, writeBytes, noFlush);
    png_set_user_limits(out, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    // The header is copied as it was read, but compression and filter type are the defaults, so
    // the writer uses libpng's default settings.
    png_set_IHDR(out, outInfo, w, h, depth, color, interlace, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_colorp palette = nullptr;
    int paletteSize = 0;
    if (png_get_PLTE(in, info, &palette, &paletteSize) != 0)
        png_set_PLTE(out, outInfo, palette, paletteSize);
    // The rows stay owned by the read struct, which is destroyed only after the write.
    png_set_rows(out, outInfo, png_get_rows(in, info));
    png_write_png(out, outInfo, PNG_TRANSFORM_IDENTITY, nullptr);
    std::printf("%lu %lu\n", idatBytes(source), idatBytes(written));
    png_destroy_write_struct(&out, &outInfo);
    png_destroy_read_struct(&in, &info, nullptr);
    return 0;
}
