// SPDX-License-Identifier: MIT
// Camera metadata as cameras write it, built here byte by byte, turned every
// way and read back by exiftool: only what a turn must change may differ.
#include <gtest/gtest.h>
#include <zlib.h>

#include <QImage>
#include <QtEndian>
#include <cctype>
#include <map>
#include <vector>

#include "engine/core/orientation.h"
#include "engine/formats/png/png.h"
#include "engine/metadata/tagedit.h"
#include "engine/pipeline/convert.h"
#include "tests/support/exiftool.h"
#include "tests/support/imagetest.h"
#include "tests/support/testfiles.h"

using namespace tarnwick;

namespace {

// ---- A little-endian TIFF structure, laid out as a camera lays it out ----

QByteArray u16(quint16 v) {
    QByteArray b(2, '\0');
    qToLittleEndian(v, b.data());
    return b;
}

QByteArray u32(quint32 v) {
    QByteArray b(4, '\0');
    qToLittleEndian(v, b.data());
    return b;
}

QByteArray rational(quint32 n, quint32 d) {
    return u32(n) + u32(d);
}

QByteArray ascii(const char* text) {
    return QByteArray(text) + '\0';
}

enum Type : quint16 { Zero = 0, Byte = 1, Ascii = 2, Short = 3, Long = 4, Rational = 5, Undef = 7 };

struct Field {
    quint16 tag;
    quint16 type;
    quint32 count;
    QByteArray value;  // the stored bytes, little-endian
};

Field shortField(quint16 tag, quint16 v) {
    return {tag, Short, 1, u16(v)};
}
Field longField(quint16 tag, quint32 v) {
    return {tag, Long, 1, u32(v)};
}
Field rationalField(quint16 tag, quint32 n, quint32 d) {
    return {tag, Rational, 1, rational(n, d)};
}
Field asciiField(quint16 tag, const char* text) {
    const QByteArray v = ascii(text);
    return {tag, Ascii, quint32(v.size()), v};
}

// Where a directory went: its own offset, and where each entry's value
// field is, for pointers filled in later.
struct Placed {
    quint32 at = 0;
    std::map<quint16, quint32> valueFieldAt;
    std::map<quint16, quint32> dataAt;  // values too large for the entry
    quint32 nextAt = 0;
};

// A directory whose large values follow it, at `base` (its offset within
// the TIFF structure); values count from the TIFF header.
QByteArray directory(const std::vector<Field>& fields, quint32 base, Placed& placed) {
    placed.at = base;
    QByteArray ifd = u16(quint16(fields.size()));
    QByteArray data;
    const quint32 dataStart = base + 2 + 12 * quint32(fields.size()) + 4;
    for (const Field& f : fields) {
        placed.valueFieldAt[f.tag] = base + quint32(ifd.size()) + 8;
        ifd += u16(f.tag) + u16(f.type) + u32(f.count);
        if (f.value.size() <= 4) {
            ifd += f.value + QByteArray(4 - f.value.size(), '\0');
        } else {
            placed.dataAt[f.tag] = dataStart + quint32(data.size());
            ifd += u32(dataStart + quint32(data.size()));
            data += f.value;
            if (data.size() % 2) data += '\0';
        }
    }
    placed.nextAt = base + quint32(ifd.size());
    return ifd + u32(0) + data;
}

void put32(QByteArray& tiff, quint32 at, quint32 v) {
    qToLittleEndian(v, tiff.data() + at);
}

// A maker note in the style whose value offsets count from the TIFF header,
// not from the note: it breaks when moved.
QByteArray makerNote(quint32 at) {
    Placed placed;
    return directory(
        {asciiField(0x0006, "IMG:TARNWICK TEST JPEG"), asciiField(0x0007, "Firmware Version 1.00"),
         asciiField(0x0009, "Tarnwick Test Owner")},
        at, placed);
}

// PrintIM: a signature, a version, then tag/value pairs.
QByteArray printIm() {
    return QByteArray(
               "PrintIM\0"
               "0300",
               12) +
           u16(0) + u16(2) + u16(0x0001) + u32(0x00160016) + u16(0x0002) + u32(0x00000001);
}

QImage picture(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) image.setPixel(x, y, qRgb(x * 4, y * 5, (x ^ y) * 3));
    return image;
}

