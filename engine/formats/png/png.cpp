// SPDX-License-Identifier: MIT
#include <libdeflate.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "engine/core/raster.h"
#include "engine/formats/codecs.h"
#include "engine/formats/png/imagedata.h"
#include "engine/io/memorystream.h"

namespace tarnwick::png {
namespace {

// libpng reports errors through a callback that must not return; it leaves
// its words here and long-jumps back to the guarded step that called it.
struct ErrorState {
    char message[256] = {};
    // libpng only warns about some damage to the image data (a bad checksum
    // noticed after the last row, for instance); such a picture is refused too.
    char damage[256] = {};
};

[[noreturn]] void onError(png_structp png, png_const_charp message) {
    if (auto* state = static_cast<ErrorState*>(png_get_error_ptr(png)))
        std::snprintf(state->message, sizeof state->message, "%s",
                      message != nullptr ? message : "unknown error");
    png_longjmp(png, 1);
}

void onWarning(png_structp png, png_const_charp message) {
    auto* state = static_cast<ErrorState*>(png_get_error_ptr(png));
    // A few bytes after the end of the compressed stream, as some writers
    // pad it: every row was already complete, and other readers accept it.
    const bool padding = message != nullptr && std::strstr(message, "Extra compressed data");
    if (state != nullptr && message != nullptr && !padding &&
        std::strncmp(message, "IDAT", 4) == 0 && state->damage[0] == 0)
        std::snprintf(state->damage, sizeof state->damage, "%s", message);
}

QString describe(Stage stage, const ErrorState& errors) {
    const QString detail = QString::fromUtf8(errors.message);
    return stage == Stage::Load
               ? QStringLiteral("The PNG file is damaged or incomplete: %1").arg(detail)
               : QStringLiteral("Could not write the PNG file: %1").arg(detail);
}

// Runs libpng calls and turns a long jump out of them into an ImageError.
// The steps hold no objects with destructors of their own: everything they
// fill is created by the caller before the step starts, so the jump skips
// nothing that needs cleaning up.
template <typename Step>
void guarded(png_structp png, const ErrorState& errors, Stage stage, Step&& step) {
    if (setjmp(png_jmpbuf(png))) throw ImageError(stage, describe(stage, errors));
    step();
}

void refuseDamage(ErrorState& errors) {
    if (errors.damage[0] == 0) return;
    std::memcpy(errors.message, errors.damage, sizeof errors.message);
    throw ImageError(Stage::Load, describe(Stage::Load, errors));
}

class ReadStruct {
  public:
    explicit ReadStruct(ErrorState& errors)
        : png_(png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors, onError, onWarning)) {
        if (png_ != nullptr) info_ = png_create_info_struct(png_);
        if (png_ == nullptr || info_ == nullptr) {
            png_destroy_read_struct(&png_, &info_, nullptr);
            throw ImageError(Stage::Load, QStringLiteral("Out of memory while reading a PNG file"));
        }
    }
    ~ReadStruct() { png_destroy_read_struct(&png_, &info_, nullptr); }
    ReadStruct(const ReadStruct&) = delete;
    ReadStruct& operator=(const ReadStruct&) = delete;

    png_structp png() const { return png_; }
    png_infop info() const { return info_; }

  private:
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

class WriteStruct {
  public:
    explicit WriteStruct(ErrorState& errors)
        : png_(png_create_write_struct(PNG_LIBPNG_VER_STRING, &errors, onError, onWarning)) {
        if (png_ != nullptr) info_ = png_create_info_struct(png_);
        if (png_ == nullptr || info_ == nullptr) {
            png_destroy_write_struct(&png_, &info_);
            throw ImageError(Stage::Save, QStringLiteral("Out of memory while writing a PNG file"));
        }
    }
    ~WriteStruct() { png_destroy_write_struct(&png_, &info_); }
    WriteStruct(const WriteStruct&) = delete;
    WriteStruct& operator=(const WriteStruct&) = delete;

    png_structp png() const { return png_; }
    png_infop info() const { return info_; }

  private:
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

void readFromMemory(png_structp png, png_bytep out, std::size_t length) {
    auto* reader = static_cast<io::MemoryStream*>(png_get_io_ptr(png));
    if (reader->read(out, length) != length) png_error(png, "the file ends too early");
}

void writeToMemory(png_structp png, png_bytep data, std::size_t length) {
    auto* out = static_cast<io::MemoryStream*>(png_get_io_ptr(png));
    if (!out->write(data, length)) png_error(png, "out of memory");
}

void flushMemory(png_structp) {}

void requireSignature(const QByteArray& source) {
    if (source.isEmpty()) throw ImageError(Stage::Load, QStringLiteral("The file is empty"));
    if (source.size() < 8 ||
        png_sig_cmp(reinterpret_cast<png_const_bytep>(source.constData()), 0, 8) != 0)
        throw ImageError(Stage::Load, QStringLiteral("Not a PNG file"));
}

// The picture's own header sets the size; libpng's default caps (a million
// pixels a side, 8 MB a chunk) would refuse files our own limit allows.
void setUpReading(png_structp png, io::MemoryStream* reader, const Limits& limits) {
    png_set_read_fn(png, reader, readFromMemory);
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_chunk_malloc_max(png, static_cast<png_alloc_size_t>(std::min<std::uint64_t>(
                                      limits.maxDecodedBytes, PNG_UINT_31_MAX)));
    // A damaged ancillary chunk is refused rather than dropped without a word.
    png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
}

struct Header {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int bitDepth = 0;
    int colorType = 0;
    int interlace = 0;
    int channels = 0;
};

Header readHeader(png_structp png, png_infop info, const ErrorState& errors) {
    Header h;
    guarded(png, errors, Stage::Load, [&] {
        png_get_IHDR(png, info, &h.width, &h.height, &h.bitDepth, &h.colorType, &h.interlace,
                     nullptr, nullptr);
        h.channels = png_get_channels(png, info);
    });
    return h;
}

// Ancillary chunks libpng would otherwise parse: we ask for them as raw
// "unknown" chunks so their bytes, compression and order survive exactly and
// libpng's checks (e.g. on ICC profiles) cannot silently drop one. pHYs and
// sCAL are adjusted by hand when the axes swap. The HDR colour chunks (cICP,
// mDCv, cLLi) are marked unsafe to copy by their names, but describe colour,
// not pixel positions, so they stay through a turn as well.
constexpr png_byte kVerbatimChunks[] =
    "bKGD\0cHRM\0cICP\0cLLi\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0mDCv\0oFFs\0pCAL\0"
    "pHYs\0sBIT\0sCAL\0sPLT\0sRGB\0tEXt\0tIME\0tRNS\0zTXt";
constexpr int kVerbatimChunkCount = static_cast<int>(sizeof kVerbatimChunks / 5);

bool named(const png_unknown_chunk& chunk, const char* name) {
    return std::memcmp(chunk.name, name, 4) == 0;
}

bool isCritical(const png_unknown_chunk& chunk) {
    return (chunk.name[0] & 0x20) == 0;
}

// Chunks whose contents name the x and y axes, rewritten for a turn that
// swaps them. Returns the new contents, or nothing when the chunk stays.
std::vector<png_byte> swappedAxes(const png_unknown_chunk& chunk) {
    const png_byte* begin = chunk.data;
    const png_byte* end = chunk.data + chunk.size;
    if (named(chunk, "pHYs") && chunk.size == 9) {
        std::vector<png_byte> out(begin + 4, begin + 8);
        out.insert(out.end(), begin, begin + 4);
        out.push_back(begin[8]);
        return out;
    }
    if (named(chunk, "sCAL") && chunk.size > 2) {
        // unit byte, width as text, NUL, height as text
        const png_byte* nul = std::find(begin + 1, end, png_byte{0});
        if (nul == end) return {};
        std::vector<png_byte> out{begin[0]};
        out.insert(out.end(), nul + 1, end);
        out.push_back(0);
        out.insert(out.end(), begin + 1, nul);
        return out;
    }
    return {};
}

std::uint32_t bigEndian32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

ImageError damagedImageData(const char* detail) {
    return ImageError(
        Stage::Load,
        QStringLiteral("The PNG file is damaged or incomplete: %1").arg(QString::fromUtf8(detail)));
}

bool verbatim(const png_byte* name) {
    for (int i = 0; i < kVerbatimChunkCount; ++i)
        if (std::memcmp(kVerbatimChunks + i * 5, name, 4) == 0) return true;
    return false;
}

// The image data of a non-interlaced file and the chunks after it, read
// without libpng: png_read_info stops just past the type of the first IDAT
// chunk, and from there the chunks are walked here, so the joined IDAT
// contents inflate in one call. Checks what libpng checks with benign errors
// refused: every CRC, chunk names, IDAT chunks in one run, IEND empty.
// Chunks after the image data join `after` with their bytes in `source`.
//
// Compressed image data: where the contents of its chunks lie in the source.
struct CompressedData {
    std::vector<std::pair<const std::uint8_t*, std::size_t>> pieces;
    std::size_t size = 0;
    // The source the pieces lie in, writable where it may be overwritten:
    // the pieces are then joined where the first one starts, with no room
    // of their own.
    std::uint8_t* writable = nullptr;

