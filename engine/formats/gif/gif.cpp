// SPDX-License-Identifier: MIT
#include "engine/formats/gif/gif.h"

#include <gif_lib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/core/raster.h"
#include "engine/formats/gif/palette.h"
#include "engine/formats/gif/repair.h"
#include "engine/io/deleter.h"
#include "engine/io/memorystream.h"

namespace tarnwick::gif {
namespace {

QString giflibText(int code) {
    const char* text = GifErrorString(code);
    if (text) return QString::fromUtf8(text);
    return code == 0 ? QStringLiteral("the GIF library gave no reason")
                     : QStringLiteral("the GIF library's error %1").arg(code);
}

// What a reading error says about the file, in a user's words; giflib's
// own texts ("Failed to read from given file") read like a disk fault.
QString damageOf(int code) {
    switch (code) {
        case D_GIF_ERR_READ_FAILED:
        case D_GIF_ERR_EOF_TOO_SOON:
            return QStringLiteral("The GIF is incomplete: it ends before its last frame does");
        case D_GIF_ERR_NOT_GIF_FILE:
            return QStringLiteral("The file is not a GIF, though its name or first bytes say so");
        case D_GIF_ERR_NO_SCRN_DSCR:
            return QStringLiteral("The GIF is damaged: its picture size is missing");
        case D_GIF_ERR_NO_IMAG_DSCR:
            return QStringLiteral("The GIF is damaged: a frame's position and size are missing");
        case D_GIF_ERR_NO_COLOR_MAP:
            return QStringLiteral("The GIF is damaged: a frame has no colours to show");
        case D_GIF_ERR_WRONG_RECORD:
            return QStringLiteral(
                "The GIF is damaged: bytes where its next frame should start "
                "are not part of any GIF");
        case D_GIF_ERR_DATA_TOO_BIG:
        case D_GIF_ERR_IMAGE_DEFECT:
            return QStringLiteral("The GIF is damaged: a frame's picture data is broken");
        case D_GIF_ERR_NOT_ENOUGH_MEM:
            return QStringLiteral("Out of memory while reading the GIF");
        case 0:
            // giflib gives no reason only when it will not hold a frame:
            // one without pixels or one of more than its largest size.
            return QStringLiteral(
                "The GIF cannot be read: a frame has no pixels or more than a GIF reader holds");
        default:
            return QStringLiteral("The GIF cannot be read: %1").arg(giflibText(code));
    }
}

[[noreturn]] void failLoad(int code) {
    throw ImageError(Stage::Load, damageOf(code));
}

[[noreturn]] void failSave(int code) {
    throw ImageError(Stage::Save,
                     QStringLiteral("The GIF cannot be written: %1").arg(giflibText(code)));
}

// ---- Reading ------------------------------------------------------------

int readFromBuffer(GifFileType* gif, GifByteType* dst, int wanted) {
    if (wanted <= 0) return 0;
    return int(static_cast<io::MemoryStream*>(gif->UserData)->read(dst, std::size_t(wanted)));
}

void closeDecoder(GifFileType* gif) {
    DGifCloseFile(gif, nullptr);
}
using Decoder = io::Owned<GifFileType, closeDecoder>;

// The buffer must outlive the decoder: giflib reads through it lazily.
Decoder openDecoder(io::MemoryStream& buffer) {
    int error = D_GIF_SUCCEEDED;
    Decoder gif(DGifOpen(&buffer, readFromBuffer, &error));
    if (!gif) failLoad(error);
    return gif;
}

struct Rect {
    int left = 0, top = 0, width = 0, height = 0;
};

// Frames may reach past the logical screen (some encoders write such
// files); the canvas is grown to hold them so that no pixel is lost and
// every frame stays inside the screen the transform is mirrored about.
struct Canvas {
    int width = 0;
    int height = 0;
};

Canvas canvasFor(const GifFileType& gif, const std::vector<Rect>& frames) {
    Canvas c{gif.SWidth, gif.SHeight};
    for (const Rect& r : frames) {
        c.width = std::max(c.width, r.left + r.width);
        c.height = std::max(c.height, r.top + r.height);
    }
    if (c.width > 0xFFFF || c.height > 0xFFFF)
        throw ImageError(Stage::Load,
                         QStringLiteral("The GIF is damaged: a frame lies outside the picture"));
    return c;
}

void skipExtension(GifFileType* gif) {
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) failLoad(gif->Error);
    while (block)
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) failLoad(gif->Error);
}

