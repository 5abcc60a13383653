// SPDX-License-Identifier: MIT
// The contract every row of the format table keeps, checked row by row:
// exact pixel moves against the written-out map, a turn and its inverse,
// bad input, empty pictures, every layout and the size limit. Per-format test files keep
// only what is particular to their format.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QTemporaryDir>
#include <vector>

#include "engine/batch/memorybudget.h"
#include "engine/formats/formattable.h"
#include "engine/pipeline/convert.h"
#include "tests/support/heappeak.h"
#include "tests/support/imagetest.h"
#include "tests/support/testfiles.h"

namespace tarnwick {
namespace {

constexpr int kW = 32, kH = 16;  // whole JPEG blocks, so JPEG turns stay lossless

// A picture of few, far-apart colours in an asymmetric pattern: any misplaced
// pixel differs by far more than JPEG's rounding.
Image fixturePicture() {
    Image image;
    image.width = kW;
    image.height = kH;
    image.layout = Image::Layout::Rgb8;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const int block = (x / 8) + 4 * (y / 8);  // eight blocks of 8 x 8
            image.pixels.push_back(std::uint8_t(block * 32));
            image.pixels.push_back(std::uint8_t(255 - block * 32));
            image.pixels.push_back(std::uint8_t(block % 2 ? 240 : 20));
        }
    return image;
}

// A file of the row's format holding `image` (the fixture by default);
// "other" content is a PPM, one of the formats only Qt's readers know.
QByteArray fixtureFile(const FormatRow& row, const Image& image = fixturePicture()) {
    if (row.id != FileFormat::Other) return row.encode(image);
    const QImage qt(image.pixels.data(), image.width, image.height, int(image.stride()),
                    QImage::Format_RGB888);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    qt.save(&buffer, "PPM");
    return out;
}

// What a file is written as when it has this content and its name keeps no
// format: its own format where it is one, BMP otherwise.
FileFormat outputFor(const FormatRow& row) {
    return row.id == FileFormat::Other ? FileFormat::Bmp : row.id;
}

// The lossy encoders: JPEG, and HEVC for HEIF.
bool lossy(FileFormat format) {
    return format == FileFormat::Jpeg || format == FileFormat::Heif;
}

int tolerance(const FormatRow& row) {
    return lossy(row.id) ? 40 : 0;
}

// The largest channel difference between `got` and `source` moved by `t`
// as the written-out map says; -1 when the sizes do not fit.
int worstDifference(const Image& source, Transform t, const Image& got) {
    const bool swap = t == Transform::Transpose || t == Transform::Transverse ||
                      t == Transform::Rotate90 || t == Transform::Rotate270;
    if (got.width != (swap ? source.height : source.width) ||
        got.height != (swap ? source.width : source.height))
        return -1;
    int worst = 0;
    for (int y = 0; y < source.height; ++y)
        for (int x = 0; x < source.width; ++x) {
            const Point p = test::expectedPlace(t, source.width, source.height, x, y);
            const Image::Rgba a = source.rgbaAt(std::size_t(y) * source.width + x);
            const Image::Rgba b = got.rgbaAt(std::size_t(p.y) * got.width + p.x);
            worst = std::max({worst, std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b),
                              std::abs(a.a - b.a)});
        }
    return worst;
}

class CodecContract : public ::testing::TestWithParam<std::size_t> {
  protected:
    const FormatRow& row() const { return formatTable()[GetParam()]; }
    Image decodeOutput(const QByteArray& file) const {
        return formatRow(outputFor(row())).decode(file, {});
    }
};

TEST_P(CodecContract, EveryTransformMovesEachPixelWhereTheMapSays) {
    const QByteArray source = fixtureFile(row());
    ASSERT_EQ(sniffFormat(source), row().id);
    const Image stored = row().decode(source, {});
    for (const Transform t : kAllTransforms) {
        SCOPED_TRACE(transformName(t).toStdString());
        const QByteArray out = convert(source, outputFor(row()), t, {});
        const int worst = worstDifference(stored, t, decodeOutput(out));
        EXPECT_GE(worst, 0) << "wrong size";
        EXPECT_LE(worst, tolerance(row()));
    }
}

TEST_P(CodecContract, ATurnAndItsInverseGiveBackTheSamePixels) {
    const QByteArray source = fixtureFile(row());
    const Image stored = row().decode(source, {});
    for (const Transform t : kAllTransforms) {
        SCOPED_TRACE(transformName(t).toStdString());
        const QByteArray there = convert(source, outputFor(row()), t, {});
        const QByteArray back = convert(there, outputFor(row()), inverse(t), {});
        // Same-format turns are exact, JPEG's included (whole blocks).
        EXPECT_EQ(decodeOutput(back).pixels, stored.pixels);
    }
}

