// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <QColorSpace>
#include <QImage>
#include <atomic>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/formats/png/imagedata.h"
#include "engine/formats/png/png.h"
#include "tests/support/imagetest.h"
#include "tests/support/streamedturn.h"

namespace tarnwick {
namespace {

using test::referenceTransform;

// Runs libpng calls with its default error handler; false when one failed.
template <typename Step>
bool pngTry(png_structp png, Step&& step) {
    // setjmp returns zero on the direct call, so step runs. When libpng reports an error through
    // its default handler, it jumps back here with a nonzero value and the function returns false.
    // The lambdas passed here keep to libpng calls and captured variables, so nothing built inside
    // them is left half made by that jump.
    if (setjmp(png_jmpbuf(png))) return false;
    step();
    return true;
}

// Write callback registered by makePng. The io pointer is the QByteArray given to
// png_set_write_fn, so each block libpng writes is appended in order and the whole file builds up
// in that array.
void appendTo(png_structp png, png_bytep data, std::size_t length) {
    static_cast<QByteArray*>(png_get_io_ptr(png))
        ->append(reinterpret_cast<const char*>(data), static_cast<qsizetype>(length));
}

// Read position into a borrowed byte array; the array must outlive every libpng read that uses
// this cursor.
struct Cursor {
    const QByteArray* bytes;
    qsizetype pos;
};

// Read callback paired with Cursor: it copies the next `length` bytes and moves the position on.
void readFrom(png_structp png, png_bytep out, std::size_t length) {
    auto* c = static_cast<Cursor*>(png_get_io_ptr(png));
    // A request past the end calls png_error, which jumps back into pngTry. A truncated file then
    // makes the read report false instead of copying past the buffer.
    if (static_cast<qsizetype>(length) > c->bytes->size() - c->pos) png_error(png, "short");
    std::memcpy(out, c->bytes->constData() + c->pos, length);
    c->pos += static_cast<qsizetype>(length);
}

// One PNG flavour used as a test parameter; transparentEntries only matters for palette images.
struct Kind {
    const char* name;
    int colorType;
    int bitDepth;
    bool interlaced = false;
    int transparentEntries = 0;  // tRNS entries of a palette
};

// Palette and plain gray both fall to the default of one channel, because a palette index is a
// single sample.
int channelsOf(int colorType) {
    switch (colorType) {
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            return 2;
        case PNG_COLOR_TYPE_RGB:
            return 3;
        case PNG_COLOR_TYPE_RGB_ALPHA:
            return 4;
        default:
            return 1;
    }
}

using ChunkAdder = std::function<void(png_structp, png_infop)>;
// The sample at x, y of channel c.
using SampleAt = std::function<unsigned(int x, int y, int c)>;

// A w x h PNG of the given kind, written at libpng's defaults, whose
// samples (unless `sampleAt` gives them) all differ in a way no transform
// maps onto itself.
QByteArray makePng(const Kind& kind, int w, int h, const ChunkAdder& addChunks = nullptr,
                   const SampleAt& sampleAt = nullptr) {
    // Palette kinds get 2^bitDepth entries (a 4-bit palette has 16, an 8-bit one 256), and every
    // index is used; other kinds use the full sample range, e.g. 255 for 8 bits or 65535 for 16.
    const int channels = channelsOf(kind.colorType);
    const int bytesPerSample = kind.bitDepth == 16 ? 2 : 1;
    const int paletteSize = kind.colorType == PNG_COLOR_TYPE_PALETTE ? 1 << kind.bitDepth : 0;
    const unsigned maxValue =
        paletteSize != 0 ? unsigned(paletteSize - 1) : (1u << kind.bitDepth) - 1;
    // Samples are held one per byte below 8 bits, and png_set_packing packs them on writing;
    // 16-bit samples take two bytes. E.g. gray1 at 19 x 11 needs 209 bytes here.
    std::vector<png_byte> pixels(static_cast<std::size_t>(w * h * channels * bytesPerSample));
    std::vector<png_bytep> rows(static_cast<std::size_t>(h));
    for (int y = 0; y < h; ++y) {
        rows[std::size_t(y)] = pixels.data() + y * w * channels * bytesPerSample;
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) {
                // Without `sampleAt`, x, y and c are each multiplied by a constant, XORed together
                // and reduced modulo maxValue + 1. For palette4 that gives indices 0..15, and for
                // gray1 only 0 or 1.
                const unsigned v = (sampleAt ? sampleAt(x, y, c)
                                             : unsigned(x) * 2654435761u ^
                                                   unsigned(y + 7) * 40503u ^ unsigned(c) * 977u) %
                                   (maxValue + 1);
                png_bytep at = rows[std::size_t(y)] + (x * channels + c) * bytesPerSample;
                // PNG stores 16-bit samples big-endian, so the high byte goes first.
                if (bytesPerSample == 2) {
                    at[0] = png_byte(v >> 8);
                    at[1] = png_byte(v & 0xFF);
                } else {
                    at[0] = png_byte(v);
                }
            }
    }
    // Each palette entry is derived from its index, and the green value 255 - i already differs
    // for every index up to 255. Entry 2, for instance, is (74, 253, 27).
    std::vector<png_color> palette(static_cast<std::size_t>(paletteSize));
    for (int i = 0; i < paletteSize; ++i)
        palette[std::size_t(i)] = {png_byte(i * 37), png_byte(255 - i), png_byte(i * 11 + 5)};
    // One alpha value per tRNS entry, i * 5 wrapped to a byte, so entry 150 would be 238. Indices
    // past the last entry stay opaque, as tRNS leaves them.
    std::vector<png_byte> alpha(static_cast<std::size_t>(kind.transparentEntries));
    for (std::size_t i = 0; i < alpha.size(); ++i) alpha[i] = png_byte(i * 5);

    QByteArray out;
    // The null handlers leave libpng's default error path, which jumps to png_jmpbuf; that is why
    // all writing runs inside pngTry.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    const bool ok = pngTry(png, [&] {
        png_set_write_fn(png, &out, appendTo, nullptr);
        png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), kind.bitDepth, kind.colorType,
                     kind.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        // PLTE and tRNS go on the info struct before png_write_info, because both must precede the
        // image data in the file.
        if (paletteSize != 0) png_set_PLTE(png, info, palette.data(), paletteSize);
        if (!alpha.empty()) png_set_tRNS(png, info, alpha.data(), int(alpha.size()), nullptr);
        // Extra chunks are added after IHDR, PLTE and tRNS are set and before png_write_info. The
        // chunks that go before the image data are then written with the header.
        if (addChunks) addChunks(png, info);
        png_write_info(png, info);
        // Packing is requested after the header is written, as libpng's write transforms are. It
        // packs the one-per-byte samples of 1-, 2- and 4-bit kinds into whole bytes.
        if (kind.bitDepth < 8) png_set_packing(png);
        png_write_image(png, rows.data());
        // png_write_end writes the chunks placed after the image data, such as unknown chunks
        // marked PNG_AFTER_IDAT, and then IEND.
        png_write_end(png, info);
    });
    // The write struct is released whether or not writing failed; on failure the caller still gets
    // whatever bytes were appended.
    png_destroy_write_struct(&png, &info);
    EXPECT_TRUE(ok) << "fixture " << kind.name;
    return out;
}

// What libpng itself reports about a file's header and palette.
struct Facts {
    // Width, height and the IHDR fields, zero when the read fails.
    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colorType = 0, interlace = 0;
    std::vector<int> palette;  // r, g, b of each entry
    std::vector<int> transparency;
};

// Reads only up to the header information, never the rows, so it works on files whose image data
// would not decode.
Facts readFacts(const QByteArray& bytes) {
    Facts f;
    Cursor cursor{&bytes, 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_colorp palette = nullptr;
    int paletteSize = 0;
    png_bytep alpha = nullptr;
    int alphaSize = 0;
    const bool ok = pngTry(png, [&] {
        png_set_read_fn(png, &cursor, readFrom);
        // A read error jumps back to pngTry, leaving the fields read so far.
        png_read_info(png, info);
        png_get_IHDR(png, info, &f.width, &f.height, &f.bitDepth, &f.colorType, &f.interlace,
                     nullptr, nullptr);
        // Without a PLTE chunk the pointer stays null and the size stays 0, so the copy below does
        // nothing; the same holds for tRNS.
        png_get_PLTE(png, info, &palette, &paletteSize);
        png_get_tRNS(png, info, &alpha, &alphaSize, nullptr);
    });
    EXPECT_TRUE(ok);
    // The entries are copied before png_destroy_read_struct, because the palette and alpha
    // pointers point into libpng's own info data.
    for (int i = 0; ok && i < paletteSize; ++i)
        f.palette.insert(f.palette.end(), {palette[i].red, palette[i].green, palette[i].blue});
    for (int i = 0; ok && alpha != nullptr && i < alphaSize; ++i)
        f.transparency.push_back(alpha[i]);
    png_destroy_read_struct(&png, &info, nullptr);
    return f;
}

struct Chunk {
    std::string name;
    QByteArray data;
};

// The file's chunks in order; with `joinImageData` a run of IDAT chunks
// shows as one.
std::vector<Chunk> chunksOf(const QByteArray& bytes, bool joinImageData = true) {
    // Chunk walker that checks no CRC. It starts after the 8-byte signature, and each chunk takes
    // 12 bytes besides its data: length, name and CRC. The walk stops when fewer than 12 bytes
    // remain.
    std::vector<Chunk> chunks;
    for (qsizetype at = 8; at + 12 <= bytes.size();) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData() + at);
        // The length is big-endian: bytes 00 00 01 0D give 269.
        const qsizetype length = qsizetype(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
        // QByteArray::mid stops at the end of the array, so a length that runs past the end yields
        // a shorter data block.
        Chunk chunk{std::string(bytes.constData() + at + 4, 4), bytes.mid(at + 8, length)};
        // Joining makes one IDAT from a run of, say, three, with their data concatenated.
        // Comparisons then do not depend on where the compressed stream was split.
        if (joinImageData && chunk.name == "IDAT" && !chunks.empty() &&
            chunks.back().name == "IDAT")
            chunks.back().data += chunk.data;
        else
            chunks.push_back(std::move(chunk));
        // Moves past the length, name, data and CRC to the next chunk.
        at += 12 + length;
    }
    return chunks;
}