// Walks the whole file without decoding pixels, so that the size of every
// frame is known (and refused when too large) before DGifSlurp allocates.
std::vector<Rect> scanFrames(const QByteArray& source, const Limits& limits) {
    io::MemoryStream buffer = io::MemoryStream::reading(source);
    Decoder gif = openDecoder(buffer);
    std::vector<Rect> frames;
    for (GifRecordType type = UNDEFINED_RECORD_TYPE; type != TERMINATE_RECORD_TYPE;) {
        if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) failLoad(gif->Error);
        if (type == EXTENSION_RECORD_TYPE) {
            skipExtension(gif.get());
        } else if (type == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(gif.get()) == GIF_ERROR) failLoad(gif->Error);
            const GifImageDesc& d = gif->Image;
            frames.push_back({d.Left, d.Top, d.Width, d.Height});
            int codeSize = 0;
            GifByteType* block = nullptr;
            if (DGifGetCode(gif.get(), &codeSize, &block) == GIF_ERROR) failLoad(gif->Error);
            while (block)
                if (DGifGetCodeNext(gif.get(), &block) == GIF_ERROR) failLoad(gif->Error);
        }
    }
    if (frames.empty()) throw ImageError(Stage::Load, QStringLiteral("The GIF holds no picture"));
    const Canvas canvas = canvasFor(*gif, frames);
    checkDecodedSize(std::uint64_t(canvas.width), std::uint64_t(canvas.height), 1, limits);
    std::uint64_t total = 0;
    for (const Rect& r : frames) {
        checkDecodedSize(std::uint64_t(r.width), std::uint64_t(r.height), 1, limits);
        // giflib holds a frame's pixels in one block counted by an int.
        if (std::uint64_t(r.width) * std::uint64_t(r.height) > std::uint64_t(INT_MAX))
            throw ImageError(Stage::Load,
                             QStringLiteral("The GIF cannot be read: a frame of %1 x %2 pixels is "
                                            "larger than the %3 pixels a GIF reader holds")
                                 .arg(r.width)
                                 .arg(r.height)
                                 .arg(INT_MAX));
        total += std::uint64_t(r.width) * std::uint64_t(r.height);
    }
    if (total > limits.maxDecodedBytes)
        throw ImageError(Stage::Load,
                         QStringLiteral("The animation is too large to process: %1 frames %2")
                             .arg(frames.size())
                             .arg(needAndLimitText(total, limits.maxDecodedBytes)));
    return frames;
}

// The frames after the one just read, so that the pipeline refuses to lose
// them. Damage after a frame ends the count: the frame itself is whole.
int framesAfter(GifFileType* gif) {
    int count = 0;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR || type == TERMINATE_RECORD_TYPE)
            return count;
        GifByteType* block = nullptr;
        int code = 0;
        if (type == EXTENSION_RECORD_TYPE) {
            if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return count;
            while (block)
                if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return count;
        } else if (type == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(gif) == GIF_ERROR) return count;
            ++count;
            if (DGifGetCode(gif, &code, &block) == GIF_ERROR) return count;
            while (block)
                if (DGifGetCodeNext(gif, &block) == GIF_ERROR) return count;
        }
    }
}

// ---- Writing ------------------------------------------------------------

// A failure to grow the buffer is a short write, which giflib reports.
int appendToBuffer(GifFileType* gif, const GifByteType* src, int n) {
    if (n <= 0) return 0;
    return static_cast<io::MemoryStream*>(gif->UserData)->write(src, std::size_t(n)) ? n : 0;
}

void closeEncoder(GifFileType* gif) {
    EGifCloseFile(gif, nullptr);
}
using Encoder = io::Owned<GifFileType, closeEncoder>;

// `out` must outlive the encoder.
Encoder openEncoder(io::MemoryStream& out) {
    int error = E_GIF_SUCCEEDED;
    Encoder gif(EGifOpen(&out, appendToBuffer, &error));
    if (!gif) failSave(error);
    return gif;
}

// Closing writes the trailer, so its result decides whether the file is whole.
void finish(Encoder gif) {
    int error = E_GIF_SUCCEEDED;
    if (EGifCloseFile(gif.release(), &error) == GIF_ERROR) failSave(error);
}

// DGifSlurp stores an extension as its first sub-block (carrying the
// function code) followed by CONTINUE_EXT_FUNC_CODE sub-blocks.
void writeExtensions(GifFileType* gif, const ExtensionBlock* blocks, int count) {
    for (int i = 0; i < count; ++i) {
        const ExtensionBlock& b = blocks[i];
        if (b.Function != CONTINUE_EXT_FUNC_CODE &&
            EGifPutExtensionLeader(gif, b.Function) == GIF_ERROR)
            failSave(gif->Error);
        if (EGifPutExtensionBlock(gif, b.ByteCount, b.Bytes) == GIF_ERROR) failSave(gif->Error);
        if ((i + 1 == count || blocks[i + 1].Function != CONTINUE_EXT_FUNC_CODE) &&
            EGifPutExtensionTrailer(gif) == GIF_ERROR)
            failSave(gif->Error);
    }
}

