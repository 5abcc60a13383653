// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <QColorSpace>
#include <QImage>
#include <exiv2/exiv2.hpp>

#include "engine/core/orientation.h"
#include "engine/formats/jpeg/jpeg.h"
#include "engine/metadata/tagedit.h"
#include "engine/pipeline/convert.h"
#include "tests/support/imagetest.h"
#include "tests/support/testfiles.h"

using namespace tarnwick;

namespace {

// A camera-like EXIF block: orientation, dimensions, GPS and a thumbnail.
QByteArray cameraExif(int orientation, const QByteArray& thumbnail) {
    // Keys assigned through operator[] are created on first use, so the block holds exactly the
    // entries set here plus, when a thumbnail is given, the ones ExifThumb adds.
    Exiv2::ExifData exif;
    exif["Exif.Image.Make"] = "Tarnwick Test Camera";
    exif["Exif.Image.Orientation"] = uint16_t(orientation);
    // The declared size is always 64 x 48 whatever pictures the block is later attached to, so
    // tests below can expect a quarter turn to give 48 x 64.
    exif["Exif.Photo.PixelXDimension"] = uint32_t(64);
    exif["Exif.Photo.PixelYDimension"] = uint32_t(48);
    exif["Exif.Photo.DateTimeOriginal"] = "2026:07:01 12:00:00";
    exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
    exif["Exif.GPSInfo.GPSLatitude"] = "52/1 30/1 0/1";
    // With an empty thumbnail no thumbnail entries are written, which is how callers passing {}
    // get a block without one.
    if (!thumbnail.isEmpty())
        Exiv2::ExifThumb(exif).setJpegThumbnail(
            reinterpret_cast<const Exiv2::byte*>(thumbnail.constData()),
            static_cast<long>(thumbnail.size()));
    Exiv2::Blob blob;
    // The encoded blob is the TIFF-structured EXIF body alone; callers that embed it in a JPEG
    // prepend the "Exif\0\0" signature themselves.
    Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exif);
    return QByteArray(reinterpret_cast<const char*>(blob.data()), qsizetype(blob.size()));
}

// The status returned by ExifParser::decode is not checked; on unreadable input the caller gets
// whatever entries were parsed, and lookups of the rest give "<absent>".
Exiv2::ExifData decode(const QByteArray& blob) {
    Exiv2::ExifData exif;
    Exiv2::ExifParser::decode(exif, reinterpret_cast<const Exiv2::byte*>(blob.constData()),
                              uint32_t(blob.size()));
    return exif;
}

// Missing keys map to the "<absent>" string so present and missing tags can be compared with
// EXPECT_EQ; a key absent on both sides compares equal.
std::string value(const Exiv2::ExifData& exif, const char* key) {
    const auto it = exif.findKey(Exiv2::ExifKey(key));
    return it == exif.end() ? std::string("<absent>") : it->toString();
}

}  // namespace

TEST(Metadata, ReadsOrientationFromExifAndXmp) {
    // Each orientation value 1 to 8 must round-trip through an encoded block.
    for (int tag = 1; tag <= 8; ++tag)
        EXPECT_EQ(metadata::exifOrientation(cameraExif(tag, {})), tag);
    // Empty input and input that is not EXIF both read as 0, the value meaning no orientation
    // found, rather than raising an error.
    EXPECT_EQ(metadata::exifOrientation(QByteArray()), 0);
    EXPECT_EQ(metadata::exifOrientation(QByteArray("garbage that is no exif")), 0);
    const QByteArray xmp =
        "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
        "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description rdf:about='' "
        "xmlns:tiff='http://ns.adobe.com/tiff/1.0/' tiff:Orientation='6'/></rdf:RDF></x:xmpmeta>";
    EXPECT_EQ(metadata::xmpOrientation(xmp), 6);
    // The XMP says 6 and a quarter turn is applied with the flag true, as in the EXIF calls below
    // where the tag is reset, so the rewritten XMP must read 1.
    EXPECT_EQ(metadata::xmpOrientation(metadata::adjustXmp(xmp, Transform::Rotate90, true)), 1);
    // Malformed XML also reads as 0.
    EXPECT_EQ(metadata::xmpOrientation("<not xml"), 0);
}