// Builds one complete chunk: big-endian length, name, data, then a CRC-32 over the name and data
// only, the four length bytes left out. An empty IEND becomes 12 bytes.
QByteArray chunkBytes(const std::string& name, const QByteArray& data) {
    QByteArray out;
    // char() keeps the low byte of each shift, giving the length's four bytes high first.
    for (int shift = 24; shift >= 0; shift -= 8) out += char(data.size() >> shift);
    out += QByteArray::fromStdString(name) + data;
    const auto crc =
        crc32(0, reinterpret_cast<const Bytef*>(out.constData() + 4), uInt(out.size() - 4));
    for (int shift = 24; shift >= 0; shift -= 8) out += char(crc >> shift);
    return out;
}

// The same file with the compressed stream's final check value in an IDAT
// chunk of its own, so that libpng meets it only after the last row.
QByteArray checkValueApart(const QByteArray& bytes) {
    // Keeps the signature and rebuilds every chunk with chunkBytes, so each CRC is computed
    // afresh. Other tests rely on that after editing bytes.
    QByteArray out = bytes.left(8);
    // chunksOf joins the IDAT run first, so the whole zlib stream is split once. Everything but
    // its last four bytes goes in one IDAT, and the 4-byte Adler-32 trailer that ends a zlib
    // stream goes in the next.
    for (const Chunk& c : chunksOf(bytes))
        out += c.name != "IDAT"
                   ? chunkBytes(c.name, c.data)
                   : chunkBytes("IDAT", c.data.chopped(4)) + chunkBytes("IDAT", c.data.right(4));
    return out;
}

// Chunk names in file order, for comparing chunk layouts.
std::vector<std::string> namesOf(const std::vector<Chunk>& chunks) {
    std::vector<std::string> names;
    for (const Chunk& c : chunks) names.push_back(c.name);
    return names;
}

