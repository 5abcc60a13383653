/*
 * A decode entry point that always throws ImageError at the load stage.
 */
#include "codecs.h"

namespace tarnwick::qtreader {

Image decode(const QByteArray&, const CodecOptions&) {
    throw ImageError(Stage::Load, QStringLiteral("qtreader: not implemented yet"));
}

}  // namespace tarnwick::qtreader
