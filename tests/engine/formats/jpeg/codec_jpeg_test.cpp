// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <QFile>
#include <QLinearGradient>
#include <QLoggingCategory>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>
#include <memory>
#include <vector>

// After <cstdio>, which libjpeg's header needs.
#include <jpeglib.h>

#include "engine/formats/jpeg/jpeg.h"
#include "engine/formats/jpeg/quality.h"
#include "tests/support/externaltools.h"
#include "tests/support/imagetest.h"
#include "tests/support/libjpegstream.h"

namespace tarnwick {
namespace {

using test::differingPixels;
using test::maxChannelDifference;
using test::referenceTransform;

struct HandleCloser {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;
struct BufferFreer {
    void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

// ---------------------------------------------------------------------------
// Fixtures

// A picture that looks different under every transform: a diagonal
// gradient, an off-centre disc, a bar along part of one edge and an F made
// of bars. Shapes only: text would be drawn with whatever font the machine
// has, and the bytes of every fixture would follow it.
QImage scene(int w, int h) {
    QImage image(w, h, QImage::Format_RGB888);
    QPainter p(&image);
    QLinearGradient gradient(0, 0, w, h * 0.7);
    gradient.setColorAt(0, QColor(250, 40, 20));
    gradient.setColorAt(1, QColor(20, 90, 240));
    p.fillRect(image.rect(), gradient);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 230, 40));
    p.drawEllipse(QRectF(w * 0.1, h * 0.15, w * 0.3, h * 0.3));
    p.fillRect(QRectF(0, h * 0.85, w * 0.6, h * 0.15), QColor(30, 160, 60));
    const QColor white(Qt::white);
    p.fillRect(QRectF(w * 0.55, h * 0.1, w * 0.06, h * 0.5), white);
    p.fillRect(QRectF(w * 0.55, h * 0.1, w * 0.3, h * 0.08), white);
    p.fillRect(QRectF(w * 0.55, h * 0.3, w * 0.2, h * 0.08), white);
    return image;
}

// Strip: the scene with saturated colour noise across a tenth of its rows,
// the hardest content for a re-encode, where a sample of rows can miss it.
enum class Kind { Colour, Gray, Cmyk, Strip };

struct SourceRecipe {
    const char* name;
    int width;
    int height;
    Kind kind = Kind::Colour;
    int subsampling = TJSAMP_420;
    bool progressive = false;
    int quality = 85;
};

QByteArray makeJpeg(const SourceRecipe& recipe) {
    QImage picture = scene(recipe.width, recipe.height);
    if (recipe.kind == Kind::Strip) {
        std::uint32_t state = 12345;
        for (int y = recipe.height * 3 / 10; y < recipe.height * 4 / 10; ++y) {
            uchar* row = picture.scanLine(y);
            for (int i = 0; i < 3 * recipe.width; ++i) {
                state = state * 1664525u + 1013904223u;
                row[i] = (state >> 24) & 0x80 ? 255 : 0;
            }
        }
    }
    QImage pixels = picture;
    int format = TJPF_RGB;
    int subsampling = recipe.subsampling;
    if (recipe.kind == Kind::Gray) {
        pixels = picture.convertToFormat(QImage::Format_Grayscale8);
        format = TJPF_GRAY;
        subsampling = TJSAMP_GRAY;
    } else if (recipe.kind == Kind::Cmyk) {
        // Four channels with a key that varies across the picture.
        pixels = QImage(recipe.width, recipe.height, QImage::Format_RGBA8888);
        for (int y = 0; y < recipe.height; ++y) {
            uchar* row = pixels.scanLine(y);
            for (int x = 0; x < recipe.width; ++x) {
                const QRgb c = picture.pixel(x, y);
                row[4 * x + 0] = uchar(255 - qRed(c));
                row[4 * x + 1] = uchar(255 - qGreen(c));
                row[4 * x + 2] = uchar(255 - qBlue(c));
                row[4 * x + 3] = uchar(x * 255 / recipe.width);
            }
        }
        format = TJPF_CMYK;
    }
    Handle handle(tjInitCompress());
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int status =
        tjCompress2(handle.get(), pixels.constBits(), recipe.width, int(pixels.bytesPerLine()),
                    recipe.height, format, &out, &size, subsampling, recipe.quality,
                    recipe.progressive ? TJFLAG_PROGRESSIVE : 0);
    const std::unique_ptr<unsigned char, BufferFreer> owned(out);
    EXPECT_EQ(status, 0) << tjGetErrorStr2(handle.get());
    return QByteArray(reinterpret_cast<const char*>(out), qsizetype(size));
}

// The samples a JPEG stores, decoded by TurboJPEG directly: RGB, grey, or
// CMYK carried in the four channels of an RGBA image.
QImage decodeStored(const QByteArray& jpeg) {
    Handle handle(tjInitDecompress());
    const auto* data = reinterpret_cast<const unsigned char*>(jpeg.constData());
    int w = 0, h = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(handle.get(), data, jpeg.size(), &w, &h, &subsampling, &colorspace)) {
        ADD_FAILURE() << tjGetErrorStr2(handle.get());
        return {};
    }
    const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
    QImage image(w, h,
                 colorspace == TJCS_GRAY ? QImage::Format_Grayscale8
                 : cmyk                  ? QImage::Format_RGBA8888
                                         : QImage::Format_RGB888);
    const int format = colorspace == TJCS_GRAY ? TJPF_GRAY : cmyk ? TJPF_CMYK : TJPF_RGB;
    if (tjDecompress2(handle.get(), data, jpeg.size(), image.bits(), w, int(image.bytesPerLine()),
                      h, format, TJFLAG_STOPONWARNING)) {
        ADD_FAILURE() << tjGetErrorStr2(handle.get());
        return {};
    }
    return image;
}

double meanChannelDifference(const QImage& a, const QImage& b) {
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    double sum = 0;
    for (int row = 0; row < x.height(); ++row)
        for (int col = 0; col < x.width(); ++col) {
            const QRgb p = x.pixel(col, row), q = y.pixel(col, row);
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) +
                   std::abs(qBlue(p) - qBlue(q)) + std::abs(qAlpha(p) - qAlpha(q));
        }
    return sum / (4.0 * x.width() * x.height());
}

