// SPDX-License-Identifier: MIT
// The fuzz target of the HEIF box walker and the lossless turn built on it:
// one input read as HEIF boxes and, where they are accepted, turned by its
// properties. A refusal is ImageError and a reason to re-encode is a
// string; anything else, or a turned file the walker itself refuses, is a
// finding. libheif's own reading is left to its own fuzzing.
#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <variant>

#include "engine/core/image.h"
#include "engine/formats/heif/boxes.h"
#include "engine/formats/heif/turn.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarnwick;
    const QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    // The input's length picks the turn, so every transform is reached
    // without spending input bytes on it.
    const Transform turn = kAllTransforms[size % kAllTransforms.size()];
    try {
        (void)heif::looksLikeHeif(bytes);
        const heif::Layout layout = heif::readLayout(bytes);
        const auto turned = heif::turnByProperties(bytes, layout, turn);
        if (const QByteArray* file = std::get_if<QByteArray>(&turned)) {
            try {
                (void)heif::readLayout(*file);
            } catch (const ImageError& e) {
                std::fprintf(stderr, "a turned file is refused: %s\n", e.what());
                std::abort();
            }
        }
    } catch (const ImageError&) {
    }
    return 0;
}