// Covers every PNG colour type, bit depths 1, 2, 4, 8 and 16, two interlaced kinds, and an 8-bit
// palette whose tRNS covers 150 of its 256 entries.
const Kind kKinds[] = {
    {"palette8_trns", PNG_COLOR_TYPE_PALETTE, 8, false, 150},
    {"palette4", PNG_COLOR_TYPE_PALETTE, 4},
    {"gray1", PNG_COLOR_TYPE_GRAY, 1},
    {"gray2_interlaced", PNG_COLOR_TYPE_GRAY, 2, true},
    {"gray8", PNG_COLOR_TYPE_GRAY, 8},
    {"gray_alpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8},
    {"rgb8", PNG_COLOR_TYPE_RGB, 8},
    {"rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8},
    {"gray16", PNG_COLOR_TYPE_GRAY, 16},
    {"rgb16", PNG_COLOR_TYPE_RGB, 16},
    {"rgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16},
    {"rgb8_interlaced", PNG_COLOR_TYPE_RGB, 8, true},
};

// Value-parameterised fixture; each test with this fixture runs once per kKinds entry.
class PngKinds : public ::testing::TestWithParam<Kind> {};

TEST_P(PngKinds, TransformKeepsFormatAndMovesEveryPixel) {
    const Kind kind = GetParam();
    // Odd, unequal sides, so a turn that swaps axes changes the size and any row or column mixed
    // up shows.
    const QByteArray source = makePng(kind, 19, 11);
    const QImage decodedSource = QImage::fromData(source, "PNG");
    ASSERT_FALSE(decodedSource.isNull());
    // For 16-bit kinds Qt must have kept at least 16 bits a channel; otherwise the pixel
    // comparison below would only check the top 8 bits. rgb16 in a 64-bit format gives 64 / 3 =
    // 21.
    if (kind.bitDepth == 16) {
        ASSERT_GE(decodedSource.depth() / channelsOf(kind.colorType), 16);
    }
    const Facts before = readFacts(source);

    for (Transform t : kAllTransforms) {
        SCOPED_TRACE(transformName(t).toStdString());
        // Default options: the whole file is turned in memory.
        const QByteArray out = png::transform(source, t, {});
        const Facts after = readFacts(out);
        // The header and palette the turn writes must equal the source's, so the turn keeps the
        // colour type, depth, interlacing and transparency.
        EXPECT_EQ(after.colorType, before.colorType);
        EXPECT_EQ(after.bitDepth, before.bitDepth);
        EXPECT_EQ(after.interlace, before.interlace);
        EXPECT_EQ(after.palette, before.palette);
        EXPECT_EQ(after.transparency, before.transparency);
        // Qt's decode of the result must match the source's pixels turned by the reference
        // transform, pixel for pixel.
        EXPECT_EQ(test::differingPixels(QImage::fromData(out, "PNG"),
                                        referenceTransform(decodedSource, t)),
                  0);
    }
}

// Every sample as libpng reads it, interlacing undone, 16 bits kept.
std::vector<png_byte> storedSamples(const QByteArray& bytes) {
    // No packing or strip transform is set, so samples below 8 bits stay packed in their row bytes
    // and 16-bit samples stay as two big-endian bytes.
    Cursor cursor{&bytes, 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<png_byte> samples;
    std::vector<png_bytep> rows;
    const bool ok = pngTry(png, [&] {
        png_set_read_fn(png, &cursor, readFrom);
        png_read_info(png, info);
        // png_set_interlace_handling makes png_read_image undo Adam7, so interlaced and plain
        // files give the same layout.
        png_set_interlace_handling(png);
        // png_read_update_info must follow the transforms, or png_get_rowbytes would not reflect
        // them.
        png_read_update_info(png, info);
        const std::size_t rowBytes = png_get_rowbytes(png, info);
        // One buffer holds every row back to back, and the row pointers point into it.
        samples.resize(rowBytes * png_get_image_height(png, info));
        for (std::size_t at = 0; at < samples.size(); at += rowBytes)
            rows.push_back(samples.data() + at);
        png_read_image(png, rows.data());
        // Reading to the end also reads the chunks after the image data and checks the rest of the
        // file; a null info pointer discards those chunks.
        png_read_end(png, nullptr);
    });
    png_destroy_read_struct(&png, &info, nullptr);
    // On failure the vector is returned partly filled, and the failed expectation reports it.
    EXPECT_TRUE(ok);
    return samples;
}

// Chunks that every turn keeps, one of them (pHYs) changed when the axes swap.
void addResolutionAndComment(png_structp png, png_infop info) {
    // Unequal x and y densities (2835 and 1417 per metre), so a turn that swaps them is visible in
    // the chunk bytes.
    png_set_pHYs(png, info, 2835, 1417, PNG_RESOLUTION_METER);
    // One uncompressed tEXt chunk; libpng writes it from these fields.
    png_text text{};
    text.compression = PNG_TEXT_COMPRESSION_NONE;
    text.key = const_cast<char*>("Comment");
    text.text = const_cast<char*>("kept");
    png_set_text(png, info, &text, 1);
}

// Every chunk but the image data, in order, for turns whose compressed
// streams may differ.
std::vector<std::pair<std::string, QByteArray>> besidesImageData(const QByteArray& bytes) {
    // Chunk name and data pairs, without the CRCs, which follow from them.
    std::vector<std::pair<std::string, QByteArray>> chunks;
    for (const Chunk& c : chunksOf(bytes))
        if (c.name != "IDAT") chunks.emplace_back(c.name, c.data);
    return chunks;
}

TEST_P(PngKinds, BandByBandTurnMatchesTheWholeTurn) {
    const Kind kind = GetParam();
    constexpr int w = 41, h = 29;
    const QByteArray source = makePng(kind, w, h, addResolutionAndComment);
    // A limit of exactly one raster (one byte a sample below eight bits)
    // leaves no room for a second: the turn goes band by band, a row at a
    // time at this size, where the default limit turns it whole.
    CodecOptions tight;
    // The limit is exactly one raster. rgb8 at 41 x 29 gives 41 * 29 * 3 = 3567 bytes; gray1
    // counts a byte a sample, giving 1189.
    tight.limits.maxDecodedBytes =
        std::uint64_t{w} * h * channelsOf(kind.colorType) * (kind.bitDepth == 16 ? 2 : 1);
    // Checks the codec's own banding decision for that raster size: it bands under the tight limit
    // and not under the default limits.
    ASSERT_TRUE(png::turnsInBands(tight.limits.maxDecodedBytes, tight.limits));
    ASSERT_FALSE(png::turnsInBands(tight.limits.maxDecodedBytes, CodecOptions{}.limits));
    for (Transform t : kAllTransforms) {
        SCOPED_TRACE(transformName(t).toStdString());
        const QByteArray whole = png::transform(source, t, {});
        const QByteArray banded = png::transform(source, t, tight);
        // The two paths may compress differently, so only the other chunks and the decoded samples
        // are compared, not the IDAT bytes.
        EXPECT_EQ(besidesImageData(banded), besidesImageData(whole));
        EXPECT_EQ(storedSamples(banded), storedSamples(whole));
    }
}

TEST_P(PngKinds, SourceLetGoOnceReadGivesTheSameFile) {
    // With a chunk after the image data, which lies in the source until the
    // result is written, and the image data in one chunk or in many small
    // ones, joined in the source's own bytes when the codec may write them.
    for (const int idatBytes : {0, 16}) {
        // The extra chunk is set through the makePng hook, before the header is written.
        const QByteArray source = makePng(GetParam(), 23, 13, [&](png_structp png, png_infop info) {
            // Static, so the data pointer given to libpng stays valid after the lambda returns.
            static png_byte data[] = "late";
            // The lowercase first letter of the name marks it ancillary. PNG_AFTER_IDAT makes
            // libpng write it between the image data and IEND.
            png_unknown_chunk late{{'t', 'w', 'L', 't', 0}, data, 4, PNG_AFTER_IDAT};
            // Unknown chunks are written only when libpng is told to keep them.
            png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
            png_set_unknown_chunks(png, info, &late, 1);
            // A small compression buffer makes libpng emit the compressed data in many short IDAT
            // chunks instead of one.
            if (idatBytes > 0) png_set_compression_buffer_size(png, idatBytes);
        });
        for (Transform t : kAllTransforms) {
            // With `writable`, the codec also gets a pointer into the same bytes as memory it may
            // write; without it, only the read-only source.
            for (const bool writable : {false, true}) {
                SCOPED_TRACE(transformName(t).toStdString() + (writable ? " in place" : "") +
                             " IDAT " + std::to_string(idatBytes));
                // A copy of its own, freed when the codec lets go, so a read
                // after that is a read of freed memory.
                QByteArray owned(source.constData(), source.size());
                // Set by the release callback; the test fails if the codec never calls it.
                bool released = false;
                // The callback runs when the codec no longer needs the source. The writable
                // buffer, when given, is the copy's own memory.
                const QByteArray out = png::transform(
                    owned, t, {},
                    [&] {
                        released = true;
                        // Assigning an empty array drops the copy's bytes, so the source and the
                        // writable pointer both dangle after this call.
                        owned = QByteArray();
                    },
                    writable ? owned.data() : nullptr);
                // The result must be byte for byte the same as a turn of an untouched source with
                // no release callback.
                EXPECT_TRUE(released);
                EXPECT_EQ(out, png::transform(source, t, {}));
            }
        }
    }
}

// The streamed turn from one file to another, as the batch run calls it;
// nothing when it leaves the file to the whole turn.
std::optional<QByteArray> streamedTurn(const QByteArray& source, const TurnRequest& request,
                                       const CodecOptions& options,
                                       const std::function<void()>& opened = {}) {
    // Runs the codec's streamed turn through the shared test helper; `opened` is passed through
    // unchanged.
    return test::streamedTurnOf(png::streamedTurn, source, request, options, opened);
}

// Orientation 6 (turn 90 to view) in big-endian EXIF.
const char kExifOrientation6[] = "MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0";

TEST_P(PngKinds, StreamedTurnMatchesTheWholeTurn) {
    const Kind kind = GetParam();
    // Larger than a tile each way, so the edge tiles are partial.
    const QByteArray source = makePng(kind, 300, 270, [](png_structp png, png_infop info) {
        // The same pHYs and tEXt chunks as the band test, so the pHYs swap is checked on the
        // streamed path too.
        addResolutionAndComment(png, info);
        // Static for the same reason as in the previous test: libpng keeps the pointer until the
        // file is written.
        static png_byte after[] = "late";
        // The eXIf data length is sizeof minus one, dropping the NUL the string literal adds.
        // PNG_HAVE_IHDR places the chunk before the image data, and the private chunk goes after
        // it.
        png_unknown_chunk raw[2] = {
            {{'e', 'X', 'I', 'f', 0},
             reinterpret_cast<png_bytep>(const_cast<char*>(kExifOrientation6)),
             sizeof kExifOrientation6 - 1,
             PNG_HAVE_IHDR},
            {{'t', 'w', 'L', 's', 0}, after, 4, PNG_AFTER_IDAT}};
        // Without this call libpng would drop both chunks when writing.
        png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
        png_set_unknown_chunks(png, info, raw, 2);
    });
    // Only non-interlaced files of 8 bits or more are expected to stream. For interlaced or packed
    // kinds the streamed turn must return nothing, leaving them to the whole turn.
    const bool streams = !kind.interlaced && kind.bitDepth >= 8;
    CodecOptions low;
    // A threshold of 0 lets any file qualify for streaming by size.
    low.limits.streamAboveBytes = 0;
    // With the default threshold a 300 x 270 file stays below it, so the streamed turn declines.
    EXPECT_FALSE(streamedTurn(source, TurnRequest(Transform::Rotate90), {}))
        << "a small picture is turned whole";
    for (Transform t : kAllTransforms)
        for (const bool applyStored : {true, false}) {
            SCOPED_TRACE(transformName(t).toStdString() + (applyStored ? " upright" : ""));
            const TurnRequest request(t, applyStored);
            const std::optional<QByteArray> streamed = streamedTurn(source, request, low);
            ASSERT_EQ(streamed.has_value(), streams);
            if (!streams) continue;
            // The whole turn, given the same request, is the reference for both chunk content and
            // samples.
            const QByteArray whole = png::turnFile(source, request, {});
            EXPECT_EQ(besidesImageData(*streamed), besidesImageData(whole));
            EXPECT_EQ(storedSamples(*streamed), storedSamples(whole));
        }
}

// An EXIF block that cannot be read is kept as its bytes and said per file,
// whichever way the file is turned.
TEST(PngStreamedTurn, SaysWhatTheWholeTurnSaysOfUnreadableMetadata) {
    static const char kNotTiff[] = "not a TIFF structure at all";
    // A 40 x 30 rgb8 file whose eXIf chunk holds text that cannot be read as EXIF.
    const QByteArray source =
        makePng({"rgb", PNG_COLOR_TYPE_RGB, 8}, 40, 30, [](png_structp png, png_infop info) {
            // The eXIf length again drops the literal's trailing NUL.
            png_unknown_chunk raw{{'e', 'X', 'I', 'f', 0},
                                  reinterpret_cast<png_bytep>(const_cast<char*>(kNotTiff)),
                                  sizeof kNotTiff - 1,
                                  PNG_HAVE_IHDR};
            png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
            png_set_unknown_chunks(png, info, &raw, 1);
        });
    CodecOptions low;
    low.limits.streamAboveBytes = 0;
    // Each request collects notices into its own notes, so the two paths can be compared.
    TurnNotes wholeNotes, streamedNotes;
    TurnRequest whole(Transform::Rotate90), streamed(Transform::Rotate90);
    whole.notes = &wholeNotes;
    streamed.notes = &streamedNotes;
    const QByteArray wholeOut = png::turnFile(source, whole, {});
    // Streaming must accept the file rather than fall back, or the notes compared below would not
    // come from the streamed path.
    ASSERT_TRUE(streamedTurn(source, streamed, low).has_value());
    ASSERT_FALSE(wholeNotes.metadataNotices.isEmpty());
    EXPECT_EQ(streamedNotes.metadataNotices, wholeNotes.metadataNotices);
    // indexOf reads the array up to its NUL and finds the unreadable block's bytes unchanged in
    // the whole turn's output.
    EXPECT_NE(wholeOut.indexOf(kNotTiff), -1);
}

TEST(PngStreamedTurn, ManyPiecesMakeOneStream) {
    // Noise and smooth rows in bands of several deflate pieces each.
    const QByteArray source = makePng({"rgb16", PNG_COLOR_TYPE_RGB, 16}, 1100, 1000);
    // A 1100 x 1000 rgb16 picture is 6.6 MB raw, large enough that each band is compressed in
    // several pieces which must join into one valid zlib stream.
    CodecOptions low;
    low.limits.streamAboveBytes = 0;
    for (const Transform t : {Transform::Identity, Transform::Rotate90}) {
        // The second argument turns off the stored orientation; this file has none anyway.
        const std::optional<QByteArray> streamed = streamedTurn(source, TurnRequest(t, false), low);
        ASSERT_TRUE(streamed);
        // The reference is png::transform, whose samples the streamed output must equal exactly.
        EXPECT_EQ(storedSamples(*streamed), storedSamples(png::transform(source, t, {})));
    }
}

// The joined data of the IDAT chunks.
QByteArray imageDataOf(const QByteArray& bytes) {
    // chunksOf joins a run of IDAT chunks, so the first IDAT found holds all the image data of a
    // normal file; the result is empty when there is none.
    for (const Chunk& c : chunksOf(bytes))
        if (c.name == "IDAT") return c.data;
    return {};
}

// 96 x 5120 rgb8 is 288 bytes a row plus the filter byte, 1,474,560 raw bytes.
TEST(PngStreamedTurn, CompressesWithinTwoPercentOfLibpngDefaults) {
    // Tall enough for the compression to be chosen again down the picture.
    constexpr int w = 96, h = 5120;
    // An integer hash of x, y and c: multiplication by constants, XOR and shifts. makePng then
    // reduces it modulo 256, so the samples look like noise.
    const auto grain = [](int x, int y, int c) {
        std::uint32_t v = std::uint32_t(x) * 0x9E3779B1u ^ std::uint32_t(y) * 0x85EBCA77u ^
                          std::uint32_t(c) * 0xC2B2AE3Du;
        // The XOR-shift and multiply steps mix the high bits of v into the low ones before the
        // modulo in makePng.
        v ^= v >> 15;
        v *= 0x2C1B3C6Du;
        return unsigned(v ^ v >> 12);
    };
    const auto smooth = [](int x, int y, int c) {
        // Values stay within 128 ± 110, that is 18 to 238, so no sample wraps in an 8-bit channel.
        return unsigned(128 + 60 * std::sin(x / 17.0 + c) + 50 * std::cos(y / 23.0));
    };
    // Photographs: smooth, or with the low bits of every sample noise.
    const auto noisy = [&](int x, int y, int c) {
        // The top five bits follow the smooth surface, and the low three bits are noise.
        return (smooth(x, y, c) & ~7u) | (grain(x, y, c) & 7u);
    };
    // Each case names a sample source for makePng.
    const struct {
        const char* name;
        SampleAt sampleAt;
    } cases[] = {
        {"noise", grain},
        {"smooth", smooth},
        {"noisy above smooth",
         [&](int x, int y, int c) { return y < h / 2 ? noisy(x, y, c) : smooth(x, y, c); }},
    };
    // Streams every size, so each case takes the streamed path.
    CodecOptions low;
    low.limits.streamAboveBytes = 0;
    for (const auto& content : cases) {
        SCOPED_TRACE(content.name);
        // Written by libpng at its defaults: the measure.
        const QByteArray source =
            makePng({"rgb8", PNG_COLOR_TYPE_RGB, 8}, w, h, nullptr, content.sampleAt);
        // Transpose swaps the axes, so rows of the result are columns of the source.
        for (const Transform t : {Transform::Identity, Transform::Transpose}) {
            const std::optional<QByteArray> streamed =
                streamedTurn(source, TurnRequest(t, false), low);
            ASSERT_TRUE(streamed);
            // Both turns must give the same samples as png::transform.
            EXPECT_EQ(storedSamples(*streamed), storedSamples(png::transform(source, t, {})));
            // Only the untransposed output is measured against the source's size, since the
            // transposed content is a different picture to compress.
            if (t == Transform::Identity) {
                // Integer form of "at most 2% larger": a 500,000-byte source stream lets the
                // streamed one reach 510,000 bytes.
                EXPECT_LE(imageDataOf(*streamed).size() * 100, imageDataOf(source).size() * 102);
            }
        }
    }
}

TEST(PngStreamedTurn, StopsWhenCancelledAndRefusesWhatItCannotRead) {
    const QByteArray source = makePng({"rgb8", PNG_COLOR_TYPE_RGB, 8}, 300, 300);
    // The flag lives in the test and the turn reads it through the pointer in the limits.
    std::atomic<bool> cancelled{false};
    CodecOptions low;
    low.limits.streamAboveBytes = 0;
    low.limits.cancelled = &cancelled;
    try {
        // The `opened` callback raises the flag once the turn has started, so cancellation is met
        // in the middle of a turn. The turn must then throw ImageError with the message
        // "Cancelled", never return.
        streamedTurn(source, TurnRequest(Transform::Rotate90), low, [&] { cancelled = true; });
        ADD_FAILURE() << "not cancelled";
    } catch (const ImageError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Cancelled"));
    }
    // Reset because `low` still points at the flag for the cases below.
    cancelled = false;

    // A header that claims far more pixels than its data could ever hold.
    QByteArray lying = source;
    // Offset 16 is IHDR's width: 8 bytes of signature, 4 of length and 4 of name; the height
    // follows at 20.
    lying.replace(16, 8, QByteArray("\0\x01\x86\xA0\0\x01\x86\xA0", 8));  // 100000 x 100000
    // The CRC covers IHDR's name and 13 data bytes, 17 bytes from offset 12, and sits at 29 to 32.
    // The forged header thus passes its CRC and only its size is wrong.
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(lying.constData() + 12), 17);
    for (int i = 0; i < 4; ++i) lying[29 + i] = char(crc >> (24 - 8 * i));
    try {
        streamedTurn(lying, TurnRequest(Transform::Rotate90), low);
        ADD_FAILURE() << "a lying header was taken at its word";
    } catch (const ImageError& e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("too large"))) << e.message().toStdString();
    }

    // Damage in the image data, found while the rows are read.
    QByteArray damaged = source;
    // The first match is the image data chunk's name; its data starts four bytes after it.
    const qsizetype idat = damaged.indexOf("IDAT");
    // The byte is flipped without fixing the CRC, so reading the rows meets a mismatch.
    damaged[idat + 100] = char(damaged[idat + 100] ^ 0x55);
    EXPECT_THROW(streamedTurn(damaged, TurnRequest(Transform::Rotate90), low), ImageError);

    // A stream whose header or check value is wrong, the chunks' CRCs
    // right; the check value in a chunk of its own is read.
    for (const qsizetype at : {qsizetype(0), qsizetype(1), qsizetype(-1)}) {
        // Offsets 0 and 1 are the two zlib header bytes; -1 is the last byte of the Adler-32 check
        // value.
        SCOPED_TRACE(at);
        // Every chunk is rebuilt with chunkBytes, so all CRCs match the changed data and only the
        // zlib stream itself is wrong.
        QByteArray wrong = source.left(8);
        for (Chunk c : chunksOf(source)) {
            if (c.name == "IDAT") {
                // A negative offset counts from the end of the joined IDAT data.
                char& b = c.data[at < 0 ? c.data.size() + at : at];
                b = char(b ^ 1);
            }
            wrong += chunkBytes(c.name, c.data);
        }
        EXPECT_THROW(streamedTurn(wrong, TurnRequest(Transform::Rotate90), low), ImageError);
    }
    // The check value alone in the last IDAT is still read and accepted, giving the same samples
    // as a whole turn.
    const std::optional<QByteArray> read =
        streamedTurn(checkValueApart(source), TurnRequest(Transform::Rotate90), low);
    ASSERT_TRUE(read);
    EXPECT_EQ(storedSamples(*read), storedSamples(png::transform(source, Transform::Rotate90, {})));
}

TEST(PngTransform, CountsOneRasterAgainstTheSizeLimit) {
    // 20 x 10 rgb16 is 20 * 10 * 6 = 1200 bytes of raster.
    const QByteArray source = makePng({"rgb16", PNG_COLOR_TYPE_RGB, 16}, 20, 10);
    CodecOptions options;
    // The limit equals that one raster exactly, which must still be allowed.
    options.limits.maxDecodedBytes = 20 * 10 * 6;
    for (Transform t : {Transform::Identity, Transform::Rotate90}) {
        EXPECT_EQ(storedSamples(png::transform(source, t, options)).size(), 20u * 10u * 6u);
        // One byte under the raster (1199) must be refused, for both an identity and a turning
        // transform.
        options.limits.maxDecodedBytes -= 1;
        try {
            png::transform(source, t, options);
            ADD_FAILURE() << "a raster past the limit was turned";
        } catch (const ImageError& e) {
            // The refusal must come from loading, with a message about the size.
            EXPECT_EQ(e.stage(), Stage::Load);
            EXPECT_TRUE(e.message().contains(QStringLiteral("too large")))
                << e.message().toStdString();
        }
        // Restores the exact limit for the next transform.
        options.limits.maxDecodedBytes += 1;
    }
}

TEST_P(PngKinds, DecodeMatchesQt) {
    const Kind kind = GetParam();
    const QByteArray source = makePng(kind, 19, 11);
    const Image image = png::decode(source, {});
    // Palette images with tRNS count as having alpha. PNG_COLOR_MASK_COLOR is set for the palette
    // colour type too, so palettes without tRNS decode to RGB.
    const bool alpha = (kind.colorType & PNG_COLOR_MASK_ALPHA) != 0 || kind.transparentEntries;
    const bool gray = (kind.colorType & PNG_COLOR_MASK_COLOR) == 0;
    // E.g. palette4 gives Rgb8, palette8_trns Rgba8, gray_alpha8 Rgba8 (alpha is tested first),
    // and gray16 Gray8.
    const auto expected = alpha  ? Image::Layout::Rgba8
                          : gray ? Image::Layout::Gray8
                                 : Image::Layout::Rgb8;
    ASSERT_EQ(image.layout, expected);
    const QImage::Format format = alpha  ? QImage::Format_RGBA8888
                                  : gray ? QImage::Format_Grayscale8
                                         : QImage::Format_RGB888;
    // QImage wraps the decoded buffer in place using its stride, so `image` must outlive `ours`.
    const QImage ours(image.pixels.data(), image.width, image.height, int(image.stride()), format);
    // Reducing 16 bits to 8 may round either way.
    EXPECT_LE(test::maxChannelDifference(ours, QImage::fromData(source, "PNG")),
              kind.bitDepth == 16 ? 1 : 0);
}

// Names each instantiation after its kind, so failures read as Png/PngKinds.Test/rgb16.
INSTANTIATE_TEST_SUITE_P(Png, PngKinds, ::testing::ValuesIn(kKinds),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(PngTransform, KeepsAncillaryChunksInPlace) {
    // Qt's sRGB profile, a valid ICC profile for the iCCP chunk.
    const QByteArray profile = QColorSpace(QColorSpace::SRgb).iccProfile();
    static const char exif[] = "MM\0*\0\0\0\x08\0\0\0\0\0\0";
    const QByteArray source =
        makePng({"rgb8", PNG_COLOR_TYPE_RGB, 8}, 5, 3, [&](auto png, auto info) {
            // libpng's benign errors are treated as warnings, so setting these chunks cannot stop
            // the fixture's writing.
            png_set_benign_errors(png, 1);
            static char k1[] = "Title", t1[] = "Turned", k2[] = "Comment",
                        t2[] = "a longer comment, compressed", k3[] = "Description",
                        t3[] = "texte international", lang[] = "fr", langKey[] = "Description";
            // One each of tEXt, zTXt and iTXt. The iTXt carries a language tag and a translated
            // keyword, and its text is compressed.
            png_text texts[3] = {};
            texts[0] = {PNG_TEXT_COMPRESSION_NONE, k1, t1, 0, 0, nullptr, nullptr};
            texts[1] = {PNG_TEXT_COMPRESSION_zTXt, k2, t2, 0, 0, nullptr, nullptr};
            texts[2] = {PNG_ITXT_COMPRESSION_zTXt, k3, t3, 0, 0, lang, langKey};
            png_set_text(png, info, texts, 3);
            // Compression type 0 is the only one PNG defines for iCCP.
            png_set_iCCP(png, info, "sRGB by Qt", 0,
                         reinterpret_cast<png_const_bytep>(profile.constData()),
                         png_uint_32(profile.size()));
            // Unequal densities again, and an sCAL of 0.5 by 0.25 metres, so both chunks change
            // when axes swap.
            png_set_pHYs(png, info, 3780, 2835, PNG_RESOLUTION_METER);
            png_set_sCAL_s(png, info, PNG_SCALE_METER, "0.5", "0.25");
            png_color_8 bits{5, 6, 5, 0, 0};
            png_set_sBIT(png, info, &bits);
            png_time when{2023, 5, 17, 12, 30, 45};
            png_set_tIME(png, info, &when);
            // eXIf goes in raw: libpng 1.6.39 would write it both before and after the image data.
            // Of the private chunks one is safe to copy, the other describes the pixel data and so
            // may not outlive a turn.
            // cICP is named unsafe to copy but describes colour only, so it stays.
            static png_byte safe[] = "kept", unsafe[] = "tied", cicp[] = {9, 16, 0, 1};
            // In PNG the case of a chunk name's fourth letter marks copy safety: lowercase is safe
            // to copy and uppercase is not. So twKS is unsafe and twKs safe.
            png_unknown_chunk raw[4] = {{{'e', 'X', 'I', 'f', 0},
                                         reinterpret_cast<png_bytep>(const_cast<char*>(exif)),
                                         14,
                                         PNG_HAVE_IHDR},
                                        {{'c', 'I', 'C', 'P', 0}, cicp, 4, PNG_HAVE_IHDR},
                                        {{'t', 'w', 'K', 'S', 0}, unsafe, 4, PNG_HAVE_IHDR},
                                        {{'t', 'w', 'K', 's', 0}, safe, 4, PNG_AFTER_IDAT}};
            png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
            png_set_unknown_chunks(png, info, raw, 4);
        });
    // The order libpng writes the fixture in; the turn must keep exactly this order.
    const std::vector<Chunk> before = chunksOf(source);
    const std::vector<std::string> expectedNames{"IHDR", "iCCP", "sBIT", "eXIf", "cICP",
                                                 "twKS", "sCAL", "pHYs", "tIME", "tEXt",
                                                 "zTXt", "iTXt", "IDAT", "twKs", "IEND"};
    ASSERT_EQ(namesOf(before), expectedNames);

    for (Transform t : kAllTransforms) {
        SCOPED_TRACE(transformName(t).toStdString());
        const std::vector<Chunk> after = chunksOf(png::transform(source, t, {}));
        std::vector<std::string> names = expectedNames;
        // The unsafe private chunk survives only the identity transform; every other transform
        // removes it.
        if (t != Transform::Identity) std::erase(names, "twKS");
        ASSERT_EQ(namesOf(after), names);
        // Every other kept chunk must reach the output with the same data, apart from the changes
        // below.
        for (const Chunk& chunk : before) {
            if (chunk.name == "IHDR" || chunk.name == "IDAT" || chunk.name == "twKS") continue;
            // Each name appears once in the fixture, so the first match is the chunk.
            const auto found = std::find_if(after.begin(), after.end(),
                                            [&](const Chunk& c) { return c.name == chunk.name; });
            QByteArray expected = chunk.data;
            // pHYs is x density, y density and unit, so axes that swap exchange its first two
            // 4-byte fields: 3780/2835 becomes 2835/3780.
            if (chunk.name == "pHYs" && swapsAxes(t))
                expected = chunk.data.mid(4, 4) + chunk.data.mid(0, 4) + chunk.data.mid(8);
            // sCAL is a unit byte, the width text, a NUL and the height text: 1 + 4 + 1 + 3 = 9
            // bytes once swapped.
            if (chunk.name == "sCAL" && swapsAxes(t))
                expected = QByteArray(
                    "\x01"
                    "0.25\0"
                    "0.5",
                    9);
            EXPECT_EQ(found->data, expected) << chunk.name;
        }
    }
}

// Animated PNG, written and read here by hand so the test does not share the
// engine's frame handling. Samples are kept one a byte; rows are packed on
// writing and unpacked on reading.
struct AnimationKind {
    // channels is given by hand rather than derived, since these files are built without libpng.
    const char* name;
    int colorType;
    int bitDepth;
    int channels;
};

// The fields of an fcTL chunk. The delay is delayNum / delayDen seconds, and dispose and blend are
// APNG's operation codes.
struct Frame {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
    std::uint16_t delayNum = 0, delayDen = 0;
    std::uint8_t dispose = 0, blend = 0;
    std::vector<std::uint8_t> samples;  // channels a pixel, one a byte
};

// The low `bytes` bytes of v, high byte first: bigEndian(300, 2) gives 01 2C.
QByteArray bigEndian(std::uint32_t v, int bytes = 4) {
    QByteArray out;
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out += char(v >> shift);
    return out;
}

// Reads `bytes` bytes at `at` as a big-endian value; the inverse of bigEndian.
std::uint32_t readBigEndian(const QByteArray& data, qsizetype at, int bytes = 4) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | std::uint8_t(data[at + i]);
    return v;
}

Frame patterned(const AnimationKind& kind, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                std::uint32_t h, int seed) {
    // Timing and operations follow the seed: seed 2 gives a delay of 21/100, dispose 2 and blend
    // 0.
    Frame f{x,
            y,
            w,
            h,
            std::uint16_t(seed * 10 + 1),
            100,
            std::uint8_t(seed % 3),
            std::uint8_t(seed % 2),
            {}};
    // Sample values stay below 2^bitDepth, capped at 256. gray2 uses 0..3, so packing loses
    // nothing.
    const int levels = 1 << std::min(kind.bitDepth, 8);
    for (std::size_t i = 0; i < std::size_t(w) * h * kind.channels; ++i)
        f.samples.push_back(std::uint8_t((i * 37 + std::size_t(seed) * 11 + i / 5) % levels));
    return f;
}

QByteArray compressedRows(const AnimationKind& kind, const Frame& f) {
    // perRow is the number of samples per row; rowBytes rounds their bits up to whole bytes. gray2
    // three pixels wide gives 6 bits, 1 byte.
    const std::size_t perRow = std::size_t(f.width) * kind.channels;
    const std::size_t rowBytes = (perRow * kind.bitDepth + 7) / 8;
    QByteArray raw;
    for (std::size_t y = 0; y < f.height; ++y) {
        QByteArray row(qsizetype(rowBytes), 0);
        for (std::size_t i = 0; i < perRow; ++i) {
            const std::size_t bit = i * kind.bitDepth;
            // Samples are packed high bits first: with 2-bit depth, sample 1 of a row is at bit 2,
            // shifted left by 8 - 2 - 2 = 4.
            row[qsizetype(bit / 8)] =
                char(std::uint8_t(row[qsizetype(bit / 8)]) | f.samples[y * perRow + i]
                                                                 << (8 - kind.bitDepth - bit % 8));
        }
        // Each row is preceded by filter type 0 (None), so the compressed data is just the packed
        // rows.
        raw += char(0) + row;
    }
    // compressBound gives the worst-case size for the buffer; compress writes the real size back
    // into `size`, and the buffer is cut to it.
    uLongf size = compressBound(uLong(raw.size()));
    QByteArray out(qsizetype(size), 0);
    compress(reinterpret_cast<Bytef*>(out.data()), &size,
             reinterpret_cast<const Bytef*>(raw.constData()), uLong(raw.size()));
    out.resize(qsizetype(size));
    return out;
}

QByteArray frameControl(std::uint32_t sequence, const Frame& f) {
    // The 26-byte fcTL layout: sequence number, width, height, x, y, two 2-byte delay fields, then
    // dispose and blend.
    return bigEndian(sequence) + bigEndian(f.width) + bigEndian(f.height) + bigEndian(f.x) +
           bigEndian(f.y) + bigEndian(f.delayNum, 2) + bigEndian(f.delayDen, 2) + char(f.dispose) +
           char(f.blend);
}

// frames[0] is the default image when `defaultIsFrame`, else `hidden` is.
QByteArray makeAnimation(const AnimationKind& kind, std::uint32_t w, std::uint32_t h,
                         const std::vector<Frame>& frames, bool defaultIsFrame,
                         std::uint32_t plays) {
    // Builds an animated PNG by hand, with fresh CRCs on every chunk from chunkBytes.
    QByteArray out("\x89PNG\r\n\x1a\n", 8);
    // IHDR ends with three zero bytes: compression, filter and interlace method 0.
    out += chunkBytes("IHDR", bigEndian(w) + bigEndian(h) + char(kind.bitDepth) +
                                  char(kind.colorType) + QByteArray(3, 0));
    // acTL holds the frame count and the number of plays.
    out += chunkBytes("acTL", bigEndian(std::uint32_t(frames.size())) + bigEndian(plays));
    std::uint32_t sequence = 0;
    // When the default image is frame 0, its fcTL takes sequence number 0 and comes before the
    // IDAT.
    if (defaultIsFrame) {
        out += chunkBytes("fcTL", frameControl(sequence++, frames[0]));
        out += chunkBytes("IDAT", compressedRows(kind, frames[0]));
    } else {
        // Otherwise the IDAT holds a full-size image made with seed 9, with no fcTL. It is not
        // among the frames, and a reader of the animation skips it.
        out += chunkBytes("IDAT", compressedRows(kind, patterned(kind, 0, 0, w, h, 9)));
    }
    // Each later frame uses three sequence numbers, one for its fcTL and one for each fdAT. With a
    // default frame and three more, they run 0, then 1-3, 4-6 and 7-9.
    for (std::size_t i = defaultIsFrame ? 1 : 0; i < frames.size(); ++i) {
        out += chunkBytes("fcTL", frameControl(sequence++, frames[i]));
        // Split in two, so the frame's data must be joined again.
        const QByteArray data = compressedRows(kind, frames[i]);
        // Splitting at half makes each frame's data span two fdAT chunks that a reader must join.
        const qsizetype half = data.size() / 2;
        // Every fdAT begins with its 4-byte sequence number before the compressed data.
        out += chunkBytes("fdAT", bigEndian(sequence++) + data.left(half));
        out += chunkBytes("fdAT", bigEndian(sequence++) + data.mid(half));
    }
    return out + chunkBytes("IEND", {});
}

std::uint8_t paeth(int a, int b, int c) {
    // The Paeth predictor: it picks whichever of left, above and upper-left is nearest to left +
    // above - upper-left, ties going to left and then above.
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return std::uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

std::vector<std::uint8_t> decodedSamples(const AnimationKind& kind, const QByteArray& data,
                                         std::uint32_t w, std::uint32_t h) {
    // bpp here is the byte distance used by the filters, at least 1, so gray2 uses 1 where rgb8
    // uses 3.
    const std::size_t perRow = std::size_t(w) * kind.channels;
    const std::size_t rowBytes = (perRow * kind.bitDepth + 7) / 8;
    const std::size_t bpp = std::max(1, kind.channels * kind.bitDepth / 8);
    // The buffer is exactly one filter byte plus rowBytes for each row, the size uncompress is
    // expected to fill.
    std::vector<std::uint8_t> raw((rowBytes + 1) * h);
    uLongf size = uLongf(raw.size());
    EXPECT_EQ(uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(data.constData()),
                         uLong(data.size())),
              Z_OK);
    // The row above the first is all zeros, as the filters define it.
    std::vector<std::uint8_t> prev(rowBytes, 0), samples;
    for (std::size_t y = 0; y < h; ++y) {
        std::uint8_t* row = raw.data() + y * (rowBytes + 1);
        std::uint8_t* cur = row + 1;
        for (std::size_t i = 0; i < rowBytes; ++i) {
            const int a = i >= bpp ? cur[i - bpp] : 0, b = prev[i],
                      c = i >= bpp ? prev[i - bpp] : 0;
            // The row's first byte selects the filter; an unknown value predicts 0, as None does.
            const int predicted = row[0] == 1   ? a
                                  : row[0] == 2 ? b
                                  : row[0] == 3 ? (a + b) / 2
                                  : row[0] == 4 ? paeth(a, b, c)
                                                : 0;
            // Unfiltered in place, so later bytes of this row use reconstructed values as `a`, and
            // the row becomes `prev` for the next one.
            cur[i] = std::uint8_t(cur[i] + predicted);
        }
        for (std::size_t i = 0; i < perRow; ++i) {
            const std::size_t bit = i * kind.bitDepth;
            // Unpacks high bits first and masks to the sample size, the inverse of compressedRows.
            samples.push_back(std::uint8_t(cur[bit / 8] >> (8 - kind.bitDepth - bit % 8) &
                                           ((1 << kind.bitDepth) - 1)));
        }
        prev.assign(cur, cur + rowBytes);
    }
    return samples;
}

struct Animation {
    std::uint32_t width = 0, height = 0, frameCount = 0, plays = 0;
    std::vector<Frame> frames;
};

// The frames as the file lists them, with sequence numbers checked.
Animation readAnimation(const AnimationKind& kind, const QByteArray& bytes) {
    // The header fields stay 0 when their chunks are missing.
    Animation a;
    std::uint32_t sequence = 0;
    QByteArray data;
    // Decodes the data gathered so far into the last frame, unless no frame exists or that frame
    // already has samples. It runs at each new fcTL and once at the end.
    const auto finish = [&] {
        if (a.frames.empty() || !a.frames.back().samples.empty()) return;
        a.frames.back().samples =
            decodedSamples(kind, data, a.frames.back().width, a.frames.back().height);
        data.clear();
    };
    bool seenImageData = false;
    // chunksOf joins runs of IDAT, so the default image arrives as a single chunk here.
    for (const Chunk& c : chunksOf(bytes)) {
        if (c.name == "IHDR") {
            a.width = readBigEndian(c.data, 0);
            a.height = readBigEndian(c.data, 4);
        } else if (c.name == "acTL") {
            a.frameCount = readBigEndian(c.data, 0);
            a.plays = readBigEndian(c.data, 4);
        } else if (c.name == "fcTL" || c.name == "fdAT") {
            // fcTL and fdAT chunks share one counter that must start at 0 and rise by one with
            // each chunk.
            EXPECT_EQ(readBigEndian(c.data, 0), sequence++) << c.name;
            if (c.name == "fdAT") {
                // The first four bytes of fdAT are its sequence number; the rest is compressed
                // data.
                data += c.data.mid(4);
                continue;
            }
            // A new fcTL closes the previous frame before starting its own.
            finish();
            Frame f{readBigEndian(c.data, 12),
                    readBigEndian(c.data, 16),
                    readBigEndian(c.data, 4),
                    readBigEndian(c.data, 8),
                    std::uint16_t(readBigEndian(c.data, 20, 2)),
                    std::uint16_t(readBigEndian(c.data, 22, 2)),
                    std::uint8_t(c.data[24]),
                    std::uint8_t(c.data[25]),
                    {}};
            a.frames.push_back(f);
        } else if (c.name == "IDAT") {
            seenImageData = true;
            // The default image belongs to the animation only when exactly one fcTL came before
            // it. With a hidden default no frame exists yet, finish returns early and the IDAT is
            // skipped.
            if (a.frames.size() == 1) data = c.data;
            finish();
        }
    }
    // Decodes the data of the last frame, which no following fcTL closes.
    finish();
    EXPECT_TRUE(seenImageData);
    return a;
}

// Where the frame lands and what it shows after `t`: the frame drawn alone on
// the canvas, the canvas turned by Qt, the frame cut out again.
Frame expectedFrame(const AnimationKind& kind, const Frame& f, std::uint32_t w, std::uint32_t h,
                    Transform t) {
    // A transparent canvas the full picture's size; only the frame's own pixels become opaque.
    QImage canvas(int(w), int(h), QImage::Format_ARGB32);
    canvas.fill(0);
    for (std::uint32_t y = 0; y < f.height; ++y)
        for (std::uint32_t x = 0; x < f.width; ++x) {
            const std::uint8_t* s = &f.samples[(std::size_t(y) * f.width + x) * kind.channels];
            // Gray samples fill red and leave the other channels 0; the first kind.channels values
            // are read back below, so gray returns in red.
            canvas.setPixel(
                int(f.x + x), int(f.y + y),
                qRgba(s[0], kind.channels > 1 ? s[1] : 0, kind.channels > 2 ? s[2] : 0, 255));
        }
    // Qt's turn of the canvas is the reference for where each pixel goes.
    const QImage turned = referenceTransform(canvas, t);
    Frame out = f;
    // Bounds start inverted, so the first opaque pixel sets all four.
    int left = turned.width(), top = turned.height(), right = -1, bottom = -1;
    for (int y = 0; y < turned.height(); ++y)
        for (int x = 0; x < turned.width(); ++x)
            if (qAlpha(turned.pixel(x, y)) != 0) {
                left = std::min(left, x), right = std::max(right, x);
                top = std::min(top, y), bottom = std::max(bottom, y);
            }
    // The opaque bounding box of the turned canvas is the frame's new rectangle; timing, dispose
    // and blend are kept from `f`.
    out.x = std::uint32_t(left), out.y = std::uint32_t(top);
    out.width = std::uint32_t(right - left + 1), out.height = std::uint32_t(bottom - top + 1);
    out.samples.clear();
    // Samples are cut from the turned canvas row by row, channels per pixel, matching the layout
    // of Frame::samples.
    for (int y = top; y <= bottom; ++y)
        for (int x = left; x <= right; ++x) {
            const QRgb p = turned.pixel(x, y);
            const int values[3] = {qRed(p), qGreen(p), qBlue(p)};
            for (int c = 0; c < kind.channels; ++c) out.samples.push_back(std::uint8_t(values[c]));
        }
    return out;
}

// Compares every frame field and the samples, tagging failures with `where`.
void expectSameFrame(const Frame& got, const Frame& want, const std::string& where) {
    EXPECT_EQ(got.x, want.x) << where;
    EXPECT_EQ(got.y, want.y) << where;
    EXPECT_EQ(got.width, want.width) << where;
    EXPECT_EQ(got.height, want.height) << where;
    EXPECT_EQ(got.delayNum, want.delayNum) << where;
    EXPECT_EQ(got.delayDen, want.delayDen) << where;
    EXPECT_EQ(got.dispose, want.dispose) << where;
    EXPECT_EQ(got.blend, want.blend) << where;
    EXPECT_TRUE(got.samples == want.samples) << where;
}

// One byte-aligned kind and one packed 2-bit kind, to cover unpacking and repacking frames.
const AnimationKind kAnimationKinds[] = {
    {"rgb8", PNG_COLOR_TYPE_RGB, 8, 3},
    {"gray2", PNG_COLOR_TYPE_GRAY, 2, 1},
};

TEST(PngAnimation, TurnsEveryFrameWithItsRectangleAndTiming) {
    // A 7 x 5 canvas, so frames of odd size and position move visibly under each turn.
    constexpr std::uint32_t w = 7, h = 5;
    for (const AnimationKind& kind : kAnimationKinds)
        for (const bool defaultIsFrame : {true, false}) {
            std::vector<Frame> frames;
            // The frames: the full canvas as default when used, a 3 x 2 patch inside, a 3 x 5
            // strip touching the right edge, and a single pixel at the bottom-left.
            if (defaultIsFrame) frames.push_back(patterned(kind, 0, 0, w, h, 1));
            frames.push_back(patterned(kind, 1, 2, 3, 2, 2));
            frames.push_back(patterned(kind, 4, 0, 3, 5, 3));
            frames.push_back(patterned(kind, 0, 4, 1, 1, 4));
            // Three plays, which the turn must keep in acTL.
            const QByteArray source = makeAnimation(kind, w, h, frames, defaultIsFrame, 3);
            for (const Transform t : kAllTransforms) {
                const std::string where = std::string(kind.name) +
                                          (defaultIsFrame ? " default frame" : " hidden default") +
                                          " transform " + std::to_string(int(t));
                // Read back with this file's own APNG reader, which also checks the sequence
                // numbers.
                const Animation got = readAnimation(kind, png::transform(source, t, {}));
                // A turn that swaps axes makes the canvas 5 wide.
                EXPECT_EQ(got.width, swapsAxes(t) ? h : w) << where;
                EXPECT_EQ(got.frameCount, frames.size()) << where;
                EXPECT_EQ(got.plays, 3u) << where;
                ASSERT_EQ(got.frames.size(), frames.size()) << where;
                for (std::size_t i = 0; i < frames.size(); ++i)
                    expectSameFrame(got.frames[i], expectedFrame(kind, frames[i], w, h, t),
                                    where + " frame " + std::to_string(i));
            }
        }
}

TEST(PngAnimation, StillPicturesAreTurnedAsOne) {
    // rgb8.
    const AnimationKind& kind = kAnimationKinds[0];
    const Frame picture = patterned(kind, 0, 0, 4, 3, 1);
    // The default image as the only frame.
    const QByteArray onlyDefault = makeAnimation(kind, 4, 3, {picture}, true, 0);
    // An animation control after the image data does not count.
    QByteArray lateControl = makeAnimation(kind, 4, 3, {picture}, true, 0);
    // The chunk starts with its 4-byte length, before the name found by indexOf.
    const qsizetype control = lateControl.indexOf("acTL") - 4;
    // An acTL chunk is 20 bytes: length, name, 8 bytes of data and CRC.
    const QByteArray controlChunk = lateControl.mid(control, 20);
    lateControl.remove(control, 20);
    // Reinserted before IEND's length field, that is after the image data.
    lateControl.insert(lateControl.indexOf("IEND") - 4, controlChunk);
    for (const QByteArray& source : {onlyDefault, lateControl}) {
        const QByteArray out = png::transform(source, Transform::Rotate90, {});
        const std::vector<std::string> names = namesOf(chunksOf(out));
        // Both files come out as a plain still picture, with no animation chunks.
        EXPECT_EQ(names, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
        const Frame want = expectedFrame(kind, picture, 4, 3, Transform::Rotate90);
        // Chunk 1 is the only IDAT. The 4 x 3 picture turned by 90 degrees is 3 wide and 4 high.
        EXPECT_TRUE(decodedSamples(kind, chunksOf(out)[1].data, 3, 4) == want.samples);
    }
}

TEST(PngAnimation, RefusesInvalidAnimationControl) {
    const AnimationKind& kind = kAnimationKinds[0];
    // Every case keeps the default image as frame 0 on a 6 x 4 canvas.
    const auto build = [&](std::vector<Frame> frames) {
        return makeAnimation(kind, 6, 4, frames, true, 0);
    };
    const Frame full = patterned(kind, 0, 0, 6, 4, 1);
    const Frame part = patterned(kind, 1, 1, 2, 2, 2);
    // A 2 x 2 frame at (5, 3) reaches x = 7 and y = 5, past the 6 x 4 canvas.
    QByteArray outside = build({full, patterned(kind, 5, 3, 2, 2, 2)});
    QByteArray wrongCount = build({full, part});
    // acTL's frame count is the four bytes after the name; +7 is its low byte, making the count 5
    // for a file with 2 frames.
    wrongCount[wrongCount.indexOf("acTL") + 7] = 5;
    // checkValueApart is used here only to rebuild the chunks, so the edited byte carries a valid
    // CRC.
    wrongCount = checkValueApart(wrongCount);  // rewrites every CRC
    QByteArray badSequence = build({full, part});
    // +7 from the last fdAT's name is the low byte of its sequence number, which here is 3 and
    // becomes 9.
    badSequence[badSequence.lastIndexOf("fdAT") + 7] = 9;
    badSequence = checkValueApart(badSequence);
    Frame empty = part;
    // A frame with no width; its samples are cleared to match.
    empty.width = 0;
    empty.samples.clear();
    const QByteArray zeroSize = build({full, empty});
    // Three chunks a frame after the first: more chunks than a file may
    // have, which for an animation is too many frames, not damage.
    std::vector<Frame> many(4000, part);
    // The first of the 4000 frames is the full default image, and the others repeat the small
    // patch.
    many.front() = full;
    const QByteArray tooMany = build(many);
    const struct {
        const char* name;
        QByteArray bytes;
        const char* reason;
    } cases[] = {
        {"frame outside", outside, "outside the picture"},
        {"frame count", wrongCount, "declares 5 frames but holds 2"},
        {"sequence", badSequence, "sequence numbers"},
        {"zero width", zeroSize, "no width or height"},
        {"too many frames", tooMany, "The animated PNG has too many frames to turn"},
    };
    for (const auto& c : cases) {
        try {
            // Each file must be refused while loading, with a message naming the reason.
            png::transform(c.bytes, Transform::Rotate270, {});
            ADD_FAILURE() << c.name << ": turned";
        } catch (const ImageError& e) {
            EXPECT_EQ(e.stage(), Stage::Load) << c.name;
            EXPECT_TRUE(e.message().contains(c.reason))
                << c.name << ": " << e.message().toStdString();
        }
    }
}

// Spoils the first chunk called `name`: either its checksum, or its middle
// byte with the checksum made right again so only the contents are wrong.
enum class Spoil { Checksum, Contents };
QByteArray damaged(QByteArray bytes, const char* name, Spoil spoil) {
    // Finds the first match of the name anywhere in the file; the length is the four bytes before
    // it, read as hex.
    const qsizetype at = bytes.indexOf(name);
    const qsizetype length = bytes.mid(at - 4, 4).toHex().toLongLong(nullptr, 16);
    if (spoil == Spoil::Checksum) {
        // The first CRC byte is flipped, so the chunk's contents are intact but its checksum
        // fails.
        bytes[at + 4 + length] = char(bytes[at + 4 + length] ^ 0x5A);
        return bytes;
    }
    // The middle data byte: for 100 bytes of data, offset 50 after the name.
    const qsizetype victim = at + 4 + length / 2;
    bytes[victim] = char(bytes[victim] ^ 0x5A);
    // The CRC is recomputed over name and data, length + 4 bytes, so only the contents are wrong.
    const auto crc =
        crc32(0, reinterpret_cast<const Bytef*>(bytes.constData() + at), uInt(length + 4));
    for (int i = 0; i < 4; ++i) bytes[at + 4 + length + i] = char(crc >> (24 - 8 * i));
    return bytes;
}

// The file with every image data chunk emptied, each still a valid chunk.
QByteArray withEmptyImageData(const QByteArray& png) {
    // Each IDAT is rebuilt with no data and a correct CRC, so the file is well-formed but holds no
    // compressed stream.
    QByteArray out = png.left(8);
    for (const Chunk& c : chunksOf(png))
        out += chunkBytes(c.name, c.name == "IDAT" ? QByteArray() : c.data);
    return out;
}

TEST(PngCodec, RefusesBadInput) {
    // A 40 x 30 RGBA file with a tEXt chunk, which gives the "bad text crc" case a target.
    const QByteArray good =
        makePng({"rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8}, 40, 30, [](auto png, auto info) {
            static char key[] = "Title", text[] = "some words";
            png_text t{PNG_TEXT_COMPRESSION_NONE, key, text, 0, 0, nullptr, nullptr};
            png_set_text(png, info, &t, 1);
        });
    // Stored, unfiltered image data: a changed byte still decodes, to a wrong
    // pixel, and only the stream's check value tells.
    const QByteArray stored =
        checkValueApart(makePng({"rgb8", PNG_COLOR_TYPE_RGB, 8}, 40, 30, [](auto png, auto) {
            // Level 0 writes stored deflate blocks, and filter None keeps pixels unchanged in the
            // stream.
            png_set_compression_level(png, 0);
            png_set_filter(png, 0, PNG_FILTER_NONE);
        }));
    CodecOptions tiny;
    // 1000 bytes is below 40 * 30 * 4 = 4800, the raster of `good`.
    tiny.limits.maxDecodedBytes = 1000;
    const struct {
        const char* name;
        QByteArray bytes;
        CodecOptions options;
    } cases[] = {
        {"empty", QByteArray(), {}},
        {"not png", QByteArray("GIF89a and then some more bytes"), {}},
        {"signature only", good.left(8), {}},
        {"truncated", good.left(good.size() - 30), {}},
        {"bad image crc", damaged(good, "IDAT", Spoil::Checksum), {}},
        {"bad text crc", damaged(good, "tEXt", Spoil::Checksum), {}},
        {"damaged image data", damaged(good, "IDAT", Spoil::Contents), {}},
        {"damaged stored image data", damaged(stored, "IDAT", Spoil::Contents), {}},
        {"empty image data", withEmptyImageData(good), {}},
        {"over the limit", good, tiny},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Paths: the whole turn, the decoder, and the turn given a release callback and a writable
        // buffer.
        for (int path = 0; path < 3; ++path) {
            // The third path turns inside a copy of its own, as a batch does.
            QByteArray owned(c.bytes.constData(), c.bytes.size());
            try {
                // Every case must throw ImageError at the load stage with a message on every path;
                // returning at all is a failure.
                if (path == 0)
                    png::transform(c.bytes, Transform::Rotate90, c.options);
                else if (path == 1)
                    png::decode(c.bytes, c.options);
                else
                    png::transform(
                        owned, Transform::Rotate90, c.options, [] {}, owned.data());
                ADD_FAILURE() << (path == 1 ? "decode" : "transform") << " accepted it";
            } catch (const ImageError& e) {
                EXPECT_EQ(e.stage(), Stage::Load);
                EXPECT_FALSE(e.message().isEmpty());
            }
        }
    }
}

// A few bytes after the end of the compressed stream, inside the last IDAT:
// every row is there, so the picture is read and turned like any other.
TEST(PngCodec, AcceptsPaddingAfterTheCompressedImageData) {
    // The IDAT data gets three zero bytes appended after the zlib stream, with fresh CRCs.
    const QByteArray plain = makePng({"rgb8", PNG_COLOR_TYPE_RGB, 8}, 40, 30);
    QByteArray padded = plain.left(8);
    for (const Chunk& c : chunksOf(plain))
        padded += chunkBytes(c.name, c.name == "IDAT" ? c.data + QByteArray(3, '\0') : c.data);
    // Qt's decode of the unpadded file is the reference for both checks.
    const QImage want = QImage::fromData(plain);
    EXPECT_EQ(
        test::differingPixels(QImage::fromData(png::transform(padded, Transform::Rotate90, {})),
                              test::referenceTransform(want, Transform::Rotate90)),
        0);
    // rgb8 decodes to the Rgb8 layout, so the buffer is wrapped as RGB888 at 40 x 30.
    const Image decoded = png::decode(padded, {});
    EXPECT_EQ(test::differingPixels(QImage(decoded.pixels.data(), 40, 30, int(decoded.stride()),
                                           QImage::Format_RGB888),
                                    want),
              0);
}

TEST(PngCodec, EncodesEveryLayout) {
    // Qt's sRGB profile, attached to every layout but gray below.
    const QByteArray profile = QColorSpace(QColorSpace::SRgb).iccProfile();
    for (Image::Layout layout :
         {Image::Layout::Gray8, Image::Layout::Rgb8, Image::Layout::Rgba8, Image::Layout::Cmyk8}) {
        SCOPED_TRACE(int(layout));
        Image image;
        image.layout = layout;
        image.width = 7;
        image.height = 3;
        // The buffer is stride times height bytes, including any padding the stride adds.
        image.pixels.resize(std::size_t(image.stride() * image.height));
        // Values i * 29 % 200 stay below 200, so the CMYK sums below can exceed 255 and test the
        // clamp.
        for (std::size_t i = 0; i < image.pixels.size(); ++i)
            image.pixels[i] = std::uint8_t(i * 29 % 200);
        if (layout != Image::Layout::Gray8) image.iccProfile = profile;

        const QByteArray out = png::encode(image);
        const QImage read = QImage::fromData(out, "PNG");
        ASSERT_EQ(read.size(), QSize(7, 3));
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 7; ++x) {
                const std::uint8_t* p =
                    &image.pixels[std::size_t(y * image.stride() + x * image.bytesPerPixel())];
                QColor want;
                switch (layout) {
                    case Image::Layout::Gray8:
                        want = QColor(p[0], p[0], p[0]);
                        break;
                    case Image::Layout::Rgb8:
                        want = QColor(p[0], p[1], p[2]);
                        break;
                    case Image::Layout::Rgba8:
                        want = QColor(p[0], p[1], p[2], p[3]);
                        break;
                    case Image::Layout::Cmyk8:
                        // Each of R, G, B is 255 minus min(255, C/M/Y + K): p = {100, 50, 0, 120}
                        // gives (35, 85, 135).
                        want = QColor(255 - std::min(255, p[0] + p[3]),
                                      255 - std::min(255, p[1] + p[3]),
                                      255 - std::min(255, p[2] + p[3]));
                        break;
                }
                // Exact equality: the encoder must not round or change any of these 8-bit values.
                ASSERT_EQ(read.pixelColor(x, y), want) << x << "," << y;
            }
        // A CMYK profile cannot describe the converted RGB pixels.
        const bool withProfile = layout == Image::Layout::Rgb8 || layout == Image::Layout::Rgba8;
        // Only RGB and RGBA keep the profile; gray never had one, and CMYK's is dropped.
        EXPECT_EQ(png::decode(out, {}).iccProfile, withProfile ? profile : QByteArray());
    }
}

// The five row filters as the format defines them, one byte at a time.
int predictedByte(int filter, int a, int b, int c) {
    // a is the byte one pixel to the left, b the one above, and c the one above-left. Average
    // rounds down, since all three are non-negative.
    switch (filter) {
        case 1:
            return a;
        case 2:
            return b;
        case 3:
            return (a + b) / 2;
        case 4: {
            const int p = a + b - c;
            const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            if (pa <= pb && pa <= pc) return a;
            return pb <= pc ? b : c;
        }
        default:
            return 0;
    }
}

std::vector<std::uint8_t> filteredRow(int filter, const std::uint8_t* row,
                                      const std::uint8_t* above, std::size_t n, std::size_t bpp) {
    // Bytes before the row start count as 0. The uint8 cast makes the subtraction wrap modulo 256,
    // as PNG filtering does.
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const int a = i >= bpp ? row[i - bpp] : 0, c = i >= bpp ? above[i - bpp] : 0;
        out[i] = std::uint8_t(row[i] - predictedByte(filter, a, above[i], c));
    }
    return out;
}