QByteArray jpegtran(const QByteArray& source, Transform t) {
    return test::runJpegTool(QStringLiteral("/usr/bin/jpegtran"),
                             QStringList{QStringLiteral("-perfect")} + test::jpegtranArgs(t),
                             source);
}

// Segments of a file's header up to the first scan, each exactly as stored.
struct Marker {
    int code;
    qsizetype offset;
    QByteArray bytes;
};

std::vector<Marker> headerOf(const QByteArray& jpeg) {
    std::vector<Marker> markers;
    qsizetype pos = 2;
    while (pos + 4 <= jpeg.size() && uchar(jpeg[pos]) == 0xFF) {
        const int code = uchar(jpeg[pos + 1]);
        const int length = uchar(jpeg[pos + 2]) << 8 | uchar(jpeg[pos + 3]);
        markers.push_back({code, pos, jpeg.mid(pos, length + 2)});
        if (code == 0xDA) break;
        pos += length + 2;
    }
    return markers;
}

bool isMetadata(int code) {
    return (code >= 0xE0 && code <= 0xEF) || code == 0xFE;
}

std::vector<QByteArray> metadataOf(const QByteArray& jpeg) {
    std::vector<QByteArray> segments;
    for (const Marker& m : headerOf(jpeg))
        if (isMetadata(m.code)) segments.push_back(m.bytes);
    return segments;
}

bool isProgressive(const QByteArray& jpeg) {
    for (const Marker& m : headerOf(jpeg))
        if (m.code >= 0xC0 && m.code <= 0xCF && m.code != 0xC4 && m.code != 0xCC)
            return m.code == 0xC2;
    return false;
}

// TJSAMP_*, as TurboJPEG reads it from the frame header.
int subsamplingOf(const QByteArray& jpeg) {
    Handle handle(tjInitDecompress());
    int w = 0, h = 0, subsampling = -1, colorspace = 0;
    tjDecompressHeader3(handle.get(), reinterpret_cast<const unsigned char*>(jpeg.constData()),
                        jpeg.size(), &w, &h, &subsampling, &colorspace);
    return subsampling;
}

QByteArray segment(int code, const QByteArray& payload) {
    const qsizetype length = payload.size() + 2;
    return QByteArray(1, char(0xFF)) + char(code) + char(length >> 8) + char(length & 0xFF) +
           payload;
}

// The APPn and COM segments a camera and an editor would leave: EXIF, XMP,
// an ICC profile in two chunks and a comment.
const QByteArray kIccFirst(300, 'a');
const QByteArray kIccSecond(200, 'b');
std::vector<QByteArray> cameraMetadata() {
    return {segment(0xE1, QByteArray("Exif\0\0MM\0*\0\0\0\x08\0\0\0\0\0\0", 20)),
            segment(0xE1, QByteArray("http://ns.adobe.com/xap/1.0/\0", 29) +
                              "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF/></x:xmpmeta>"),
            segment(0xE2, QByteArray("ICC_PROFILE\0\x01\x02", 14) + kIccFirst),
            segment(0xE2, QByteArray("ICC_PROFILE\0\x02\x02", 14) + kIccSecond),
            segment(0xFE, "written by the tarnwick tests")};
}

// `jpeg` with `extra` after its JFIF segment, or in its place.
QByteArray withMetadata(const QByteArray& jpeg, const std::vector<QByteArray>& extra,
                        bool replaceJfif) {
    const Marker jfif = headerOf(jpeg).front();
    EXPECT_EQ(jfif.code, 0xE0);
    QByteArray out = jpeg.left(replaceJfif ? 2 : jfif.offset + jfif.bytes.size());
    for (const QByteArray& s : extra) out += s;
    return out + jpeg.mid(jfif.offset + jfif.bytes.size());
}

// ---------------------------------------------------------------------------

