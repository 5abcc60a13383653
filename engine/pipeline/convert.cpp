// SPDX-License-Identifier: MIT
#include "engine/pipeline/convert.h"

#include <unistd.h>

#include <cstdint>

#include "engine/core/orientation.h"
#include "engine/core/pages.h"

namespace tarnwick {
namespace {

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
void refuseLostPictures(int count, const FormatRow& content, const FormatRow& output) {
    if (count <= 1) return;
    const QString name = QString::fromLatin1(output.name);
    if (content.pictures == PictureKind::Pages)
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

QByteArray convert(QByteArray source, FileFormat outputFormat, const TurnRequest& request,
                   const CodecOptions& options) {
    if (source.isEmpty()) throw ImageError(Stage::Load, QStringLiteral("The file is empty"));
    const FormatRow& content = formatRow(sniffFormat(source));
    const FormatRow& output = formatRow(outputFormat);
    if (content.id == output.id && content.turn) {
        TurnRequest own = request;
        own.releaseSource = [&source] { letGo(source); };
        // data() of a source nobody shares is its own bytes, never a copy.
        if (source.isDetached()) own.writableSource = source.data();
        return content.turn(source, own, options);
    }
    if (content.pictureCount) refuseLostPictures(content.pictureCount(source), content, output);
    const Image decoded = content.decode(source, options);
    refuseLostPictures(decoded.frames, content, output);
    const int stored = request.applyStoredOrientation && content.storedOrientation
                           ? content.storedOrientation(source)
                           : 1;
    const OrientedTurn plan = orientTurn(stored, request.turn, request.applyStoredOrientation);
    letGo(source);
    if (output.lossyEncode) {
        // Only a source of the output's own format keeps its coded data;
        // anything else is encoded afresh.
        const QString reason =
            QStringLiteral("the source is not a %1 file").arg(QString::fromLatin1(output.name));
        if (options.losslessOnly) throw notLossless(reason);
        if (request.notes) *request.notes = {true, reason};
    }
    return output.encode(decoded.transformed(plan.pixels));
}

bool convertStreamed(const StreamedFiles& files, FileFormat outputFormat,
                     const TurnRequest& request, const CodecOptions& options) {
    char head[16] = {};
    const ssize_t n = ::pread(files.source, head, sizeof head, 0);
    if (n <= 0) return false;  // the whole read says what is wrong
    const FormatRow& content = formatRow(sniffFormat(QByteArrayView(head, qsizetype(n))));
    if (content.id != outputFormat || !content.streamedTurn) return false;
    return content.streamedTurn(files, request, options);
}

}  // namespace tarnwick