// Rows with the filter bytes in front, as png::RowLayout lays them out.
struct Rows {
    // rowBytes, filterDistance and rows come from the test; stride and total come from
    // png::RowLayout.
    png::RowLayout layout;
    std::vector<std::uint8_t> bytes;

    // Points one past the filter byte, so row(y)[-1] is that row's filter type.
    std::uint8_t* row(std::size_t y) { return bytes.data() + y * layout.stride() + 1; }
    const std::uint8_t* row(std::size_t y) const { return bytes.data() + y * layout.stride() + 1; }
};

// Rows made to suit each filter in turn (a few small residuals of it over
// the row above), so that every filter gets chosen, then noise, then a pair
// where Up beats None by one only if a byte filtered to -128 counts 128:
// 0x80 on every other pixel and 0 between, below ones and a last 0.
Rows madeRows(std::size_t n, std::size_t bpp, std::mt19937& random) {
    // 16 rows: rows 0-4 and 8-12 are built for filters 0-4, rows 5 and 13 are random, and the last
    // two of each group of eight form the pair.
    Rows r;
    r.layout.rowBytes = n;
    r.layout.filterDistance = bpp;
    r.layout.rows = 16;
    // The buffer starts zeroed, so every filter byte is 0 (None) until filtering sets it.
    r.bytes.assign(r.layout.total(), 0);
    const std::vector<std::uint8_t> zeros(n, 0);
    for (std::size_t y = 0; y < r.layout.rows; ++y) {
        std::uint8_t* row = r.row(y);
        // The first row predicts from a row of zeros, as the filters define it.
        const std::uint8_t* above = y == 0 ? zeros.data() : r.row(y - 1);
        const int kind = int(y % 8);
        for (std::size_t i = 0; i < n; ++i) {
            if (kind >= 5) {
                // Pair rows: the first is all 1s with a last 0, the second 0x80 on even pixels and
                // 0 on odd ones.
                row[i] = kind == 5   ? std::uint8_t(random())
                         : kind == 6 ? std::uint8_t(i + 1 < n)
                                     : std::uint8_t(i / bpp % 2 == 0 ? 0x80 : 0);
                continue;
            }
            const int a = i >= bpp ? row[i - bpp] : 0, c = i >= bpp ? above[i - bpp] : 0;
            // Residuals run from -2 to 2, so the row stays near the chosen filter's prediction.
            const int residual = int(random() % 5) - 2;
            // Filter 0 predicts 0, and 60 is added so those rows do not sit near zero.
            row[i] =
                std::uint8_t(predictedByte(kind, a, above[i], c) + residual + (kind == 0 ? 60 : 0));
        }
    }
    return r;
}

