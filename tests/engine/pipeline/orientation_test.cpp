// SPDX-License-Identifier: MIT
// Camera pictures: the stored orientation tag is composed with the requested
// turn, and the result shows what the user saw, turned as asked, tagged 1.
#include <gtest/gtest.h>
#include <zlib.h>

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>
#include <exiv2/exiv2.hpp>

#include "engine/batch/batchrun.h"
#include "engine/formats/formattable.h"
#include "engine/formats/jpeg/jpeg.h"
#include "engine/formats/png/png.h"
#include "engine/metadata/tagedit.h"
#include "engine/pipeline/convert.h"
#include "tests/support/externaltools.h"
#include "tests/support/imagetest.h"

using namespace tarnwick;
using test::referenceTransform;

namespace {

// An upright picture with a distinct corner and an asymmetric shape.
QImage upright(int w, int h) {
    // Red rises with x and green with y, so every position has its own colour; at w = 64, x = 32
    // gives red 40 + 32 * 180 / 64 = 130.
    QImage img(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.setPixel(x, y, qRgb(40 + x * 180 / w, 60 + y * 150 / h, 90));
    QPainter p(&img);
    // A yellow top-left corner and an off-centre dark blue bar make each of the eight transforms
    // give a different picture.
    p.fillRect(0, 0, w / 4, h / 4, Qt::yellow);
    p.fillRect(w / 2, h / 3, w / 3, h / 8, Qt::darkBlue);
    return img;
}

// A minimal big-endian block holding only a make and the given orientation.
QByteArray exifWithOrientation(int tag) {
    Exiv2::ExifData exif;
    exif["Exif.Image.Make"] = "Phone";
    exif["Exif.Image.Orientation"] = uint16_t(tag);
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, Exiv2::bigEndian, exif);
    return QByteArray(reinterpret_cast<const char*>(blob.data()), qsizetype(blob.size()));
}

QByteArray encode(const QImage& img, const char* format) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    // WebP at 100 is lossless.
    img.save(&buffer, format, qstrcmp(format, "WEBP") == 0 ? 100 : 95);
    return out;
}

QByteArray littleEndian32(quint32 v) {
    QByteArray out(4, '\0');
    qToLittleEndian<quint32>(v, out.data());
    return out;
}

// A lossless WebP of `stored` in the extended layout, with the EXIF in its
// own chunk as phones and editors write it.
QByteArray webpWithExif(const QImage& stored, const QByteArray& exif) {
    // Qt's simple WebP; mid(12) drops its 12-byte RIFF header ("RIFF", size, "WEBP") and keeps the
    // image chunk.
    const QByteArray simple = encode(stored, "WEBP");
    // The VP8X payload is 10 bytes: a flags byte, three reserved bytes, then width - 1 and height
    // - 1 as 24-bit little-endian values.
    QByteArray header(10, '\0');
    header[0] = 0x08;  // carries EXIF
    // A 37 x 23 picture stores 36 and 22.
    const quint32 w = quint32(stored.width() - 1), h = quint32(stored.height() - 1);
    for (int i = 0; i < 3; ++i) {
        header[4 + i] = char(w >> (8 * i));
        header[7 + i] = char(h >> (8 * i));
    }
    QByteArray chunks = "VP8X" + littleEndian32(10) + header + simple.mid(12) + "EXIF" +
                        littleEndian32(quint32(exif.size())) + exif;
    // RIFF chunks are padded to an even length; the pad byte is not counted in the chunk size.
    if (exif.size() % 2) chunks += '\0';
    // The RIFF size counts the "WEBP" tag and every chunk after it, hence the + 4.
    return "RIFF" + littleEndian32(quint32(chunks.size() + 4)) + "WEBP" + chunks;
}

