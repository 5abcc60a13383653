// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <tiffio.h>

#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exiv2/exiv2.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "engine/core/orientation.h"
#include "engine/formats/tiff/keptmetadata.h"
#include "engine/formats/tiff/lzw.h"
#include "engine/formats/tiff/tiff.h"
#include "engine/pipeline/convert.h"
#include "tests/support/exiftool.h"
#include "tests/support/imagetest.h"
#include "tests/support/libjpegstream.h"
#include "tests/support/streamedturn.h"

namespace tarnwick {
namespace {

using test::expectedPlace;

// True for the four transforms that exchange width and height; the tests use it to predict the
// result's size and which resolution lands on which axis.
bool swaps(Transform t) {
    return t == Transform::Transpose || t == Transform::Transverse || t == Transform::Rotate90 ||
           t == Transform::Rotate270;
}

// Deleter for TiffPtr, so a handle is closed when it leaves scope; the writers below close their
// handle at the end of an inner block so the file is complete before its bytes are read back.
struct TiffClose {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffClose>;

// The compression tag of the handle's page, 0 where it has none.
std::uint16_t compressionOf(TIFF* tif) {
    std::uint16_t compression = 0;
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
    return compression;
}

// libtiff works on files here; the engine's own in-memory streams stay out
// of the fixtures.
class Files {
  public:
    // Every name resolves inside the one temporary directory, which QTemporaryDir removes with the
    // Files object.
    QString path(const QString& name) const { return dir_.filePath(name); }
    // Yields an empty array when the file cannot be opened, so a missing fixture shows up as an
    // empty source rather than an exception.
    QByteArray read(const QString& name) const {
        QFile f(path(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Writes the bytes to `name` and opens that file with libtiff for reading; null when the write
    // is short or libtiff refuses the file. A second call with the same name overwrites the file,
    // so tests that hold two handles at once give them different names, such as "source.tif" and
    // the default.
    TiffPtr open(const QByteArray& data, const QString& name = QStringLiteral("in.tif")) const {
        QFile f(path(name));
        if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size()) return nullptr;
        f.close();
        return TiffPtr(TIFFOpen(path(name).toLocal8Bit().constData(), "r"));
    }

  private:
    // Holds every fixture and result file the test writes.
    QTemporaryDir dir_;
};

// ---- Fixtures -------------------------------------------------------------------

struct PageKind {
    const char* name;
    // Bits per sample and samples per pixel, then TIFF codes that writePage stores verbatim in
    // their tags.
    std::uint16_t bits, samples, photometric, compression;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    // PREDICTOR_NONE means writePage sets no Predictor tag at all, which is also what readPages
    // reports when the tag is absent.
    std::uint16_t predictor = PREDICTOR_NONE;
    std::uint16_t sampleFormat = SAMPLEFORMAT_UINT;
    // When set, writePage writes 16 x 16 tiles instead of strips, and readPages then reads only
    // the page's tags.
    bool tiled = false;
};

// Lets gtest print a parameter by its name instead of dumping its bytes.
void PrintTo(const PageKind& kind, std::ostream* os) {
    *os << kind.name;
}

struct Page {
    PageKind kind;
    std::uint32_t width = 0, height = 0;
    // Bytes in one row of one plane, rounded up to a whole byte.
    std::uint64_t stride = 0;
    // One plane holding every sample when contiguous; one plane per sample when the planar
    // configuration is separate.
    std::vector<std::vector<std::uint8_t>> planes;
    std::uint32_t rowsPerStrip = 16;  // several strips, and whole JPEG MCU rows

    bool separate() const { return kind.planar == PLANARCONFIG_SEPARATE; }
    // How many samples each pixel contributes to a row of one plane: 1 for separate planes, all of
    // them otherwise.
    int planeSamples() const { return separate() ? 1 : kind.samples; }
};

Page makePage(const PageKind& kind, std::uint32_t w, std::uint32_t h, unsigned seed) {
    // Stride and planes start empty and are filled below; rowsPerStrip keeps its default of 16.
    Page page{kind, w, h, 0, {}};
    // Rows are packed to the bit and padded to a byte: a 4-bit grey page 37 wide takes 37 * 1 * 4
    // = 148 bits, (148 + 7) / 8 = 19 bytes, and a 16-bit RGB page 37 wide takes (1776 + 7) / 8 =
    // 222 bytes.
    page.stride = (std::uint64_t(w) * page.planeSamples() * kind.bits + 7) / 8;
    // Seeded, so the same kind, size and seed always give the same page and a failure reproduces.
    std::mt19937 random(seed);
    page.planes.resize(page.separate() ? kind.samples : 1);
    for (auto& plane : page.planes) {
        plane.resize(page.stride * h);
        // Every byte is random, padding bits at the end of packed rows included; wrongSamples
        // compares only whole samples, so those bits do not matter.
        for (auto& byte : plane) byte = std::uint8_t(random());
    }
    return page;
}

using Extra = std::function<void(TIFF*)>;

// Sets every tag, those of `extra` included, before the first strip or tile is written, then
// writes the data and closes the directory; libtiff fixes the page's layout from the tags once
// data is written.
void writePage(TIFF* tif, const Page& page, const Extra& extra) {
    const PageKind& k = page.kind;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, page.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, page.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, k.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, k.samples);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, k.photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, k.planar);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, k.compression);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, k.sampleFormat);
    // The Predictor tag is only written when one is wanted, so a page without prediction carries
    // no such tag.
    if (k.predictor != PREDICTOR_NONE) TIFFSetField(tif, TIFFTAG_PREDICTOR, k.predictor);
    // Different resolutions across and down, so a turn that swaps the axes shows in the result as
    // 150 across and 300 down.
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 300.0);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 150.0);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    if (k.photometric == PHOTOMETRIC_PALETTE) {
        // A palette has one entry per code: 256 entries for 8-bit samples.
        std::vector<std::uint16_t> r(1u << k.bits), g(r.size()), b(r.size());
        for (std::size_t i = 0; i < r.size(); ++i) {
            // Multiplying by 257 spreads 0..255 over the whole 16-bit range: 255 * 257 = 65535.
            r[i] = std::uint16_t(i * 257);
            g[i] = std::uint16_t((255 - i) * 257);
            b[i] = std::uint16_t((i * 7 % 256) * 257);
        }
        TIFFSetField(tif, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
    }
    // Four RGB samples need the fourth declared as an extra sample; it is marked as unassociated
    // alpha.
    if (k.photometric == PHOTOMETRIC_RGB && k.samples == 4) {
        const std::uint16_t alpha = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &alpha);
    }
    if (k.photometric == PHOTOMETRIC_SEPARATED) TIFFSetField(tif, TIFFTAG_INKSET, INKSET_CMYK);
    // Runs after the page's own tags, Compression among them, so a caller can add tags such as
    // JPEG quality that libtiff accepts only once the compression is set.
    if (extra) extra(tif);

    if (k.tiled) {
        // Contiguous whole-byte samples only: what the tiled fixture needs.
        const std::uint32_t tile = 16;
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, tile);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, tile);
        // Bytes per pixel, 3 for the 8-bit RGB tiled kind; packed or separate samples are not
        // handled here.
        const std::size_t pixel = std::size_t(k.samples * k.bits / 8);
        std::vector<std::uint8_t> buffer(tile * tile * pixel);
        for (std::uint32_t y = 0; y < page.height; y += tile)
            for (std::uint32_t x = 0; x < page.width; x += tile) {
                // Zeroed for every tile so the part of an edge tile past the image holds zeros
                // rather than the previous tile's pixels.
                std::fill(buffer.begin(), buffer.end(), 0);
                // Copies only rows and columns inside the image: on a 37-wide page the tile at x =
                // 32 takes min(16, 5) = 5 pixels of each row.
                for (std::uint32_t r = 0; r < tile && y + r < page.height; ++r)
                    std::memcpy(buffer.data() + r * tile * pixel,
                                page.planes[0].data() + (y + r) * page.stride + x * pixel,
                                std::min(tile, page.width - x) * pixel);
                // TIFFComputeTile turns the tile's top-left pixel into its tile number.
                TIFFWriteEncodedTile(tif, TIFFComputeTile(tif, x, y, 0, 0), buffer.data(),
                                     tmsize_t(buffer.size()));
            }
    } else {
        const std::uint32_t rowsPerStrip = page.rowsPerStrip;
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
        // Strips are written plane by plane: with separate planes every plane gets its own run of
        // strips, which TIFFComputeStrip picks by the plane index.
        for (std::size_t p = 0; p < page.planes.size(); ++p)
            for (std::uint32_t row = 0; row < page.height; row += rowsPerStrip) {
                // The last strip is shorter: 23 rows at 16 per strip give strips of 16 and 7 rows.
                const std::uint32_t rows = std::min(rowsPerStrip, page.height - row);
                TIFFWriteEncodedStrip(
                    tif, TIFFComputeStrip(tif, row, std::uint16_t(p)),
                    const_cast<std::uint8_t*>(page.planes[p].data()) + row * page.stride,
                    tmsize_t(rows * page.stride));
            }
    }
    // Ends the page, so the next writePage on the same handle starts a new directory.
    TIFFWriteDirectory(tif);
}

// Writes every page into one file and returns its bytes; `mode` is passed to TIFFOpen, and "w8"
// there gives a BigTIFF. Every call writes fixture.tif again, but the returned bytes stay as they
// were.
QByteArray makeTiff(const Files& files, const std::vector<Page>& pages, const Extra& extra = {},
                    const char* mode = "w") {
    const QString path = files.path(QStringLiteral("fixture.tif"));
    {
        // Closed at the end of the block, which flushes the last directory before the file is read
        // back.
        TiffPtr tif(TIFFOpen(path.toLocal8Bit().constData(), mode));
        for (const Page& page : pages) writePage(tif.get(), page, extra);
    }
    return files.read(QStringLiteral("fixture.tif"));
}

// ---- Reading results --------------------------------------------------------------

struct ReadPage {
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 0, samples = 0, photometric = 0, compression = 0, planar = 0;
    // Defaults for tags libtiff may not find: an absent Predictor stays none.
    std::uint16_t predictor = PREDICTOR_NONE, sampleFormat = SAMPLEFORMAT_UINT;
    // libtiff hands resolutions back as float values.
    float xres = 0, yres = 0;
    std::vector<std::uint16_t> extra;
    // The red, green and blue tables end to end, each with one entry per code.
    std::vector<std::uint16_t> colormap;
    // The scanline size libtiff computes, which for separate planes counts one sample per pixel.
    std::uint64_t stride = 0;
    // Left empty for JPEG and tiled pages, which are checked by their tags or by RGBA rendering
    // instead.
    std::vector<std::vector<std::uint8_t>> planes;
};