    void add(const std::uint8_t* data, std::size_t length) {
        if (length == 0) return;
        pieces.emplace_back(data, length);
        size += length;
    }
    // Bytes a joined copy needs: none for a single chunk's contents, nor
    // for pieces joined in place.
    std::size_t joinBytes() const { return pieces.size() > 1 && writable == nullptr ? size : 0; }
    // The data in one piece: where it lies, or joined into `room`
    // (joinBytes() long), or in place, over the chunk boundaries between
    // the pieces; the pieces come in file order, so each moves down.
    const std::uint8_t* join(std::uint8_t* room) const {
        if (pieces.size() == 1) return pieces.front().first;
        if (writable != nullptr && !pieces.empty()) {
            // A piece's own bytes, writable.
            const auto own = [this](const std::uint8_t* p) { return writable + (p - writable); };
            std::uint8_t* const first = own(pieces.front().first);
            std::uint8_t* at = first;
            for (const auto& [data, length] : pieces) {
                std::memmove(at, own(data), length);
                at += length;
            }
            return first;
        }
        std::uint8_t* at = room;
        for (const auto& [data, length] : pieces) at = std::copy(data, data + length, at);
        return room;
    }
};

struct ImageDataChunks {
    CompressedData compressed;
    std::vector<png_unknown_chunk> after;
};

ImageDataChunks readImageDataChunks(const QByteArray& source, std::uint64_t firstIdat,
                                    const Limits& limits) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(source.constData());
    const auto size = static_cast<std::uint64_t>(source.size());
    const std::uint64_t chunkMax = std::min<std::uint64_t>(limits.maxDecodedBytes, PNG_UINT_31_MAX);
    ImageDataChunks result;
    bool imageDataEnded = false;
    for (std::uint64_t pos = firstIdat;;) {
        if (size - pos < 12) throw damagedImageData("the file ends too early");
        const std::uint32_t length = bigEndian32(bytes + pos);
        const std::uint8_t* type = bytes + pos + 4;
        if (length > PNG_UINT_31_MAX) throw damagedImageData("PNG unsigned integer out of range");
        if (size - pos - 12 < length) throw damagedImageData("the file ends too early");
        for (int i = 0; i < 4; ++i)
            if (!((type[i] >= 'A' && type[i] <= 'Z') || (type[i] >= 'a' && type[i] <= 'z')))
                throw damagedImageData("invalid chunk type");
        const char name[5] = {char(type[0]), char(type[1]), char(type[2]), char(type[3]), 0};
        const auto crc = static_cast<std::uint32_t>(libdeflate_crc32(0, type, length + 4));
        if (crc != bigEndian32(type + 4 + length))
            throw damagedImageData(QByteArray(name).append(": CRC error").constData());
        const std::uint8_t* data = type + 4;
        pos += 12 + std::uint64_t{length};
        if (std::memcmp(name, "IDAT", 4) == 0) {
            if (imageDataEnded && length > 0) throw damagedImageData("IDAT: Too many IDATs found");
            result.compressed.add(data, length);
            continue;
        }
        imageDataEnded = true;
        if (std::memcmp(name, "IEND", 4) == 0) {
            if (length != 0) throw damagedImageData("IEND: invalid");
            return result;
        }
        if ((name[0] & 0x20) == 0)
            throw damagedImageData(QByteArray(name).append(": out of place").constData());
        if (length > chunkMax)
            throw damagedImageData(
                QByteArray(name).append(": chunk data is too large").constData());
        if (result.after.size() >= 10000) throw damagedImageData("too many chunks");
        png_unknown_chunk chunk{};
        std::memcpy(chunk.name, name, 5);
        chunk.data = const_cast<png_byte*>(data);
        chunk.size = length;
        chunk.location = PNG_AFTER_IDAT;
        result.after.push_back(chunk);
    }
}

void putBigEndian32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

void appendChunk(QByteArray& out, const char* name, const std::uint8_t* data, std::size_t size) {
    std::uint8_t head[8] = {std::uint8_t(size >> 24), std::uint8_t(size >> 16),
                            std::uint8_t(size >> 8),  std::uint8_t(size),
                            std::uint8_t(name[0]),    std::uint8_t(name[1]),
                            std::uint8_t(name[2]),    std::uint8_t(name[3])};
    std::uint32_t crc = static_cast<std::uint32_t>(libdeflate_crc32(0, head + 4, 4));
    // libdeflate gives 0 back for no buffer at all, whatever the running value.
    if (size > 0) crc = static_cast<std::uint32_t>(libdeflate_crc32(crc, data, size));
    const std::uint8_t tail[4] = {std::uint8_t(crc >> 24), std::uint8_t(crc >> 16),
                                  std::uint8_t(crc >> 8), std::uint8_t(crc)};
    out.append(reinterpret_cast<const char*>(head), 8);
    if (size > 0) out.append(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    out.append(reinterpret_cast<const char*>(tail), 4);
}

// Where image data goes: a run of IDAT chunks, or an animation frame's fdAT
// chunks, each with the next sequence number in front of its piece.
struct DataChunks {
    const char* name = "IDAT";
    std::uint32_t* sequence = nullptr;

    std::size_t prefix() const { return sequence != nullptr ? 4 : 0; }
    std::size_t overhead() const { return 12 + prefix(); }
};

// The zlib stream is cut into pieces of this size, one a chunk.
constexpr std::size_t kDataPiece = std::size_t{1} << 20;

void appendDataChunk(QByteArray& out, const DataChunks& target, const std::uint8_t* piece,
                     std::size_t size) {
    if (target.sequence == nullptr) {
        appendChunk(out, target.name, piece, size);
        return;
    }
    std::uint8_t head[12];
    putBigEndian32(head, static_cast<std::uint32_t>(size + 4));
    std::memcpy(head + 4, target.name, 4);
    putBigEndian32(head + 8, (*target.sequence)++);
    auto crc = static_cast<std::uint32_t>(libdeflate_crc32(0, head + 4, 8));
    if (size > 0) crc = static_cast<std::uint32_t>(libdeflate_crc32(crc, piece, size));
    std::uint8_t tail[4];
    putBigEndian32(tail, crc);
    out.append(reinterpret_cast<const char*>(head), 12);
    out.append(reinterpret_cast<const char*>(piece), static_cast<qsizetype>(size));
    out.append(reinterpret_cast<const char*>(tail), 4);
}

// Deflates whole filtered rows straight into `out` as data chunks, with no
// buffer of their own: the stream goes where the first chunk's contents
// start, then the pieces after the first move up to make room for the chunk
// boundaries between them. `still` bytes to be appended afterwards are
// reserved along, so `out` grows only once.
void appendDeflated(QByteArray& out, const DataChunks& target, const std::uint8_t* rows,
                    std::size_t size, std::size_t still) {
    const std::size_t room = deflatedRoom(size);
    const std::size_t overhead = target.overhead();
    const std::size_t dataAt = overhead - 4;  // behind a chunk's length, name and prefix
    const auto base = static_cast<std::size_t>(out.size());
    out.reserve(static_cast<qsizetype>(base + room + (room / kDataPiece + 1) * overhead + still));
    out.resize(static_cast<qsizetype>(base + dataAt + room));
    const std::size_t written =
        deflateRows(rows, size, reinterpret_cast<std::uint8_t*>(out.data()) + base + dataAt);
    if (written == 0)
        throw ImageError(Stage::Save,
                         QStringLiteral("Could not write the PNG file: out of memory"));
    const std::size_t chunks = (written + kDataPiece - 1) / kDataPiece;
    out.resize(static_cast<qsizetype>(base + written + chunks * overhead));
    std::uint8_t* const first = reinterpret_cast<std::uint8_t*>(out.data()) + base;
    const auto pieceSize = [&](std::size_t k) {
        return std::min(kDataPiece, written - k * kDataPiece);
    };
    for (std::size_t k = chunks; k-- > 1;)
        std::memmove(first + k * (kDataPiece + overhead) + dataAt, first + dataAt + k * kDataPiece,
                     pieceSize(k));
    for (std::size_t k = 0; k < chunks; ++k) {
        std::uint8_t* const chunk = first + k * (kDataPiece + overhead);
        const std::size_t length = target.prefix() + pieceSize(k);
        putBigEndian32(chunk, static_cast<std::uint32_t>(length));
        std::memcpy(chunk + 4, target.name, 4);
        if (target.sequence != nullptr) putBigEndian32(chunk + 8, (*target.sequence)++);
        putBigEndian32(chunk + 8 + length,
                       static_cast<std::uint32_t>(libdeflate_crc32(0, chunk + 4, 4 + length)));
    }
}

// Rows [firstRow, firstRow + rows) of the turned picture, each behind the
// room for its filter byte.
using TurnBand = std::function<void(std::size_t firstRow, std::size_t rows, std::uint8_t* out)>;

// A band of the turned picture in filtered rows holds about this much.
constexpr std::size_t kBandBytes = std::size_t{4} << 20;

// The turned picture band by band into a streaming deflater, and from there
// into `out` as data chunks: the picture's memory and a band's, nothing
// more.
void appendDeflatedInBands(QByteArray& out, const DataChunks& target, const RowLayout& layout,
                           bool adaptive, const Limits& limits, const TurnBand& turnBand) {
    const std::size_t stride = layout.stride();
    // A band stays a small part of what one picture may hold.
    const std::size_t bandBytes = std::min<std::uint64_t>(kBandBytes, limits.maxDecodedBytes / 64);
    const std::size_t bandRows = std::clamp<std::size_t>(bandBytes / stride, 1, layout.rows);
    std::vector<std::uint8_t> band(bandRows * stride);
    std::vector<std::uint8_t> above(layout.rowBytes);
    std::vector<std::uint8_t> lastRow(layout.rowBytes);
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
        filterRows(band.data(), bandLayout, adaptive, first == 0 ? nullptr : above.data());
        above.swap(lastRow);
        if (!deflater.add(band.data(), rows * stride, first + rows == layout.rows))
            throw ImageError(Stage::Save,
                             QStringLiteral("Could not write the PNG file: the compressor failed"));
    }
}

// Sub-byte samples, one a byte and back, most significant bits first.
void unpackRow(const std::uint8_t* in, std::uint8_t* out, std::size_t count, int bits) {
    const int perByte = 8 / bits;
    const int mask = (1 << bits) - 1;
    for (std::size_t i = 0; i < count; ++i) {
        const int shift = 8 - bits * (static_cast<int>(i % perByte) + 1);
        out[i] = static_cast<std::uint8_t>((in[i / perByte] >> shift) & mask);
    }
}

void packRow(const std::uint8_t* in, std::uint8_t* out, std::size_t count, int bits) {
    const int perByte = 8 / bits;
    std::memset(out, 0, (count * bits + 7) / 8);
    for (std::size_t i = 0; i < count; ++i) {
        const int shift = 8 - bits * (static_cast<int>(i % perByte) + 1);
        out[i / perByte] = static_cast<std::uint8_t>(out[i / perByte] | (in[i] << shift));
    }
}

}  // namespace

namespace {

RowLayout packedLayout(int width, int height, int bitsPerPixel) {
    RowLayout layout;
    layout.rowBytes = (std::size_t(width) * std::size_t(bitsPerPixel) + 7) / 8;
    layout.rows = static_cast<std::size_t>(height);
    layout.filterDistance = static_cast<std::size_t>(std::max(1, bitsPerPixel / 8));
    return layout;
}

int bytesPerPixelOf(const Header& header) {
    return header.channels * (header.bitDepth == 16 ? 2 : 1);
}

// The raster bytes a turn counts against the size limit: one byte a sample
// below eight bits, as they are turned.
std::uint64_t rasterBytes(std::uint64_t w, std::uint64_t h, const Header& header) {
    return w * h * static_cast<std::uint64_t>(bytesPerPixelOf(header));
}

// Turns the image data of a w x h raster (the default image or one animation
// frame) and appends it to `out` as `target` chunks: inflated, turned,
// filtered and deflated again. `still` bytes are appended after it.
// `releaseSource`, when given, is called as soon as `compressed` is no longer read.
void appendTurnedImageData(QByteArray& out, const DataChunks& target,
                           const CompressedData& compressed, int w, int h, const Header& header,
                           Transform applied, const Limits& limits, std::size_t still,
                           const std::function<void()>& releaseSource = {}) {
    const int bitsPerPixel = header.channels * header.bitDepth;
    const int outW = swapsAxes(applied) ? h : w;
    const RowLayout inLayout = packedLayout(w, h, bitsPerPixel);
    const RowLayout outLayout = swapsAxes(applied) ? packedLayout(h, w, bitsPerPixel) : inLayout;
    // libpng's defaults: adaptive filtering, except for palette pictures and
    // those of fewer than eight bits a sample.
    const bool adaptive = header.colorType != PNG_COLOR_TYPE_PALETTE && header.bitDepth >= 8;
    const bool banded =
        turnsInBands(rasterBytes(std::uint64_t(w), std::uint64_t(h), header), limits);

    // A join into room of its own borrows the turned rows' block, which is
    // not written until the joined data has been inflated. A file that may
    // go goes as soon as nothing is read from it any more: once its data is
    // joined into room of its own, or else (one piece, or joined in place)
    // once inflated.
    const bool turnsWhole = !banded && header.bitDepth >= 8 && applied != Transform::Identity;
    const bool joins = compressed.joinBytes() > 0;
    std::unique_ptr<std::uint8_t[]> turned;
    if (turnsWhole)
        turned = std::make_unique_for_overwrite<std::uint8_t[]>(
            std::max(compressed.joinBytes(), outLayout.total()));
    std::unique_ptr<std::uint8_t[]> source;
    {
        std::unique_ptr<std::uint8_t[]> joined;
        if (!turned && joins)
            joined = std::make_unique_for_overwrite<std::uint8_t[]>(compressed.joinBytes());
        const std::uint8_t* data = compressed.join(turned ? turned.get() : joined.get());
        if (releaseSource && joins) releaseSource();
        source = std::make_unique_for_overwrite<std::uint8_t[]>(inLayout.total());
        if (const char* problem = inflateRows(data, compressed.size, inLayout, source.get());
            problem[0] != 0)
            throw damagedImageData(problem);
    }
    if (releaseSource && !joins) releaseSource();

    if (header.bitDepth < 8) {
        // One byte a sample for the permutation, packed again band by band.
        auto unpacked =
            std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t(w) * std::size_t(h));
        for (std::size_t y = 0; y < inLayout.rows; ++y)
            unpackRow(source.get() + y * inLayout.stride() + 1, unpacked.get() + y * std::size_t(w),
                      std::size_t(w), header.bitDepth);
        source.reset();
        std::vector<std::uint8_t> moved;
        const TurnBand turnBand = [&](std::size_t firstRow, std::size_t rows, std::uint8_t* to) {
            moved.resize(rows * std::size_t(outW));
            transformPixelRows(unpacked.get(), w, h, w, 1, applied, static_cast<int>(firstRow),
                               static_cast<int>(rows), moved.data(), outW);
            for (std::size_t y = 0; y < rows; ++y)
                packRow(moved.data() + y * std::size_t(outW), to + y * outLayout.stride() + 1,
                        std::size_t(outW), header.bitDepth);
        };
        if (banded) {
            appendDeflatedInBands(out, target, outLayout, adaptive, limits, turnBand);
            return;
        }
        turned = std::make_unique_for_overwrite<std::uint8_t[]>(outLayout.total());
        const std::size_t bandRows = std::max<std::size_t>(1, kBandBytes / std::size_t(outW));
        for (std::size_t firstRow = 0; firstRow < outLayout.rows; firstRow += bandRows)
            turnBand(firstRow, std::min(bandRows, outLayout.rows - firstRow),
                     turned.get() + firstRow * outLayout.stride());
        unpacked.reset();
        moved = {};
        filterRows(turned.get(), outLayout, adaptive);
        appendDeflated(out, target, turned.get(), outLayout.total(), still);
        return;
    }