// The stored pixels of a camera file with this tag, and the EXIF saying so.
QByteArray cameraFile(const QImage& shown, int tag, const char* format) {
    // The dereference relies on tag being 1 to 8, as every caller passes.
    const Transform toUpright = *transformForOrientationTag(tag);
    if (qstrcmp(format, "WEBP") == 0)
        return webpWithExif(referenceTransform(shown, inverse(toUpright)),
                            exifWithOrientation(tag));
    // Every format other than JPEG and WEBP, including the raw-profile variant, is encoded as PNG.
    const char* codec = qstrcmp(format, "JPEG") == 0 ? "JPEG" : "PNG";
    const QByteArray pixels = encode(referenceTransform(shown, inverse(toUpright)), codec);
    const QByteArray exif = exifWithOrientation(tag);
    if (qstrcmp(format, "JPEG") == 0) {
        // Same APP1 layout as in the metadata tests: signature, then the block, length counting
        // its own two bytes.
        const QByteArray payload = QByteArray("Exif\0\0", 6) + exif;
        const int n = int(payload.size() + 2);
        return pixels.left(2) + QByteArray("\xFF\xE1", 2) + char(n >> 8) + char(n & 0xFF) +
               payload + pixels.mid(2);
    }
    // PNG: an eXIf chunk right after IHDR, or the older zTXt raw profile
    // (hex text, zlib-compressed) that ImageMagick and Exiv2 write.
    QByteArray body = "eXIf" + exif;
    if (qstrcmp(format, "PNG raw profile") == 0) {
        // The raw profile holds the signature and the block as hex.
        const QByteArray hex = (QByteArray("Exif\0\0", 6) + exif).toHex();
        QByteArray text =
            "\nexif\n" + QByteArray::number(exif.size() + 6).rightJustified(8, ' ') + "\n";
        // Hex is split into lines of 72 characters.
        for (qsizetype i = 0; i < hex.size(); i += 72) text += hex.mid(i, 72) + "\n";
        // compressBound gives the worst-case size; the buffer is shrunk to what compress actually
        // wrote.
        uLongf packedSize = compressBound(uLong(text.size()));
        QByteArray packed(qsizetype(packedSize), '\0');
        compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                 reinterpret_cast<const Bytef*>(text.constData()), uLong(text.size()));
        packed.resize(qsizetype(packedSize));
        // A zTXt body is its keyword, a zero separator and compression method 0; "zTXt" (4) plus
        // the 21-character keyword plus the two zeros is 27 bytes.
        body = QByteArray("zTXtRaw profile type exif\0\0", 27) + packed;
    }
    QByteArray chunk(4, '\0');
    // The chunk length counts only the data, not the 4-byte type.
    qToBigEndian<quint32>(quint32(body.size() - 4), chunk.data());
    chunk += body;
    QByteArray crc(4, '\0');
    qToBigEndian<quint32>(
        quint32(crc32(0, reinterpret_cast<const Bytef*>(body.constData()), uInt(body.size()))),
        crc.data());
    chunk += crc;
    // 33 bytes is the 8-byte PNG signature plus IHDR (4 length, 4 type, 13 data, 4 CRC), so the
    // new chunk follows IHDR.
    return pixels.left(33) + chunk + pixels.mid(33);
}

// The visitor returns no replacement, so the blobs are only read; the last EXIF seen sets the
// result, and 0 means none was found or the format is neither JPEG nor PNG.
int outputOrientation(const QByteArray& file, FileFormat format) {
    int tag = 0;
    const metadata::BlobVisitor visit = [&](metadata::BlobKind kind, const QByteArray& blob) {
        if (kind == metadata::BlobKind::Exif) tag = metadata::exifOrientation(blob);
        return std::optional<QByteArray>();
    };
    if (format == FileFormat::Jpeg) jpeg::rewriteBlobs(file, visit);
    if (format == FileFormat::Png) png::rewriteBlobs(file, visit);
    return tag;
}

QImage decoded(const QByteArray& file) {
    return QImage::fromData(file);
}

}  // namespace

TEST(Orientation, PerfectJpegsMatchExiftranThenJpegtran) {
    const QImage shown = upright(64, 48);  // whole 16 x 16 blocks: every turn is lossless
    const Transform turns[] = {Transform::Rotate90, Transform::Rotate270, Transform::FlipHorizontal,
                               Transform::FlipVertical};
    for (int tag = 1; tag <= 8; ++tag) {
        const QByteArray source = cameraFile(shown, tag, "JPEG");
        // exiftran -a turns the stored pixels upright losslessly and resets the tag.
        const QByteArray straightened = test::runJpegTool("/usr/bin/exiftran", {"-a"}, source);
        // An empty result means the tool produced nothing, and the comparisons below would be
        // meaningless.
        ASSERT_FALSE(straightened.isEmpty());
        for (const Transform turn : turns) {
            // Ours does both steps in one call on the tagged source; the pixels must match
            // exactly.
            const QByteArray ours = convert(source, FileFormat::Jpeg, turn, {});
            const QByteArray theirs = test::runJpegTool(
                "/usr/bin/jpegtran",
                QStringList{"-perfect", "-copy", "all"} + test::jpegtranArgs(turn), straightened);
            EXPECT_EQ(test::differingPixels(decoded(ours), decoded(theirs)), 0)
                << "tag " << tag << ", " << transformName(turn).toStdString();
            EXPECT_EQ(outputOrientation(ours, FileFormat::Jpeg), 1) << "tag " << tag;
        }
    }
}

