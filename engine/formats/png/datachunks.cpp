// SPDX-License-Identifier: MIT
#include <algorithm>

#include "engine/formats/png/internal.h"

namespace tarnwick::png::detail {

// Every load-time failure in this walk and in inflation is reported through this, with the detail
// after a fixed prefix.
ImageError damagedImageData(const char* detail) {
    return ImageError(
        Stage::Load,
        QStringLiteral("The PNG file is damaged or incomplete: %1").arg(QString::fromUtf8(detail)));
}

const std::uint8_t* CompressedData::join(std::uint8_t* room) const {
    // A single piece is used where it lies, with no copy.
    if (pieces.size() == 1) return pieces.front().first;
    if (writable != nullptr && !pieces.empty()) {
        // A piece's own bytes, writable.
        const auto own = [this](const std::uint8_t* p) { return writable + (p - writable); };
        std::uint8_t* const first = own(pieces.front().first);
        std::uint8_t* at = first;
        for (const auto& [data, length] : pieces) {
            // The pieces are moved down one after another to close the gaps between them. memmove
            // is needed because the source and the target of a move can overlap.
            std::memmove(at, own(data), length);
            at += length;
        }
        return first;
    }
    // Without a writable block, the pieces are copied into `room`, which must hold their total
    // length. With no pieces at all, `room` comes back untouched.
    std::uint8_t* at = room;
    for (const auto& [data, length] : pieces) at = std::copy(data, data + length, at);
    return room;
}

ImageDataChunks readImageDataChunks(const QByteArray& source, std::uint64_t firstIdat,
                                    const Limits& limits) {
    const auto size = static_cast<std::uint64_t>(source.size());
    // No kept chunk may be larger than a PNG length allows, or larger than the decoded-size limit.
    const std::uint64_t chunkMax = std::min<std::uint64_t>(limits.maxDecodedBytes, PNG_UINT_31_MAX);
    ImageDataChunks result;
    bool imageDataEnded = false;
    for (std::uint64_t pos = firstIdat;;) {
        const std::optional<Chunk> chunk = chunkAt(source, pos);
        // The order matters: chunkAt only succeeds when pos <= size, so the subtraction cannot
        // wrap. Twelve bytes cover the length, the type and the CRC.
        if (!chunk || size - pos < 12) throw damagedImageData("the file ends too early");
        const std::uint32_t length = chunk->length;
        const auto* type = reinterpret_cast<const std::uint8_t*>(chunk->type.data());
        if (length > PNG_UINT_31_MAX) throw damagedImageData("PNG unsigned integer out of range");
        if (!chunk->complete) throw damagedImageData("the file ends too early");
        for (int i = 0; i < 4; ++i)
            if (!((type[i] >= 'A' && type[i] <= 'Z') || (type[i] >= 'a' && type[i] <= 'z')))
                throw damagedImageData("invalid chunk type");
        const char name[5] = {char(type[0]), char(type[1]), char(type[2]), char(type[3]), 0};
        // The CRC runs over the type and the data, and is compared with the four bytes after the
        // data. length + 4 cannot overflow, because the length was already held to 31 bits.
        if (crc(0, type, length + 4) != be32(type + 4 + length))
            throw damagedImageData(QByteArray(name).append(": CRC error").constData());
        const std::uint8_t* data = type + 4;
        pos = chunk->next();
        if (std::memcmp(name, "IDAT", 4) == 0) {
            // Once any other chunk has come, a further IDAT is rejected, but only if it carries
            // data; empty ones are let through.
            if (imageDataEnded && length > 0) throw damagedImageData("IDAT: Too many IDATs found");
            result.compressed.add(data, length);
            continue;
        }
        imageDataEnded = true;
        if (std::memcmp(name, "IEND", 4) == 0) {
            if (length != 0) throw damagedImageData("IEND: invalid");
            return result;
        }
        // An uppercase first letter marks a critical chunk, and none may follow the image data.
        if ((name[0] & 0x20) == 0)
            throw damagedImageData(QByteArray(name).append(": out of place").constData());
        if (length > chunkMax)
            throw damagedImageData(
                QByteArray(name).append(": chunk data is too large").constData());
        if (result.after.size() >= 10000) throw tooManyChunks(result.after, 10000);
        png_unknown_chunk kept{};
        std::memcpy(kept.name, name, 5);
        // The kept chunk points into `source` rather than holding a copy, so `source` must outlive
        // `result.after`.
        kept.data = const_cast<png_byte*>(data);
        kept.size = length;
        kept.location = PNG_AFTER_IDAT;
        result.after.push_back(kept);
    }
}

namespace {

// The zlib stream is cut into pieces of this size, one a chunk.
constexpr std::size_t kDataPiece = std::size_t{1} << 20;

void appendDataChunk(QByteArray& out, const DataChunks& target, const std::uint8_t* piece,
                     std::size_t size) {
    // With a sequence counter, each chunk takes the counter's value and moves the shared counter
    // on.
    if (target.sequence == nullptr)
        appendChunk(out, target.name, piece, size);
    else
        appendChunk(out, target.name, piece, size, (*target.sequence)++);
}

// Deflates whole filtered rows straight into `out` as data chunks, with no
// buffer of their own: the stream goes where the first chunk's contents
// start, then the pieces after the first move up to make room for the chunk
// boundaries between them. `still` bytes to be appended afterwards are
// reserved along, so `out` grows only once.
}  // namespace

void appendDeflated(QByteArray& out, const DataChunks& target, const std::uint8_t* rows,
                    std::size_t size, std::size_t still) {
    const std::size_t room = deflatedRoom(size);
    const std::size_t overhead = target.overhead();
    const std::size_t dataAt = overhead - 4;  // behind a chunk's length, name and prefix
    const auto base = static_cast<std::size_t>(out.size());
    // The reservation covers the worst case: the bound, one overhead for each piece plus one, and
    // `still`. Both later resizes stay inside it, so `out` is never reallocated.
    out.reserve(static_cast<qsizetype>(base + room + (room / kDataPiece + 1) * overhead + still));
    out.resize(static_cast<qsizetype>(base + dataAt + room));
    const std::size_t written =
        deflateRows(rows, size, reinterpret_cast<std::uint8_t*>(out.data()) + base + dataAt);
    // A result of 0 means the compressors could not be allocated or compression failed.
    if (written == 0)
        throw ImageError(Stage::Save,
                         QStringLiteral("Could not write the PNG file: out of memory"));
    // For example, 2.5 MiB written makes 3 chunks, the last holding half a MiB.
    const std::size_t chunks = (written + kDataPiece - 1) / kDataPiece;
    out.resize(static_cast<qsizetype>(base + written + chunks * overhead));
    std::uint8_t* const first = reinterpret_cast<std::uint8_t*>(out.data()) + base;
    const auto pieceSize = [&](std::size_t k) {
        return std::min(kDataPiece, written - k * kDataPiece);
    };
    // Each piece moves up by k overheads; with a 12-byte overhead, piece 1 moves 12 bytes. Going
    // from the last piece down means no piece is overwritten before it has moved.
    for (std::size_t k = chunks; k-- > 1;)
        std::memmove(first + k * (kDataPiece + overhead) + dataAt, first + dataAt + k * kDataPiece,
                     pieceSize(k));
    for (std::size_t k = 0; k < chunks; ++k) {
        std::uint8_t* const chunk = first + k * (kDataPiece + overhead);
        const std::size_t length = target.prefix() + pieceSize(k);
        putBe32(chunk, static_cast<std::uint32_t>(length));
        std::memcpy(chunk + 4, target.name, 4);
        if (target.sequence != nullptr) putBe32(chunk + 8, (*target.sequence)++);
        // The CRC goes right after the data. It covers the name, the prefix and the data.
        putBe32(chunk + 8 + length, crc(0, chunk + 4, 4 + length));
    }
}

// The turned picture band by band into a streaming deflater, and from there
// into `out` as data chunks: the picture's memory and a band's, nothing
// more.
void appendDeflatedInBands(QByteArray& out, const DataChunks& target, const RowLayout& layout,
                           bool adaptive, const Limits& limits, const TurnBand& turnBand) {
    const std::size_t stride = layout.stride();
    // A band stays a small part of what one picture may hold.
    const std::size_t bandBytes = std::min<std::uint64_t>(kBandBytes, limits.maxDecodedBytes / 64);
    // For example, 1 MiB bands of 4001-byte strides give 262 rows. A stride larger than the band
    // still gets one row.
    const std::size_t bandRows = std::clamp<std::size_t>(bandBytes / stride, 1, layout.rows);
    std::vector<std::uint8_t> band(bandRows * stride);
    std::vector<std::uint8_t> above(layout.rowBytes);
    std::vector<std::uint8_t> lastRow(layout.rowBytes);
    // Each full piece of the stream becomes one chunk as soon as zlib fills it, so `out` grows
    // chunk by chunk.
    StreamingDeflater deflater(adaptive, kDataPiece,
                               [&](const std::uint8_t* piece, std::size_t size) {
                                   appendDataChunk(out, target, piece, size);
                               });
    for (std::size_t first = 0; first < layout.rows; first += bandRows) {
        checkCancelled(limits);
        const std::size_t rows = std::min(bandRows, layout.rows - first);
        turnBand(first, rows, band.data());
        // Filtering needs the row above unfiltered, the next band's too.
        std::memcpy(lastRow.data(), band.data() + (rows - 1) * stride + 1, layout.rowBytes);
        RowLayout bandLayout = layout;
        bandLayout.rows = rows;
        // The first band is filtered against a row of zeros.
        filterRows(band.data(), bandLayout, adaptive, first == 0 ? nullptr : above.data());
        above.swap(lastRow);
        // The last band finishes the stream and sends the final, shorter piece.
        if (!deflater.add(band.data(), rows * stride, first + rows == layout.rows))
            throw ImageError(Stage::Save,
                             QStringLiteral("Could not write the PNG file: the compressor failed"));
    }
}

}  // namespace tarnwick::png::detail