    const int bytesPerPixel = bytesPerPixelOf(header);
    const auto inStride = static_cast<std::ptrdiff_t>(inLayout.stride());
    const auto outStride = static_cast<std::ptrdiff_t>(outLayout.stride());
    if (banded) {
        appendDeflatedInBands(out, target, outLayout, adaptive, limits,
                              [&](std::size_t firstRow, std::size_t rows, std::uint8_t* to) {
                                  transformPixelRows(source.get() + 1, w, h, inStride,
                                                     bytesPerPixel, applied,
                                                     static_cast<int>(firstRow),
                                                     static_cast<int>(rows), to + 1, outStride);
                              });
        return;
    }
    // The rows are turned straight into the filter-byte layout, and the
    // source goes as soon as they are.
    if (turned) {
        transformPixels(source.get() + 1, w, h, inStride, bytesPerPixel, applied, turned.get() + 1,
                        outStride);
        source = std::move(turned);
    }
    filterRows(source.get(), outLayout, adaptive);
    appendDeflated(out, target, source.get(), outLayout.total(), still);
}

ImageError badAnimation(const QString& why) {
    return ImageError(
        Stage::Load,
        QStringLiteral("The animated PNG file has invalid animation data: %1").arg(why));
}

// One fcTL chunk: where a frame sits on the canvas and how it plays.
struct FrameControl {
    std::size_t chunk = 0;  // its index in the chunk list
    std::uint32_t width = 0, height = 0, x = 0, y = 0;
    std::vector<std::size_t> data;  // indices of its fdAT chunks
};

// Checks a sequence number against the one expected next.
void checkSequence(const png_unknown_chunk& chunk, std::uint32_t& expected) {
    if (chunk.size < 4 || bigEndian32(chunk.data) != expected)
        throw badAnimation(QStringLiteral("the frames' sequence numbers are out of order"));
    ++expected;
}

// The frames of an animation, checked against its acTL chunk and canvas.
std::vector<FrameControl> readFrames(const std::vector<png_unknown_chunk>& chunks,
                                     std::uint32_t declared, const Header& header) {
    std::vector<FrameControl> frames;
    std::uint32_t sequence = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const png_unknown_chunk& chunk = chunks[i];
        const bool afterImageData = (chunk.location & PNG_AFTER_IDAT) != 0;
        if (named(chunk, "fdAT")) {
            checkSequence(chunk, sequence);
            if (frames.empty() || !afterImageData ||
                (chunks[frames.back().chunk].location & PNG_AFTER_IDAT) == 0)
                throw badAnimation(QStringLiteral("frame data comes without its frame control"));
            frames.back().data.push_back(i);
            continue;
        }
        if (!named(chunk, "fcTL")) continue;
        if (chunk.size != 26)
            throw badAnimation(QStringLiteral("a frame control chunk has the wrong length"));
        checkSequence(chunk, sequence);
        if (!frames.empty() && frames.back().data.empty() &&
            (chunks[frames.back().chunk].location & PNG_AFTER_IDAT) != 0)
            throw badAnimation(QStringLiteral("a frame has no image data"));
        FrameControl f{i,
                       bigEndian32(chunk.data + 4),
                       bigEndian32(chunk.data + 8),
                       bigEndian32(chunk.data + 12),
                       bigEndian32(chunk.data + 16),
                       {}};
        if (f.width == 0 || f.height == 0)
            throw badAnimation(QStringLiteral("a frame has no width or height"));
        if (std::uint64_t{f.x} + f.width > header.width ||
            std::uint64_t{f.y} + f.height > header.height)
            throw badAnimation(QStringLiteral("a frame lies outside the picture"));
        if (chunk.data[24] > 2 || chunk.data[25] > 1)
            throw badAnimation(QStringLiteral("a frame has an unknown dispose or blend operation"));
        if (!afterImageData && (!frames.empty() || f.x != 0 || f.y != 0 ||
                                f.width != header.width || f.height != header.height))
            throw badAnimation(QStringLiteral("the first frame does not fill the picture"));
        frames.push_back(std::move(f));
    }
    if (!frames.empty() && frames.back().data.empty() &&
        (chunks[frames.back().chunk].location & PNG_AFTER_IDAT) != 0)
        throw badAnimation(QStringLiteral("a frame has no image data"));
    if (frames.size() != declared)
        throw badAnimation(
            QStringLiteral("it declares %1 frames but holds %2").arg(declared).arg(frames.size()));
    return frames;
}