// EXIF as a camera writes it: IFD0 (with a PrintIM block and an entry of
// format 0), the EXIF directory with a maker note, GPS, and IFD1 with a
// JPEG thumbnail; orientation 6 for a stored 64 x 48 picture.
QByteArray cameraExif() {
    const QByteArray thumbnail = test::qtEncoded(picture(16, 12), "JPEG", 90);
    QByteArray tiff = QByteArray("II*\0", 4) + u32(8);
    Placed ifd0, exif, gps, ifd1;
    const std::vector<Field> ifd0Fields{
        asciiField(0x010F, "Canon"),
        asciiField(0x0110, "Tarnwick Test Camera"),
        shortField(0x0112, 6),
        rationalField(0x011A, 72, 1),
        rationalField(0x011B, 144, 1),
        shortField(0x0128, 2),
        longField(0x8769, 0),
        longField(0x8825, 0),
        {0x9A00, Zero, 1, u32(0x12345678)},  // a format code no reader knows
        {0xC4A5, Undef, quint32(printIm().size()), printIm()},
    };
    tiff += directory(ifd0Fields, quint32(tiff.size()), ifd0);
    const QByteArray note = makerNote(0);  // its size; its offsets follow below
    const std::vector<Field> exifFields{
        asciiField(0x9003, "2026:07:01 12:00:00"),
        {0x927C, Undef, quint32(note.size()), note},
        longField(0xA002, 64),
        longField(0xA003, 48),
        rationalField(0xA20E, 4000, 1),
        rationalField(0xA20F, 3000, 1),
        shortField(0xA210, 2),
    };
    tiff += directory(exifFields, quint32(tiff.size()), exif);
    const quint32 noteAt = exif.dataAt[0x927C];
    tiff.replace(qsizetype(noteAt), note.size(), makerNote(noteAt));
    tiff += directory({asciiField(0x0001, "N"),
                       {0x0002, Rational, 3, rational(52, 1) + rational(30, 1) + rational(0, 1)}},
                      quint32(tiff.size()), gps);
    tiff += directory(
        {shortField(0x0103, 6), rationalField(0x011A, 72, 1), rationalField(0x011B, 72, 1),
         shortField(0x0128, 2), longField(0x0201, 0), longField(0x0202, quint32(thumbnail.size()))},
        quint32(tiff.size()), ifd1);
    put32(tiff, ifd0.valueFieldAt[0x8769], exif.at);
    put32(tiff, ifd0.valueFieldAt[0x8825], gps.at);
    put32(tiff, ifd0.nextAt, ifd1.at);
    put32(tiff, ifd1.valueFieldAt[0x0201], quint32(tiff.size()));
    return tiff + thumbnail;
}

// An XMP packet with the usual padding, values as attributes and as
// elements; the two widths have fewer digits than the heights they trade
// with, so the padding has to give.
QByteArray xmpPacket() {
    return QByteArray(
               "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
               "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Tarnwick Test Toolkit 1.0\">\n"
               " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
               "  <rdf:Description rdf:about=\"\"\n"
               "    xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\"\n"
               "    xmlns:exif=\"http://ns.adobe.com/exif/1.0/\"\n"
               "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
               "   tiff:Orientation=\"6\"\n"
               "   tiff:ImageWidth=\"640\"\n"
               "   tiff:ImageLength=\"1024\">\n"
               "   <exif:PixelXDimension>64</exif:PixelXDimension>\n"
               "   <exif:PixelYDimension>48</exif:PixelYDimension>\n"
               "   <dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Harbour at dawn</rdf:li>"
               "</rdf:Alt></dc:title>\n"
               "  </rdf:Description>\n"
               " </rdf:RDF>\n"
               "</x:xmpmeta>\n") +
           QByteArray(20 * 100, ' ').replace(99, 1, "\n") + "\n<?xpacket end=\"w\"?>";
}

