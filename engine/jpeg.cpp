/*
 * Entry points for JPEG transform, decode and encode; each one throws ImageError with a fixed
 * message, at the Load stage for transform and decode and at the Save stage for encode.
 */
#include "codecs.h"

namespace tarnwick::jpeg {

QByteArray transform(const QByteArray&, Transform, const CodecOptions&) {
    throw ImageError(Stage::Load, QStringLiteral("jpeg: not implemented yet"));
}

Image decode(const QByteArray&, const CodecOptions&) {
    throw ImageError(Stage::Load, QStringLiteral("jpeg: not implemented yet"));
}

QByteArray encode(const Image&) {
    throw ImageError(Stage::Save, QStringLiteral("jpeg: not implemented yet"));
}

}  // namespace tarnwick::jpeg