// A turned animation: what its animation chunks become.
struct TurnedAnimation {
    bool animated = false;
    // fcTL data before the image data, rewritten; chunks point into it.
    std::vector<std::vector<png_byte>> controls;
    // By index of an fcTL after the image data: the chunks written in its place.
    std::map<std::size_t, QByteArray> framesAfter;
};

// The frame control for a turned frame: its rectangle mapped through the
// turn, its delay, dispose and blend operations kept.
std::vector<png_byte> turnedControl(const png_unknown_chunk& chunk, const FrameControl& f,
                                    std::uint32_t sequence, const Header& header,
                                    Transform applied) {
    const int w = static_cast<int>(header.width), h = static_cast<int>(header.height);
    const Point a = mapPoint(applied, w, h, {int(f.x), int(f.y)});
    const Point b = mapPoint(applied, w, h, {int(f.x + f.width - 1), int(f.y + f.height - 1)});
    std::vector<png_byte> out(chunk.data, chunk.data + chunk.size);
    putBigEndian32(out.data(), sequence);
    putBigEndian32(out.data() + 4, static_cast<std::uint32_t>(std::abs(b.x - a.x) + 1));
    putBigEndian32(out.data() + 8, static_cast<std::uint32_t>(std::abs(b.y - a.y) + 1));
    putBigEndian32(out.data() + 12, static_cast<std::uint32_t>(std::min(a.x, b.x)));
    putBigEndian32(out.data() + 16, static_cast<std::uint32_t>(std::min(a.y, b.y)));
    return out;
}