// One IPTC record per block, as written by tools that add a block rather
// than merge into the first.
QByteArray photoshopBlock(const std::vector<std::pair<quint8, QByteArray>>& datasets) {
    QByteArray iptc;
    for (const auto& [dataset, value] : datasets)
        iptc += QByteArray("\x1C\x02", 2) + char(dataset) + char(value.size() >> 8) +
                char(value.size() & 0xFF) + value;
    QByteArray resource = QByteArray("8BIM\x04\x04\0\0", 8);
    QByteArray length(4, '\0');
    qToBigEndian<quint32>(quint32(iptc.size()), length.data());
    resource += length;
    resource += iptc;
    if (resource.size() % 2) resource += '\0';
    return QByteArray("Photoshop 3.0\0", 14) + resource;
}

QByteArray segment(quint8 marker, const QByteArray& payload) {
    const int n = int(payload.size()) + 2;
    return QByteArray(1, char(0xFF)) + char(marker) + char(n >> 8) + char(n & 0xFF) + payload;
}

// Where the JFIF segment Qt's writer puts first ends: a camera's own
// segments follow it.
qsizetype jfifEnd(const QByteArray& jpeg) {
    return 4 + ((quint8(jpeg[4]) << 8) | quint8(jpeg[5]));
}

// A camera JPEG: JFIF, EXIF, XMP, two IPTC blocks, an unknown APP segment
// and a comment, then the picture (whole blocks: every turn is lossless).
QByteArray cameraJpeg() {
    const QByteArray plain = test::qtEncoded(picture(64, 48), "JPEG", 90);
    const qsizetype app0End = jfifEnd(plain);
    return plain.left(app0End) + segment(0xE1, QByteArray("Exif\0\0", 6) + cameraExif()) +
           segment(0xE1, QByteArray("http://ns.adobe.com/xap/1.0/\0", 29) + xmpPacket()) +
           segment(0xED, photoshopBlock(
                             {{0, QByteArray("\0\4", 2)}, {25, "harbour"}, {90, "Tarnwick"}})) +
           segment(0xED, photoshopBlock({{80, "A. Photographer"}, {116, "(c) Tarnwick"}})) +
           segment(0xE9, QByteArray("TWTEST\0 private camera data", 28)) +
           segment(0xFE, "Shot in Tarnwick harbour") + plain.mid(app0End);
}

QByteArray pngChunk(const char* type, const QByteArray& data) {
    QByteArray body = QByteArray(type, 4) + data;
    QByteArray chunk(4, '\0');
    qToBigEndian<quint32>(quint32(data.size()), chunk.data());
    QByteArray crc(4, '\0');
    qToBigEndian<quint32>(
        quint32(crc32(0, reinterpret_cast<const Bytef*>(body.constData()), uInt(body.size()))),
        crc.data());
    return chunk + body + crc;
}

QByteArray deflated(const QByteArray& data) {
    uLongf size = compressBound(uLong(data.size()));
    QByteArray out(qsizetype(size), '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &size,
             reinterpret_cast<const Bytef*>(data.constData()), uLong(data.size()));
    out.resize(qsizetype(size));
    return out;
}

QByteArray rawProfile(const char* name, const QByteArray& bytes) {
    QByteArray text = QByteArray("\n") + name + "\n" +
                      QByteArray::number(bytes.size()).rightJustified(8, ' ') + "\n";
    const QByteArray hex = bytes.toHex();
    for (qsizetype i = 0; i < hex.size(); i += 72) text += hex.mid(i, 72) + "\n";
    return text;
}

// A PNG as a camera app or converter leaves it: EXIF in eXIf, XMP in iTXt,
// and an IPTC raw profile in zTXt.
QByteArray cameraPng() {
    const QByteArray plain = test::qtEncoded(picture(37, 23), "PNG");
    const QByteArray iptc = photoshopBlock({{25, "harbour"}, {90, "Tarnwick"}}).mid(14);
    return plain.left(33) + pngChunk("eXIf", cameraExif()) +
           pngChunk("iTXt", QByteArray("XML:com.adobe.xmp\0\0\0\0\0", 22) + xmpPacket()) +
           pngChunk("zTXt", QByteArray("Raw profile type 8bim\0\0", 23) +
                                deflated(rawProfile("8bim", iptc))) +
           plain.mid(33);
}