// EGifPutLine masks its input in place, hence the mutable rows.
void writeRows(GifFileType* gif, std::uint8_t* pixels, int width, int height) {
    for (int y = 0; y < height; ++y)
        if (EGifPutLine(gif, pixels + std::ptrdiff_t{y} * width, width) == GIF_ERROR)
            failSave(gif->Error);
}

// giflib 5.2.1 keeps a copy of the last frame's local colour map and loses
// it (a leak) when the next frame has none; the copy is not needed once the
// frame's rows are written.
void releaseFrameMap(GifFileType* gif) {
    GifFreeMapObject(gif->Image.ColorMap);
    gif->Image.ColorMap = nullptr;
}

bool hasExtensions(const GifFileType& gif) {
    if (gif.ExtensionBlockCount > 0) return true;
    for (int i = 0; i < gif.ImageCount; ++i)
        if (gif.SavedImages[i].ExtensionBlockCount > 0) return true;
    return false;
}

using ColorMap = io::Owned<ColorMapObject, GifFreeMapObject>;

// ---- Decoding the first frame --------------------------------------------

struct FirstFrame {
    Rect rect;
    std::vector<std::uint8_t> indices;
    int transparent = NO_TRANSPARENT_COLOR;
    // Copied: giflib frees a frame's own colour map when it reads the next
    // frame's header, which counting the frames does.
    std::vector<GifColorType> colors;
};

void readFrameRows(GifFileType* gif, FirstFrame& frame) {
    const int w = frame.rect.width;
    const int h = frame.rect.height;
    const auto readRow = [&](int y) {
        if (DGifGetLine(gif, frame.indices.data() + std::ptrdiff_t{y} * w, w) == GIF_ERROR)
            failLoad(gif->Error);
    };
    if (gif->Image.Interlace) {
        // The four interlace passes, in stored order.
        static constexpr int kStart[] = {0, 4, 2, 1};
        static constexpr int kStep[] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass)
            for (int y = kStart[pass]; y < h; y += kStep[pass]) readRow(y);
    } else {
        for (int y = 0; y < h; ++y) readRow(y);
    }
}

}  // namespace

QByteArray transform(const QByteArray& file, Transform t, const CodecOptions& options) {
    const QByteArray source = readableByGiflib(file);
    const std::vector<Rect> frames = scanFrames(source, options.limits);

    io::MemoryStream buffer = io::MemoryStream::reading(source);
    Decoder in = openDecoder(buffer);
    if (DGifSlurp(in.get()) == GIF_ERROR) failLoad(in->Error);
    if (in->ImageCount != int(frames.size()))
        throw ImageError(Stage::Load, QStringLiteral("The GIF cannot be read: its frames changed "
                                                     "between two readings"));
    const Canvas canvas = canvasFor(*in, frames);
    const bool swap = swapsAxes(t);

    QByteArray result;
    io::MemoryStream resultStream = io::MemoryStream::writingInto(result);
    Encoder out = openEncoder(resultStream);
    EGifSetGifVersion(out.get(), std::strcmp(DGifGetGifVersion(in.get()), GIF89_STAMP) == 0 ||
                                     hasExtensions(*in));
    out->AspectByte = in->AspectByte;
    if (EGifPutScreenDesc(out.get(), swap ? canvas.height : canvas.width,
                          swap ? canvas.width : canvas.height, in->SColorResolution,
                          in->SBackGroundColor, in->SColorMap) == GIF_ERROR)
        failSave(out->Error);

    std::vector<std::uint8_t> turned;
    for (int i = 0; i < in->ImageCount; ++i) {
        SavedImage& frame = in->SavedImages[i];
        const GifImageDesc& d = frame.ImageDesc;
        // The frame's own corners, mapped on the whole canvas, bound its new place.
        const Point a = mapPoint(t, canvas.width, canvas.height, {d.Left, d.Top});
        const Point b =
            mapPoint(t, canvas.width, canvas.height, {d.Left + d.Width - 1, d.Top + d.Height - 1});
        const int width = swap ? d.Height : d.Width;
        const int height = swap ? d.Width : d.Height;
        turned.resize(std::size_t(d.Width) * std::size_t(d.Height));
        transformPixels(frame.RasterBits, d.Width, d.Height, d.Width, 1, t, turned.data(), width);

        writeExtensions(out.get(), frame.ExtensionBlocks, frame.ExtensionBlockCount);
        releaseFrameMap(out.get());
        // DGifSlurp has already put interlaced rows in display order, so the
        // frame is written progressive: same pixels, simpler file.
        if (EGifPutImageDesc(out.get(), std::min(a.x, b.x), std::min(a.y, b.y), width, height,
                             false, d.ColorMap) == GIF_ERROR)
            failSave(out->Error);
        writeRows(out.get(), turned.data(), width, height);
    }
    writeExtensions(out.get(), in->ExtensionBlocks, in->ExtensionBlockCount);
    finish(std::move(out));
    return result;
}