// Turns every frame of an animated PNG. A PNG whose acTL chunk comes after
// the image data, or whose only frame is the default image, is a still
// picture: nothing is returned for it, and its animation chunks follow the
// copy rules like any other chunk marked unsafe to copy.
TurnedAnimation turnAnimation(std::vector<png_unknown_chunk>& chunks, const Header& header,
                              Transform applied, const Limits& limits) {
    TurnedAnimation result;
    const png_unknown_chunk* control = nullptr;
    for (const png_unknown_chunk& chunk : chunks) {
        if (!named(chunk, "acTL") || (chunk.location & PNG_AFTER_IDAT) != 0) continue;
        if (control != nullptr)
            throw badAnimation(QStringLiteral("it has two animation control chunks"));
        control = &chunk;
    }
    if (control == nullptr) return result;
    if (control->size != 8)
        throw badAnimation(QStringLiteral("the animation control chunk has the wrong length"));
    const std::uint32_t declared = bigEndian32(control->data);
    if (declared == 0) throw badAnimation(QStringLiteral("it declares no frames"));
    const std::vector<FrameControl> frames = readFrames(chunks, declared, header);
    if (frames.size() == 1 && frames.front().data.empty()) return result;
    if (header.interlace != PNG_INTERLACE_NONE)
        throw ImageError(Stage::Load, QStringLiteral("Interlaced animated PNG files cannot be "
                                                     "turned: their frames are not supported"));
    result.animated = true;
    result.controls.reserve(frames.size());
    std::uint32_t sequence = 0;
    for (const FrameControl& f : frames) {
        png_unknown_chunk& chunk = chunks[f.chunk];
        result.controls.push_back(turnedControl(chunk, f, sequence++, header, applied));
        if (f.data.empty()) {  // the default image, turned with the rest of the picture
            chunk.data = result.controls.back().data();
            continue;
        }
        QByteArray& out = result.framesAfter[f.chunk];
        appendChunk(out, "fcTL", result.controls.back().data(), result.controls.back().size());
        CompressedData compressed;
        for (const std::size_t i : f.data) compressed.add(chunks[i].data + 4, chunks[i].size - 4);
        appendTurnedImageData(out, DataChunks{"fdAT", &sequence}, compressed,
                              static_cast<int>(f.width), static_cast<int>(f.height), header,
                              applied, limits, 0);
        out.squeeze();  // the room held for the worst case of compression
    }
    return result;
}

