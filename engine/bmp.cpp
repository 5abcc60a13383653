/*
 * The BMP encoder, which convert uses for Bmp and Other outputs.
 */
#include "codecs.h"

namespace tarnwick::bmp {

QByteArray encode(const Image&) {
    throw ImageError(Stage::Save, QStringLiteral("bmp: not implemented yet"));
}

}  // namespace tarnwick::bmp
