// SPDX-License-Identifier: MIT
// The fuzz target: one input through the per-file pipeline, to its own
// format (the same-format turn where there is one) and to BMP (decode and
// encode), under a small memory limit. Refusals are ImageError; anything
// else, a crash, a sanitizer report or a hang, is a finding. Every input
// also goes through the in-place EXIF and XMP editors as if it were such a
// block, since those walk directories and packets written by cameras. The
// same-format turn also goes the streamed way, file to file, as a large
// picture would.
#include <sys/mman.h>
#include <unistd.h>

#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <new>

#include "engine/formats/formattable.h"
#include "engine/init.h"
#include "engine/metadata/exifedit.h"
#include "engine/metadata/tagedit.h"
#include "engine/pipeline/convert.h"

namespace {

// The streamed turn between two files in memory.
void turnStreamed(const QByteArray& bytes, tarnwick::FileFormat format,
                  const tarnwick::TurnRequest& request, tarnwick::CodecOptions options) {
    using namespace tarnwick;
    const int source = ::memfd_create("source", MFD_CLOEXEC);
    const int output = ::memfd_create("output", MFD_CLOEXEC);
    if (source >= 0 && output >= 0 &&
        ::write(source, bytes.constData(), std::size_t(bytes.size())) == bytes.size()) {
        StreamedFiles files;
        files.source = source;
        files.sourceSize = std::uint64_t(bytes.size());
        files.openOutput = [output](QString*) { return output; };
        options.limits.streamAboveBytes = 0;
        try {
            (void)convertStreamed(files, format, request, options);
        } catch (const ImageError&) {
        } catch (const std::bad_alloc&) {
        }
    }
    if (source >= 0) ::close(source);
    if (output >= 0) ::close(output);
}

// Small enough that every refusal path is reached, large enough for the
// seeds to decode.
constexpr std::uint64_t kLimit = std::uint64_t{64} << 20;

bool start() {
    tarnwick::initializeEngine();
    tarnwick::setReaderMemoryLimit(kLimit);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarnwick;
    static const bool started = start();
    (void)started;
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    CodecOptions options;
    options.limits.maxDecodedBytes = kLimit;
    // The input's length picks the turn, so every transform is reached
    // without spending input bytes on it.
    const TurnRequest request(kAllTransforms[size % kAllTransforms.size()], size % 3 != 0);
    // A thumbnail "turned" into something larger exercises the path that
    // adds it after the last byte.
    const ThumbnailTurn growThumbnail = [](const QByteArray& jpeg, Transform) {
        if (jpeg.size() % 3 == 0) throw ImageError(Stage::Save, QStringLiteral("not turned"));
        return jpeg + jpeg;
    };
    try {
        (void)metadata::exifOrientation(bytes);
        (void)metadata::adjustExif(bytes, request.turn, size % 2 != 0, growThumbnail);
        (void)metadata::adjustXmp(bytes, request.turn, size % 2 != 0);
    } catch (const ImageError&) {
    }
    // The editors a tagged or trimmed JPEG turn uses, on the same block.
    QByteArray tagged = bytes;
    (void)metadata::setExifOrientationInPlace(tagged, int(size % 8) + 1);
    metadata::setExifPixelDimensionsInPlace(tagged, std::uint32_t(size), 0x10000);
    // JPEGs that cannot turn whole go each way in turn.
    options.imperfectJpeg = static_cast<ImperfectJpeg>(size % 3);
    const FileFormat own = sniffFormat(bytes);
    turnStreamed(bytes, own, request, options);
    for (const FileFormat output : {own, FileFormat::Bmp}) {
        if (output == FileFormat::Other || (output == FileFormat::Bmp && own == output && size % 2))
            continue;
        try {
            // A copy of its own, as the batch hands over what it read: the
            // codecs may then work inside it.
            (void)convert(QByteArray(bytes.constData(), bytes.size()), output, request, options);
        } catch (const ImageError&) {
        } catch (const std::bad_alloc&) {
        }
    }
    return 0;
}