// libpng set up to read a PNG to be turned, its header read.
struct PngSource {
    explicit PngSource(const QByteArray& source, const Limits& limits)
        : in(errors), reader(io::MemoryStream::reading(source)) {
        guarded(in.png(), errors, Stage::Load, [&] {
            setUpReading(in.png(), &reader, limits);
            // Only a large number of chunks is refused; libpng's default would
            // drop the ones past its cache quietly.
            png_set_chunk_cache_max(in.png(), 10000);
            png_set_benign_errors(in.png(), 0);
            png_set_check_for_invalid_index(in.png(), 0);
            png_set_keep_unknown_chunks(in.png(), PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
            png_set_keep_unknown_chunks(in.png(), PNG_HANDLE_CHUNK_ALWAYS, kVerbatimChunks,
                                        kVerbatimChunkCount);
            png_read_info(in.png(), in.info());
        });
        header = readHeader(in.png(), in.info(), errors);
    }

    std::vector<png_unknown_chunk> chunksBeforeImageData() const {
        png_unknown_chunkp list = nullptr;
        const int count = png_get_unknown_chunks(in.png(), in.info(), &list);
        return {list, list + std::max(count, 0)};
    }

    ErrorState errors;
    ReadStruct in;
    io::MemoryStream reader;
    Header header;
};

// An interlaced picture through libpng, one byte a sample for 1, 2 and 4
// bits so the pixel permutation never has to look inside a byte.
std::vector<png_byte> readInterlaced(PngSource& src, std::vector<png_unknown_chunk>& chunks) {
    const Header& header = src.header;
    png_size_t rowBytes = 0;
    guarded(src.in.png(), src.errors, Stage::Load, [&] {
        if (header.bitDepth < 8) png_set_packing(src.in.png());
        png_set_interlace_handling(src.in.png());
        png_read_update_info(src.in.png(), src.in.info());
        rowBytes = png_get_rowbytes(src.in.png(), src.in.info());
    });
    if (rowBytes != std::size_t{header.width} * static_cast<std::size_t>(bytesPerPixelOf(header)))
        throw ImageError(Stage::Load,
                         QStringLiteral("The PNG file has a pixel layout that cannot be read"));
    std::vector<png_byte> pixels(rowBytes * header.height);
    std::vector<png_bytep> rows(header.height);
    for (png_uint_32 y = 0; y < header.height; ++y) rows[y] = pixels.data() + y * rowBytes;
    guarded(src.in.png(), src.errors, Stage::Load, [&] {
        // Benign errors in the image data become warnings from here, so
        // that onWarning can tell padding after the compressed stream
        // (accepted) from damage (refused below).
        png_set_benign_errors(src.in.png(), 1);
        png_read_image(src.in.png(), rows.data());
        // Chunks after the image data join the same list, marked as such.
        png_read_end(src.in.png(), src.in.info());
    });
    refuseDamage(src.errors);
    chunks = src.chunksBeforeImageData();
    return pixels;
}

// Refuses critical chunks nobody knows and rewrites those naming the axes
// when a turn swaps them; `rewritten` owns the new contents.
void checkChunks(std::vector<png_unknown_chunk>& chunks, Transform applied,
                 std::vector<std::vector<png_byte>>& rewritten) {
    rewritten.reserve(chunks.size());
    for (png_unknown_chunk& chunk : chunks) {
        if (isCritical(chunk))
            throw ImageError(Stage::Load,
                             QStringLiteral("The PNG file needs the unknown chunk \"%1\" to be "
                                            "understood")
                                 .arg(QString::fromLatin1(reinterpret_cast<char*>(chunk.name), 4)));
        if (!swapsAxes(applied)) continue;
        rewritten.push_back(swappedAxes(chunk));
        if (!rewritten.back().empty()) {
            chunk.data = rewritten.back().data();
            chunk.size = rewritten.back().size();
        }
    }
}

// What goes into the output besides its header.
struct TurnedPicture {
    int width = 0, height = 0;
    std::vector<png_unknown_chunk> chunks;
    CompressedData imageData;                // in the source, for whole buffers
    std::vector<png_byte> interlacedPixels;  // one row after the other, for libpng
    // Set when interlacedPixels are still the source's, to be turned band
    // by band as libpng takes the rows of each pass.
    bool interlacedInBands = false;
    TurnedAnimation animation;
    png_colorp palette = nullptr;
    int paletteSize = 0;
};

// Everything libpng writes before the image data, by the copy rules.
void setUpWriting(png_structp png, png_infop info, const TurnedPicture& pic, const Header& header,
                  bool turned) {
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    // The source's quirks (e.g. palette indices past its end) were
    // accepted on reading and are written back as they were.
    png_set_benign_errors(png, 1);
    png_set_check_for_invalid_index(png, 0);
    // The chunks we read verbatim always go back. Other unknown chunks
    // follow the PNG copy rules: ones marked unsafe to copy describe the
    // old pixel data and go only when the pixels did not move, unless
    // they were rewritten for the turn, as an animation's are.
    if (!turned) png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, kVerbatimChunks, kVerbatimChunkCount);
    if (pic.animation.animated)
        png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS,
                                    reinterpret_cast<png_const_bytep>("acTL\0fcTL"), 2);
    png_set_IHDR(png, info, static_cast<png_uint_32>(pic.width),
                 static_cast<png_uint_32>(pic.height), header.bitDepth, header.colorType,
                 header.interlace, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (pic.palette != nullptr) png_set_PLTE(png, info, pic.palette, pic.paletteSize);
    if (!pic.chunks.empty())
        png_set_unknown_chunks(png, info, pic.chunks.data(), static_cast<int>(pic.chunks.size()));
}

// An interlaced picture too large for a second raster: every pass takes its
// rows out of all rows of the picture, so each turns the picture again, a
// band at a time. Only buffers made by the caller: libpng's errors jump out.
void writeInterlacedInBands(png_structp png, const TurnedPicture& pic, const Header& header,
                            Transform applied, const Limits& limits, std::vector<png_byte>& band,
                            std::size_t bandRows, std::size_t outRowBytes) {
    const int passes = png_set_interlace_handling(png);
    const int bytesPerPixel = bytesPerPixelOf(header);
    const int w = static_cast<int>(header.width), h = static_cast<int>(header.height);
    for (int pass = 0; pass < passes; ++pass)
        for (std::size_t first = 0; first < std::size_t(pic.height); first += bandRows) {
            checkCancelled(limits);
            const std::size_t rows = std::min(bandRows, std::size_t(pic.height) - first);
            transformPixelRows(pic.interlacedPixels.data(), w, h, std::ptrdiff_t{w} * bytesPerPixel,
                               bytesPerPixel, applied, static_cast<int>(first),
                               static_cast<int>(rows), band.data(),
                               static_cast<std::ptrdiff_t>(outRowBytes));
            for (std::size_t y = 0; y < rows; ++y)
                png_write_row(png, band.data() + y * outRowBytes);
        }
}