TEST_P(CodecContract, BadInputIsALoadErrorWithAMessage) {
    QByteArray damaged = fixtureFile(row());
    damaged.truncate(damaged.size() / 3);
    for (const QByteArray& bad : {damaged, QByteArray("not a picture at all"), QByteArray()}) {
        try {
            convert(bad, outputFor(row()), Transform::Rotate90, {});
            ADD_FAILURE() << "no error for " << bad.size() << " bytes";
        } catch (const ImageError& e) {
            EXPECT_EQ(e.stage(), Stage::Load);
            EXPECT_FALSE(e.message().isEmpty());
            // The codecs never see an empty file; the pipeline names it.
            if (bad.isEmpty()) {
                EXPECT_EQ(e.message(), QStringLiteral("The file is empty"));
            }
        }
    }
}

TEST_P(CodecContract, AnEmptyPictureCannotBeEncoded) {
    try {
        row().encode(Image{});
        ADD_FAILURE() << "no error";
    } catch (const ImageError& e) {
        EXPECT_EQ(e.stage(), Stage::Save);
        EXPECT_FALSE(e.message().isEmpty());
    }
}

// The fixture in `layout`: grey from its first channel, alpha transparent in
// one block of eight, CMYK as the complement of its colours with no key.
Image fixtureIn(Image::Layout layout) {
    const Image rgb = fixturePicture();
    Image image;
    image.width = rgb.width;
    image.height = rgb.height;
    image.layout = layout;
    const int channels = Image::bytesPerPixel(layout);
    for (int i = 0; i < kW * kH; ++i) {
        const std::uint8_t* p = &rgb.pixels[std::size_t(i) * 3];
        const bool clear = (i % kW) / 8 == 1 && (i / kW) / 8 == 0;
        for (int c = 0; c < channels; ++c) {
            std::uint8_t v = c < 3 ? p[c] : 255;
            if (layout == Image::Layout::Cmyk8) v = c < 3 ? std::uint8_t(255 - p[c]) : 0;
            if (layout == Image::Layout::Rgba8 && c == 3 && clear) v = 0;
            image.pixels.push_back(v);
        }
    }
    return image;
}

// The layouts each format holds as they are (an encoder may convert the
// others: alpha flattened for JPEG, CMYK made RGB for PNG).
std::vector<Image::Layout> keptLayouts(FileFormat format) {
    using L = Image::Layout;
    switch (format) {
        case FileFormat::Jpeg:
            return {L::Gray8, L::Rgb8, L::Cmyk8};
        case FileFormat::Tiff:
            return {L::Gray8, L::Rgb8, L::Rgba8, L::Cmyk8};
        case FileFormat::Heif:  // decoded as colour, with or without alpha
            return {L::Rgb8, L::Rgba8};
        default:
            return {L::Gray8, L::Rgb8, L::Rgba8};
    }
}