// A PNG as older converters write EXIF: a hex raw profile in zTXt (in
// capitals here, which no writer of ours uses); the XMP compressed in iTXt.
QByteArray rawProfilePng() {
    const QByteArray plain = test::qtEncoded(picture(37, 23), "PNG");
    const QByteArray profile =
        rawProfile("exif", QByteArray("Exif\0\0", 6) + cameraExif()).toUpper();
    return plain.left(33) +
           pngChunk("zTXt", QByteArray("Raw profile type exif\0\0", 23) + deflated(profile)) +
           pngChunk("iTXt", QByteArray("XML:com.adobe.xmp\0\1\0\0\0", 22) + deflated(xmpPacket())) +
           plain.mid(33);
}

// The inflated text of each zTXt chunk of a PNG.
QList<QByteArray> zTextOf(const QByteArray& png) {
    QList<QByteArray> texts;
    for (qsizetype at = 8; at + 12 <= png.size();) {
        const quint32 length = qFromBigEndian<quint32>(png.constData() + at);
        if (png.mid(at + 4, 4) == "zTXt") {
            const QByteArray data = png.mid(at + 8, qsizetype(length));
            const QByteArray packed = data.mid(data.indexOf('\0') + 2);
            QByteArray text(1 << 16, '\0');
            uLongf size = uLongf(text.size());
            uncompress(reinterpret_cast<Bytef*>(text.data()), &size,
                       reinterpret_cast<const Bytef*>(packed.constData()), uLong(packed.size()));
            texts << text.left(qsizetype(size));
        }
        at += 12 + qsizetype(length);
    }
    return texts;
}

// Pairs of tags a quarter turn trades, and tags it resets.
const std::vector<std::pair<QString, QString>> kAxisPairs{
    {"ExifIFD:ExifImageWidth", "ExifIFD:ExifImageHeight"},
    {"XMP-exif:ExifImageWidth", "XMP-exif:ExifImageHeight"},
    {"XMP-tiff:ImageWidth", "XMP-tiff:ImageHeight"},
    {"IFD0:XResolution", "IFD0:YResolution"},
    {"IFD1:XResolution", "IFD1:YResolution"},
    {"ExifIFD:FocalPlaneXResolution", "ExifIFD:FocalPlaneYResolution"},
    {"JFIF:XResolution", "JFIF:YResolution"},
    {"PNG:ImageWidth", "PNG:ImageHeight"},
    {"PNG-pHYs:PixelsPerUnitX", "PNG-pHYs:PixelsPerUnitY"},
};
const QStringList kOrientations{"IFD0:Orientation", "XMP-tiff:Orientation"};
const QStringList kThumbnail{"IFD1:ThumbnailOffset", "IFD1:ThumbnailLength", "IFD1:ThumbnailImage"};

bool changedByTheTurn(const QString& key) {
    if (kOrientations.contains(key) || kThumbnail.contains(key)) return true;
    for (const auto& [x, y] : kAxisPairs)
        if (key == x || key == y) return true;
    return false;
}

std::vector<QByteArrayView> appSegments(QByteArrayView jpeg) {
    std::vector<QByteArrayView> list;
    qsizetype at = 2;
    while (at + 4 <= jpeg.size() && quint8(jpeg[at]) == 0xFF && quint8(jpeg[at + 1]) != 0xDA) {
        const qsizetype n = (quint8(jpeg[at + 2]) << 8) | quint8(jpeg[at + 3]);
        list.push_back(jpeg.sliced(at, qMin(n + 2, jpeg.size() - at)));
        at += n + 2;
    }
    return list;
}

}  // namespace