// Reads every directory of `data`, its tags and, for stripped non-JPEG pages, its rows; a file
// libtiff cannot open records a test failure and returns no pages, which the callers' size checks
// then report.
std::vector<ReadPage> readPages(const Files& files, const QByteArray& data) {
    std::vector<ReadPage> pages;
    TiffPtr tif = files.open(data, QStringLiteral("result.tif"));
    if (!tif) {
        ADD_FAILURE() << "libtiff cannot open the result";
        return pages;
    }
    do {
        ReadPage p;
        TIFF* t = tif.get();
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &p.width);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &p.height);
        // The defaulted getter reports TIFF's defaults for absent tags, so a page without a
        // SampleFormat tag reads as unsigned integers.
        TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &p.bits);
        TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &p.samples);
        TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &p.photometric);
        TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &p.compression);
        TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &p.planar);
        TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &p.sampleFormat);
        // Read without a default, so an absent Predictor keeps the none set above, matching pages
        // written without the tag.
        TIFFGetField(t, TIFFTAG_PREDICTOR, &p.predictor);
        TIFFGetField(t, TIFFTAG_XRESOLUTION, &p.xres);
        TIFFGetField(t, TIFFTAG_YRESOLUTION, &p.yres);
        std::uint16_t count = 0;
        std::uint16_t* values = nullptr;
        // ExtraSamples comes back as a count and a pointer to libtiff's own array, copied here
        // before the next directory replaces it.
        if (TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &count, &values))
            p.extra.assign(values, values + count);
        std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
        // Only palette pages are asked for a colour map, each of its three tables 1 << bits
        // entries long.
        if (p.photometric == PHOTOMETRIC_PALETTE && TIFFGetField(t, TIFFTAG_COLORMAP, &r, &g, &b))
            for (const std::uint16_t* c : {r, g, b})
                p.colormap.insert(p.colormap.end(), c, c + (1u << p.bits));
        // JPEG and tiled pages are not read by scanline here.
        if (p.compression != COMPRESSION_JPEG && !TIFFIsTiled(t)) {
            const bool separate = p.planar == PLANARCONFIG_SEPARATE;
            p.stride = std::uint64_t(TIFFScanlineSize64(t));
            p.planes.resize(separate ? p.samples : 1);
            for (std::size_t s = 0; s < p.planes.size(); ++s) {
                p.planes[s].resize(p.stride * p.height);
                // Rows are read first to last, the order scanline reading of compressed strips
                // needs; each unreadable row adds a failure but the read goes on.
                for (std::uint32_t row = 0; row < p.height; ++row)
                    if (TIFFReadScanline(t, p.planes[s].data() + row * p.stride, row,
                                         std::uint16_t(s)) < 0)
                        ADD_FAILURE() << "unreadable row " << row;
            }
        }
        pages.push_back(std::move(p));
    } while (TIFFReadDirectory(tif.get()));
    return pages;
}

// Sample `i` of a row of `bits`-bit samples. Whole-byte samples are copied in the row's byte order
// into v, which is consistent as long as both sides are read the same way; narrower or odd widths
// are taken bit by bit, most significant first.
std::uint64_t sampleAt(const std::uint8_t* row, int bits, std::size_t i) {
    std::uint64_t v = 0;
    if (bits % 8 == 0) {
        std::memcpy(&v, row + i * std::size_t(bits / 8), std::size_t(bits / 8));
        return v;
    }
    for (int b = 0; b < bits; ++b) {
        const std::size_t bit = i * std::size_t(bits) + std::size_t(b);
        // For 4-bit samples, i = 3 covers bits 12..15: byte 1 shifted right by 3, 2, 1 and 0,
        // which is its low nibble.
        v = v << 1 | ((row[bit / 8] >> (7 - bit % 8)) & 1u);
    }
    return v;
}

// Samples of `out` that are not the source sample the transform puts there.
int wrongSamples(const Page& src, const ReadPage& out, Transform t) {
    // -1 marks a page whose planes were not read or whose planar layout changed, so a comparison
    // against 0 fails.
    if (out.planes.size() != src.planes.size()) return -1;
    const int w = int(src.width), h = int(src.height), n = src.planeSamples();
    int wrong = 0;
    for (std::size_t p = 0; p < src.planes.size(); ++p)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Where the transform must put source pixel (x, y) in the result.
                const Point q = expectedPlace(t, w, h, x, y);
                const std::uint8_t* a = src.planes[p].data() + std::size_t(y) * src.stride;
                // The result's stride is libtiff's scanline size, which may differ from the
                // source's when the axes swap.
                const std::uint8_t* b = out.planes[p].data() + std::size_t(q.y) * out.stride;
                for (int s = 0; s < n; ++s)
                    wrong += sampleAt(a, src.kind.bits, std::size_t(x * n + s)) !=
                             sampleAt(b, src.kind.bits, std::size_t(q.x * n + s));
            }
    return wrong;
}

// ---- Exact transforms -------------------------------------------------------------

const PageKind kKinds[] = {
    {"rgb8_lzw", 8, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW},
    {"rgb16_deflate", 16, 3, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, PLANARCONFIG_CONTIG,
     PREDICTOR_HORIZONTAL},
    {"gray8_predictor", 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW, PLANARCONFIG_CONTIG,
     PREDICTOR_HORIZONTAL},
    {"gray4_packbits", 4, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_PACKBITS},
    {"bilevel_g4", 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4},
    {"palette8", 8, 1, PHOTOMETRIC_PALETTE, COMPRESSION_PACKBITS},
    {"rgba_extra_sample", 8, 4, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE},
    {"cmyk", 8, 4, PHOTOMETRIC_SEPARATED, COMPRESSION_NONE},
    {"separate_planes", 8, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW, PLANARCONFIG_SEPARATE},
    {"float32_predictor", 32, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_ADOBE_DEFLATE,
     PLANARCONFIG_CONTIG, PREDICTOR_FLOATINGPOINT, SAMPLEFORMAT_IEEEFP},
    {"tiled_rgb8", 8, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW, PLANARCONFIG_CONTIG, PREDICTOR_NONE,
     SAMPLEFORMAT_UINT, true},
    // libtiff reads the old SGI DataType tag of 0 as SampleFormat "void".
    {"sgi_void_datatype", 8, 3, PHOTOMETRIC_RGB, COMPRESSION_NONE, PLANARCONFIG_CONTIG,
     PREDICTOR_NONE, SAMPLEFORMAT_VOID},
    {"rgb16_lzw_predictor", 16, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW, PLANARCONFIG_CONTIG,
     PREDICTOR_HORIZONTAL},
};

// Runs each test below once for every entry of kKinds.
class TiffPageKinds : public ::testing::TestWithParam<PageKind> {};

TEST_P(TiffPageKinds, EveryTransformKeepsLayoutAndMovesSamplesExactly) {
    const PageKind& kind = GetParam();
    const Files files;
    // 37 x 23 with 16 rows per strip gives two strips, the second of 7 rows, and odd sizes in both
    // directions.
    const Page page = makePage(kind, 37, 23, 7);
    const QByteArray source = makeTiff(files, {page});
    // Read once to learn what libtiff reports for extra samples and the colour map, which every
    // turned result must repeat.
    const std::vector<ReadPage> original = readPages(files, source);
    ASSERT_EQ(original.size(), 1u);

    for (Transform t : kAllTransforms) {
        SCOPED_TRACE(transformName(t).toStdString());
        const std::vector<ReadPage> pages = readPages(files, tiff::transform(source, t, {}));
        ASSERT_EQ(pages.size(), 1u);
        const ReadPage& out = pages[0];
        // The width follows the turn: 23 when the axes swap, 37 otherwise.
        EXPECT_EQ(out.width, swaps(t) ? 23u : 37u);
        EXPECT_EQ(out.height, swaps(t) ? 37u : 23u);
        EXPECT_EQ(out.bits, kind.bits);
        EXPECT_EQ(out.samples, kind.samples);
        EXPECT_EQ(out.photometric, kind.photometric);
        // The turn keeps the page's compression, predictor and planar layout as they were.
        EXPECT_EQ(out.compression, kind.compression);
        EXPECT_EQ(out.planar, kind.planar);
        EXPECT_EQ(out.predictor, kind.predictor);
        // Samples of no stated type are written as what they are.
        EXPECT_EQ(out.sampleFormat,
                  kind.sampleFormat == SAMPLEFORMAT_VOID ? SAMPLEFORMAT_UINT : kind.sampleFormat);
        // Resolutions swap with the axes: 300 across and 150 down become 150 and 300.
        EXPECT_EQ(out.xres, swaps(t) ? 150.0f : 300.0f);
        EXPECT_EQ(out.yres, swaps(t) ? 300.0f : 150.0f);
        EXPECT_EQ(out.extra, original[0].extra);
        EXPECT_EQ(out.colormap, original[0].colormap);
        // Every sample must sit exactly where the transform puts it.
        EXPECT_EQ(wrongSamples(page, out, t), 0);
    }
}

// Names each instance after its kind, so a failure names the layout that broke.
INSTANTIATE_TEST_SUITE_P(Kinds, TiffPageKinds, ::testing::ValuesIn(kKinds),
                         [](const auto& param) { return std::string(param.param.name); });

// The streamed turn from one file to another; nothing when it leaves the
// file to the whole turn.
std::optional<QByteArray> streamedTurn(const QByteArray& source, const TurnRequest& request,
                                       const CodecOptions& options) {
    // Hands the engine's streamed turn to the shared test helper, which yields nothing when the
    // codec declines to stream.
    return test::streamedTurnOf(tiff::streamedTurn, source, request, options);
}

TEST_P(TiffPageKinds, StreamedTurnWritesWhatTheWholeTurnWrites) {
    const PageKind& kind = GetParam();
    const Files files;
    // Two pages, the first larger than a tile each way.
    const QByteArray source =
        makeTiff(files, {makePage(kind, 300, 270, 7), makePage(kind, 37, 23, 8)});
    // Only whole-byte contiguous samples are expected to stream; packed or separate-plane pages,
    // such as 4-bit grey or the separate-plane kind, must be left to the whole turn.
    const bool streams = kind.bits % 8 == 0 && kind.planar == PLANARCONFIG_CONTIG;
    CodecOptions low;
    // A threshold of zero bytes makes any picture qualify for streaming, so only the layout
    // decides.
    low.limits.streamAboveBytes = 0;
    // With default options this small file must not stream, which shows the threshold, not the
    // layout alone, decides.
    EXPECT_FALSE(streamedTurn(source, TurnRequest(Transform::Rotate90), {}))
        << "a small picture is turned whole";
    for (Transform t : kAllTransforms) {
        SCOPED_TRACE(transformName(t).toStdString());
        const std::optional<QByteArray> streamed = streamedTurn(source, TurnRequest(t), low);
        // Streaming must happen exactly for the layouts picked above.
        ASSERT_EQ(streamed.has_value(), streams);
        if (streams) {
            // A streamed result must be byte for byte the file the whole turn writes.
            EXPECT_EQ(*streamed, tiff::transform(source, TurnRequest(t), {}));
        }
    }
}

// Strips taller than the bands a turn that keeps the axes reads at once.
TEST(TiffTransform, StreamedTurnOfTallStripsWritesWhatTheWholeTurnWrites) {
    const Files files;
    // The 8-bit grey kind with prediction, 300 x 700, in strips of 400 rows: one strip of 400 and
    // one of 300.
    Page page = makePage(kKinds[2], 300, 700, 9);
    page.rowsPerStrip = 400;
    const QByteArray source = makeTiff(files, {page});
    CodecOptions low;
    low.limits.streamAboveBytes = 0;
    for (Transform t : kAllTransforms) {
        SCOPED_TRACE(transformName(t).toStdString());
        const std::optional<QByteArray> streamed = streamedTurn(source, TurnRequest(t), low);
        // This layout always streams at a zero threshold, so a missing result is a failure, not a
        // skip.
        ASSERT_TRUE(streamed.has_value());
        EXPECT_EQ(*streamed, tiff::transform(source, TurnRequest(t), {}));
    }
}

// One name per page, indexed by the page number the fixture writes.
const char* const kPageNames[] = {"first", "second", "third"};