TEST_P(CodecContract, EveryLayoutTheFormatHoldsRoundTrips) {
    for (const Image::Layout layout : keptLayouts(outputFor(row()))) {
        SCOPED_TRACE(int(layout));
        const Image image = fixtureIn(layout);
        const Image back = decodeOutput(formatRow(outputFor(row())).encode(image));
        ASSERT_EQ(back.width, kW);
        ASSERT_EQ(back.height, kH);
        int worst = 0;
        for (std::size_t i = 0; i < std::size_t(kW * kH); ++i) {
            const Image::Rgba a = image.rgbaAt(i), b = back.rgbaAt(i);
            worst = std::max(worst, std::abs(a.a - b.a));
            if (a.a != 0)  // a clear pixel's colour need not survive
                worst = std::max(
                    {worst, std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
        }
        // JPEG's encoder halves the chroma resolution, which blurs the sharp
        // colour edges of the fixture by up to ~60; a layout mixed up
        // (inverted CMYK, swapped channels) is off by 150 or more.
        EXPECT_LE(worst, lossy(row().id) ? 80 : 0);
    }
}

TEST_P(CodecContract, TheSizeLimitRefusesBeforeDecoding) {
    CodecOptions tight;
    tight.limits.maxDecodedBytes = kW * kH - 1;  // less than one byte a pixel
    const QByteArray source = fixtureFile(row());
    try {
        convert(source, outputFor(row()), Transform::Rotate90, tight);
        ADD_FAILURE() << "no error";
    } catch (const ImageError& e) {
        EXPECT_EQ(e.stage(), Stage::Load);
        EXPECT_TRUE(e.message().contains("too large")) << e.message().toStdString();
    }
}

// A photograph-sized picture of gradients and noise, whose rasters outweigh
// the few hundred kilobytes the libraries hold for any picture, and which
// compresses about as badly as a photograph.
Image measuredPicture() {
    Image image;
    image.width = 1024;
    image.height = 768;
    image.layout = Image::Layout::Rgb8;
    std::uint32_t noise = 12345;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            noise = noise * 1664525u + 1013904223u;
            image.pixels.push_back(std::uint8_t(x / 4 + (noise >> 28)));
            image.pixels.push_back(std::uint8_t(y / 3 + (noise >> 24 & 15)));
            image.pixels.push_back(std::uint8_t((x + y) / 7 + (noise >> 20 & 15)));
        }
    return image;
}

// The extension a file of this row is named with: one the row keeps, so
// that it is turned in its own format, or a name of its own.
QString extensionFor(const FormatRow& row) {
    if (!row.keptExtensions.empty()) return QString::fromLatin1(row.keptExtensions.front());
    return row.id == FileFormat::Other ? QStringLiteral("ppm") : QStringLiteral("bmp");
}

// What the libraries hold for any picture besides its rasters: handles,
// tables, Exiv2's and Qt's state. Not part of the per-file estimate.
constexpr std::uint64_t kLibraryState = std::uint64_t{512} << 10;

// The memory budget lets files run side by side by their estimates, so a
// turn must never hold more than its file's estimate says.
TEST_P(CodecContract, TheEstimateCoversWhatATurnHolds) {
    if (!test::heapCounted()) GTEST_SKIP() << "the sanitizers keep their own allocator";
    QTemporaryDir dir;
    const QString path = dir.filePath("picture." + extensionFor(row()));
    test::writeFile(path, fixtureFile(row(), measuredPicture()));
    const std::uint64_t estimate = estimateWorkingSet(path, Limits{});
    for (const Transform t : kAllTransforms) {
        SCOPED_TRACE(transformName(t).toStdString());
        releaseWorkerState();  // nothing kept from the turn before
        const test::HeapPeak held;
        convert(test::readFile(path), outputFor(row()), t, {});
        EXPECT_LE(held.peak(), estimate + kLibraryState)
            << "estimate " << estimate << ", file " << QFileInfo(path).size();
    }
}

// Rows that count their pictures before decoding count what decoding finds.
TEST_P(CodecContract, ThePictureCountIsWhatDecodingFinds) {
    if (!row().pictureCount) GTEST_SKIP() << "counted by decoding alone";
    const QByteArray file = fixtureFile(row());
    EXPECT_EQ(row().pictureCount(file), row().decode(file, {}).frames);
}

INSTANTIATE_TEST_SUITE_P(Formats, CodecContract,
                         ::testing::Range(std::size_t{0}, formatTable().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& param) {
                             return std::string(formatTable()[param.param].name);
                         });

// PNG's chunk checksum, so that the chunks put in below are intact.
std::uint32_t crc32(QByteArrayView bytes) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (const char c : bytes) {
        crc ^= std::uint8_t(c);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

QByteArray be32(std::uint32_t v) {
    const char bytes[] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return QByteArray(bytes, 4);
}

// The fixture PNG with an animation control chunk declaring `frames`,
// before or after its image data.
QByteArray withAnimationControl(std::uint32_t frames, bool beforeImageData) {
    QByteArray png = formatRow(FileFormat::Png).encode(fixturePicture());
    const QByteArray body = "acTL" + be32(frames) + be32(0);
    const QByteArray chunk = be32(8) + body + be32(crc32(body));
    const qsizetype at = beforeImageData ? png.indexOf("IDAT") - 4 : png.indexOf("IEND") - 4;
    return png.insert(at, chunk);
}

// Animated PNG content written to a format of one picture is refused before
// its first frame is decoded; a control chunk after the image data, or one of
// a single frame, leaves a still picture that converts.
TEST(AnimatedPng, IsNotCutToOneFrameInAnotherFormat) {
    for (const FileFormat output : {FileFormat::Bmp, FileFormat::Jpeg}) {
        try {
            convert(withAnimationControl(4, true), output, TurnRequest(Transform::Rotate90), {});
            ADD_FAILURE() << "an animation was written as one frame";
        } catch (const ImageError& e) {
            EXPECT_EQ(e.stage(), Stage::Save);
            EXPECT_EQ(e.message(),
                      QStringLiteral("The picture is an animation of 4 frames, and a %1 file holds "
                                     "only one: the other frames would be lost")
                          .arg(QLatin1String(formatRow(output).name)));
        }
    }
    // Counted before decoding as decoding counts them.
    const QByteArray animation = withAnimationControl(4, true);
    EXPECT_EQ(formatRow(FileFormat::Png).pictureCount(animation), 4);
    EXPECT_EQ(formatRow(FileFormat::Png).decode(animation, {}).frames, 4);
    for (const QByteArray& still : {withAnimationControl(4, false), withAnimationControl(1, true)})
        EXPECT_EQ(
            formatRow(FileFormat::Bmp)
                .decode(convert(still, FileFormat::Bmp, TurnRequest(Transform::Rotate180), {}), {})
                .pixels,
            fixturePicture().transformed(Transform::Rotate180).pixels);
}

}  // namespace
}  // namespace tarnwick
