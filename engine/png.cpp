/*
 * PNG turn, decode and encode entry points; each throws ImageError without reading its arguments,
 * tagging turn and decode with the load stage and encode with the save stage.
 */
#include "codecs.h"

namespace tarnwick::png {

QByteArray transform(const QByteArray&, Transform, const CodecOptions&) {
    throw ImageError(Stage::Load, QStringLiteral("png: not implemented yet"));
}

Image decode(const QByteArray&, const CodecOptions&) {
    throw ImageError(Stage::Load, QStringLiteral("png: not implemented yet"));
}

QByteArray encode(const Image&) {
    throw ImageError(Stage::Save, QStringLiteral("png: not implemented yet"));
}

}  // namespace tarnwick::png