TEST(JpegTransform, PerfectSizesMatchJpegtranExactly) {
    const SourceRecipe sources[] = {
        {"4:2:0 baseline", 96, 64},
        {"4:4:4 baseline, 8-pixel blocks", 104, 56, Kind::Colour, TJSAMP_444},
        {"4:2:0 progressive", 96, 64, Kind::Colour, TJSAMP_420, true},
        {"greyscale, 8-pixel blocks", 88, 40, Kind::Gray},
    };
    for (const SourceRecipe& recipe : sources) {
        const QByteArray source = makeJpeg(recipe);
        for (Transform t : kAllTransforms) {
            SCOPED_TRACE(std::string(recipe.name) + ", " + transformName(t).toStdString());
            const QByteArray out = jpeg::transform(source, t, {});
            const QImage got = decodeStored(out);
            const QImage want = decodeStored(jpegtran(source, t));
            ASSERT_EQ(got.size(), want.size());
            EXPECT_EQ(differingPixels(got, want), 0);
            EXPECT_EQ(isProgressive(out), recipe.progressive);
        }
    }
}

// TurboJPEG's own lossless transform, the way the codec once called it: only
// when perfect, no markers copied, progressive output for a progressive
// source. Empty when the library refuses the turn.
QByteArray libraryTransform(const QByteArray& source, Transform t) {
    constexpr int operations[] = {TJXOP_NONE,       TJXOP_HFLIP, TJXOP_VFLIP,  TJXOP_TRANSPOSE,
                                  TJXOP_TRANSVERSE, TJXOP_ROT90, TJXOP_ROT180, TJXOP_ROT270};
    Handle handle(tjInitTransform());
    tjtransform request{};
    request.op = operations[int(t)];
    request.options =
        TJXOPT_PERFECT | TJXOPT_COPYNONE | (isProgressive(source) ? TJXOPT_PROGRESSIVE : 0);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int status =
        tjTransform(handle.get(), reinterpret_cast<const unsigned char*>(source.constData()),
                    source.size(), 1, &out, &size, &request, TJFLAG_STOPONWARNING);
    const std::unique_ptr<unsigned char, BufferFreer> owned(out);
    if (status != 0) return {};
    return QByteArray(reinterpret_cast<const char*>(out), qsizetype(size));
}

// A greyscale file whose frame header declares 2x2 sampling, which decoders
// ignore for one component and a lossless turn writes as 1x1.
QByteArray withGreySampledTwice(QByteArray jpeg) {
    for (const Marker& m : headerOf(jpeg))
        if (m.code == 0xC0 || m.code == 0xC2) jpeg[m.offset + 11] = char(0x22);
    return jpeg;
}

// The codec keeps one copy of the coefficients and builds the turned blocks
// as the compressor asks for them; the result must be the library's own
// transform to the byte, on every layout and edge the geometry allows, and a
// re-encode exactly where the library refuses.
TEST(JpegTransform, LosslessTurnIsTheLibraryTransformByteForByte) {
    const struct {
        SourceRecipe recipe;
        bool greySampledTwice = false;
    } sources[] = {
        // 56 rows are three and a half 16-row blocks: the bottom edge may
        // only stay where it is.
        {{"4:2:0, partial bottom blocks", 96, 56}},
        {{"4:2:2 progressive", 80, 40, Kind::Colour, TJSAMP_422, true}},
        {{"4:4:0, partial right blocks", 44, 48, Kind::Colour, TJSAMP_440}},
        {{"4:4:4 single blocks, partial on both edges", 21, 13, Kind::Colour, TJSAMP_444}},
        {{"4:1:1", 64, 24, Kind::Colour, TJSAMP_411}},
        {{"CMYK 4:2:0 progressive", 48, 32, Kind::Cmyk, TJSAMP_420, true}},
        {{"greyscale declaring 2x2 sampling", 40, 24, Kind::Gray}, true},
    };
    for (const auto& [recipe, greySampledTwice] : sources) {
        QByteArray source = makeJpeg(recipe);
        if (greySampledTwice) source = withGreySampledTwice(source);
        for (Transform t : kAllTransforms) {
            SCOPED_TRACE(std::string(recipe.name) + ", " + transformName(t).toStdString());
            const QByteArray want = libraryTransform(source, t);
            TurnNotes notes;
            const QByteArray got = jpeg::transform(source, t, {}, &notes);
            EXPECT_EQ(notes.reencoded, want.isEmpty());
            if (!want.isEmpty()) {
                EXPECT_TRUE(got == want);
            }
        }
    }
}

// A progressive JPEG of one scan, the DC coefficients of all three
// components: a decoder writes nothing else, and every other coefficient
// reads as zero.
QByteArray dcOnlyJpeg(int width, int height) {
    jpeg_scan_info dc{};
    dc.comps_in_scan = 3;
    for (int ci = 0; ci < 3; ++ci) dc.component_index[ci] = ci;
    return test::libjpegStream(
        width, height,
        [&dc](jpeg_compress_struct& c) {
            c.scan_info = &dc;
            c.num_scans = 1;
        },
        [](std::size_t i, std::size_t y) { return i * 7 + y * 3; });
}

