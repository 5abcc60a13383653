/*
 * TIFF turn, decode and encode entry points; each throws ImageError without reading its arguments,
 * tagging turn and decode with the load stage and encode with the save stage.
 */
#include "codecs.h"

namespace tarnwick::tiff {

QByteArray transform(const QByteArray&, Transform, const CodecOptions&) {
    throw ImageError(Stage::Load, QStringLiteral("tiff: not implemented yet"));
}

Image decode(const QByteArray&, const CodecOptions&) {
    throw ImageError(Stage::Load, QStringLiteral("tiff: not implemented yet"));
}

QByteArray encode(const Image&) {
    throw ImageError(Stage::Save, QStringLiteral("tiff: not implemented yet"));
}

}  // namespace tarnwick::tiff