// Three pages of different kinds and sizes must come back turned, in their order, with their
// names, numbers and subfile type.
TEST(TiffTransform, KeepsEveryPageInOrder) {
    const Files files;
    const std::vector<Page> pages = {makePage(kKinds[0], 20, 10, 1), makePage(kKinds[3], 7, 13, 2),
                                     makePage(kKinds[4], 33, 9, 3)};
    int index = 0;
    // The extra callback runs once per page, in order, so `index` numbers the pages 0, 1 and 2.
    const QByteArray source = makeTiff(files, pages, [&](TIFF* tif) {
        TIFFSetField(tif, TIFFTAG_PAGENAME, kPageNames[index]);
        // Page number first, then the total of 3 pages.
        TIFFSetField(tif, TIFFTAG_PAGENUMBER, index, 3);
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        ++index;
    });
    const QByteArray result = tiff::transform(source, Transform::Rotate270, {});
    const std::vector<ReadPage> read = readPages(files, result);
    ASSERT_EQ(read.size(), 3u);
    // A second handle on the result walks the directories alongside the pages readPages already
    // parsed.
    TiffPtr tif = files.open(result);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(wrongSamples(pages[i], read[i], Transform::Rotate270), 0);
        const char* name = nullptr;
        ASSERT_TRUE(TIFFGetField(tif.get(), TIFFTAG_PAGENAME, &name));
        EXPECT_STREQ(name, kPageNames[i]);
        std::uint16_t page = 0, total = 0;
        ASSERT_TRUE(TIFFGetField(tif.get(), TIFFTAG_PAGENUMBER, &page, &total));
        EXPECT_EQ(page, i);
        EXPECT_EQ(total, 3);
        std::uint32_t subfile = 0;
        ASSERT_TRUE(TIFFGetField(tif.get(), TIFFTAG_SUBFILETYPE, &subfile));
        EXPECT_EQ(subfile, std::uint32_t(FILETYPE_PAGE));
        // Moves the handle to the next page for the next iteration.
        TIFFReadDirectory(tif.get());
    }
}

// Deterministic filler bytes that are not one repeated value: byte i is (i * 13 + seed) % 256, so
// seed 1 gives 1, 14, 27 and so on.
QByteArray blob(int size, int seed) {
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i) b[i] = char((i * 13 + seed) % 256);
    return b;
}

TEST(TiffTransform, KeepsProfileTextAndMetadataBlocks) {
    const Files files;
    const QByteArray icc = blob(300, 1), xmp = "<x:xmpmeta>kept</x:xmpmeta>",
                     photoshop = blob(40, 2), iptc = blob(32, 3);
    const QByteArray source = makeTiff(files, {makePage(kKinds[0], 16, 8, 4)}, [&](TIFF* tif) {
        TIFFSetField(tif, TIFFTAG_ICCPROFILE, std::uint32_t(icc.size()), icc.constData());
        TIFFSetField(tif, TIFFTAG_XMLPACKET, std::uint32_t(xmp.size()), xmp.constData());
        TIFFSetField(tif, TIFFTAG_PHOTOSHOP, std::uint32_t(photoshop.size()),
                     photoshop.constData());
        TIFFSetField(tif, TIFFTAG_RICHTIFFIPTC, std::uint32_t(iptc.size()), iptc.constData());
        TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, "A described page");
        TIFFSetField(tif, TIFFTAG_ARTIST, "Someone");
        TIFFSetField(tif, TIFFTAG_DATETIME, "2024:01:02 03:04:05");
        TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_RIGHTTOP);
    });
    TiffPtr in = files.open(source, QStringLiteral("source.tif"));
    // Both handles stay open together, under different names in the temporary directory.
    TiffPtr out = files.open(tiff::transform(source, Transform::Rotate90, {}));
    ASSERT_TRUE(in && out);
    // Binary blocks are compared by length and then byte for byte.
    for (ttag_t tag :
         {TIFFTAG_ICCPROFILE, TIFFTAG_XMLPACKET, TIFFTAG_PHOTOSHOP, TIFFTAG_RICHTIFFIPTC}) {
        SCOPED_TRACE(tag);
        std::uint32_t n1 = 0, n2 = 0;
        void *d1 = nullptr, *d2 = nullptr;
        ASSERT_TRUE(TIFFGetField(in.get(), tag, &n1, &d1));
        ASSERT_TRUE(TIFFGetField(out.get(), tag, &n2, &d2));
        ASSERT_EQ(n1, n2);
        // Counts are equal at this point, so n1 bytes are in range on both sides.
        EXPECT_EQ(std::memcmp(d1, d2, n1), 0);
    }
    // Text tags must come back as the same strings.
    for (ttag_t tag : {TIFFTAG_IMAGEDESCRIPTION, TIFFTAG_ARTIST, TIFFTAG_DATETIME}) {
        const char *a = nullptr, *b = nullptr;
        ASSERT_TRUE(TIFFGetField(in.get(), tag, &a));
        ASSERT_TRUE(TIFFGetField(out.get(), tag, &b));
        EXPECT_STREQ(a, b);
    }
    // The stored orientation was applied to the pixels, so the page is upright.
    std::uint16_t orientation = 0;
    ASSERT_TRUE(TIFFGetField(out.get(), TIFFTAG_ORIENTATION, &orientation));
    EXPECT_EQ(orientation, ORIENTATION_TOPLEFT);
}

TEST(TiffTransform, OrientationTagIsComposedWithTheTurnOrKeptOnRequest) {
    const Files files;
    const QByteArray source = makeTiff(files, {makePage(kKinds[0], 16, 8, 4)}, [&](TIFF* tif) {
        TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_RIGHTTOP);  // stored sideways
    });
    // The codec decodes the page as stored, without applying its orientation tag.
    const Image stored = tiff::decode(source, {});
    const struct {
        bool autoOrient;
        Transform pixels;  // how the stored pixels must have moved
        std::uint16_t tag;
    } cases[] = {{true, compose(Transform::Rotate90, Transform::Rotate90), ORIENTATION_TOPLEFT},
                 {false, Transform::Rotate90, ORIENTATION_RIGHTTOP}};
    for (const auto& c : cases) {
        const QByteArray out =
            tiff::transform(source, TurnRequest(Transform::Rotate90, c.autoOrient), {});
        TiffPtr tif = files.open(out);
        ASSERT_TRUE(tif);
        std::uint16_t orientation = 0;
        // Read with TIFF's default, so a result without the tag counts as top-left.
        TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ORIENTATION, &orientation);
        EXPECT_EQ(orientation, c.tag);
        const Image got = tiff::decode(out, {});
        // The result's stored pixels must equal the source's stored pixels moved by the expected
        // transform.
        EXPECT_EQ(got.pixels, stored.transformed(c.pixels).pixels) << c.autoOrient;
    }
}

// Renders a page to 8-bit RGBA through libtiff, top row first; sets `w` and `h` from the tags and
// returns an empty vector when libtiff cannot render the page.
std::vector<std::uint32_t> readRgba(TIFF* tif, std::uint32_t& w, std::uint32_t& h) {
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    std::vector<std::uint32_t> rgba(std::size_t(w) * h);
    if (!TIFFReadRGBAImageOriented(tif, w, h, rgba.data(), ORIENTATION_TOPLEFT, 0)) rgba.clear();
    return rgba;
}

// The largest difference of a colour channel between each pixel of
// `before` (libtiff's RGBA, `w` x `h`) and where `t` puts it in `after`,
// `ow` wide.
int worstTurnedDifference(const std::vector<std::uint32_t>& before, std::uint32_t w,
                          std::uint32_t h, const std::vector<std::uint32_t>& after,
                          std::uint32_t ow, Transform t) {
    int worst = 0;
    for (int y = 0; y < int(h); ++y)
        for (int x = 0; x < int(w); ++x) {
            const Point q = expectedPlace(t, int(w), int(h), x, y);
            // `before` is `w` wide and `after` is `ow` wide, so a transposed result is indexed
            // with its own width.
            const std::uint32_t a = before[std::size_t(y) * w + std::size_t(x)];
            const std::uint32_t b = after[std::size_t(q.y) * ow + std::size_t(q.x)];
            // Only red, green and blue are compared; alpha is not.
            worst = std::max({worst, std::abs(int(TIFFGetR(a)) - int(TIFFGetR(b))),
                              std::abs(int(TIFFGetG(a)) - int(TIFFGetG(b))),
                              std::abs(int(TIFFGetB(a)) - int(TIFFGetB(b)))});
        }
    return worst;
}

// Pages large enough to be written in several strips, sized so that strips
// end at odd rows and, for narrow samples, inside a byte of the source
// rows; and pages libtiff renders to 8-bit RGB(A) first, which must match
// its own rendering moved.
struct StripCase {
    // The sample layout and coding written; for rendered cases its photometric and stride are
    // replaced by the expected RGBA rendering.
    PageKind kind;
    std::uint32_t width, height;
    // True when the result is expected to hold libtiff's 8-bit RGB(A) rendering of the source
    // rather than its own samples.
    bool rendered;
};

// Prints a case by its kind's name.
void PrintTo(const StripCase& c, std::ostream* os) {
    *os << c.kind.name;
}

// With 16 rows per source strip the heights leave short last strips: 2001 rows end in a strip of
// one row, 10481 rows in a strip of one, 1001 in one of nine and 331 in one of eleven.
const StripCase kStripCases[] = {
    {{"rgb16_deflate", 16, 3, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, PLANARCONFIG_CONTIG,
      PREDICTOR_HORIZONTAL},
     301,
     257,
     false},
    {{"separate_planes", 8, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW, PLANARCONFIG_SEPARATE},
     509,
     331,
     false},
    {{"bilevel", 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_PACKBITS}, 150, 10481, false},
    {{"gray4", 4, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW}, 200, 2001, false},
    {{"gray12", 12, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE}, 150, 1001, false},
    {{"pixarlog_rgb", 8, 3, PHOTOMETRIC_RGB, COMPRESSION_PIXARLOG}, 301, 257, true},
    {{"pixarlog_rgba", 8, 4, PHOTOMETRIC_RGB, COMPRESSION_PIXARLOG}, 301, 257, true},
};

class TiffStrips : public ::testing::TestWithParam<StripCase> {};