QByteArray writeTurned(TurnedPicture& pic, const Header& header, Transform applied,
                       const Limits& limits, const std::function<void()>& releaseSource) {
    const bool turned = applied != Transform::Identity;
    const bool wholeBuffers = header.interlace == PNG_INTERLACE_NONE;
    const std::size_t outRowBytes =
        std::size_t(pic.width) * static_cast<std::size_t>(bytesPerPixelOf(header));
    std::vector<png_bytep> outRows;
    if (!wholeBuffers && !pic.interlacedInBands)
        for (std::size_t y = 0; y < std::size_t(pic.height); ++y)
            outRows.push_back(const_cast<png_bytep>(pic.interlacedPixels.data()) + y * outRowBytes);
    const std::size_t bandRows =
        std::clamp<std::size_t>(std::min<std::uint64_t>(kBandBytes, limits.maxDecodedBytes / 64) /
                                    std::max<std::size_t>(outRowBytes, 1),
                                1, std::size_t(pic.height));
    std::vector<png_byte> band(pic.interlacedInBands ? bandRows * outRowBytes : 0);
    QByteArray out;
    if (!wholeBuffers) out.reserve(qsizetype(pic.interlacedPixels.size()) + 1024);
    io::MemoryStream outStream = io::MemoryStream::writingInto(out);
    ErrorState writeErrors;
    WriteStruct wr(writeErrors);
    guarded(wr.png(), writeErrors, Stage::Save, [&] {
        png_set_write_fn(wr.png(), &outStream, writeToMemory, flushMemory);
        setUpWriting(wr.png(), wr.info(), pic, header, turned);
        png_write_info(wr.png(), wr.info());
        if (wholeBuffers) return;
        if (header.bitDepth < 8) png_set_packing(wr.png());
        if (!pic.interlacedInBands) {
            png_write_image(wr.png(), outRows.data());
        } else {
            writeInterlacedInBands(wr.png(), pic, header, applied, limits, band, bandRows,
                                   outRowBytes);
        }
        png_write_end(wr.png(), wr.info());
    });
    if (!wholeBuffers) return out;
    // libpng wrote everything up to the image data; the rest goes as
    // png_write_end would write it, by the same copy rules. The chunks after
    // the image data are walked twice: once for their size, reserved with
    // the image data so that the output grows only once, then to write them.
    const auto chunksAfter = [&](const auto& each) {
        for (std::size_t i = 0; i < pic.chunks.size(); ++i) {
            const png_unknown_chunk& chunk = pic.chunks[i];
            if ((chunk.location & PNG_AFTER_IDAT) == 0) continue;
            if (pic.animation.animated && (named(chunk, "fcTL") || named(chunk, "fdAT"))) {
                if (const auto frame = pic.animation.framesAfter.find(i);
                    frame != pic.animation.framesAfter.end())
                    each(frame->second.size(), [&] { out.append(frame->second); });
                continue;
            }
            if (turned && (chunk.name[3] & 0x20) == 0 && !verbatim(chunk.name)) continue;
            each(chunk.size + 12, [&] {
                appendChunk(out, reinterpret_cast<const char*>(chunk.name), chunk.data, chunk.size);
            });
        }
    };
    std::size_t still = 12;  // IEND
    chunksAfter([&](std::size_t size, const auto&) { still += size; });
    appendTurnedImageData(out, DataChunks{}, pic.imageData, static_cast<int>(header.width),
                          static_cast<int>(header.height), header, applied, limits, still,
                          releaseSource);
    chunksAfter([](std::size_t, const auto& append) { append(); });
    appendChunk(out, "IEND", nullptr, 0);
    // The room held for the worst case of compression goes back.
    out.squeeze();
    return out;
}

}  // namespace

QByteArray transform(const QByteArray& source, Transform t, const CodecOptions& options,
                     const std::function<void()>& releaseSource, char* writableSource) {
    requireSignature(source);
    PngSource src(source, options.limits);
    const Header& header = src.header;

    // Everything below works from `applied` alone, so an orientation read from
    // the eXIf chunk composes into it here and nowhere else.
    const Transform applied = t;
    const bool turned = applied != Transform::Identity;
    // One raster, as for the other formats: a turn that would need a second
    // one past what may be held writes its result band by band instead.
    checkDecodedSize(header.width, header.height,
                     static_cast<std::uint64_t>(bytesPerPixelOf(header)), options.limits);
    const auto w = static_cast<int>(header.width);
    const auto h = static_cast<int>(header.height);

    TurnedPicture pic;
    pic.width = swapsAxes(applied) ? h : w;
    pic.height = swapsAxes(applied) ? w : h;
    // Interlaced files go through libpng row by row; all others keep their
    // image data in whole buffers for libdeflate (see imagedata.h).
    const bool wholeBuffers = header.interlace == PNG_INTERLACE_NONE;
    std::vector<png_byte> pixels;
    // The chunks after the image data lie in the source; they are copied when
    // the source is to go before they are written. An animation's frames are
    // most of its file, so an animation keeps its source instead.
    std::vector<std::vector<png_byte>> chunksKept;
    std::function<void()> release;
    if (wholeBuffers) {
        ImageDataChunks read =
            readImageDataChunks(source, src.reader.position() - 8, options.limits);
        const bool animated = std::any_of(read.after.begin(), read.after.end(),
                                          [](const auto& c) { return named(c, "fdAT"); });
        if (releaseSource && !animated) {
            chunksKept.reserve(read.after.size());
            for (png_unknown_chunk& chunk : read.after) {
                chunksKept.emplace_back(chunk.data, chunk.data + chunk.size);
                chunk.data = chunksKept.back().data();
            }
            release = releaseSource;
            if (writableSource == source.constData())
                read.compressed.writable = reinterpret_cast<std::uint8_t*>(writableSource);
        }
        pic.imageData = std::move(read.compressed);
        pic.chunks = src.chunksBeforeImageData();
        pic.chunks.insert(pic.chunks.end(), read.after.begin(), read.after.end());
        if (pic.chunks.size() > 10000) throw damagedImageData("too many chunks");
    } else {
        // libpng holds every chunk it read: the file is done with.
        pixels = readInterlaced(src, pic.chunks);
        if (releaseSource) releaseSource();
    }
    std::vector<std::vector<png_byte>> rewritten;
    checkChunks(pic.chunks, applied, rewritten);
    if (turned) pic.animation = turnAnimation(pic.chunks, header, applied, options.limits);
    if (png_get_valid(src.in.png(), src.in.info(), PNG_INFO_PLTE) != 0)
        png_get_PLTE(src.in.png(), src.in.info(), &pic.palette, &pic.paletteSize);

    if (!wholeBuffers && turned &&
        turnsInBands(rasterBytes(header.width, header.height, header), options.limits)) {
        pic.interlacedPixels = std::move(pixels);
        pic.interlacedInBands = true;
    } else if (!wholeBuffers && turned) {
        pic.interlacedPixels.resize(pixels.size());
        const int bytesPerPixel = bytesPerPixelOf(header);
        transformPixels(pixels.data(), w, h, std::ptrdiff_t{w} * bytesPerPixel, bytesPerPixel,
                        applied, pic.interlacedPixels.data(),
                        std::ptrdiff_t{pic.width} * bytesPerPixel);
    } else if (!wholeBuffers) {
        pic.interlacedPixels = std::move(pixels);
    }
    return writeTurned(pic, header, applied, options.limits, release);
}