TEST(Metadata, AdjustChangesOnlyWhatTheTurnChanges) {
    // A 16 x 12 white thumbnail with a 4 x 4 red block at x 0..3, y 0..3, so its position shows
    // which way the thumbnail turned.
    QImage thumb(16, 12, QImage::Format_RGB32);
    thumb.fill(Qt::white);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) thumb.setPixel(x, y, qRgb(255, 0, 0));  // red top-left
    const QByteArray source = cameraExif(6, test::qtEncoded(thumb, "JPEG", 95));
    const Exiv2::ExifData before = decode(source);
    // adjustExif does not turn the thumbnail itself; it is handed this callback, which runs the
    // JPEG transform with default options.
    const auto turnThumbnail = [](const QByteArray& jpeg, Transform t) {
        return jpeg::transform(jpeg, t, {});
    };
    const Exiv2::ExifData after =
        decode(metadata::adjustExif(source, Transform::Rotate90, true, turnThumbnail));

    // Orientation goes to 1 because the turn is applied to the pixels and the tag is reset.
    EXPECT_EQ(value(after, "Exif.Image.Orientation"), "1");
    // Rotate90 swaps axes, so the declared 64 x 48 becomes 48 x 64.
    EXPECT_EQ(value(after, "Exif.Photo.PixelXDimension"), "48");
    EXPECT_EQ(value(after, "Exif.Photo.PixelYDimension"), "64");
    // Every tag the turn does not touch must read exactly as before, compared as strings.
    for (const char* key : {"Exif.Image.Make", "Exif.Photo.DateTimeOriginal",
                            "Exif.GPSInfo.GPSLatitudeRef", "Exif.GPSInfo.GPSLatitude"})
        EXPECT_EQ(value(after, key), value(before, key)) << key;

    // The thumbnail turned clockwise with the picture: red now at the top-right.
    const Exiv2::DataBuf buf = Exiv2::ExifThumbC(after).copy();
    const QImage turned = QImage::fromData(buf.pData_, int(buf.size_));
    // A quarter turn of the 16 x 12 thumbnail gives 12 x 16.
    ASSERT_EQ(turned.size(), QSize(12, 16));
    // Clockwise, pixel (x, y) moves to (11 - y, x), so the red block lands at x 8..11, y 0..3;
    // (10, 1) lies inside it.
    EXPECT_GT(qRed(turned.pixel(10, 1)), 200);
    // The old top-left corner is now white, where red and green are close; a red pixel there would
    // give a difference near 255.
    EXPECT_LT(qRed(turned.pixel(1, 1)) - qGreen(turned.pixel(1, 1)), 40);

    // Nothing to change: the bytes come back as they were.
    const QByteArray upright = cameraExif(1, {});
    // An upright block with no thumbnail and a half turn leaves orientation 1 and the dimensions
    // unswapped, so the exact input bytes must come back, not a re-encoded copy.
    EXPECT_EQ(metadata::adjustExif(upright, Transform::Rotate180, true), upright);
    // An identity turn with the flag false must leave even the thumbnail-bearing block
    // byte-identical.
    EXPECT_EQ(metadata::adjustExif(source, Transform::Identity, false), source);
}