// A worker keeps the block that held a large file's coefficients for its
// next one: whether fresh or kept, the turn is the library's to the byte,
// and nothing of the file before shows where the next one writes nothing.
TEST(JpegTransform, AKeptCoefficientBlockShowsNothingOfTheFileBefore) {
    // 4:4:4 at 1024 x 768: 4.5 MiB of coefficients, enough to be kept.
    const QByteArray busy = makeJpeg({"4:4:4", 1024, 768, Kind::Colour, TJSAMP_444});
    const QByteArray dcOnly = dcOnlyJpeg(1024, 768);
    // Kept but larger than it needs: the pages past its need are given back
    // and come back zeroed for the next full-size file.
    const QByteArray smaller = dcOnlyJpeg(1024, 704);
    for (Transform t : kAllTransforms) {
        SCOPED_TRACE(transformName(t).toStdString());
        jpeg::releaseKeptCoefficients();
        const QByteArray want = libraryTransform(busy, t);
        EXPECT_TRUE(jpeg::transform(busy, t, {}) == want) << "fresh";
        EXPECT_TRUE(jpeg::transform(busy, t, {}) == want) << "kept";
        EXPECT_TRUE(jpeg::transform(dcOnly, t, {}) == libraryTransform(dcOnly, t)) << "after";
        EXPECT_TRUE(jpeg::transform(smaller, t, {}) == libraryTransform(smaller, t)) << "smaller";
        EXPECT_TRUE(jpeg::transform(busy, t, {}) == want) << "full again";
        EXPECT_TRUE(jpeg::transform(dcOnly, t, {}) == libraryTransform(dcOnly, t)) << "last";
    }
}

TEST(JpegTransform, ImperfectSizesAreRecodedCloseToTheExactTurn) {
    const SourceRecipe sources[] = {
        {"4:2:0 baseline", 203, 117},
        {"4:2:2 progressive", 203, 117, Kind::Colour, TJSAMP_422, true},
        {"greyscale", 203, 117, Kind::Gray},
    };
    for (const SourceRecipe& recipe : sources) {
        const QByteArray source = makeJpeg(recipe);
        const QImage decodedSource = decodeStored(source);
        for (Transform t : kAllTransforms) {
            SCOPED_TRACE(std::string(recipe.name) + ", " + transformName(t).toStdString());
            const QByteArray out = jpeg::transform(source, t, {});
            const QImage got = decodeStored(out);
            const QImage want = referenceTransform(decodedSource, t);
            ASSERT_EQ(got.size(), want.size());
            // One more generation of JPEG loss at the source's own quality:
            // about 1 on average, up to ~60 right at the saturated edges of
            // disc and text where 4:2:0 chroma is resampled. Pixels moved to
            // the wrong place push the mean far past 2.
            EXPECT_LT(meanChannelDifference(got, want), 2.0);
            EXPECT_LE(maxChannelDifference(got, want), 80);
            EXPECT_EQ(isProgressive(out), recipe.progressive);
        }
    }
}