TEST(CameraBlocks, ATurnChangesOnlyWhatItMustInEveryBlock) {
    const struct {
        const char* kind;
        QByteArray source;
        FileFormat format;
        const char* suffix;
        QStringList alsoHolds;
    } kinds[] = {{"JPEG",
                  cameraJpeg(),
                  FileFormat::Jpeg,
                  ".jpg",
                  {"IPTC:Keywords", "IPTC2:By-line", "XMP-x:XMPToolkit", "File:Comment",
                   "XMP-tiff:Orientation", "JFIF:XResolution"}},
                 {"PNG",
                  cameraPng(),
                  FileFormat::Png,
                  ".png",
                  {"IPTC:Keywords", "XMP-x:XMPToolkit", "XMP-tiff:Orientation"}},
                 {"PNG raw profile",
                  rawProfilePng(),
                  FileFormat::Png,
                  ".png",
                  {"XMP-x:XMPToolkit", "XMP-tiff:Orientation"}}};
    const Transform stored = *transformForOrientationTag(6);
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.kind);
        QList<QByteArray> files{kind.source};
        for (const Transform t : kAllTransforms) files << convert(kind.source, kind.format, t, {});
        const QList<test::ExiftoolTags> tags = test::exiftoolTags(files, kind.suffix);
        ASSERT_EQ(tags.size(), files.size());
        const test::ExiftoolTags& before = tags[0];
        // The fixture is read as a camera's: the blocks all there.
        for (const char* key : {"IFD0:Orientation", "Canon:CanonImageType", "Canon:OwnerName",
                                "GPS:GPSLatitude", "PrintIM:PrintIMVersion", "IFD1:ThumbnailImage"})
            EXPECT_TRUE(before.contains(key)) << key;
        for (const QString& key : kind.alsoHolds)
            EXPECT_TRUE(before.contains(key)) << key.toStdString();

        for (qsizetype i = 1; i < files.size(); ++i) {
            const Transform t = kAllTransforms[std::size_t(i - 1)];
            SCOPED_TRACE(transformName(t).toStdString());
            const test::ExiftoolTags& after = tags[i];
            const test::TagChanges changes = test::tagChanges(before, after, changedByTheTurn);
            EXPECT_EQ(changes.lost, QStringList());
            EXPECT_EQ(changes.changed, QStringList());
            EXPECT_EQ(changes.newWarnings, QStringList());
            for (const QString& key : kOrientations) {
                if (before.contains(key)) {
                    EXPECT_EQ(after.value(key), QStringList{"1"}) << key.toStdString();
                }
            }
            const bool swapped = swapsAxes(compose(stored, t));
            for (const auto& [x, y] : kAxisPairs) {
                if (!before.contains(x) || !before.contains(y)) continue;
                EXPECT_EQ(after.value(x), before.value(swapped ? y : x)) << x.toStdString();
                EXPECT_EQ(after.value(y), before.value(swapped ? x : y)) << y.toStdString();
            }
        }
    }
}

TEST(CameraBlocks, JpegSegmentsOtherThanTheEditedOnesStayByteForByte) {
    const QByteArray source = cameraJpeg();
    const std::vector<QByteArrayView> before = appSegments(source);
    for (const Transform t : kAllTransforms) {
        SCOPED_TRACE(transformName(t).toStdString());
        const QByteArray out = convert(source, FileFormat::Jpeg, t, {});
        const std::vector<QByteArrayView> after = appSegments(out);
        ASSERT_GE(after.size(), 7u);
        for (std::size_t i = 0; i < 7; ++i) {
            const bool edited = before[i].sliced(4).startsWith("Exif") ||
                                before[i].sliced(4).startsWith("http://ns.adobe.com/xap");
            const bool jfif = before[i].sliced(4).startsWith("JFIF");
            if (!edited && !jfif) {
                EXPECT_EQ(after[i], before[i]) << "segment " << i;
            }
            // The XMP padding gives way to longer values; EXIF grows only
            // by a turned thumbnail that no longer fits where it was.
            if (!before[i].sliced(4).startsWith("Exif")) {
                EXPECT_EQ(after[i].size(), before[i].size()) << "segment " << i;
            }
        }
    }
}