namespace {

// The four kinds of metadata a file can carry, read together so before and after can be compared
// per kind.
struct Meta {
    Exiv2::ExifData exif;
    Exiv2::XmpData xmp;
    Exiv2::IptcData iptc;
    QByteArray icc;
};

// Opens the file from memory; icc stays empty when the file has no profile, which the rich-photo
// test asserts against.
Meta readMeta(const QByteArray& file) {
    const auto image = Exiv2::ImageFactory::open(
        reinterpret_cast<const Exiv2::byte*>(file.constData()), long(file.size()));
    image->readMetadata();
    Meta m{image->exifData(), image->xmpData(), image->iptcData(), {}};
    if (image->iccProfileDefined())
        m.icc = QByteArray(reinterpret_cast<const char*>(image->iccProfile()->pData_),
                           image->iccProfile()->size_);
    return m;
}

// A phone-like JPEG: EXIF with GPS, orientation 6 and a thumbnail, XMP, IPTC
// and an ICC profile.
QByteArray richJpeg(QSize size) {
    // A flat colour is enough here: the tests on this file check metadata, not pixels.
    QImage pixels(size, QImage::Format_RGB32);
    pixels.fill(QColor(120, 140, 160));
    pixels.setColorSpace(QColorSpace::SRgb);  // Qt writes it as an ICC profile
    const QByteArray plain = test::qtEncoded(pixels, "JPEG", 95);
    // The Qt-encoded JPEG is opened in memory so Exiv2 can replace its metadata and hand back the
    // rewritten bytes.
    const auto image = Exiv2::ImageFactory::open(
        reinterpret_cast<const Exiv2::byte*>(plain.constData()), long(plain.size()));
    image->readMetadata();
    // Starts from the camera block with orientation 6 and a 16 x 12 thumbnail, then adds exposure,
    // model and full GPS entries to make it rich.
    Exiv2::ExifData exif =
        decode(cameraExif(6, test::qtEncoded(pixels.scaled(16, 12), "JPEG", 95)));
    exif["Exif.Image.Model"] = "TW-1";
    exif["Exif.Photo.ExposureTime"] = Exiv2::URational(1, 250);
    exif["Exif.Photo.FNumber"] = Exiv2::URational(18, 10);
    exif["Exif.GPSInfo.GPSLongitudeRef"] = "E";
    exif["Exif.GPSInfo.GPSLongitude"] = "13/1 24/1 0/1";
    image->setExifData(exif);
    Exiv2::XmpData xmp;
    // XMP language-alternative values are given in this lang="..." text form.
    xmp["Xmp.dc.title"] = "lang=\"x-default\" Harbour at dawn";
    xmp["Xmp.xmp.Rating"] = "4";
    // The XMP orientation agrees with the EXIF one, as phones write it.
    xmp["Xmp.tiff.Orientation"] = "6";
    image->setXmpData(xmp);
    Exiv2::IptcData iptc;
    iptc["Iptc.Application2.Keywords"] = "harbour";
    iptc["Iptc.Application2.City"] = "Tarnwick";
    iptc["Iptc.Application2.Byline"] = "A. Photographer";
    image->setIptcData(iptc);
    // writeMetadata rewrites the in-memory I/O; the seek back to the start makes the read take the
    // whole new file rather than from wherever writing left the position.
    image->writeMetadata();
    Exiv2::BasicIo& io = image->io();
    io.seek(0, Exiv2::BasicIo::beg);
    const Exiv2::DataBuf buf = io.read(long(io.size()));
    return QByteArray(reinterpret_cast<const char*>(buf.pData_), buf.size_);
}

// The only keys a turn may change: both orientation tags, pixel dimensions in any group (substring
// match), and every Exif.Thumbnail. entry (rfind at 0 is a prefix test).
bool changedByTheTurn(const std::string& key) {
    return key == "Exif.Image.Orientation" || key == "Xmp.tiff.Orientation" ||
           key.find("PixelXDimension") != std::string::npos ||
           key.find("PixelYDimension") != std::string::npos || key.rfind("Exif.Thumbnail.", 0) == 0;
}

// Works for EXIF, XMP and IPTC alike; for each key kept by the turn, the first entry in after with
// that key must exist and match as a string. Entries only in after are not checked.
template <class Data>
void expectSameExceptTurned(const Data& before, const Data& after, const std::string& what) {
    for (const auto& datum : before) {
        if (changedByTheTurn(datum.key())) continue;
        bool found = false;
        for (const auto& other : after)
            if (other.key() == datum.key()) {
                found = true;
                EXPECT_EQ(other.toString(), datum.toString()) << what << " " << datum.key();
                break;
            }
        EXPECT_TRUE(found) << what << " lost " << datum.key();
    }
}

}  // namespace

TEST(Metadata, EveryTagOfARichPhotoSurvivesTheTurn) {
    for (const QSize size : {QSize(64, 48), QSize(61, 45)}) {  // lossless and recoded paths
        const QByteArray source = richJpeg(size);
        const Meta before = readMeta(source);
        // More than ten entries shows the rich block was actually written into the source.
        ASSERT_GT(before.exif.count(), 10);
        ASSERT_FALSE(before.icc.isEmpty());
        for (Transform t : {Transform::Rotate90, Transform::FlipHorizontal}) {
            // Each source is converted twice, once per turn, always from the same original bytes.
            const Meta after = readMeta(convert(source, FileFormat::Jpeg, t, {}));
            const std::string what =
                std::to_string(size.width()) + " " + transformName(t).toStdString();
            expectSameExceptTurned(before.exif, after.exif, what);
            expectSameExceptTurned(before.xmp, after.xmp, what);
            expectSameExceptTurned(before.iptc, after.iptc, what);
            EXPECT_EQ(after.icc, before.icc) << what;
            EXPECT_EQ(value(after.exif, "Exif.Image.Orientation"), "1");
            // The stored picture was sideways (tag 6): a quarter turn of what
            // the user saw swaps the dimensions back relative to the tags.
            const bool swapped = swapsAxes(compose(Transform::Rotate90, t));
            EXPECT_EQ(value(after.exif, "Exif.Photo.PixelXDimension"),
                      value(before.exif,
                            swapped ? "Exif.Photo.PixelYDimension" : "Exif.Photo.PixelXDimension"));
        }
    }
}