TEST(JpegTransform, KeepsEveryMetadataSegmentByteForByteInOrder) {
    struct Case {
        const char* name;
        int width;
        int height;
        bool ownJfif;
    };
    const Case cases[] = {
        {"lossless", 96, 64, true},
        {"recoded", 203, 117, true},
        {"recoded from its planes", 202, 118, true},
        {"lossless, no APP0 of its own", 96, 64, false},
        {"recoded, no APP0 of its own", 203, 117, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray source =
            withMetadata(makeJpeg({c.name, c.width, c.height}), cameraMetadata(), !c.ownJfif);
        const std::vector<QByteArray> kept = metadataOf(source);
        ASSERT_EQ(kept.size(), c.ownJfif ? 6u : 5u);

        std::vector<QByteArray> got = metadataOf(jpeg::transform(source, Transform::Rotate90, {}));
        if (!c.ownJfif) {
            // The encoder's JFIF is kept first, and only then.
            ASSERT_FALSE(got.empty());
            EXPECT_TRUE(got.front().startsWith(QByteArray("\xFF\xE0\x00\x10JFIF\0", 9)));
            got.erase(got.begin());
        }
        EXPECT_EQ(got, kept);
        EXPECT_EQ(jpeg::decode(source, {}).iccProfile, kIccFirst + kIccSecond);
    }
}

TEST(JpegTransform, CmykStaysCmykWithOneConsistentAdobeSegment) {
    struct Case {
        const char* name;
        int width;
        int height;
        bool plainCmykCoding;  // Adobe transform flag 0 instead of YCCK's 2
    };
    const Case cases[] = {
        {"YCCK, lossless", 96, 64, false},
        {"YCCK, recoded", 203, 117, false},
        {"plain CMYK, lossless", 96, 64, true},
        {"plain CMYK, recoded", 203, 117, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray source = makeJpeg({c.name, c.width, c.height, Kind::Cmyk});
        if (c.plainCmykCoding) {
            // Relabelling the coding leaves a valid CMYK file whose stored
            // samples are simply different values.
            for (const Marker& m : headerOf(source))
                if (m.code == 0xEE) source[m.offset + 4 + 11] = 0;
        }
        const QByteArray out = jpeg::transform(source, Transform::Rotate270, {});

        int adobeSegments = 0;
        for (const QByteArray& s : metadataOf(out)) adobeSegments += s.mid(4).startsWith("Adobe");
        EXPECT_EQ(adobeSegments, 1);
        const QImage got = decodeStored(out);
        const QImage want = referenceTransform(decodeStored(source), Transform::Rotate270);
        ASSERT_EQ(got.format(), QImage::Format_RGBA8888) << "not decoded as CMYK";
        ASSERT_EQ(got.size(), want.size());
        // Recoding loses about 1 on average. The relabelled source's samples
        // mix sharply under the YCCK conversion, so single samples at edges
        // move up to ~100. An Adobe flag that disagreed with the coding
        // pushes the mean to 30 or more.
        EXPECT_LT(meanChannelDifference(got, want), 2.0);
        EXPECT_LE(maxChannelDifference(got, want), 128);
    }
}

TEST(JpegTransform, RecodesAtTheSourceQualityButNeverBelowTheVisuallyLosslessFloor) {
    const struct {
        int source;
        int recoded;
    } cases[] = {{50, 95}, {75, 95}, {98, 98}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const QByteArray source =
            makeJpeg({"source", 203, 117, Kind::Colour, TJSAMP_420, false, c.source});
        EXPECT_NEAR(jpeg::estimateQuality(source), c.source, 1);
        const QByteArray out = jpeg::transform(source, Transform::Rotate90, {});
        EXPECT_NEAR(jpeg::estimateQuality(out), c.recoded, 1);
    }
}

// A low-quality source whose edges are not whole blocks: one more generation
// of loss at its own quality would be visible; the re-encode stays at or
// above 38 dB against the exact turn of the decoded source, with its chroma
// sampling turned along, and says why it was needed.
TEST(JpegTransform, ReencodesVisuallyLosslesslyAndSaysWhy) {
    const SourceRecipe sources[] = {
        {"4:2:0 at 50", 203, 117, Kind::Colour, TJSAMP_420, false, 50},
        {"4:2:2 at 60", 203, 117, Kind::Colour, TJSAMP_422, false, 60},
        {"4:4:4 at 70", 203, 117, Kind::Colour, TJSAMP_444, true, 70},
    };
    const char* reasons[] = {"203 x 117 is not a whole number of 16 x 16 blocks",
                             "203 x 117 is not a whole number of 16 x 8 blocks",
                             "203 x 117 is not a whole number of 8 x 8 blocks"};
    for (std::size_t i = 0; i < std::size(sources); ++i) {
        const QByteArray source = makeJpeg(sources[i]);
        const QImage decodedSource = decodeStored(source);
        for (Transform t : {Transform::Rotate90, Transform::Rotate180, Transform::FlipHorizontal}) {
            SCOPED_TRACE(std::string(sources[i].name) + ", " + transformName(t).toStdString());
            TurnNotes notes;
            const QByteArray out = jpeg::transform(source, t, {}, &notes);
            EXPECT_TRUE(notes.reencoded);
            EXPECT_EQ(notes.reason, QString::fromLatin1(reasons[i]));
            EXPECT_GE(test::psnr(decodeStored(out), referenceTransform(decodedSource, t)), 38.0);
        }
    }
    // Whole blocks: lossless, nothing to tell.
    TurnNotes notes;
    jpeg::transform(makeJpeg({"whole blocks", 64, 48}), Transform::Rotate90, {}, &notes);
    EXPECT_FALSE(notes.reencoded);
    EXPECT_TRUE(notes.reason.isEmpty());
}

// Even sizes that are not whole blocks: the stored planes are turned and
// encoded again, each keeping its resolution along the picture's axes, and
// the result keeps the visually lossless promise of 39 dB, whether measured
// whole (small pictures) or on a sample of rows (large ones).
TEST(JpegTransform, ReencodesTheStoredPlanesVisuallyLosslessly) {
    const SourceRecipe sources[] = {
        {"4:2:0", 202, 118},
        {"4:2:2 progressive", 202, 118, Kind::Colour, TJSAMP_422, true},
        {"4:4:0", 202, 118, Kind::Colour, TJSAMP_440},
        {"4:4:4", 202, 118, Kind::Colour, TJSAMP_444},
        {"greyscale", 202, 118, Kind::Gray},
        {"4:2:0, sampled", 1202, 1042, Kind::Colour, TJSAMP_420, false, 92},
        {"4:2:2, sampled, a strip of colour noise", 1202, 1042, Kind::Strip, TJSAMP_422},
        {"4:2:0 at 95, sampled, a strip of colour noise", 1202, 1042, Kind::Strip, TJSAMP_420,
         false, 95},
    };
    for (const SourceRecipe& recipe : sources) {
        const QByteArray source = makeJpeg(recipe);
        const QImage decodedSource = decodeStored(source);
        for (Transform t : {Transform::Rotate90, Transform::Rotate180, Transform::Transverse}) {
            SCOPED_TRACE(std::string(recipe.name) + ", " + transformName(t).toStdString());
            TurnNotes notes;
            const QByteArray out = jpeg::transform(source, t, {}, &notes);
            EXPECT_TRUE(notes.reencoded);
            EXPECT_GE(test::psnr(decodeStored(out), referenceTransform(decodedSource, t)), 39.0);
            EXPECT_EQ(isProgressive(out), recipe.progressive);
            int want = recipe.kind == Kind::Gray ? TJSAMP_GRAY : recipe.subsampling;
            if (swapsAxes(t) && want == TJSAMP_422)
                want = TJSAMP_440;
            else if (swapsAxes(t) && want == TJSAMP_440)
                want = TJSAMP_422;
            EXPECT_EQ(subsamplingOf(out), want);
        }
    }
}

TEST(JpegTransform, LosslessOnlyRefusesWhatWouldBeReencoded) {
    CodecOptions losslessOnly;
    losslessOnly.losslessOnly = true;
    try {
        jpeg::transform(makeJpeg({"partial blocks", 203, 117}), Transform::Rotate90, losslessOnly);
        ADD_FAILURE() << "a re-encode was not refused";
    } catch (const ImageError& e) {
        EXPECT_EQ(e.stage(), Stage::Save);
        EXPECT_TRUE(e.message().contains("203 x 117 is not a whole number of 16 x 16 blocks"))
            << e.message().toStdString();
    }
    // A turn that keeps the coded data is unaffected.
    const QByteArray whole = makeJpeg({"whole blocks", 64, 48});
    EXPECT_NO_THROW(jpeg::transform(whole, Transform::Rotate90, losslessOnly));
}

TEST(JpegTransform, TrimDropsPartialEdgeBlocksAsJpegtranDoes) {
    CodecOptions trim;
    trim.imperfectJpeg = ImperfectJpeg::Trim;
    const SourceRecipe sources[] = {
        {"4:2:0, both edges partial", 203, 117},
        {"4:2:2 progressive", 100, 75, Kind::Colour, TJSAMP_422, true},
        {"4:4:4", 61, 37, Kind::Colour, TJSAMP_444},
        {"greyscale", 45, 30, Kind::Gray},
    };
    for (const SourceRecipe& recipe : sources) {
        const QByteArray source = makeJpeg(recipe);
        for (Transform t : kAllTransforms) {
            SCOPED_TRACE(std::string(recipe.name) + ", " + transformName(t).toStdString());
            TurnNotes notes;
            const QByteArray out = jpeg::transform(source, t, trim, &notes);
            const QImage want = decodeStored(test::runJpegTool(
                QStringLiteral("/usr/bin/jpegtran"),
                QStringList{QStringLiteral("-trim")} + test::jpegtranArgs(t), source));
            const QImage got = decodeStored(out);
            ASSERT_EQ(got.size(), want.size());
            EXPECT_EQ(differingPixels(got, want), 0);
            EXPECT_FALSE(notes.reencoded);
            // Only a turn that moved a partial edge says it dropped one.
            const QSize whole = swapsAxes(t) ? QSize(recipe.height, recipe.width)
                                             : QSize(recipe.width, recipe.height);
            const bool trimmed = got.size() != whole;
            EXPECT_EQ(notes.imperfect == TurnNotes::Imperfect::Trimmed, trimmed);
            EXPECT_EQ(notes.reason.isEmpty(), !trimmed);
        }
    }
    // A picture smaller than one block along a moving edge has nothing left
    // to keep: it is re-encoded instead.
    TurnNotes notes;
    const QByteArray tiny =
        jpeg::transform(makeJpeg({"tiny", 6, 5}), Transform::Rotate180, trim, &notes);
    EXPECT_TRUE(notes.reencoded);
    EXPECT_EQ(decodeStored(tiny).size(), QSize(6, 5));
}

// A restart marker where none belongs: the structure stays intact and only
// the decoder notices, with a warning.
QByteArray withStrayMarker(const QByteArray& jpeg) {
    const Marker scan = headerOf(jpeg).back();
    qsizetype at = (scan.offset + scan.bytes.size() + jpeg.size()) / 2;
    while (uchar(jpeg[at - 1]) == 0xFF) ++at;
    return jpeg.left(at) + QByteArray("\xFF\xD3", 2) + jpeg.mid(at);
}

// Entropy-coded data overwritten in the middle of the scan by 96 one-bits
// (FF stuffed as FF 00, so no marker appears). Not every damage to coded
// data can be seen, but this can: no Huffman code is all ones, so the
// decoder meets a code that is in no table, whatever the picture.
QByteArray withScrambledScan(QByteArray jpeg) {
    const Marker scan = headerOf(jpeg).back();
    qsizetype at = (scan.offset + scan.bytes.size() + jpeg.size()) / 2;
    while (uchar(jpeg[at - 1]) == 0xFF) ++at;
    for (qsizetype i = at; i < at + 24; i += 2) {
        jpeg[i] = char(0xFF);
        jpeg[i + 1] = 0;
    }
    return jpeg;
}

// The frame header's sample precision changed, which this build of libjpeg
// refuses while reading the header.
QByteArray withPrecision(QByteArray jpeg, int bits) {
    for (const Marker& m : headerOf(jpeg))
        if (m.code == 0xC0) jpeg[m.offset + 4] = char(bits);
    return jpeg;
}

TEST(JpegCodec, RefusesBadInputWithALoadError) {
    const QByteArray perfect = makeJpeg({"perfect", 96, 64});
    const QByteArray imperfect = makeJpeg({"imperfect", 203, 117});
    struct Case {
        const char* name;
        QByteArray data;
        std::uint64_t limit;
        const char* says;
    };
    const std::uint64_t noLimit = Limits{}.maxDecodedBytes;
    const Case cases[] = {
        {"truncated at half", perfect.left(perfect.size() / 2), noLimit, "incomplete"},
        {"garbage after SOI", QByteArray("\xFF\xD8", 2) + QByteArray(500, '\x5A'), noLimit,
         "damaged"},
        {"not a JPEG", QByteArray("\x89PNG\r\n\x1A\n", 8) + QByteArray(100, '\0'), noLimit,
         "not a JPEG"},
        {"stray marker, lossless path", withStrayMarker(perfect), noLimit, "damaged"},
        {"scrambled scan data, lossless path", withScrambledScan(perfect), noLimit, "damaged"},
        {"stray marker, recoded path", withStrayMarker(imperfect), noLimit, "damaged"},
        {"stray marker, recoded from planes", withStrayMarker(makeJpeg({"even", 202, 118})),
         noLimit, "damaged"},
        {"over the size limit", perfect, 1000, "too large"},
        {"12-bit samples", withPrecision(perfect, 12), noLimit, "precision 12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CodecOptions options;
        options.limits.maxDecodedBytes = c.limit;
        const auto expectLoadError = [&](auto&& call) {
            try {
                call();
                ADD_FAILURE() << "no error";
            } catch (const ImageError& e) {
                EXPECT_EQ(e.stage(), Stage::Load);
                EXPECT_TRUE(e.message().contains(QLatin1String(c.says), Qt::CaseInsensitive))
                    << e.message().toStdString();
            }
        };
        expectLoadError([&] { jpeg::transform(c.data, Transform::Rotate90, options); });
        expectLoadError([&] { jpeg::decode(c.data, options); });
    }
    // A refused file leaves nothing behind for the next one on this thread.
    EXPECT_NO_THROW(jpeg::transform(perfect, Transform::Rotate90, {}));
    EXPECT_NO_THROW(jpeg::decode(imperfect, {}));
}

// Damage in the header only, as editors and cameras leave it: the picture
// data is intact, so the file is read, and turned losslessly where the
// geometry allows, with the stray bytes left out.
TEST(JpegCodec, HeaderOnlyDamageIsReadAndTurnedLosslessly) {
    const QByteArray clean = makeJpeg({"clean", 64, 48});
    const Marker jfif = headerOf(clean).front();
    const qsizetype afterJfif = jfif.offset + jfif.bytes.size();
    // An Adobe segment whose length field says three bytes less than it holds.
    QByteArray shortApp14 = segment(0xEE, QByteArray("Adobe\0\x64\0\0\0\0\x01", 12));
    shortApp14[3] = char(uchar(shortApp14[3]) - 3);
    const struct {
        const char* name;
        QByteArray file;
    } cases[] = {
        {"words before a marker", clean.left(afterJfif) + "hello" + clean.mid(afterJfif)},
        {"a stray FF 00", clean.left(afterJfif) + QByteArray("\xFF\x00", 2) + clean.mid(afterJfif)},
        {"a short APP14 length", clean.left(afterJfif) + shortApp14 + clean.mid(afterJfif)},
    };
    const QImage want = decodeStored(jpeg::transform(clean, Transform::Rotate90, {}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TurnNotes notes;
        const QByteArray out = jpeg::transform(c.file, Transform::Rotate90, {}, &notes);
        EXPECT_FALSE(notes.reencoded);
        EXPECT_EQ(test::differingPixels(decodeStored(out), want), 0);
        const Image decoded = jpeg::decode(c.file, {});
        EXPECT_EQ(decoded.width, 64);
    }
}

TEST(JpegCodec, EncodesEveryLayoutReadableElsewhere) {
    // The profile is filler, which Qt's reader would complain about.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.gui.icc=false"));
    // Two flat halves; the probes sit away from the seam, so 4:2:0 colour
    // blur does not reach them.
    struct Case {
        Image::Layout layout;
        std::vector<int> left, right;  // samples as the Image holds them
        QRgb leftSeen, rightSeen;      // what another reader shows
        Image::Layout decodedLayout;
        std::vector<int> leftBack, rightBack;
    };
    const Case cases[] = {
        {Image::Layout::Gray8,
         {40},
         {210},
         qRgb(40, 40, 40),
         qRgb(210, 210, 210),
         Image::Layout::Gray8,
         {40},
         {210}},
        {Image::Layout::Rgb8,
         {200, 40, 40},
         {30, 70, 200},
         qRgb(200, 40, 40),
         qRgb(30, 70, 200),
         Image::Layout::Rgb8,
         {200, 40, 40},
         {30, 70, 200}},
        // Transparent red lands on white.
        {Image::Layout::Rgba8,
         {20, 120, 40, 255},
         {200, 0, 0, 0},
         qRgb(20, 120, 40),
         qRgb(255, 255, 255),
         Image::Layout::Rgb8,
         {20, 120, 40},
         {255, 255, 255}},
        // Ink amounts: none is white paper, magenta and yellow make red.
        {Image::Layout::Cmyk8,
         {0, 0, 0, 0},
         {0, 255, 255, 0},
         qRgb(255, 255, 255),
         qRgb(255, 0, 0),
         Image::Layout::Cmyk8,
         {0, 0, 0, 0},
         {0, 255, 255, 0}},
    };
    const QByteArray profile = QByteArray(70000, 'p') + "end";  // two chunks
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.layout));
        Image image;
        image.width = 48;
        image.height = 32;
        image.layout = c.layout;
        image.iccProfile = profile;
        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < image.width; ++x)
                for (int v : x < image.width / 2 ? c.left : c.right)
                    image.pixels.push_back(std::uint8_t(v));
        const QByteArray encoded = jpeg::encode(image);

        const QImage seen = QImage::fromData(encoded, "JPEG");
        ASSERT_FALSE(seen.isNull());
        const auto near = [](QRgb a, QRgb b) {
            return std::abs(qRed(a) - qRed(b)) <= 8 && std::abs(qGreen(a) - qGreen(b)) <= 8 &&
                   std::abs(qBlue(a) - qBlue(b)) <= 8;
        };
        EXPECT_TRUE(near(seen.pixel(6, 16), c.leftSeen)) << std::hex << seen.pixel(6, 16);
        EXPECT_TRUE(near(seen.pixel(42, 16), c.rightSeen)) << std::hex << seen.pixel(42, 16);

        const Image back = jpeg::decode(encoded, {});
        EXPECT_EQ(back.layout, c.decodedLayout);
        EXPECT_EQ(back.iccProfile, profile);
        ASSERT_EQ(back.width, image.width);
        ASSERT_EQ(back.height, image.height);
        const auto expectSamples = [&](int x, const std::vector<int>& want) {
            const std::uint8_t* p =
                back.pixels.data() + 16 * back.stride() + x * back.bytesPerPixel();
            for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(p[i], want[i], 8) << i;
        };
        expectSamples(6, c.leftBack);
        expectSamples(42, c.rightBack);
    }
    EXPECT_THROW(
        {
            try {
                jpeg::encode(Image{});
            } catch (const ImageError& e) {
                EXPECT_EQ(e.stage(), Stage::Save);
                throw;
            }
        },
        ImageError);
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// A little-endian MPF index with two entries: the picture itself (offset 0)
// and a preview stored behind it, at `previewOffset` from the MPF header.
QByteArray mpfSegment(std::uint32_t primarySize, std::uint32_t previewSize,
                      std::uint32_t previewOffset) {
    QByteArray p("MPF\0II*\0", 8);
    const auto u16 = [&](std::uint16_t v) {
        p += char(v & 0xFF);
        p += char(v >> 8);
    };
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) p += char((v >> (8 * i)) & 0xFF);
    };
    u32(8);  // first IFD, counted from the byte order mark
    u16(1);  // one tag
    u16(0xB002);
    u16(7);
    u32(32);
    u32(26);  // MP entries: 32 bytes at offset 26
    u32(0);   // no next IFD
    u32(0x20030000);
    u32(primarySize);
    u32(0);
    u16(0);
    u16(0);
    u32(0x00010001);
    u32(previewSize);
    u32(previewOffset);
    u16(0);
    u16(0);
    return segment(0xE2, p);
}