// A second picture behind the first, listed by a multi-picture index that
// stands before the EXIF, so the EXIF growing with its turned thumbnail
// moves that picture away from the index.
TEST(CameraBlocks, TheMultiPictureIndexFollowsWhatMoved) {
    const QByteArray plain = test::qtEncoded(picture(64, 48), "JPEG", 90);
    const QByteArray second = test::qtEncoded(picture(32, 24), "JPEG", 90);
    const qsizetype app0End = jfifEnd(plain);
    QByteArray index = QByteArray("MPF\0II*\0", 8) + u32(8) + u16(3) + u16(0xB000) + u16(Undef) +
                       u32(4) + QByteArray("0100") + u16(0xB001) + u16(Long) + u32(1) + u32(2) +
                       u16(0xB002) + u16(Undef) + u32(32) + u32(8 + 2 + 36 + 4) + u32(0);
    const qsizetype entries = index.size();
    index += QByteArray(32, '\0');
    const QByteArray exif = segment(0xE1, QByteArray("Exif\0\0", 6) + cameraExif());
    const qsizetype mpSegment = segment(0xE2, index).size();
    QByteArray source = plain.left(app0End) + segment(0xE2, index) + exif + plain.mid(app0End);
    const qsizetype header = app0End + 4 + 4;  // after the marker, length and "MPF\0"
    const qsizetype secondAt = source.size();
    // The second entry: its size and where it starts, from the index's header.
    put32(source, quint32(app0End + 4 + entries + 4), quint32(secondAt));
    put32(source, quint32(app0End + 4 + entries + 16 + 4), quint32(second.size()));
    put32(source, quint32(app0End + 4 + entries + 16 + 8), quint32(secondAt - header));
    source += second;
    ASSERT_GT(mpSegment, 0);
    for (const Transform t : kAllTransforms) {
        SCOPED_TRACE(transformName(t).toStdString());
        const QByteArray out = convert(source, FileFormat::Jpeg, t, {});
        ASSERT_EQ(out.mid(header - 4, 8), source.mid(header - 4, 8));
        const quint32 offset =
            qFromLittleEndian<quint32>(out.constData() + app0End + 4 + entries + 16 + 8);
        EXPECT_EQ(out.mid(qsizetype(header + offset)), second);
    }
}

// A raw profile keeps its layout: the same lines, only the digits of the
// values that changed.
TEST(CameraBlocks, ARawProfileKeepsItsTextLayout) {
    const QByteArray source = rawProfilePng();
    const QByteArray before = zTextOf(source).value(0);
    ASSERT_FALSE(before.isEmpty());
    // No thumbnail turn: the EXIF keeps its size.
    const QByteArray after =
        zTextOf(png::rewriteBlobs(source, metadata::turnedBlobs(Transform::Rotate90, true, {})))
            .value(0);
    ASSERT_EQ(after.size(), before.size());
    int differing = 0;
    for (qsizetype i = 0; i < before.size(); ++i) {
        if (after[i] == before[i]) continue;
        ++differing;
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(after[i])) &&
                    !std::islower(static_cast<unsigned char>(after[i])))
            << "at " << i;
    }
    EXPECT_GT(differing, 0);  // the orientation, the thumbnail
}

// The in-place edit at the byte level: the fixed-size values where they
// were, a thumbnail that grew after the last byte, nothing else touched.
TEST(CameraBlocks, AGrownThumbnailGoesAfterTheLastByteAndNothingElseMoves) {
    const QByteArray source = cameraExif();
    const auto bigger = [](const QByteArray& jpeg, Transform) {
        return jpeg.left(2) + segment(0xFE, QByteArray(300, 'x')) + jpeg.mid(2);
    };
    const QByteArray out = metadata::adjustExif(source, Transform::Rotate90, true, bigger);
    ASSERT_GT(out.size(), source.size());
    const qsizetype thumbAt = source.indexOf("\xFF\xD8\xFF", 8);
    const QByteArray oldThumb = source.mid(thumbAt);
    EXPECT_EQ(out.mid(source.size() + (source.size() % 2)), bigger(oldThumb, Transform::Rotate90));
    // Every byte before the old thumbnail that differs belongs to a value
    // the turn changes; the old thumbnail's bytes are cleared.
    int differing = 0;
    for (qsizetype i = 0; i < thumbAt; ++i) differing += out[i] != source[i];
    EXPECT_GT(differing, 0);
    EXPECT_LE(differing, 2 + 8 + 8 + 4 + 4 + 4 + 4);  // orientation, rationals, dims, thumb entries
    EXPECT_EQ(out.mid(thumbAt, oldThumb.size()), QByteArray(oldThumb.size(), '\0'));
    EXPECT_EQ(metadata::exifOrientation(out), 1);
    // The maker note, counted from the TIFF header, is where it was.
    const qsizetype note = source.indexOf("IMG:TARNWICK TEST JPEG");
    EXPECT_EQ(out.indexOf("IMG:TARNWICK TEST JPEG"), note);
}