// Turns pages of many strips in every way and checks the layout of the strips, the coding chosen
// and every sample.
TEST_P(TiffStrips, EveryTransformMovesEveryStripExactly) {
    const StripCase& c = GetParam();
    const Files files;
    Page page = makePage(c.kind, c.width, c.height, 11);
    const QByteArray source = makeTiff(files, {page});
    // For rendered cases the expected samples are libtiff's own RGBA rendering of the source, not
    // the random bytes written.
    if (c.rendered) {
        // What the result must hold: libtiff's premultiplied rendering.
        TiffPtr in = files.open(source, QStringLiteral("source.tif"));
        ASSERT_TRUE(in);
        std::uint32_t w = 0, h = 0;
        const std::vector<std::uint32_t> rgba = readRgba(in.get(), w, h);
        ASSERT_EQ(rgba.size(), std::size_t(c.width) * c.height);
        // The expected page becomes 8-bit RGB with rows of width * samples bytes, e.g. 301 * 4 =
        // 1204 bytes for the RGBA case.
        page.kind.photometric = PHOTOMETRIC_RGB;
        page.stride = std::uint64_t(c.width) * c.kind.samples;
        page.planes[0].resize(page.stride * c.height);
        std::uint8_t* dst = page.planes[0].data();
        for (const std::uint32_t p : rgba) {
            *dst++ = std::uint8_t(TIFFGetR(p));
            *dst++ = std::uint8_t(TIFFGetG(p));
            *dst++ = std::uint8_t(TIFFGetB(p));
            // The alpha channel is kept only for the four-sample case.
            if (c.kind.samples == 4) *dst++ = std::uint8_t(TIFFGetA(p));
        }
    }
    for (Transform t : kAllTransforms) {
        SCOPED_TRACE(transformName(t).toStdString());
        const QByteArray result = tiff::transform(source, t, {});
        TiffPtr tif = files.open(result, QStringLiteral("strips.tif"));
        ASSERT_TRUE(tif);
        // More than two strips per plane: with three separate planes that means more than six
        // strips.
        EXPECT_GT(TIFFNumberOfStrips(tif.get()), std::uint32_t(2 * page.planes.size()));
        const std::vector<ReadPage> pages = readPages(files, result);
        ASSERT_EQ(pages.size(), 1u);
        // Rendered pages take the most compact lossless coding readers share.
        EXPECT_EQ(pages[0].compression,
                  c.rendered ? COMPRESSION_ADOBE_DEFLATE : c.kind.compression);
        if (c.rendered) {
            // Rendered pages also use horizontal prediction.
            EXPECT_EQ(pages[0].predictor, PREDICTOR_HORIZONTAL);
        }
        // Width becomes the source height when the axes swap.
        EXPECT_EQ(pages[0].width, swaps(t) ? c.height : c.width);
        EXPECT_EQ(wrongSamples(page, pages[0], t), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TiffStrips, ::testing::ValuesIn(kStripCases),
                         [](const auto& param) { return std::string(param.param.kind.name); });

// An old-style JPEG page as most of its writers made it: one strip
// holding a whole JPEG stream, tables and all.
QByteArray oldJpegTiff(const Files& files, const QByteArray& stream, int w, int h) {
    // Writes a YCbCr page of 8-bit samples coded with old-style JPEG whose only strip is `stream`,
    // stored raw so the stream's bytes stay untouched.
    const QString path = files.path(QStringLiteral("old.tif"));
    {
        TiffPtr tif(TIFFOpen(path.toLocal8Bit().constData(), "w"));
        TIFFSetField(tif.get(), TIFFTAG_IMAGEWIDTH, std::uint32_t(w));
        TIFFSetField(tif.get(), TIFFTAG_IMAGELENGTH, std::uint32_t(h));
        TIFFSetField(tif.get(), TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
        TIFFSetField(tif.get(), TIFFTAG_COMPRESSION, COMPRESSION_OJPEG);
        // One strip for the whole height.
        TIFFSetField(tif.get(), TIFFTAG_ROWSPERSTRIP, std::uint32_t(h));
        TIFFWriteRawStrip(tif.get(), 0, const_cast<char*>(stream.constData()), stream.size());
    }
    return files.read(QStringLiteral("old.tif"));
}

// Such a page keeps its coefficients where the turn is perfect for its
// blocks, written as a JPEG page of today's kind: lossless and no larger
// than its source. Otherwise it is rendered and written losslessly.
TEST(TiffTransform, OldStyleJpegPagesKeepTheirCoefficientsWhereTheTurnIsPerfect) {
    // A 64 x 20 picture: whole blocks across, but not down.
    const Files files;
    Image picture;
    picture.width = 64;
    picture.height = 20;  // no whole number of blocks down
    picture.pixels.resize(std::size_t(picture.stride()) * 20);
    for (std::size_t i = 0; i < picture.pixels.size(); ++i)
        picture.pixels[i] = std::uint8_t(i * 7 % 251);
    const QByteArray stream = jpeg::encode(picture);
    const QByteArray source = oldJpegTiff(files, stream, 64, 20);
    {
        TiffPtr in = files.open(source, QStringLiteral("check.tif"));
        std::uint32_t w = 0, h = 0;
        // Checks libtiff can render the fixture, so later failures are the turn's, not the
        // fixture's.
        ASSERT_FALSE(readRgba(in.get(), w, h).empty()) << "libtiff cannot read the fixture";
    }
    const struct {
        Transform turn;
        std::uint16_t compression;
    } cases[] = {{Transform::FlipHorizontal, COMPRESSION_JPEG},
                 {Transform::Rotate180, COMPRESSION_ADOBE_DEFLATE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(transformName(c.turn).toStdString());
        const QByteArray result = tiff::transform(source, c.turn, {});
        TiffPtr out = files.open(result);
        ASSERT_TRUE(out);
        EXPECT_EQ(compressionOf(out.get()), c.compression);
        std::uint32_t w = 0, h = 0;
        EXPECT_FALSE(readRgba(out.get(), w, h).empty());
        // Neither case swaps the axes, so the width stays 64.
        EXPECT_EQ(w, 64u);
        // Only coefficient-keeping cases are compared with the JPEG codec's own turn.
        if (c.compression != COMPRESSION_JPEG) continue;
        CodecOptions lossless;
        lossless.losslessOnly = true;
        // The stream the JPEG codec makes from the same stream under lossless-only must appear
        // verbatim in the result, which shows the coefficients were turned rather than re-encoded.
        const QByteArray turned = jpeg::transform(stream, c.turn, lossless);
        EXPECT_NE(result.indexOf(turned), -1) << "the strip is not the turned stream";
        // The turned page may be at most about a kilobyte larger than its source.
        EXPECT_LT(result.size(), source.size() + 1024);
    }
}

// A 4:4:4 JPEG stream of 128 x 48 pixels, restarted after every two rows
// of blocks.
QByteArray restartedJpeg() {
    // 48 rows are 6 rows of 8-pixel blocks; a restart after every 2 block rows makes 3 intervals
    // of 16 pixel rows each, which is why the test below expects 3 strips of 16 rows.
    return test::libjpegStream(
        128, 48, [](jpeg_compress_struct& c) { c.restart_in_rows = 2; },
        [](std::size_t i, std::size_t y) { return i * 5 + y * 9 + (i / 3) * y; });
}

// An old-style JPEG page whose strips are the given pieces of one stream,
// laid out in the file in order or, where asked, the first strip last.
QByteArray oldJpegStrips(const Files& files, const std::vector<QByteArray>& strips,
                         std::uint32_t rowsPerStrip, bool firstLast) {
    // Writes a 128 x 48 old-style JPEG YCbCr page whose strip i holds strips[i].
    const QString path = files.path(QStringLiteral("strips-old.tif"));
    {
        TiffPtr tif(TIFFOpen(path.toLocal8Bit().constData(), "w"));
        TIFFSetField(tif.get(), TIFFTAG_IMAGEWIDTH, std::uint32_t(128));
        TIFFSetField(tif.get(), TIFFTAG_IMAGELENGTH, std::uint32_t(48));
        TIFFSetField(tif.get(), TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
        TIFFSetField(tif.get(), TIFFTAG_COMPRESSION, COMPRESSION_OJPEG);
        // One chroma sample per pixel in both directions, matching the 4:4:4 stream.
        TIFFSetField(tif.get(), TIFFTAG_YCBCRSUBSAMPLING, 1, 1);
        TIFFSetField(tif.get(), TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
        std::vector<std::uint32_t> order(strips.size());
        for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        // Rotating the order gives 1, 2, 0: strip 0 is still strip 0 in the directory, but its
        // bytes come last in the file.
        if (firstLast) std::rotate(order.begin(), order.begin() + 1, order.end());
        // Each raw strip is appended in the order given, so the strip offsets follow that file
        // order.
        for (std::uint32_t i : order)
            TIFFWriteRawStrip(tif.get(), i, const_cast<char*>(strips[i].constData()),
                              strips[i].size());
    }
    return files.read(QStringLiteral("strips-old.tif"));
}

// Pages in several strips, each strip its own run of coded rows as old
// writers laid them out, keep their coefficients as one-strip pages do;
// strips out of order are rendered.
TEST(TiffTransform, OldStyleJpegPagesInSeveralStripsKeepTheirCoefficients) {
    // Cuts one restarted stream into strips and turns old-style JPEG pages built from them, in
    // file order and with the first strip last.
    const Files files;
    const QByteArray stream = restartedJpeg();
    // The strips are the stream cut at its restart markers, the markers left out.
    std::vector<QByteArray> strips;
    // Scans for the next restart marker: 0xFF followed by a byte whose top five bits are 0xD0,
    // that is 0xD0 to 0xD7.
    for (qsizetype from = 0;;) {
        // The first search starts two bytes in, past the start-of-image marker; later ones start
        // two bytes past the marker just removed.
        qsizetype next = from + 2;
        while (next + 1 < stream.size() &&
               !(stream[next] == '\xFF' && (std::uint8_t(stream[next + 1]) & 0xF8) == 0xD0))
            ++next;
        // No marker left: the rest of the stream, end marker included, is the last strip.
        if (next + 1 >= stream.size()) {
            strips.push_back(stream.sliced(from));
            break;
        }
        // The strip runs up to the marker, which is dropped; the next strip starts just after it.
        strips.push_back(stream.sliced(from, next - from));
        from = next + 2;
    }
    // Three restart intervals give three strips, the first also holding the stream's headers and
    // tables.
    ASSERT_EQ(strips.size(), 3u);
    const struct {
        const char* name;
        std::vector<QByteArray> strips;
        std::uint32_t rowsPerStrip;
        bool firstLast;
        std::uint16_t compression;
    } cases[] = {
        {"in order", strips, 16, false, COMPRESSION_JPEG},
        {"first strip last", strips, 16, true, COMPRESSION_ADOBE_DEFLATE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray source = oldJpegStrips(files, c.strips, c.rowsPerStrip, c.firstLast);
        TiffPtr in = files.open(source, QStringLiteral("check.tif"));
        std::uint32_t w = 0, h = 0;
        // libtiff's own rendering of the source, the reference for every turn.
        const std::vector<std::uint32_t> before = readRgba(in.get(), w, h);
        ASSERT_FALSE(before.empty()) << "libtiff cannot read the fixture";
        for (Transform t : kAllTransforms) {
            SCOPED_TRACE(transformName(t).toStdString());
            const QByteArray result = tiff::transform(source, t, {});
            TiffPtr out = files.open(result);
            ASSERT_TRUE(out);
            EXPECT_EQ(compressionOf(out.get()), c.compression);
            std::uint32_t ow = 0, oh = 0;
            const std::vector<std::uint32_t> after = readRgba(out.get(), ow, oh);
            // Width and height of the result swap exactly when the transform swaps axes.
            ASSERT_EQ(ow, swaps(t) ? h : w);
            ASSERT_EQ(oh, swaps(t) ? w : h);
            // The coefficients are the source's; the pixels differ by rounding
            // alone: libtiff turns the old page's YCbCr into RGB itself,
            // libjpeg the new page's, and a transposed block's inverse DCT
            // rounds its passes in the other order.
            EXPECT_LE(worstTurnedDifference(before, w, h, after, ow, t), 2);
            if (compressionOf(out.get()) == COMPRESSION_JPEG) {
                // Only results that kept JPEG coding are held to the size bound.
                EXPECT_LT(result.size(), source.size() + 1024);
            }
        }
    }
}

TEST(TiffTransform, JpegPagesAreEncodedAgainAsJpeg) {
    const Files files;
    // An 8-bit RGB page of 48 x 32 whose strips of 16 rows are whole JPEG block rows.
    Page page = makePage(kKinds[0], 48, 32, 5);
    for (std::uint32_t y = 0; y < 32; ++y)
        for (std::uint32_t x = 0; x < 48; ++x) {
            std::uint8_t* p = page.planes[0].data() + y * page.stride + x * 3;
            // A smooth gradient: red follows x, green follows y, blue is 128 + x, so JPEG at
            // quality 95 stays close to it.
            p[0] = std::uint8_t(x * 5), p[1] = std::uint8_t(y * 7), p[2] = std::uint8_t(128 + x);
        }
    // Turns the fixture into a JPEG page with YCbCr photometric; the samples written are still
    // RGB.
    page.kind.compression = COMPRESSION_JPEG;
    page.kind.photometric = PHOTOMETRIC_YCBCR;
    const QByteArray source = makeTiff(files, {page}, [](TIFF* tif) {
        TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 95);
        // libtiff's JPEG color mode makes it accept RGB rows and convert them to YCbCr itself.
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    });
    TiffPtr in = files.open(source, QStringLiteral("source.tif"));
    std::uint32_t w = 0, h = 0;
    const std::vector<std::uint32_t> before = readRgba(in.get(), w, h);
    // libtiff must render the JPEG source for it to serve as the reference.
    ASSERT_FALSE(before.empty());
    for (Transform t : kAllTransforms) {
        SCOPED_TRACE(transformName(t).toStdString());
        TiffPtr out = files.open(tiff::transform(source, t, {}));
        ASSERT_TRUE(out);
        EXPECT_EQ(compressionOf(out.get()), COMPRESSION_JPEG);
        std::uint16_t photometric = 0;
        TIFFGetField(out.get(), TIFFTAG_PHOTOMETRIC, &photometric);
        EXPECT_EQ(photometric, PHOTOMETRIC_YCBCR);
        std::uint32_t ow = 0, oh = 0;
        const std::vector<std::uint32_t> after = readRgba(out.get(), ow, oh);
        ASSERT_EQ(ow, swaps(t) ? h : w);
        ASSERT_EQ(oh, swaps(t) ? w : h);
        // Re-encoding is lossy, so a turned pixel may differ by up to 16 in any channel.
        EXPECT_LE(worstTurnedDifference(before, w, h, after, ow, t), 16);
    }

    // The re-encode is told, and refused where only lossless turns are
    // asked for, even when the JPEG page follows a page kept exactly; a file
    // without such a page is lossless.
    const QByteArray mixed = makeTiff(files, {makePage(kKinds[0], 20, 10, 1), page}, [](TIFF* tif) {
        TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 95);
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    });
    const QByteArray plain = makeTiff(files, {makePage(kKinds[0], 20, 10, 1)});
    // Source and mixed hold a JPEG page; plain does not.
    for (const QByteArray* file : {&source, &mixed, &plain}) {
        TurnNotes notes;
        TurnRequest request(Transform::Rotate90);
        request.notes = &notes;
        EXPECT_FALSE(tiff::transform(*file, request, {}).isEmpty());
        // The notes report re-encoding, with the given reason, for files with a JPEG page only.
        EXPECT_EQ(notes.reencoded, file != &plain);
        EXPECT_EQ(notes.reason, file != &plain ? QStringLiteral("JPEG-compressed TIFF pages are "
                                                                "compressed again")
                                               : QString());
        CodecOptions losslessOnly;
        losslessOnly.losslessOnly = true;
        // Without a JPEG page, lossless-only is no obstacle.
        if (file == &plain) {
            EXPECT_FALSE(tiff::transform(*file, Transform::Rotate90, losslessOnly).isEmpty());
            continue;
        }
        // With a JPEG page, lossless-only must throw at the save stage, its message ending in the
        // same reason the notes carry.
        try {
            tiff::transform(*file, Transform::Rotate90, losslessOnly);
            ADD_FAILURE() << "a JPEG page was re-encoded under lossless-only";
        } catch (const ImageError& e) {
            EXPECT_EQ(e.stage(), Stage::Save);
            EXPECT_TRUE(e.message().endsWith("JPEG-compressed TIFF pages are compressed again"))
                << e.message().toStdString();
        }
    }
}

// ---- The engine's LZW coder ---------------------------------------------------------

// libtiff's warnings while a strip is read: its LZW reader warns, and
// carries on, where a stream ends early or holds a wrong code.
int gLibtiffWarnings = 0;
// Counts warnings in place of libtiff's own handler; the arguments are not used.
void countWarning(const char*, const char*, va_list) {
    ++gLibtiffWarnings;
}

// One strip of `rows` rows coded by the engine, in a file libtiff then reads:
// the samples it reads back, or nothing where it failed or warned.
std::optional<std::vector<std::uint8_t>> readBackLzw(const Files& files,
                                                     const std::vector<std::uint8_t>& samples,
                                                     std::uint32_t rows, int bits, int perPixel,
                                                     bool predictor, bool bigEndian) {
    // Bytes per row; the pixel width follows from it: 61 RGB pixels of 8 bits make 183 bytes, of
    // 16 bits 366.
    const std::size_t stride = samples.size() / rows;
    const auto width = std::uint32_t(stride / std::size_t(perPixel * bits / 8));
    // Starts as the samples themselves, which is what the file holds when neither prediction nor
    // byte order changes them.
    std::vector<std::uint8_t> coded(samples);
    // Where prediction or the file's byte order changes them, the samples are first turned into
    // what the file stores.
    if (tiff::samplesChangeForFile(bits, predictor, bigEndian))
        tiff::fileSamples(samples.data(), coded.data(), rows, stride, perPixel, bits, predictor,
                          bigEndian);
    const std::uint8_t* input = coded.data();
    tiff::LzwCoder coder;
    // Sized for the coder's worst case, then cut to the bytes it actually wrote.
    std::vector<std::uint8_t> strip(tiff::LzwCoder::worstSize(samples.size()));
    strip.resize(coder.code(input, samples.size(), strip.data()));

    const QByteArray path = files.path(QStringLiteral("lzw.tif")).toLocal8Bit();
    {
        // "wb" and "wl" force a big- or little-endian file, the byte order fileSamples wrote the
        // samples in.
        const TiffPtr out(TIFFOpen(path.constData(), bigEndian ? "wb" : "wl"));
        if (!out) return std::nullopt;
        TIFFSetField(out.get(), TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(out.get(), TIFFTAG_IMAGELENGTH, rows);
        TIFFSetField(out.get(), TIFFTAG_ROWSPERSTRIP, rows);
        TIFFSetField(out.get(), TIFFTAG_BITSPERSAMPLE, bits);
        TIFFSetField(out.get(), TIFFTAG_SAMPLESPERPIXEL, perPixel);
        TIFFSetField(out.get(), TIFFTAG_PHOTOMETRIC,
                     perPixel == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
        TIFFSetField(out.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(out.get(), TIFFTAG_COMPRESSION, COMPRESSION_LZW);
        if (predictor) TIFFSetField(out.get(), TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        // Written raw, so libtiff stores the engine's code untouched and only its reader is
        // involved.
        if (TIFFWriteRawStrip(out.get(), 0, strip.data(), tmsize_t(strip.size())) < 0)
            return std::nullopt;
    }
    const TiffPtr in(TIFFOpen(path.constData(), "r"));
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> read(samples.size());
    // Reset so only warnings from this read are counted.
    gLibtiffWarnings = 0;
    const TIFFErrorHandler before = TIFFSetWarningHandler(countWarning);
    const tmsize_t got = TIFFReadEncodedStrip(in.get(), 0, read.data(), tmsize_t(read.size()));
    // Restores the previous handler so later tests see libtiff's usual warnings.
    TIFFSetWarningHandler(before);
    // A short read or any warning counts as failure, since libtiff's LZW reader carries on after
    // problems it only warns about.
    if (got != tmsize_t(read.size()) || gLibtiffWarnings != 0) return std::nullopt;
    return read;
}

TEST(TiffLzw, LibtiffReadsBackWhatTheCoderWrites) {
    const Files files;
    std::mt19937 random(11);
    // A random walk from 128 in steps of -spread..+spread, clamped to 0..255: spread 2 gives
    // smooth data with long repeats, spread 128 nearly noise.
    const auto bytes = [&](std::size_t n, int spread) {
        std::vector<std::uint8_t> v(n);
        int value = 128;
        for (auto& b : v) {
            value = std::clamp(value + int(random() % unsigned(2 * spread + 1)) - spread, 0, 255);
            b = std::uint8_t(value);
        }
        return v;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> data;
    };
    const Case cases[] = {
        {"one byte", {42}},
        {"two bytes", {7, 7}},
        // Strings one byte longer each time: codes past 9 bits, no clear.
        {"one long run", std::vector<std::uint8_t>(200000, 0)},
        // The table fills again and again.
        {"noise", bytes(300000, 128)},
        {"smooth", bytes(300000, 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One row of 8-bit grey samples, no predictor, little-endian: the strip is the bytes as
        // they are.
        const auto back = readBackLzw(files, c.data, 1, 8, 1, false, false);
        ASSERT_TRUE(back.has_value());
        EXPECT_TRUE(*back == c.data);
    }
}

// Until its first look at how well it compresses, after 10000 bytes,
// libtiff's coder makes the one stream plain LZW makes: the engine's must be
// the same bytes, to the width of the end code.
TEST(TiffLzw, ShortStripsAreTheBytesLibtiffCodes) {
    const Files files;
    std::mt19937 random(3);
    // 5200 bytes below 200, so not every byte value appears.
    std::vector<std::uint8_t> noise(5200);
    for (auto& b : noise) b = std::uint8_t(random() % 200);
    const QByteArray path = files.path(QStringLiteral("libtiff.tif")).toLocal8Bit();
    tiff::LzwCoder coder;
    std::vector<std::uint8_t> ours(tiff::LzwCoder::worstSize(noise.size()));
    // Every length up to past the first clear: the stream ends at every
    // count of codes, those where the codes widen or the table clears among
    // them.
    int wrong = 0;
    // Writes a one-row page of every width from 1 to 5200 with libtiff's own LZW coder.
    for (std::uint32_t n = 1; n <= noise.size(); ++n) {
        {
            const TiffPtr out(TIFFOpen(path.constData(), "w"));
            ASSERT_TRUE(out);
            TIFFSetField(out.get(), TIFFTAG_IMAGEWIDTH, n);
            TIFFSetField(out.get(), TIFFTAG_IMAGELENGTH, 1);
            TIFFSetField(out.get(), TIFFTAG_ROWSPERSTRIP, 1);
            TIFFSetField(out.get(), TIFFTAG_BITSPERSAMPLE, 8);
            TIFFSetField(out.get(), TIFFTAG_SAMPLESPERPIXEL, 1);
            TIFFSetField(out.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
            TIFFSetField(out.get(), TIFFTAG_COMPRESSION, COMPRESSION_LZW);
            ASSERT_GE(TIFFWriteEncodedStrip(out.get(), 0, noise.data(), tmsize_t(n)), 0);
        }
        const TiffPtr in(TIFFOpen(path.constData(), "r"));
        ASSERT_TRUE(in);
        // Reads back libtiff's coded strip untouched.
        std::vector<std::uint8_t> theirs(std::size_t(TIFFRawStripSize64(in.get(), 0)));
        ASSERT_EQ(TIFFReadRawStrip(in.get(), 0, theirs.data(), tmsize_t(theirs.size())),
                  tmsize_t(theirs.size()));
        const std::size_t size = coder.code(noise.data(), n, ours.data());
        // The four-iterator equal also requires the same length, so a longer or shorter code
        // counts as wrong.
        wrong += !std::equal(ours.begin(), ours.begin() + std::ptrdiff_t(size), theirs.begin(),
                             theirs.end());
    }
    EXPECT_EQ(wrong, 0);
}

TEST(TiffLzw, SamplesAreDifferencedAndOrderedAsTheFileSays) {
    const Files files;
    std::mt19937 random(5);
    struct Case {
        int bits, perPixel;
        bool predictor, bigEndian;
    };
    // 8- and 16-bit samples, one to four per pixel, with and without prediction, in both byte
    // orders.
    const Case cases[] = {{8, 3, true, false}, {8, 1, true, true},   {16, 3, true, false},
                          {16, 3, true, true}, {16, 1, false, true}, {16, 4, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.bits << " bits, " << c.perPixel << " samples"
                     << (c.predictor ? ", predictor" : "") << (c.bigEndian ? ", big-endian" : ""));
        const std::uint32_t rows = 9;
        // Nine rows of 61 pixels: for 16 bits and 4 samples, 9 * 61 * 4 * 2 = 4392 bytes.
        std::vector<std::uint8_t> samples(std::size_t(rows) * 61 * c.perPixel * c.bits / 8);
        for (auto& b : samples) b = std::uint8_t(random());
        const auto back =
            readBackLzw(files, samples, rows, c.bits, c.perPixel, c.predictor, c.bigEndian);
        ASSERT_TRUE(back.has_value());
        // libtiff, undoing prediction and byte order itself, must give back the samples exactly.
        EXPECT_TRUE(*back == samples);
    }
}

// ---- Decoding and encoding ----------------------------------------------------------

// Written to a format of one picture, a document of several pages is
// refused rather than cut to its first page; one page is still converted.
TEST(TiffDecode, PagesAreNotCutToOneInAnotherFormat) {
    const Files files;
    const QByteArray twoPages =
        makeTiff(files, {makePage(kKinds[0], 20, 10, 1), makePage(kKinds[2], 7, 13, 2)});
    try {
        // Converting two pages to BMP must throw at the save stage with a message naming the page
        // count and the format.
        convert(twoPages, FileFormat::Bmp, TurnRequest(Transform::Rotate90), {});
        ADD_FAILURE() << "a second page was dropped";
    } catch (const ImageError& e) {
        EXPECT_EQ(e.stage(), Stage::Save);
        EXPECT_EQ(e.message(), QStringLiteral("The picture has 2 pages, and a BMP file holds only "
                                              "one: the other pages would be lost"));
    }
    // TIFF can hold both pages, so the same conversion to TIFF succeeds.
    EXPECT_FALSE(
        convert(twoPages, FileFormat::Tiff, TurnRequest(Transform::Rotate90), {}).isEmpty());
    const QByteArray onePage = makeTiff(files, {makePage(kKinds[0], 20, 10, 1)});
    // A single page converts to BMP.
    EXPECT_FALSE(convert(onePage, FileFormat::Bmp, TurnRequest(Transform::Rotate90), {}).isEmpty());
}

TEST(TiffDecode, FirstPageInItsLayoutWithProfileAndOrientation) {
    const Files files;
    struct Case {
        PageKind kind;
        Image::Layout layout;
        std::uint16_t orientation;
        bool autoOrient;
        Transform expected;
    };
    // Two layouts, upright, sideways and transposed, and one sideways page with auto-orientation
    // off, which must stay as stored.
    const Case cases[] = {
        {kKinds[0], Image::Layout::Rgb8, ORIENTATION_TOPLEFT, true, Transform::Identity},
        {kKinds[2], Image::Layout::Gray8, ORIENTATION_TOPLEFT, true, Transform::Identity},
        {kKinds[0], Image::Layout::Rgb8, ORIENTATION_RIGHTTOP, true, Transform::Rotate90},
        {kKinds[0], Image::Layout::Rgb8, ORIENTATION_LEFTTOP, true, Transform::Transpose},
        {kKinds[2], Image::Layout::Gray8, ORIENTATION_RIGHTTOP, false, Transform::Identity},
    };
    const QByteArray icc = blob(200, 9);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind.name) + " orientation " + std::to_string(c.orientation));
        // A 19 x 11 first page, followed by a 5 x 5 page that decoding must not take.
        const Page page = makePage(c.kind, 19, 11, 6);
        const QByteArray source =
            makeTiff(files, {page, makePage(c.kind, 5, 5, 7)}, [&](TIFF* tif) {
                TIFFSetField(tif, TIFFTAG_ORIENTATION, c.orientation);
                TIFFSetField(tif, TIFFTAG_ICCPROFILE, std::uint32_t(icc.size()), icc.constData());
            });
        // The codec reads the page as stored; the pipeline applies the
        // first page's orientation through the one rule.
        EXPECT_EQ(tiff::storedOrientation(source), c.orientation);
        // Decodes the page as stored, then moves it by the pixel turn orientTurn derives from the
        // stored tag, an identity request and the case's auto-orient flag.
        const Image image = tiff::decode(source, {})
                                .transformed(orientTurn(tiff::storedOrientation(source),
                                                        Transform::Identity, c.autoOrient)
                                                 .pixels);
        ASSERT_EQ(image.layout, c.layout);
        EXPECT_EQ(image.iccProfile, icc);
        ASSERT_EQ(image.width, swaps(c.expected) ? 11 : 19);
        ASSERT_EQ(image.height, swaps(c.expected) ? 19 : 11);
        // 3 bytes for RGB, 1 for grey.
        const int n = image.bytesPerPixel();
        int wrong = 0;
        for (int y = 0; y < 11; ++y)
            for (int x = 0; x < 19; ++x) {
                const Point q = expectedPlace(c.expected, 19, 11, x, y);
                // Each source pixel must equal the decoded pixel at the place the expected
                // transform gives.
                wrong +=
                    std::memcmp(
                        page.planes[0].data() + std::size_t(y) * page.stride + std::size_t(x * n),
                        image.pixels.data() + (q.y * image.width + q.x) * n, std::size_t(n)) != 0;
            }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(TiffEncode, WritesEachLayoutAsLzwWithPredictor) {
    const Files files;
    struct Case {
        Image::Layout layout;
        std::uint16_t samples, photometric;
        std::vector<std::uint16_t> extra;
    };
    const Case cases[] = {
        {Image::Layout::Gray8, 1, PHOTOMETRIC_MINISBLACK, {}},
        {Image::Layout::Rgb8, 3, PHOTOMETRIC_RGB, {}},
        {Image::Layout::Rgba8, 4, PHOTOMETRIC_RGB, {EXTRASAMPLE_UNASSALPHA}},
        {Image::Layout::Cmyk8, 4, PHOTOMETRIC_SEPARATED, {}},
    };
    // Encodes a random 29 x 17 picture in every layout and checks what libtiff reads.
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.layout));
        Image image;
        image.width = 29;
        image.height = 17;
        image.layout = c.layout;
        image.iccProfile = blob(120, 4);
        std::mt19937 random(3);
        // Random pixels with a fixed seed for every layout.
        image.pixels.resize(std::size_t(image.stride() * image.height));
        for (auto& v : image.pixels) v = std::uint8_t(random());
        const QByteArray encoded = tiff::encode(image);
        const std::vector<ReadPage> pages = readPages(files, encoded);
        ASSERT_EQ(pages.size(), 1u);
        const ReadPage& p = pages[0];
        EXPECT_EQ(p.bits, 8);
        EXPECT_EQ(p.samples, c.samples);
        EXPECT_EQ(p.photometric, c.photometric);
        EXPECT_EQ(p.compression, COMPRESSION_LZW);
        EXPECT_EQ(p.predictor, PREDICTOR_HORIZONTAL);
        // Only RGBA declares an extra sample, as unassociated alpha; CMYK has none.
        EXPECT_EQ(p.extra, c.extra);
        ASSERT_EQ(p.planes.size(), 1u);
        // The decoded rows, read by libtiff with prediction undone, must equal the picture's bytes
        // in one run.
        EXPECT_TRUE(std::equal(image.pixels.begin(), image.pixels.end(), p.planes[0].begin()));
        // The ICC profile must survive the round trip through the codec's own decoder.
        EXPECT_EQ(tiff::decode(encoded, {}).iccProfile, image.iccProfile);
    }
}

TEST(TiffErrors, BadInputsAreLoadErrors) {
    const Files files;
    const QByteArray good = makeTiff(files, {makePage(kKinds[0], 37, 23, 8)});
    // Image data comes first in the file, right after the header: spoil some
    // of a fax page's code words, which libtiff reports and then papers over.
    QByteArray badFax = makeTiff(files, {makePage(kKinds[4], 64, 64, 9)});
    // Flips bits in 28 bytes of the fax page's coded data.
    for (int i = 12; i < 40; ++i) badFax[i] = char(badFax[i] ^ 0x5A);
    // Every case must fail with a load error in both the transform and the decoder; only the "over
    // the limit" case gives 100 where the others give 1 << 30.
    test::expectLoadErrors(
        {
            {"truncated", good.left(good.size() / 2), 1u << 30},
            {"garbage", QByteArray(300, '\x5a'), 1u << 30},
            {"header then garbage", QByteArray("II*\0", 4) + QByteArray(200, '\xff'), 1u << 30},
            {"over the limit", good, 100},
            {"damaged fax data", badFax, 1u << 30},
        },
        tiff::transform, tiff::decode);
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// A scanner's or camera's tags, put where they belong (EXIF and GPS
// sub-directories) by Exiv2 rather than by the code under test.
QByteArray withCameraTags(const QByteArray& tiffFile) {
    // Opens the file from memory, adds camera and GPS tags and lets Exiv2 write them into its
    // in-memory copy.
    const auto image = Exiv2::ImageFactory::open(
        reinterpret_cast<const Exiv2::byte*>(tiffFile.constData()), long(tiffFile.size()));
    image->readMetadata();
    Exiv2::ExifData exif = image->exifData();
    exif["Exif.Photo.DateTimeOriginal"] = "2026:05:04 10:11:12";
    exif["Exif.Photo.ExposureTime"] = Exiv2::URational(1, 125);
    exif["Exif.Photo.UserComment"] = "charset=Ascii scanned at the archive";
    // Pixel dimensions match the 16 x 8 page the tests use.
    exif["Exif.Photo.PixelXDimension"] = uint32_t(16);
    exif["Exif.Photo.PixelYDimension"] = uint32_t(8);
    exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
    // Exiv2 parses the text into three fractions.
    exif["Exif.GPSInfo.GPSLatitude"] = "52/1 30/1 15/1";
    image->setExifData(exif);
    image->writeMetadata();
    Exiv2::BasicIo& io = image->io();
    // Rewinds Exiv2's buffer and reads it whole: the source file with the new tags.
    io.seek(0, Exiv2::BasicIo::beg);
    const Exiv2::DataBuf buf = io.read(long(io.size()));
    return QByteArray(reinterpret_cast<const char*>(buf.pData_), buf.size_);
}

// All EXIF tags Exiv2 finds in the file.
Exiv2::ExifData exifOf(const QByteArray& file) {
    const auto image = Exiv2::ImageFactory::open(
        reinterpret_cast<const Exiv2::byte*>(file.constData()), long(file.size()));
    image->readMetadata();
    return image->exifData();
}

std::string valueOf(const Exiv2::ExifData& exif, const char* key) {
    const auto it = exif.findKey(Exiv2::ExifKey(key));
    // "<absent>" stands in for a missing tag, so comparisons show what went missing.
    return it == exif.end() ? "<absent>" : it->toString();
}

}  // namespace

TEST(TiffTransform, KeepsCameraAndGpsDirectories) {
    const Files files;
    const QByteArray plain = makeTiff(files, {makePage(kKinds[0], 16, 8, 4)});
    const QByteArray source = withCameraTags(plain);
    const Exiv2::ExifData before = exifOf(source);
    // Confirms Exiv2 wrote the GPS directory before the turn is checked.
    ASSERT_EQ(valueOf(before, "Exif.GPSInfo.GPSLatitudeRef"), "N");
    // One turn that swaps the axes and one that does not.
    for (Transform t : {Transform::Rotate90, Transform::FlipVertical}) {
        SCOPED_TRACE(transformName(t).toStdString());
        const QByteArray out = tiff::transform(source, t, {});
        const Exiv2::ExifData after = exifOf(out);
        // Fractions included: 1/125 must not come back as a float's approximation.
        for (const char* key :
             {"Exif.Photo.DateTimeOriginal", "Exif.Photo.ExposureTime", "Exif.Photo.UserComment",
              "Exif.GPSInfo.GPSLatitudeRef", "Exif.GPSInfo.GPSLatitude"})
            EXPECT_EQ(valueOf(after, key), valueOf(before, key)) << key;
        // The pixel width follows the turned width: 8 after an axis swap, else 16.
        EXPECT_EQ(valueOf(after, "Exif.Photo.PixelXDimension"), swapsAxes(t) ? "8" : "16");
        // The turned file's pixels must be the source's moved by the same transform.
        EXPECT_EQ(tiff::decode(out, {}).pixels, tiff::decode(source, {}).transformed(t).pixels);
    }
}

TEST(TiffTransform, SourceLetGoBeforeTheLastPageIsWrittenGivesTheSameFile) {
    // Two pages, the first with camera tags whose fractions are restored
    // from the source after every page is written.
    const Files files;
    const QByteArray source = withCameraTags(
        makeTiff(files, {makePage(kKinds[0], 16, 8, 4), makePage(kKinds[0], 9, 5, 7)}));
    for (Transform t : {Transform::Rotate90, Transform::FlipHorizontal}) {
        SCOPED_TRACE(transformName(t).toStdString());
        // A copy of its own, freed when the codec lets go, so a read after
        // that is a read of freed memory.
        QByteArray owned(source.constData(), source.size());
        TurnRequest request(t);
        bool released = false;
        // Called by the codec when it no longer needs the source; clearing `owned` then frees its
        // only copy.
        request.releaseSource = [&] {
            released = true;
            owned = QByteArray();
        };
        const QByteArray out = tiff::transform(owned, request, {});
        // The codec must have let go during the turn.
        EXPECT_TRUE(released);
        // The result must match a turn whose source stays alive throughout.
        EXPECT_EQ(out, tiff::transform(source, t, {}));
    }
}

}  // namespace tarnwick

// ---- Metadata kept byte for byte -------------------------------------------

namespace tarnwick {
namespace {

// A little-endian TIFF put together by hand: libtiff would neither write a
// private tag nor leave a maker note where its offsets expect it.
class TiffBytes {
  public:
    // One directory entry: tag, TIFF type code, count and the value's bytes.
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t count;
        QByteArray value;  // in file order; placed after the directory when over 4 bytes
    };
    // The value's bytes as held in memory, two or four of them.
    static QByteArray u16(std::uint16_t v) { return QByteArray(reinterpret_cast<char*>(&v), 2); }
    static QByteArray u32(std::uint32_t v) { return QByteArray(reinterpret_cast<char*>(&v), 4); }

    // The 8-byte header; its first-directory offset stays zero until a test writes it at offset 4.
    QByteArray bytes = QByteArray("II*\0\0\0\0\0", 8);

    // Appends a block and returns its offset, first padding to an even offset as TIFF offsets are
    // word-aligned: after the header, 96 pixel bytes land at 8 and the next block at 104.
    std::uint32_t add(const QByteArray& data) {
        if (bytes.size() % 2) bytes.append('\0');
        const auto at = std::uint32_t(bytes.size());
        bytes.append(data);
        return at;
    }
    // A directory and its values; entries given in tag order.
    std::uint32_t directory(const std::vector<Entry>& entries) {
        // Values too large for their entry, collected to follow the directory.
        QByteArray values;
        // Reserves the directory: a 2-byte count, 12 bytes per entry and a 4-byte next offset; 3
        // entries take 2 + 36 + 4 = 42 bytes, always an even size.
        const std::uint32_t at = add(QByteArray(int(2 + 12 * entries.size() + 4), '\0'));
        std::uint32_t valueAt = at + std::uint32_t(2 + 12 * entries.size() + 4);
        QByteArray d = u16(std::uint16_t(entries.size()));
        for (const Entry& e : entries) {
            d += u16(e.tag) + u16(e.type) + u32(e.count);
            // Values of up to 4 bytes sit in the entry itself, padded with zeros to 4.
            if (e.value.size() <= 4) {
                d += e.value + QByteArray(4 - int(e.value.size()), '\0');
            } else {
                // Larger values are stored after the directory and the entry holds their offset,
                // each value padded to an even length.
                d += u32(valueAt + std::uint32_t(values.size()));
                values += e.value;
                if (values.size() % 2) values.append('\0');
            }
        }
        // A next-directory offset of zero makes this the last directory in its chain.
        d += u32(0);
        // Fills the reserved space, then appends the large values right after it.
        bytes.replace(at, d.size(), d);
        bytes.append(values);
        return at;
    }
    // The directory of a page of 8 x 4 uncompressed RGB samples in one strip,
    // with `more` entries among its own in tag order.
    std::uint32_t rgbPage(std::uint32_t stripAt, std::uint32_t stripBytes,
                          std::vector<Entry> more) {
        // Nine entries describing 8-bit RGB samples in one uncompressed strip at `stripAt` of
        // `stripBytes` bytes.
        std::vector<Entry> entries{
            {256, 3, 1, u16(8)}, {257, 3, 1, u16(4)}, {258, 3, 3, u16(8) + u16(8) + u16(8)},
            {259, 3, 1, u16(1)}, {262, 3, 1, u16(2)}, {273, 4, 1, u32(stripAt)},
            {277, 3, 1, u16(3)}, {278, 3, 1, u16(4)}, {279, 4, 1, u32(stripBytes)}};
        entries.insert(entries.end(), more.begin(), more.end());
        // Sorted into ascending tag order, which the directory expects; being stable, equal tags
        // keep the order given.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
        return directory(entries);
    }
};

// Numerator then denominator, 8 bytes, so a rational always goes after its directory.
QByteArray rational(std::uint32_t n, std::uint32_t d) {
    return TiffBytes::u32(n) + TiffBytes::u32(d);
}

// A page of 8 x 4 RGB samples with camera, GPS, IPTC, XMP and private tags,
// and a maker note whose one offset counts from the start of the file.
struct CameraTiff {
    QByteArray file;
    // Offset of the maker note's bytes in the finished file, where every turned file must hold
    // them too.
    std::uint32_t makerNoteAt = 0;
    QByteArray makerNote;
};

CameraTiff cameraTiff() {
    TiffBytes t;
    QByteArray pixels;
    // 96 bytes: 8 x 4 pixels of 3 samples, byte i being i * 5.
    for (int i = 0; i < 8 * 4 * 3; ++i) pixels.append(char(i * 5));
    const std::uint32_t strip = t.add(pixels);
    // What the maker note points at, outside the note itself.
    const std::uint32_t secret = t.add(QByteArray("maker's private block"));
    CameraTiff out;
    // The note carries the absolute offset of `secret`, so moving either would break it.
    out.makerNote = QByteArray("TWMK\x01\x00", 6) + TiffBytes::u32(secret) + QByteArray("end!");
    // The GPS directory, with one entry of three fractions.
    const std::uint32_t gps =
        t.directory({{0, 1, 4, QByteArray("\x02\x02\x00\x00", 4)},
                     {1, 2, 2, QByteArray("N\0", 2)},
                     {2, 5, 3, rational(52, 1) + rational(13, 1) + rational(2711, 100)}});
    // The camera directory: a date text, the maker note, the pixel size 8 and 4, and two
    // fractions.
    const std::uint32_t exif =
        t.directory({{0x9003, 2, 20, QByteArray("2024:05:01 10:00:00\0", 20)},
                     {0x927C, 7, std::uint32_t(out.makerNote.size()), out.makerNote},
                     {0xA002, 3, 1, TiffBytes::u16(8)},
                     {0xA003, 3, 1, TiffBytes::u16(4)},
                     {0xA20E, 5, 1, rational(4000, 3)},
                     {0xA20F, 5, 1, rational(5000, 3)}});
    const QByteArray xmp =
        "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
        "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
        "rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/' "
        "xmlns:tiff='http://ns.adobe.com/tiff/1.0/' tiff:Orientation='1'><dc:subject><rdf:Bag>"
        "<rdf:li>tree</rdf:li></rdf:Bag></dc:subject></rdf:Description></rdf:RDF></x:xmpmeta>"
        "<?xpacket end='w'?>";
    const QByteArray iptc = QByteArray("\x1C\x02\x00\x00\x02\x00\x04", 7) +
                            QByteArray("\x1C\x02\x19\x00\x05", 5) + "alpha" +
                            QByteArray("\x1C\x02\x5A\x00\x04", 5) + "Town";
    // The page directory, pointing at the camera and GPS directories, with XMP, IPTC and two
    // private tags among its entries.
    const std::uint32_t page =
        t.rgbPage(strip, std::uint32_t(pixels.size()),
                  {{271, 2, 6, QByteArray("Maker\0", 6)},
                   {274, 3, 1, TiffBytes::u16(1)},
                   {282, 5, 1, rational(300, 1)},
                   {283, 5, 1, rational(150, 1)},
                   {296, 3, 1, TiffBytes::u16(2)},
                   {700, 1, std::uint32_t(xmp.size()), xmp},
                   {33723, 7, std::uint32_t(iptc.size()), iptc},
                   {34665, 4, 1, TiffBytes::u32(exif)},
                   {34853, 4, 1, TiffBytes::u32(gps)},
                   {0xD000, 2, 14, QByteArray("private value\0", 14)},
                   {0xD001, 4, 3, TiffBytes::u32(7) + TiffBytes::u32(8) + TiffBytes::u32(9)}});
    // Points the header at the page directory.
    std::memcpy(t.bytes.data() + 4, &page, 4);
    out.file = t.bytes;
    // The maker note is over 4 bytes, so it lies after the camera directory; its offset is found
    // by searching the file.
    out.makerNoteAt = std::uint32_t(out.file.indexOf(out.makerNote));
    return out;
}

TEST(TiffTransform, EveryTagAndBlockStaysAsItWasButWhatTheTurnChanges) {
    const CameraTiff source = cameraTiff();
    QList<QByteArray> files{source.file};
    // The source first, then one result per transform in the order of kAllTransforms.
    for (Transform t : kAllTransforms) files << tiff::transform(source.file, t, {});
    const QList<test::ExiftoolTags> tags = test::exiftoolTags(files, QStringLiteral(".tif"));
    ASSERT_EQ(tags.size(), files.size());
    // A missing private tag means exiftool did not read the fixture as meant; the keys it did find
    // are printed.
    if (!tags[0].contains("IFD0:Exif_0xd000")) {
        QStringList keys = tags[0].keys();
        FAIL() << "the fixture lacks its private tag: " << keys.join(" ").toStdString();
    }
    ASSERT_TRUE(tags[0].contains("IPTC:City"));
    ASSERT_TRUE(tags[0].contains("GPS:GPSLatitude"));
    for (std::size_t i = 0; i < std::size(kAllTransforms); ++i) {
        const Transform t = kAllTransforms[i];
        SCOPED_TRACE(transformName(t).toStdString());
        const QByteArray& out = files[qsizetype(i) + 1];
        // Tags may change only where the predicate allows: strip layout always, sizes and
        // resolutions only when the axes swap.
        const test::TagChanges changes =
            test::tagChanges(tags[0], tags[qsizetype(i) + 1], [&](const QString& key) {
                static const QStringList layout{"IFD0:StripOffsets", "IFD0:StripByteCounts",
                                                "IFD0:RowsPerStrip"};
                static const QStringList axes{"IFD0:ImageWidth",
                                              "IFD0:ImageHeight",
                                              "IFD0:XResolution",
                                              "IFD0:YResolution",
                                              "ExifIFD:ExifImageWidth",
                                              "ExifIFD:ExifImageHeight",
                                              "ExifIFD:FocalPlaneXResolution",
                                              "ExifIFD:FocalPlaneYResolution"};
                return layout.contains(key) || (swaps(t) && axes.contains(key));
            });
        EXPECT_TRUE(changes.lost.isEmpty()) << changes.lost.join(", ").toStdString();
        EXPECT_TRUE(changes.changed.isEmpty()) << changes.changed.join(", ").toStdString();
        EXPECT_TRUE(changes.newWarnings.isEmpty()) << changes.newWarnings.join(", ").toStdString();
        if (swaps(t)) {
            // After a swap the resolution across is the former 150 down, and the camera width is
            // the former height 4.
            EXPECT_EQ(tags[qsizetype(i) + 1].value("IFD0:XResolution"), QStringList{"150"});
            EXPECT_EQ(tags[qsizetype(i) + 1].value("ExifIFD:ExifImageWidth"), QStringList{"4"});
        }
        // The maker note and what it points at are where its offsets say.
        EXPECT_EQ(out.mid(source.makerNoteAt, source.makerNote.size()), source.makerNote);
        EXPECT_EQ(out.indexOf("maker's private block"),
                  source.file.indexOf("maker's private block"));
    }
}

// An old-style JPEG page whose strip holds only the scan, with the tables
// kept in the interchange stream the page points at, as some writers did:
// the whole stream is turned in the DCT domain all the same.
TEST(TiffTransform, OldStyleJpegPagesWithTablesApartKeepTheirCoefficients) {
    Image picture;
    picture.width = 64;
    picture.height = 32;
    picture.pixels.resize(std::size_t(picture.stride()) * 32);
    for (std::size_t i = 0; i < picture.pixels.size(); ++i)
        picture.pixels[i] = std::uint8_t(i * 7 % 251);
    const QByteArray stream = jpeg::encode(picture);
    TiffBytes t;
    const std::uint32_t at = t.add(stream);
    // Offset of the start-of-scan marker within the stream.
    const auto scan = std::uint32_t(stream.indexOf(QByteArray("\xFF\xDA", 2)));
    const std::uint32_t page =
        t.directory({{256, 3, 1, TiffBytes::u16(64)},
                     {257, 3, 1, TiffBytes::u16(32)},
                     {258, 3, 3, TiffBytes::u16(8) + TiffBytes::u16(8) + TiffBytes::u16(8)},
                     {259, 3, 1, TiffBytes::u16(COMPRESSION_OJPEG)},
                     {262, 3, 1, TiffBytes::u16(PHOTOMETRIC_YCBCR)},
                     {273, 4, 1, TiffBytes::u32(at + scan)},
                     {277, 3, 1, TiffBytes::u16(3)},
                     {278, 3, 1, TiffBytes::u16(32)},
                     {279, 4, 1, TiffBytes::u32(std::uint32_t(stream.size()) - scan)},
                     {513, 4, 1, TiffBytes::u32(at)},
                     {514, 4, 1, TiffBytes::u32(std::uint32_t(stream.size()))}});
    // Points the header at the page directory.
    std::memcpy(t.bytes.data() + 4, &page, 4);
    const Files files;
    const QByteArray result = tiff::transform(t.bytes, Transform::Rotate90, {});
    TiffPtr out = files.open(result);
    ASSERT_TRUE(out);
    EXPECT_EQ(compressionOf(out.get()), COMPRESSION_JPEG);
    CodecOptions lossless;
    lossless.losslessOnly = true;
    // The stream the JPEG codec turns under lossless-only must appear verbatim in the result.
    EXPECT_NE(result.indexOf(jpeg::transform(stream, Transform::Rotate90, lossless)), -1);
    EXPECT_LT(result.size(), t.bytes.size() + 1024);
}

// A page whose camera directory lies inside its pixel data.
QByteArray cameraDataAmongThePixels() {
    TiffBytes t;
    // The camera directory comes first, at offset 8: 42 bytes of directory and then its 8-byte
    // fraction, up to offset 57.
    const std::uint32_t exif = t.directory({{0x829A, 5, 1, rational(1, 125)},
                                            {0xA002, 4, 1, TiffBytes::u32(8)},
                                            {0xA003, 4, 1, TiffBytes::u32(4)}});
    // The GPS directory follows at 58, 30 bytes, with its 24 bytes of fractions at 88 to 111.
    const std::uint32_t gps =
        t.directory({{1, 2, 2, QByteArray("N\0", 2)},
                     {2, 5, 3, rational(52, 1) + rational(30, 1) + rational(15, 1)}});
    // The page's 8 x 4 RGB samples are the bytes from the camera directory on.
    constexpr std::uint32_t kStripBytes = 8 * 4 * 3;
    t.add(QByteArray(int(kStripBytes), '\x40'));
    // The strip starts at the camera directory and is 96 bytes long: offsets 8 to 103 cover both
    // directories, the first fraction and the first 16 bytes of the GPS fractions.
    const std::uint32_t page =
        t.rgbPage(exif, kStripBytes,
                  {{34665, 4, 1, TiffBytes::u32(exif)}, {34853, 4, 1, TiffBytes::u32(gps)}});
    std::memcpy(t.bytes.data() + 4, &page, 4);
    return t.bytes;
}

// Camera data that lies inside a page's pixel data cannot stay where it is
// when the turned strips take its place: the file keeps libtiff's copies of
// the camera and GPS directories instead, with their fractions as stored.
TEST(TiffTransform, CameraDataAmongThePixelsIsKeptAsLibtiffCopiesIt) {
    const QByteArray source = cameraDataAmongThePixels();
    // Exiv2 reads the source's exposure time as the exact fraction.
    ASSERT_EQ(valueOf(exifOf(source), "Exif.Photo.ExposureTime"), "1/125");
    TurnNotes notes;
    TurnRequest request(Transform::Rotate90);
    request.notes = &notes;
    const QByteArray out = tiff::transform(source, request, {});
    EXPECT_EQ(notes.metadataNotices,
              QStringList{"the TIFF's tags are kept as libtiff copies them: its camera data "
                          "lies inside its pixel data"});
    const Exiv2::ExifData after = exifOf(out);
    EXPECT_EQ(valueOf(after, "Exif.Photo.ExposureTime"), "1/125");
    // The width after the turn is the former height 4.
    EXPECT_EQ(valueOf(after, "Exif.Photo.PixelXDimension"), "4");
    EXPECT_EQ(valueOf(after, "Exif.GPSInfo.GPSLatitudeRef"), "N");
    EXPECT_EQ(valueOf(after, "Exif.GPSInfo.GPSLatitude"), "52/1 30/1 15/1");
    EXPECT_EQ(tiff::decode(out, {}).pixels,
              tiff::decode(source, {}).transformed(Transform::Rotate90).pixels);
}

// A page whose private tag's value lies inside its pixel data.
QByteArray valueAmongThePixels() {
    TiffBytes t;
    QByteArray pixels;
    // 96 distinct bytes, byte i being i * 3 + 1.
    for (int i = 0; i < 8 * 4 * 3; ++i) pixels.append(char(i * 3 + 1));
    const std::uint32_t strip = t.add(pixels);
    const std::uint32_t page =
        t.rgbPage(strip, std::uint32_t(pixels.size()),
                  {{0xD001, 4, 3, TiffBytes::u32(7) + TiffBytes::u32(8) + TiffBytes::u32(9)}});
    // Eight bytes into the strip, which `add` placed at offset 8, so 16.
    const std::uint32_t inside = strip + 8;
    // The private tag sorts after the nine base entries, so it is the tenth entry; its value field
    // lies 8 bytes in, after tag, type and count, and now points into the pixels instead of at the
    // 12 value bytes written after the directory.
    std::memcpy(t.bytes.data() + page + 2 + 12 * 9 + 8, &inside, 4);
    std::memcpy(t.bytes.data() + 4, &page, 4);
    return t.bytes;
}

// A picture large enough to stream keeps its metadata as the whole turn
// keeps it, byte for byte, notices included (a BigTIFF's tags as libtiff
// copies them); camera data that cannot stay where it is leaves the file
// to the whole turn, which copies it.
TEST(TiffTransform, StreamedTurnKeepsMetadataAsTheWholeTurnDoes) {
    const Files files;
    // Two pages with camera tags, the first 40 x 30.
    const QByteArray twoPages = withCameraTags(
        makeTiff(files, {makePage(kKinds[0], 40, 30, 4), makePage(kKinds[0], 9, 5, 7)}));
    const struct {
        const char* name;
        QByteArray source;
        // Whether the streamed turn is expected to produce a file; only the page whose camera data
        // lies among its pixels is left to the whole turn.
        bool streams;
    } cases[] = {{"camera_tiff", cameraTiff().file, true},
                 {"two_pages_with_camera_tags", twoPages, true},
                 {"value_among_the_pixels", valueAmongThePixels(), true},
                 {"bigtiff", makeTiff(files, {makePage(kKinds[0], 40, 30, 4)}, {}, "w8"), true},
                 {"camera_data_among_the_pixels", cameraDataAmongThePixels(), false}};
    CodecOptions low;
    // A zero threshold lets every case stream that can.
    low.limits.streamAboveBytes = 0;
    for (const auto& c : cases)
        for (Transform t : kAllTransforms) {
            SCOPED_TRACE(std::string(c.name) + " " + transformName(t).toStdString());
            TurnNotes streamedNotes, wholeNotes;
            TurnRequest streamedRequest(t), wholeRequest(t);
            streamedRequest.notes = &streamedNotes;
            wholeRequest.notes = &wholeNotes;
            const std::optional<QByteArray> streamed = streamedTurn(c.source, streamedRequest, low);
            ASSERT_EQ(streamed.has_value(), c.streams);
            // When the turn does not stream there is no result to compare.
            if (!c.streams) continue;
            EXPECT_EQ(*streamed, tiff::transform(c.source, wholeRequest, {}));
            // Notices must match too, so a streamed file reports what the whole turn reports.
            EXPECT_EQ(streamedNotes.metadataNotices, wholeNotes.metadataNotices);
        }
}

}  // namespace
}  // namespace tarnwick