TEST(Orientation, EveryTagAndTurnShowsWhatTheUserSawTurned) {
    const struct {
        const char* format;
        FileFormat fileFormat;
        QSize size;
        double tolerance;  // mean channel difference allowed
    } kinds[] = {{"PNG", FileFormat::Png, {37, 23}, 0.0},
                 {"PNG raw profile", FileFormat::Png, {37, 23}, 0.0},
                 {"JPEG", FileFormat::Jpeg, {64, 48}, 1.0},  // lossless turn
                 {"JPEG", FileFormat::Jpeg, {61, 45}, 3.0},  // partial blocks: recoded
                 {"WEBP", FileFormat::Bmp, {37, 23}, 0.0}};  // read by Qt, written as BMP
    for (const auto& kind : kinds) {
        const QImage shown = upright(kind.size.width(), kind.size.height());
        for (int tag = 1; tag <= 8; ++tag) {
            const QByteArray source = cameraFile(shown, tag, kind.format);
            // What a viewer shows: the stored pixels turned by the tag's transform.
            const QImage seen =
                referenceTransform(decoded(source), *transformForOrientationTag(tag));
            for (Transform t : kAllTransforms) {
                const QByteArray out = convert(source, kind.fileFormat, t, {});
                // Lossless kinds must match exactly; JPEG may differ by the listed mean per
                // channel.
                const double diff = test::meanDifference(decoded(out), referenceTransform(seen, t));
                EXPECT_LE(diff, kind.tolerance)
                    << kind.format << " tag " << tag << ", " << transformName(t).toStdString();
                // BMP has no tag: it shows the pixels as they are.
                if (kind.fileFormat != FileFormat::Bmp) {
                    EXPECT_EQ(outputOrientation(out, kind.fileFormat), 1);
                }
            }
        }
    }
}

TEST(Orientation, NoAutoOrientKeepsTheTagAndTurnsThePixelsAsStored) {
    const QImage shown = upright(64, 48);
    const QByteArray source = cameraFile(shown, 6, "JPEG");
    // With the flag false the tag is left alone and the half turn applies to the pixels as stored.
    const QByteArray out =
        convert(source, FileFormat::Jpeg, TurnRequest(Transform::Rotate180, false), {});
    // The tag 6 survives unchanged.
    EXPECT_EQ(outputOrientation(out, FileFormat::Jpeg), 6);
    EXPECT_LE(test::meanDifference(decoded(out),
                                   referenceTransform(decoded(source), Transform::Rotate180)),
              1.0);
}

namespace tarnwick {

// The pixels have already moved when the tag is reset; a reset that fails
// must fail the file rather than write turned pixels under the old tag.
TEST(Orientation, ATagThatCannotBeResetFailsTheFileAndWritesNothing) {
    QTemporaryDir dir;
    const struct {
        const char* kind;
        const char* ext;
        FileFormat format;
    } kinds[] = {{"JPEG", "jpg", FileFormat::Jpeg}, {"PNG", "png", FileFormat::Png}};
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.kind);
        const QString source = dir.filePath(QStringLiteral("phone.%1").arg(k.ext));
        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(cameraFile(upright(64, 48), 6, k.kind));
        file.close();
        // The input is written to disk first because processFile works on paths, not bytes.
        const PlannedFile planned{0, source, dir.filePath(QStringLiteral("out.%1").arg(k.ext)),
                                  k.format};
        RunOptions options;
        options.mode = RunOptions::Mode::Rotate;
        // A quarter turn, so the pixels move and the tag has to be reset.
        options.degrees = -90;

        // The failure switch is turned off right after the call so the second run below, and later
        // tests, write normally.
        metadata::simulateWriteFailure(true);
        const BatchRun::Outcome failed = BatchRun::processFile(planned, options);
        metadata::simulateWriteFailure(false);
        EXPECT_EQ(failed.kind, BatchRun::Outcome::Kind::Failed);
        // The failure is reported at the save stage, after the pixels were turned.
        EXPECT_EQ(failed.stage, Stage::Save);
        EXPECT_TRUE(failed.description.startsWith("The orientation tag could not be reset"))
            << failed.description.toStdString();
        // A failed file leaves no output behind, not even a partial one.
        EXPECT_FALSE(QFile::exists(planned.output));

        // The same file without the failure is written upright.
        EXPECT_EQ(BatchRun::processFile(planned, options).kind, BatchRun::Outcome::Kind::Written);
        QFile out(planned.output);
        ASSERT_TRUE(out.open(QIODevice::ReadOnly));
        EXPECT_EQ(outputOrientation(out.readAll(), k.format), 1);
    }
}

}  // namespace tarnwick