std::uint32_t le32(const QByteArray& d, qsizetype at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | std::uint8_t(d[at + i]);
    return v;
}

}  // namespace

TEST(JpegTransform, KeepsWhatPhonesStoreBehindThePicture) {
    const QByteArray preview = makeJpeg({"preview", 32, 16});
    const QByteArray video = "....ftypmp42 a motion photo's video would sit here";
    for (const SourceRecipe& recipe :
         {SourceRecipe{"perfect", 64, 32}, SourceRecipe{"recoded", 61, 29}}) {
        SCOPED_TRACE(recipe.name);
        // The index goes first, so its own position is known before sizes are.
        const QByteArray plain = makeJpeg(recipe);
        const QByteArray placeholder = mpfSegment(0, 0, 0);
        QByteArray source = plain.left(2) + placeholder + plain.mid(2);
        const qsizetype header = 2 + 4 + 4;  // SOI, segment head, "MPF\0"
        source = plain.left(2) +
                 mpfSegment(std::uint32_t(source.size()), std::uint32_t(preview.size()),
                            std::uint32_t(source.size() - header)) +
                 plain.mid(2);
        source += preview + video;

        const QByteArray out = jpeg::transform(source, Transform::Rotate90, {});
        EXPECT_TRUE(out.endsWith(preview + video));
        const qsizetype primaryEnd = out.size() - preview.size() - video.size();
        const qsizetype at = out.indexOf(QByteArray("MPF\0II*\0", 8)) + 4;
        ASSERT_GT(at, 4);
        const qsizetype entries = at + 26;
        EXPECT_EQ(le32(out, entries + 4), std::uint32_t(primaryEnd));  // the picture's new size
        const std::uint32_t offset = le32(out, entries + 16 + 8);
        EXPECT_EQ(out.mid(at + offset, preview.size()), preview);  // the preview, found again
    }
}

}  // namespace tarnwick