TEST(Metadata, ResolutionFollowsTheAxesForNonSquarePixels) {
    QImage pixels(64, 48, QImage::Format_RGB32);
    pixels.fill(Qt::gray);
    // Different densities on the two axes make a swap visible.
    pixels.setDotsPerMeterX(2835);  // 72 dpi across,
    pixels.setDotsPerMeterY(5669);  // 144 dpi down
    const QByteArray source = test::qtEncoded(pixels, "JPEG", 95);
    // A JFIF APP0 follows SOI: 2 bytes SOI, 2 marker, 2 length, so the identifier starts at offset
    // 6.
    ASSERT_EQ(source.mid(6, 5), QByteArray("JFIF\0", 5));
    // After the 5-byte identifier come version (2 bytes) and units (1), so the X and Y densities
    // are the two 16-bit values at offsets 14 to 17.
    const QByteArray density = source.mid(14, 4);
    // If both densities were equal a swap could not be told from no swap.
    ASSERT_NE(density.left(2), density.mid(2));
    const QByteArray turned = convert(source, FileFormat::Jpeg, Transform::Rotate90, {});
    // A quarter turn must swap the two densities.
    EXPECT_EQ(turned.mid(14, 4), density.mid(2) + density.left(2));
    const QByteArray flipped = convert(source, FileFormat::Jpeg, Transform::FlipHorizontal, {});
    // A flip keeps both axes, so the densities stay in place.
    EXPECT_EQ(flipped.mid(14, 4), density);
}

namespace {

// A JPEG carrying `exif` in an APP1 segment right after SOI.
QByteArray withExifSegment(const QByteArray& jpeg, const QByteArray& exif,
                           const QByteArray& signature = QByteArray("Exif\0\0", 6)) {
    // The length field counts itself and the payload but not the marker: a 6-byte signature and a
    // 100-byte block give n = 108. The payload must stay under 65534 bytes to fit two bytes.
    const QByteArray payload = signature + exif;
    const int n = int(payload.size() + 2);
    QByteArray segment("\xFF\xE1", 2);
    segment.append(char(n >> 8)).append(char(n & 0xFF)).append(payload);
    // Inserted right after SOI, so it precedes every segment the encoder wrote, including the JFIF
    // APP0.
    return jpeg.left(2) + segment + jpeg.mid(2);
}

const QByteArray kXmpSaying6 =
    "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
    "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description rdf:about='' "
    "xmlns:tiff='http://ns.adobe.com/tiff/1.0/' tiff:Orientation='6'/></rdf:RDF></x:xmpmeta>";

// From the first scan on: the coded picture data and what follows it.
QByteArray pictureData(const QByteArray& jpeg) {
    // Scan data is compared from the first SOS marker on, so a changed header still lets the test
    // prove the coded picture was untouched.
    return jpeg.mid(jpeg.indexOf(QByteArray("\xFF\xDA", 2)));
}

}  // namespace

