// SPDX-License-Identifier: MIT
#include "engine/pipeline/convert.h"

#include <algorithm>
#include <cstdint>

#include "engine/core/orientation.h"
#include "engine/core/pages.h"
#include "engine/formats/formattable.h"

namespace tarnwick {
namespace {

// A thumbnail is tiny; one that claims otherwise is not worth the memory.
QByteArray turnJpegThumbnail(const QByteArray& thumbnail, Transform applied) {
    CodecOptions options;
    options.limits.maxDecodedBytes = std::uint64_t{64} << 20;
    // Its EXIF block may have no room for a larger one.
    options.fittedCoding = true;
    return jpeg::transform(thumbnail, applied, options);
}

// The frames an animated PNG declares in its animation control chunk, when
// that comes before the image data (after it, the file is a still picture);
// 1 for anything else. Read here rather than decoded, so that a file whose
// frames would be lost is refused before its pixels are.
int pngFrames(QByteArrayView file) {
    const auto be32 = [&](qsizetype at) {
        return std::uint32_t(std::uint8_t(file[at])) << 24 |
               std::uint32_t(std::uint8_t(file[at + 1])) << 16 |
               std::uint32_t(std::uint8_t(file[at + 2])) << 8 | std::uint8_t(file[at + 3]);
    };
    for (qsizetype at = 8; at + 8 <= file.size();) {
        const std::uint32_t length = be32(at);
        const QByteArrayView type = file.sliced(at + 4, 4);
        if (type == "IDAT") return 1;
        if (type == "acTL" && length >= 8 && at + 12 <= file.size())
            return int(std::min<std::uint32_t>(be32(at + 8), INT32_MAX));
        if (length > std::uint32_t(file.size())) return 1;
        at += 12 + qsizetype(length);
    }
    return 1;
}

// The allocator keeps freed blocks below its mapping threshold in the heap
// (see mapLargeBlocks), so freeing such a source alone would not lower what
// the worker holds while the result is made: the pages of one of a megabyte
// or more go back to the system first. Only a source nobody else shares is
// touched.
void letGo(QByteArray& source) {
    constexpr qsizetype kHandBackBytes = qsizetype{1} << 20;
    if (source.size() >= kHandBackBytes && source.isDetached())
        discardPages(source.data(), std::size_t(source.size()));
    source = QByteArray();
}

// Only a same-format turn keeps frames or pages; written any other way
// every picture but the first would silently be lost.
void refuseLostPictures(int count, FileFormat content, FileFormat output) {
    if (count <= 1) return;
    const QString name = QString::fromLatin1(formatRow(output).name);
    if (content == FileFormat::Tiff)
        throw ImageError(Stage::Save,
                         QStringLiteral("The picture has %1 pages, and a %2 file holds only one: "
                                        "the other pages would be lost")
                             .arg(count)
                             .arg(name));
    throw ImageError(Stage::Save,
                     QStringLiteral("The picture is an animation of %1 frames, and a %2 file "
                                    "holds only one: the other frames would be lost")
                         .arg(count)
                         .arg(name));
}

}  // namespace

QByteArray convert(QByteArray source, FileFormat output, const TurnRequest& request,
                   const CodecOptions& options) {
    if (source.isEmpty()) throw ImageError(Stage::Load, QStringLiteral("The file is empty"));
    const FormatRow& content = formatRow(sniffFormat(source));
    if (content.id == output && content.turn) {
        TurnRequest withThumbnails = request;
        if (!withThumbnails.turnThumbnail) withThumbnails.turnThumbnail = turnJpegThumbnail;
        withThumbnails.releaseSource = [&source] { letGo(source); };
        // data() of a source nobody shares is its own bytes, never a copy.
        if (source.isDetached()) withThumbnails.writableSource = source.data();
        return content.turn(source, withThumbnails, options);
    }
    if (content.id == FileFormat::Png) refuseLostPictures(pngFrames(source), content.id, output);
    const Image decoded = content.decode(source, options);
    refuseLostPictures(decoded.frames, content.id, output);
    const int stored = request.applyStoredOrientation && content.storedOrientation
                           ? content.storedOrientation(source)
                           : 1;
    const OrientedTurn plan = orientTurn(stored, request.turn, request.applyStoredOrientation);
    letGo(source);
    if (output == FileFormat::Jpeg) {
        // Only a JPEG source keeps its coded data; anything else named .jpg
        // is encoded afresh.
        const QString reason = QStringLiteral("the source is not a JPEG file");
        if (options.losslessOnly) throw notLossless(reason);
        if (request.notes) *request.notes = {true, reason};
    }
    return formatRow(output).encode(decoded.transformed(plan.pixels));
}

}  // namespace tarnwick
