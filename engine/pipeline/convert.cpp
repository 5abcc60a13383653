#include "engine/pipeline/convert.h"

#include "engine/core/orientation.h"
#include "engine/formats/formattable.h"

namespace tarnwick {
namespace {

// A thumbnail is tiny; one that claims otherwise is not worth the memory.
QByteArray turnJpegThumbnail(const QByteArray& thumbnail, Transform applied) {
    CodecOptions options;
    options.limits.maxDecodedBytes = std::uint64_t{64} << 20;
    return jpeg::transform(thumbnail, applied, options);
}

}  // namespace

QByteArray convert(const QByteArray& source, FileFormat output, const TurnRequest& request,
                   const CodecOptions& options) {
    if (source.isEmpty()) throw ImageError(Stage::Load, QStringLiteral("The file is empty"));
    const FormatRow& content = formatRow(sniffFormat(source));
    if (content.id == output && content.turn) {
        TurnRequest withThumbnails = request;
        if (!withThumbnails.turnThumbnail) withThumbnails.turnThumbnail = turnJpegThumbnail;
        return content.turn(source, withThumbnails, options);
    }
    const Image decoded = content.decode(source, options);
    // Only a same-format turn keeps frames; written any other way the
    // animation would silently become its first frame.
    if (decoded.frames > 1)
        throw ImageError(Stage::Save,
                         QStringLiteral("The picture is an animation of %1 frames, and a %2 file "
                                        "holds only one: the other frames would be lost")
                             .arg(decoded.frames)
                             .arg(QString::fromLatin1(formatRow(output).name)));
    const int stored = request.applyStoredOrientation && content.storedOrientation
                           ? content.storedOrientation(source)
                           : 1;
    const OrientedTurn plan = orientTurn(stored, request.turn, request.applyStoredOrientation);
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
