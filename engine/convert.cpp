/*
 * Identifies a file's format from its leading bytes and runs one file's conversion. convert
 * composes the orientation tag of JPEG and PNG sources with the requested transform, so the pixels
 * move once. Where content and output agree, it prefers the format's own same-format path, then
 * corrects EXIF/XMP for JPEG and PNG. Otherwise it decodes into an Image, turns it, and encodes it
 * in the output format. BMP sources go through Qt's reader, and both Bmp and Other outputs go
 * through the BMP encoder.
 */
#include "codecs.h"
#include "containers.h"

namespace tarnwick {

FileFormat sniffFormat(QByteArrayView d) {
    const auto starts = [&](QByteArrayView magic) { return d.startsWith(magic); };
    if (starts("\xFF\xD8\xFF")) return FileFormat::Jpeg;
    if (starts("\x89PNG\r\n\x1A\n")) return FileFormat::Png;
    if (starts("GIF87a") || starts("GIF89a")) return FileFormat::Gif;
    // These cover classic and BigTIFF headers in both byte orders; the explicit length of four
    // keeps the embedded NULs.
    if (starts(QByteArrayView("II*\0", 4)) || starts(QByteArrayView("MM\0*", 4)) ||
        starts(QByteArrayView("II+\0", 4)) || starts(QByteArrayView("MM\0+", 4)))
        return FileFormat::Tiff;
    if (starts("BM")) return FileFormat::Bmp;
    return FileFormat::Other;
}

QString formatName(FileFormat format) {
    switch (format) {
        case FileFormat::Jpeg: return QStringLiteral("JPEG");
        case FileFormat::Png: return QStringLiteral("PNG");
        case FileFormat::Gif: return QStringLiteral("GIF");
        case FileFormat::Tiff: return QStringLiteral("TIFF");
        case FileFormat::Bmp: return QStringLiteral("BMP");
        case FileFormat::Other: break;
    }
    return QStringLiteral("other");
}

namespace {

// BMP has no decoder of its own here and shares Qt's reader with Other.
Image decodeAny(const QByteArray& source, FileFormat content, const CodecOptions& options) {
    switch (content) {
        case FileFormat::Jpeg: return jpeg::decode(source, options);
        case FileFormat::Png: return png::decode(source, options);
        case FileFormat::Gif: return gif::decode(source, options);
        case FileFormat::Tiff: return tiff::decode(source, options);
        case FileFormat::Bmp:
        case FileFormat::Other: break;
    }
    return qtreader::decode(source, options);
}

QByteArray encodeAny(const Image& image, FileFormat output) {
    switch (output) {
        case FileFormat::Jpeg: return jpeg::encode(image);
        case FileFormat::Png: return png::encode(image);
        case FileFormat::Gif: return gif::encode(image);
        case FileFormat::Tiff: return tiff::encode(image);
        case FileFormat::Bmp:
        case FileFormat::Other: break;
    }
    return bmp::encode(image);
}

}  // namespace

QByteArray convert(const QByteArray& source, FileFormat output, Transform t,
                   const CodecOptions& options, ConversionNotes* notes) {
    // An empty source is refused before sniffing, as a Load error.
    if (source.isEmpty()) throw ImageError(Stage::Load, QStringLiteral("The file is empty"));
    const FileFormat content = sniffFormat(source);
    // What the user saw is the stored pixels turned upright by the
    // orientation tag; the requested turn applies to that, so both are
    // composed into one transform and the pixels move only once.
    Transform applied = t;
    // A missing or unrecognised tag maps to Identity, which leaves the requested transform as it
    // is.
    if (options.autoOrient && (content == FileFormat::Jpeg || content == FileFormat::Png))
        applied = compose(transformForOrientationTag(containers::orientationTag(source, content))
                              .value_or(Transform::Identity),
                          t);
    if (content == output) {
        switch (content) {
            case FileFormat::Jpeg:
                // The metadata pass rewrites EXIF/XMP to match the turn applied and, with
                // autoOrient, resets the stored orientation.
                return containers::adjustMetadata(
                    jpeg::transform(source, applied, options, notes ? &notes->reencoded : nullptr),
                    content, applied, options.autoOrient);
            case FileFormat::Png:
                return containers::adjustMetadata(png::transform(source, applied, options),
                                                  content, applied, options.autoOrient);
            // For GIF and TIFF content, applied still equals t, because only JPEG and PNG tags are
            // read above.
            case FileFormat::Gif: return gif::transform(source, t, options);
            // TIFF pages each carry their own orientation; the codec composes per page.
            case FileFormat::Tiff: return tiff::transform(source, t, options);
            case FileFormat::Bmp:
            case FileFormat::Other: break;
        }
    }
    // Bmp and Other content always reach this path, whatever the output format.
    const Image decoded = decodeAny(source, content, options);
    // Any output as JPEG counts as re-encoded here, whatever the source was.
    if (notes) notes->reencoded = output == FileFormat::Jpeg;
    return encodeAny(decoded.transformed(applied), output);
}

}  // namespace tarnwick