// Both directions against the plain forms above, for every pixel size,
// rows shorter than a vector, and lengths no whole number of vectors or
// pixels.
TEST(PngRows, FilterAndUnfilterMatchThePlainDefinitions) {
    // Fixed seed, so every run builds the same rows.
    std::mt19937 random(12345);
    std::vector<int> chosenCount(5, 0);
    for (std::size_t bpp = 1; bpp <= 8; ++bpp) {
        std::vector<std::size_t> lengths = {1, 17, 31};
        // For bpp 3 this adds lengths 3, 6, 9, 15, 18, 33 and 99 to 1, 17 and 31.
        for (std::size_t pixels : {1, 2, 3, 5, 6, 11, 33}) lengths.push_back(pixels * bpp);
        for (std::size_t n : lengths) {
            SCOPED_TRACE("bpp " + std::to_string(bpp) + ", row of " + std::to_string(n));
            Rows plain = madeRows(n, bpp, random);
            const std::vector<std::uint8_t> zeros(n, 0);

            Rows adaptive = plain;
            // Adaptive filtering chooses a filter for every row and writes its number in the row's
            // filter byte.
            png::filterRows(adaptive.bytes.data(), adaptive.layout, true);
            // Each row filtered by every filter in turn, to unfilter them all.
            Rows cycled = plain;
            for (std::size_t y = 0; y < plain.layout.rows; ++y) {
                SCOPED_TRACE("row " + std::to_string(y));
                const std::uint8_t* above = y == 0 ? zeros.data() : plain.row(y - 1);
                // The reference choice minimises the sum of bytes read as signed: 0xFF counts 1
                // and 0x80 counts 128. The strict < sends ties to the lower filter number.
                std::uint64_t best = ~std::uint64_t{0};
                int bestFilter = 0;
                for (int f = 0; f < 5; ++f) {
                    std::uint64_t sum = 0;
                    for (std::uint8_t v : filteredRow(f, plain.row(y), above, n, bpp))
                        sum += std::uint64_t(std::abs(int(std::int8_t(v))));
                    if (sum < best) best = sum, bestFilter = f;
                }
                ++chosenCount[std::size_t(bestFilter)];
                // The codec must choose the same filter and produce the same bytes as the plain
                // definition.
                ASSERT_EQ(adaptive.row(y)[-1], bestFilter);
                ASSERT_EQ(std::vector<std::uint8_t>(adaptive.row(y), adaptive.row(y) + n),
                          filteredRow(bestFilter, plain.row(y), above, n, bpp));
                // Cycling through filters 0-4 by row gives every filter several rows to be
                // unfiltered.
                const int f = int(y % 5);
                const std::vector<std::uint8_t> filtered =
                    filteredRow(f, plain.row(y), above, n, bpp);
                cycled.row(y)[-1] = std::uint8_t(f);
                std::copy(filtered.begin(), filtered.end(), cycled.row(y));
            }

            // Both filtered buffers, filter bytes included, are compressed as one zlib stream and
            // inflated with the codec's own routine.
            for (const Rows* filtered : {&adaptive, &cycled}) {
                uLongf size = compressBound(uLong(filtered->bytes.size()));
                std::vector<std::uint8_t> compressed(size);
                ASSERT_EQ(compress(compressed.data(), &size, filtered->bytes.data(),
                                   uLong(filtered->bytes.size())),
                          Z_OK);
                std::vector<std::uint8_t> unfiltered(plain.bytes.size());
                // The check expects an empty message from png::inflateRows.
                EXPECT_STREQ(
                    png::inflateRows(compressed.data(), size, plain.layout, unfiltered.data()), "");
                for (std::size_t y = 0; y < plain.layout.rows; ++y) {
                    const std::uint8_t* got = unfiltered.data() + y * plain.layout.stride() + 1;
                    ASSERT_EQ(std::vector<std::uint8_t>(got, got + n),
                              std::vector<std::uint8_t>(plain.row(y), plain.row(y) + n))
                        << "row " << y << " filtered by " << int(filtered->row(y)[-1]);
                }
            }
        }
    }
    // Over all pixel sizes and lengths, every filter must have been chosen at least once, or the
    // adaptive check would not cover it.
    for (int f = 0; f < 5; ++f) EXPECT_GT(chosenCount[std::size_t(f)], 0) << "filter " << f;
}

}  // namespace
}  // namespace tarnwick
