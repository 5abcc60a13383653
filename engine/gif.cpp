/*
 * Each GIF entry point throws an ImageError: the load stage for transform and decode, the save
 * stage for encode.
 */
#include "codecs.h"

namespace tarnwick::gif {

QByteArray transform(const QByteArray&, Transform, const CodecOptions&) {
    throw ImageError(Stage::Load, QStringLiteral("gif: not implemented yet"));
}

Image decode(const QByteArray&, const CodecOptions&) {
    throw ImageError(Stage::Load, QStringLiteral("gif: not implemented yet"));
}

QByteArray encode(const Image&) {
    throw ImageError(Stage::Save, QStringLiteral("gif: not implemented yet"));
}

}  // namespace tarnwick::gif
