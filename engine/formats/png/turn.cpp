// SPDX-License-Identifier: MIT
#include <algorithm>

#include "engine/core/raster.h"
#include "engine/formats/png/internal.h"

namespace tarnwick::png::detail {

bool verbatim(const png_byte* name) {
    for (int i = 0; i < kVerbatimChunkCount; ++i)
        if (std::memcmp(kVerbatimChunks + i * 5, name, 4) == 0) return true;
    return false;
}

namespace {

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

    // Every chunk of a non-interlaced file: those libpng read before the
    // image data, then those after it, as readImageDataChunks found them.
    std::vector<png_unknown_chunk> chunksAround(const std::vector<png_unknown_chunk>& after) const {
        std::vector<png_unknown_chunk> chunks = chunksBeforeImageData();
        chunks.insert(chunks.end(), after.begin(), after.end());
        if (chunks.size() > 10000) throw tooManyChunks(chunks, 10000);
        return chunks;
    }

    // The palette, when there is one; it stays in libpng's memory.
    void palette(png_colorp* colors, int* size) const {
        if (png_get_valid(in.png(), in.info(), PNG_INFO_PLTE) != 0)
            png_get_PLTE(in.png(), in.info(), colors, size);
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

// libpng writes the signature, the header and the chunks before the image
// data into `out`; `more(wr)` goes on in the same guarded step, for a
// picture whose image data libpng writes too.
template <typename More>
void writeThroughLibpng(QByteArray& out, const TurnedPicture& pic, const Header& header,
                        bool turned, const More& more) {
    io::MemoryStream outStream = io::MemoryStream::writingInto(out);
    ErrorState writeErrors;
    WriteStruct wr(writeErrors);
    guarded(wr.png(), writeErrors, Stage::Save, [&] {
        png_set_write_fn(wr.png(), &outStream, writeToMemory, flushMemory);
        setUpWriting(wr.png(), wr.info(), pic, header, turned);
        png_write_info(wr.png(), wr.info());
        more(wr);
    });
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

// libpng writes everything up to the image data; the rest goes as
// png_write_end would write it, by the same copy rules. `each` gets every
// chunk after the image data that goes, as its size and a function that
// appends it to a given array, so that a caller can size the output first.
template <typename Each>
void forEachChunkAfter(const TurnedPicture& pic, bool turned, const Each& each) {
    for (std::size_t i = 0; i < pic.chunks.size(); ++i) {
        const png_unknown_chunk& chunk = pic.chunks[i];
        if ((chunk.location & PNG_AFTER_IDAT) == 0) continue;
        if (pic.animation.animated && (named(chunk, "fcTL") || named(chunk, "fdAT"))) {
            if (const auto frame = pic.animation.framesAfter.find(i);
                frame != pic.animation.framesAfter.end())
                each(frame->second.size(), [&](QByteArray& out) { out.append(frame->second); });
            continue;
        }
        if (turned && (chunk.name[3] & 0x20) == 0 && !verbatim(chunk.name)) continue;
        each(chunk.size + 12, [&](QByteArray& out) {
            appendChunk(out, reinterpret_cast<const char*>(chunk.name), chunk.data, chunk.size);
        });
    }
}

// The chunks after the image data and IEND.
void appendTail(QByteArray& out, const TurnedPicture& pic, bool turned) {
    forEachChunkAfter(pic, turned, [&](std::size_t, const auto& append) { append(out); });
    appendChunk(out, "IEND", nullptr, 0);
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
    writeThroughLibpng(out, pic, header, turned, [&](const WriteStruct& wr) {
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
    std::size_t still = 12;  // IEND
    forEachChunkAfter(pic, turned, [&](std::size_t size, const auto&) { still += size; });
    appendTurnedImageData(out, DataChunks{}, pic.imageData, static_cast<int>(header.width),
                          static_cast<int>(header.height), header, applied, limits, still,
                          releaseSource);
    appendTail(out, pic, turned);
    // The room held for the worst case of compression goes back.
    out.squeeze();
    return out;
}

}  // namespace

TurnFrame turnFrame(const QByteArray& skeleton, Transform applied, const Limits& limits) {
    requireSignature(skeleton);
    PngSource src(skeleton, limits);
    TurnFrame frame;
    frame.header = src.header;
    const Header& header = src.header;
    const bool turned = applied != Transform::Identity;
    TurnedPicture pic;
    pic.width = static_cast<int>(swapsAxes(applied) ? header.height : header.width);
    pic.height = static_cast<int>(swapsAxes(applied) ? header.width : header.height);
    pic.chunks =
        src.chunksAround(readImageDataChunks(skeleton, src.reader.position() - 8, limits).after);
    std::vector<std::vector<png_byte>> rewritten;
    checkChunks(pic.chunks, applied, rewritten);
    src.palette(&pic.palette, &pic.paletteSize);
    writeThroughLibpng(frame.head, pic, header, turned, [](const WriteStruct&) {});
    appendTail(frame.tail, pic, turned);
    return frame;
}

}  // namespace tarnwick::png::detail

namespace tarnwick::png {

using namespace detail;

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
        pic.chunks = src.chunksAround(read.after);
    } else {
        // libpng holds every chunk it read: the file is done with.
        pixels = readInterlaced(src, pic.chunks);
        if (releaseSource) releaseSource();
    }
    std::vector<std::vector<png_byte>> rewritten;
    checkChunks(pic.chunks, applied, rewritten);
    if (turned) pic.animation = turnAnimation(pic.chunks, header, applied, options.limits);
    src.palette(&pic.palette, &pic.paletteSize);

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

}  // namespace tarnwick::png