// A directory chain that loops, or offsets past the end, must neither hang
// nor read outside the bytes; what cannot be walked is kept as it is.
TEST(CameraBlocks, DamagedDirectoriesAreKeptAsTheyAre) {
    QByteArray looped = cameraExif();
    // IFD1's "next" points back at IFD0.
    const qsizetype ifd1 = looped.indexOf(QByteArray::fromHex("06000301030001000000060000001a01"));
    ASSERT_GT(ifd1, 0);
    put32(looped, quint32(ifd1 + 2 + 6 * 12), 8);
    EXPECT_EQ(metadata::exifOrientation(looped), 6);
    EXPECT_EQ(
        metadata::exifOrientation(metadata::adjustExif(looped, Transform::Rotate90, true, {})), 1);
    QByteArray pastTheEnd = cameraExif();
    put32(pastTheEnd, 4, 0x7FFFFFF0);  // IFD0 far outside
    EXPECT_EQ(metadata::adjustExif(pastTheEnd, Transform::Rotate90, false, {}), pastTheEnd);
    for (qsizetype cut = 0; cut < 200; cut += 7) {
        const QByteArray truncated = cameraExif().left(cut);
        (void)metadata::adjustExif(truncated, Transform::Rotate270, false, {});
    }
}

// A block that cannot be read goes through as its bytes, and the file's
// notes say so; one that reads gives no notice.
TEST(CameraBlocks, UnreadableBlocksAreKeptAndSaid) {
    const QByteArray plain = test::qtEncoded(picture(64, 48), "JPEG", 90);
    const qsizetype app0End = jfifEnd(plain);
    const QByteArray badExif = QByteArray("Exif\0\0", 6) + "not a TIFF structure at all";
    const QByteArray badXmp =
        QByteArray("http://ns.adobe.com/xap/1.0/\0", 29) + "<x:xmpmeta><rdf:RDF><unclosed";
    const struct {
        const char* name;
        QByteArray source;
        int notices;
    } cases[] = {
        {"readable", cameraJpeg(), 0},
        {"unreadable EXIF and XMP",
         plain.left(app0End) + segment(0xE1, badExif) + segment(0xE1, badXmp) + plain.mid(app0End),
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TurnNotes notes;
        TurnRequest request(Transform::Rotate90);
        request.notes = &notes;
        const QByteArray out = convert(c.source, FileFormat::Jpeg, request, {});
        EXPECT_EQ(notes.metadataNotices.size(), c.notices)
            << notes.metadataNotices.join("; ").toStdString();
        if (c.notices) {
            EXPECT_NE(out.indexOf(badExif), -1);
            EXPECT_NE(out.indexOf(badXmp), -1);
        }
    }
}

// A preview after the picture, found by an offset from the EXIF header as a
// maker note keeps one: the offset still lands on it after every turn that
// does not make the picture longer, and a turn that does is said. Coded with
// the standard tables, as here, every turn fits once its tables fit it.
TEST(CameraBlocks, DataAfterThePictureStaysWhereExifOffsetsPointAtIt) {
    const QByteArray plain = test::qtEncoded(picture(64, 48), "JPEG", 90);
    const qsizetype app0End = jfifEnd(plain);
    // IFD0 with one private entry: the preview's offset, filled in below.
    const QByteArray exif =
        QByteArray("II*\0", 4) + u32(8) + u16(1) + u16(0xD100) + u16(4) + u32(1) + u32(0) + u32(0);
    const QByteArray trailer = "PREVIEW-AFTER-THE-PICTURE";
    QByteArray source = plain.left(app0End) + segment(0xE1, QByteArray("Exif\0\0", 6) + exif) +
                        plain.mid(app0End) + trailer;
    const qsizetype exifAt = source.indexOf(QByteArray("Exif\0\0", 6)) + 6;
    const auto offset = quint32(source.size() - trailer.size() - exifAt);
    put32(source, quint32(exifAt + 18), offset);
    int kept = 0;
    for (const Transform t : kAllTransforms) {
        SCOPED_TRACE(transformName(t).toStdString());
        TurnNotes notes;
        TurnRequest request(t);
        request.notes = &notes;
        const QByteArray out = convert(source, FileFormat::Jpeg, request, {});
        const qsizetype outExif = out.indexOf(QByteArray("Exif\0\0", 6)) + 6;
        ASSERT_GT(outExif, 6);
        const qsizetype trailerAt = out.size() - trailer.size();
        const qsizetype pictureEnd = out.lastIndexOf(QByteArray("\xFF\xD9", 2), trailerAt) + 2;
        if (pictureEnd - outExif <= qsizetype(offset)) {
            EXPECT_EQ(trailerAt, outExif + qsizetype(offset));
            ++kept;
            EXPECT_TRUE(notes.metadataNotices.isEmpty());
            EXPECT_EQ(out.mid(pictureEnd, trailerAt - pictureEnd).count('\0'),
                      trailerAt - pictureEnd);
        } else {
            EXPECT_EQ(notes.metadataNotices.size(), 1);
        }
        EXPECT_TRUE(out.endsWith(trailer));
    }
    EXPECT_EQ(kept, int(kAllTransforms.size()));
}

// A thumbnail whose edges are not whole blocks is coded again when turned,
// and comes out larger; in an EXIF block that fills its segment it then
// loses those edge blocks rather than the whole thumbnail, and the file
// says so.
TEST(CameraBlocks, AThumbnailThatOutgrowsAFullSegmentLosesItsEdgeBlocksNotItself) {
    QImage grain(40, 30, QImage::Format_RGB32);
    quint32 seed = 7;
    for (int y = 0; y < grain.height(); ++y)
        for (int x = 0; x < grain.width(); ++x) {
            seed = seed * 1103515245u + 12345u;
            grain.setPixel(x, y, qRgb(int(seed >> 24), int(seed >> 16) & 0xFF, x * 6));
        }
    const QByteArray thumbnail = test::qtEncoded(grain, "JPEG", 75);
    const qsizetype fill = 0xFFFF - 2 - 6 - 8 - (2 + 3 * 12 + 4) - (2 + 2 * 12 + 4) -
                           thumbnail.size() - 16;  // 16 bytes to spare
    QByteArray tiff = QByteArray("II*\0", 4) + u32(8);
    Placed ifd0, ifd1;
    tiff +=
        directory({shortField(0x0112, 1), {0xC000, Undef, quint32(fill), QByteArray(fill, 'p')}},
                  quint32(tiff.size()), ifd0);
    tiff += directory({longField(0x0201, 0), longField(0x0202, quint32(thumbnail.size()))},
                      quint32(tiff.size()), ifd1);
    put32(tiff, ifd0.nextAt, ifd1.at);
    put32(tiff, ifd1.valueFieldAt[0x0201], quint32(tiff.size()));
    tiff += thumbnail;
    const QByteArray plain = test::qtEncoded(picture(64, 48), "JPEG", 90);
    const qsizetype app0End = jfifEnd(plain);
    const QByteArray source =
        plain.left(app0End) + segment(0xE1, QByteArray("Exif\0\0", 6) + tiff) + plain.mid(app0End);
    ASSERT_LE(6 + tiff.size(), 0xFFFF - 2);

    TurnNotes notes;
    TurnRequest request(Transform::Rotate90);
    request.notes = &notes;
    const QByteArray out = convert(source, FileFormat::Jpeg, request, {});
    const qsizetype thumbAt = out.indexOf("\xFF\xD8\xFF", app0End);
    ASSERT_GT(thumbAt, 0);
    const QImage turned = QImage::fromData(out.mid(thumbAt));
    ASSERT_FALSE(turned.isNull());
    // 30 rows, the bottom ones a partial block, become the left columns.
    EXPECT_LT(turned.width(), 30);
    EXPECT_GE(turned.width(), 30 - 15);
    EXPECT_EQ(turned.height(), 40);
    EXPECT_EQ(
        notes.metadataNotices,
        QStringList{"the EXIF thumbnail lost its partial edge blocks to fit its segment turned"});
}