bool turnsInBands(std::uint64_t rasterBytes, const Limits& limits) {
    // Two rasters of up to 256 MiB each stay affordable next to another
    // file's work; past that, or past the size limit, one is held.
    constexpr std::uint64_t kTwoRastersAtMost = std::uint64_t{512} << 20;
    return rasterBytes > std::min(limits.maxDecodedBytes, kTwoRastersAtMost) / 2;
}

Image decode(const QByteArray& source, const CodecOptions& options) {
    requireSignature(source);
    ErrorState errors;
    ReadStruct in(errors);
    io::MemoryStream reader = io::MemoryStream::reading(source);
    guarded(in.png(), errors, Stage::Load, [&] {
        setUpReading(in.png(), &reader, options.limits);
        png_read_info(in.png(), in.info());
    });
    const Header header = readHeader(in.png(), in.info(), errors);
    const bool color = (header.colorType & PNG_COLOR_MASK_COLOR) != 0;
    const bool alpha = (header.colorType & PNG_COLOR_MASK_ALPHA) != 0 ||
                       png_get_valid(in.png(), in.info(), PNG_INFO_tRNS) != 0;

    Image image;
    image.layout = alpha   ? Image::Layout::Rgba8
                   : color ? Image::Layout::Rgb8
                           : Image::Layout::Gray8;
    checkDecodedSize(header.width, header.height, static_cast<std::uint64_t>(image.bytesPerPixel()),
                     options.limits);

    png_size_t rowBytes = 0;
    int channels = 0;
    guarded(in.png(), errors, Stage::Load, [&] {
        png_set_expand(in.png());  // palette to RGB, small greys to 8 bits, tRNS to alpha
        png_set_scale_16(in.png());
        if (alpha && !color) png_set_gray_to_rgb(in.png());
        png_set_interlace_handling(in.png());
        png_read_update_info(in.png(), in.info());
        rowBytes = png_get_rowbytes(in.png(), in.info());
        channels = png_get_channels(in.png(), in.info());
    });
    image.width = static_cast<int>(header.width);
    image.height = static_cast<int>(header.height);
    if (channels != image.bytesPerPixel() || rowBytes != static_cast<std::size_t>(image.stride()))
        throw ImageError(Stage::Load,
                         QStringLiteral("The PNG file has a pixel layout that cannot be read"));

    image.pixels.resize(rowBytes * header.height);
    std::vector<png_bytep> rows(header.height);
    for (png_uint_32 y = 0; y < header.height; ++y) rows[y] = image.pixels.data() + y * rowBytes;
    guarded(in.png(), errors, Stage::Load, [&] {
        png_read_image(in.png(), rows.data());
        png_read_end(in.png(), nullptr);
    });
    refuseDamage(errors);

    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 profileSize = 0;
    if (png_get_iCCP(in.png(), in.info(), &name, &compression, &profile, &profileSize) != 0 &&
        profile != nullptr && profileSize > 0)
        image.iccProfile =
            QByteArray(reinterpret_cast<const char*>(profile), static_cast<qsizetype>(profileSize));
    return image;
}

QByteArray encode(const Image& image) {
    requireEncodable(image, "PNG");

    int colorType = PNG_COLOR_TYPE_RGB;
    std::ptrdiff_t rowBytes = image.stride();
    const std::uint8_t* pixels = image.pixels.data();
    std::vector<std::uint8_t> rgb;
    switch (image.layout) {
        case Image::Layout::Gray8:
            colorType = PNG_COLOR_TYPE_GRAY;
            break;
        case Image::Layout::Rgb8:
            colorType = PNG_COLOR_TYPE_RGB;
            break;
        case Image::Layout::Rgba8:
            colorType = PNG_COLOR_TYPE_RGB_ALPHA;
            break;
        case Image::Layout::Cmyk8: {
            // PNG has no CMYK.
            const std::size_t count = std::size_t(image.width) * std::size_t(image.height);
            rgb.resize(count * 3);
            for (std::size_t i = 0; i < count; ++i) {
                const Image::Rgba p = image.rgbaAt(i);
                rgb[i * 3] = p.r;
                rgb[i * 3 + 1] = p.g;
                rgb[i * 3 + 2] = p.b;
            }
            pixels = rgb.data();
            rowBytes = std::ptrdiff_t{image.width} * 3;
            break;
        }
    }
    // A CMYK profile would describe colours the converted pixels no longer have.
    const bool withProfile = !image.iccProfile.isEmpty() && image.layout != Image::Layout::Cmyk8 &&
                             image.iccProfile.size() <= PNG_UINT_31_MAX;

    std::vector<png_bytep> rows(static_cast<std::size_t>(image.height));
    for (std::size_t y = 0; y < rows.size(); ++y)
        rows[y] = const_cast<png_bytep>(pixels) + std::ptrdiff_t(y) * rowBytes;

    QByteArray out;
    io::MemoryStream outStream = io::MemoryStream::writingInto(out);
    ErrorState errors;
    WriteStruct wr(errors);
    guarded(wr.png(), errors, Stage::Save, [&] {
        png_set_write_fn(wr.png(), &outStream, writeToMemory, flushMemory);
        png_set_user_limits(wr.png(), PNG_UINT_31_MAX, PNG_UINT_31_MAX);
        // A profile libpng finds unfit for the colour type is left out
        // instead of failing the whole picture.
        png_set_benign_errors(wr.png(), 1);
        png_set_IHDR(wr.png(), wr.info(), static_cast<png_uint_32>(image.width),
                     static_cast<png_uint_32>(image.height), 8, colorType, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        if (withProfile)
            png_set_iCCP(wr.png(), wr.info(), "ICC profile", PNG_COMPRESSION_TYPE_BASE,
                         reinterpret_cast<png_const_bytep>(image.iccProfile.constData()),
                         static_cast<png_uint_32>(image.iccProfile.size()));
        png_write_info(wr.png(), wr.info());
        png_write_image(wr.png(), rows.data());
        png_write_end(wr.png(), nullptr);
    });
    return out;
}

}  // namespace tarnwick::png