Image decode(const QByteArray& file, const CodecOptions& options) {
    const QByteArray source = readableByGiflib(file);
    io::MemoryStream buffer = io::MemoryStream::reading(source);
    Decoder gif = openDecoder(buffer);
    FirstFrame frame;
    for (bool done = false; !done;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) failLoad(gif->Error);
        if (type == TERMINATE_RECORD_TYPE)
            throw ImageError(Stage::Load, QStringLiteral("The GIF holds no picture"));
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) failLoad(gif->Error);
            GraphicsControlBlock gcb{};
            if (code == GRAPHICS_EXT_FUNC_CODE && block &&
                DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK)
                frame.transparent = gcb.TransparentColor;
            while (block)
                if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) failLoad(gif->Error);
        } else if (type == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(gif.get()) == GIF_ERROR) failLoad(gif->Error);
            const GifImageDesc& d = gif->Image;
            frame.rect = {d.Left, d.Top, d.Width, d.Height};
            checkDecodedSize(std::uint64_t(d.Width), std::uint64_t(d.Height), 1, options.limits);
            const Canvas canvas = canvasFor(*gif, {frame.rect});
            checkDecodedSize(std::uint64_t(canvas.width), std::uint64_t(canvas.height), 4,
                             options.limits);
            frame.indices.resize(std::size_t(d.Width) * std::size_t(d.Height));
            readFrameRows(gif.get(), frame);
            if (const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
                map && map->Colors && map->ColorCount > 0)
                frame.colors.assign(map->Colors, map->Colors + map->ColorCount);
            done = true;
        }
    }
    const int frames = 1 + framesAfter(gif.get());

    const Canvas canvas = canvasFor(*gif, {frame.rect});
    Image image;
    image.width = canvas.width;
    image.height = canvas.height;
    image.layout = Image::Layout::Rgba8;
    image.frames = frames;
    image.pixels.assign(std::size_t(image.width) * std::size_t(image.height) * 4, 0);
    for (int y = 0; y < frame.rect.height; ++y) {
        const std::uint8_t* row = frame.indices.data() + std::ptrdiff_t{y} * frame.rect.width;
        std::uint8_t* dst =
            image.pixels.data() +
            (std::ptrdiff_t{frame.rect.top + y} * image.width + frame.rect.left) * 4;
        for (int x = 0; x < frame.rect.width; ++x, dst += 4) {
            const int index = row[x];
            if (index == frame.transparent) continue;
            // An index past the colour map has no colour; show it black.
            if (std::size_t(index) < frame.colors.size()) {
                const GifColorType& c = frame.colors[std::size_t(index)];
                dst[0] = c.Red;
                dst[1] = c.Green;
                dst[2] = c.Blue;
            }
            dst[3] = 255;
        }
    }
    return image;
}

QByteArray encode(const Image& image) {
    if (image.width <= 0 || image.height <= 0 || image.width > 0xFFFF || image.height > 0xFFFF)
        throw ImageError(Stage::Save,
                         QStringLiteral("A GIF cannot hold a picture of %1 x %2 pixels")
                             .arg(image.width)
                             .arg(image.height));
    requireEncodable(image, "GIF");
    Indexed indexed = indexColours(image);
    // giflib wants a power-of-two colour map of at least two entries.
    const int bits = GifBitSize(std::max(2, int(indexed.palette.size())));
    indexed.palette.resize(std::size_t{1} << bits, GifColorType{0, 0, 0});
    const ColorMap map(GifMakeMapObject(1 << bits, indexed.palette.data()));
    if (!map) failSave(E_GIF_ERR_NOT_ENOUGH_MEM);

    QByteArray result;
    io::MemoryStream resultStream = io::MemoryStream::writingInto(result);
    Encoder gif = openEncoder(resultStream);
    const bool transparent = indexed.transparent != NO_TRANSPARENT_COLOR;
    EGifSetGifVersion(gif.get(), transparent);
    if (EGifPutScreenDesc(gif.get(), image.width, image.height, 8, 0, map.get()) == GIF_ERROR)
        failSave(gif->Error);
    if (transparent) {
        const GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, indexed.transparent};
        GifByteType extension[4];
        const auto length = EGifGCBToExtension(&gcb, extension);
        if (EGifPutExtension(gif.get(), GRAPHICS_EXT_FUNC_CODE, int(length), extension) ==
            GIF_ERROR)
            failSave(gif->Error);
    }
    if (EGifPutImageDesc(gif.get(), 0, 0, image.width, image.height, false, nullptr) == GIF_ERROR)
        failSave(gif->Error);
    writeRows(gif.get(), indexed.indices.data(), image.width, image.height);
    finish(std::move(gif));
    return result;
}

}  // namespace tarnwick::gif