TEST(Metadata, ImperfectJpegTaggedKeepsThePictureAndWritesTheComposedOrientation) {
    // 100 x 75 at 4:2:0: no turn that moves an edge keeps whole blocks.
    const QByteArray plain = test::qtEncoded(test::noisyPicture(100, 75), "JPEG", 95);
    // An EXIF block with no orientation entry, made by erasing it from the camera block and
    // re-encoding big-endian.
    Exiv2::ExifData noOrientation = decode(cameraExif(1, {}));
    noOrientation.erase(noOrientation.findKey(Exiv2::ExifKey("Exif.Image.Orientation")));
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, Exiv2::bigEndian, noOrientation);
    const QByteArray exifWithoutOrientation(reinterpret_cast<const char*>(blob.data()),
                                            qsizetype(blob.size()));
    struct Case {
        const char* name;
        QByteArray source;
        // The tag a viewer applies; files with no orientation count as 1.
        int stored;
    } cases[] = {
        {"no EXIF", plain, 1},
        {"EXIF without an orientation entry", withExifSegment(plain, exifWithoutOrientation), 1},
        {"EXIF saying 6", withExifSegment(plain, cameraExif(6, {})), 6},
        {"EXIF and XMP saying 6",
         withExifSegment(
             withExifSegment(plain, kXmpSaying6, QByteArray("http://ns.adobe.com/xap/1.0/\0", 29)),
             cameraExif(6, {})),
         6},
    };
    CodecOptions tag;
    // Tag mode: when a turn cannot keep whole blocks, the file is meant to be retagged rather than
    // trimmed or recoded.
    tag.imperfectJpeg = ImperfectJpeg::Tag;
    for (const Case& c : cases)
        for (Transform t : {Transform::Rotate90, Transform::Rotate180, Transform::FlipHorizontal}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(int(t)));
            TurnNotes notes;
            // The notes pointer receives how the turn was carried out, checked below.
            TurnRequest request(t, true);
            request.notes = &notes;
            const QByteArray out = convert(c.source, FileFormat::Jpeg, request, tag);
            // For the two cases stored as 1, composed is t itself, and none of the three turns is
            // Transpose, so those cases always take the tagged path.
            const Transform composed = compose(*transformForOrientationTag(c.stored), t);
            // Both edges are partial: only a turn that mirrors neither axis
            // moves whole blocks, and then the pixels move as ever.
            if (composed == Transform::Transpose) {
                // A transpose mirrors neither axis, so it is done on the pixels with no loss note,
                // giving 75 x 100.
                EXPECT_EQ(notes.imperfect, TurnNotes::Imperfect::None);
                EXPECT_EQ(QImage::fromData(out).size(), QSize(75, 100));
                continue;
            }
            // Every other composed turn leaves the pixels alone: no re-encode and byte-identical
            // scan data.
            EXPECT_EQ(notes.imperfect, TurnNotes::Imperfect::Tagged);
            EXPECT_FALSE(notes.reencoded);
            EXPECT_EQ(pictureData(out), pictureData(c.source));
            const Meta meta = readMeta(out);
            const Exiv2::ExifData& exif = meta.exif;
            // The new tag encodes the whole composed turn, so a viewer shows what the user saw,
            // turned as asked.
            EXPECT_EQ(value(exif, "Exif.Image.Orientation"),
                      std::to_string(orientationTagFor(composed)));
            // Only the EXIF-and-XMP case carries this text, and there the XMP tag must agree with
            // the EXIF one.
            if (c.source.contains("tiff:Orientation")) {
                const auto xmp = meta.xmp.findKey(Exiv2::XmpKey("Xmp.tiff.Orientation"));
                ASSERT_NE(xmp, meta.xmp.end());
                EXPECT_EQ(xmp->toString(), std::to_string(orientationTagFor(composed)));
            }
            if (c.source != plain) {
                // The rest of the camera's block is as it was: the stored
                // picture has not changed.
                EXPECT_EQ(value(exif, "Exif.Image.Make"), "Tarnwick Test Camera");
                // 64 is the camera block's declared width, not the real 100: the dimensions stay
                // as declared because the stored picture did not change.
                EXPECT_EQ(value(exif, "Exif.Photo.PixelXDimension"), "64");
            }
            // Shown the way a turn of the pixels would show it.
            EXPECT_EQ(QImage::fromData(out).size(), QSize(100, 75));
        }
}

TEST(Metadata, TrimmedJpegsSayTheirNewDimensionsInExif) {
    // The attached block declares 64 x 48, deliberately unlike the real 100 x 75, so a copied
    // value would fail.
    const QByteArray source = withExifSegment(
        test::qtEncoded(test::noisyPicture(100, 75), "JPEG", 95), cameraExif(1, {}));
    CodecOptions trim;
    // Trim mode: edges that do not make whole blocks may be cut off.
    trim.imperfectJpeg = ImperfectJpeg::Trim;
    for (Transform t : {Transform::Rotate90, Transform::Rotate180, Transform::Rotate270}) {
        SCOPED_TRACE(int(t));
        TurnNotes notes;
        TurnRequest request(t, true);
        request.notes = &notes;
        const QByteArray out = convert(source, FileFormat::Jpeg, request, trim);
        ASSERT_EQ(notes.imperfect, TurnNotes::Imperfect::Trimmed);
        // The decoded size is the reference; the EXIF dimensions must match whatever size trimming
        // produced.
        const QSize size = QImage::fromData(out).size();
        const Exiv2::ExifData exif = readMeta(out).exif;
        EXPECT_EQ(value(exif, "Exif.Photo.PixelXDimension"), std::to_string(size.width()));
        EXPECT_EQ(value(exif, "Exif.Photo.PixelYDimension"), std::to_string(size.height()));
    }
}
