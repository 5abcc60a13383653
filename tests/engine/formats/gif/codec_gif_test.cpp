// SPDX-License-Identifier: MIT
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine/formats/gif/gif.h"
#include "engine/pipeline/convert.h"
#include "tests/support/imagetest.h"

namespace tarnwick {
namespace {

using test::expectedPlace;

// ---- giflib fixtures ----------------------------------------------------------

int append(GifFileType* gif, const GifByteType* data, int n) {
    // giflib's output callback: `UserData` is the QByteArray that `makeGif` passes to `EGifOpen`,
    // and returning `n` tells giflib that every byte was written.
    static_cast<QByteArray*>(gif->UserData)->append(reinterpret_cast<const char*>(data), n);
    return n;
}

// A read cursor over a borrowed QByteArray for giflib's input callback. The array must outlive the
// reader and any giflib handle that uses it.
struct Reader {
    const QByteArray* data;
    qsizetype pos = 0;
};

int take(GifFileType* gif, GifByteType* dst, int n) {
    auto* r = static_cast<Reader*>(gif->UserData);
    // Copies no more than what remains, so at the end of the data it copies 0 bytes, and a short
    // file reaches giflib as a short read.
    const int count = int(std::min<qsizetype>(n, r->data->size() - r->pos));
    std::memcpy(dst, r->data->constData() + r->pos, std::size_t(count));
    r->pos += count;
    return count;
}

// Keeps the Reader beside the giflib handle that holds a pointer to it. `gif` is declared last, so
// it is closed first, while the reader still exists.
struct Slurped {
    struct Close {
        // Ends a slurped file's life: `DGifCloseFile` releases the handle and what it read. The
        // error code is not wanted here.
        void operator()(GifFileType* g) const { DGifCloseFile(g, nullptr); }
    };
    Reader reader;
    std::unique_ptr<GifFileType, Close> gif;
};

// Reads a whole GIF with giflib alone, so tests can check the codec's output against a separate
// reader. On failure it records a non-fatal failure and returns nullptr, which callers catch with
// ASSERT_TRUE. `data` must outlive the result.
std::unique_ptr<Slurped> slurp(const QByteArray& data) {
    auto s = std::make_unique<Slurped>();
    s->reader = {&data};
    int error = 0;
    // DGifOpen keeps `&s->reader` as its UserData. The heap allocation keeps that address fixed
    // when the unique_ptr is returned.
    s->gif.reset(DGifOpen(&s->reader, take, &error));
    // When DGifOpen fails, `gif` is null and DGifSlurp is not called.
    if (!s->gif || DGifSlurp(s->gif.get()) != GIF_OK) {
        ADD_FAILURE() << "giflib cannot read the GIF";
        return nullptr;
    }
    return s;
}

// One frame to write: its rectangle on the screen, its graphics-control delay, disposal and
// transparent index (or NO_TRANSPARENT_COLOR), whether it gets its own 8-colour table, and whether
// its rows are interlaced.
struct FramePlan {
    int left, top, width, height;
    int delay, disposal, transparent;
    bool localMap, interlace;
};

// Deterministic colours that vary with `seed`, wrapping through the GifByteType casts. For
// example, i = 15 and seed = 1 give red 241, green 120 and blue 556 % 256 = 44.
std::vector<GifColorType> palette(int count, int seed) {
    std::vector<GifColorType> colours(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        colours[std::size_t(i)] = {GifByteType(i * 16 + seed), GifByteType(255 - i * 9),
                                   GifByteType((i * 37 + seed) % 256)};
    return colours;
}

// Writes a GIF89 into a QByteArray through giflib's encoder. It writes a 16-colour global table
// and, for animations, a loop extension and a comment before the frames and a comment after them.
// Each frame then gets a graphics control extension, a descriptor and rows. The EGif return codes
// go unchecked, so a broken fixture shows up later in `slurp`.
QByteArray makeGif(int width, int height, const std::vector<FramePlan>& frames, bool animated) {
    QByteArray out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, append, &error);
    EGifSetGifVersion(gif, true);
    // A non-zero aspect byte, so that the check that it is copied cannot pass by a default.
    gif->AspectByte = 49;
    const auto global = palette(16, 1);
    ColorMapObject* map = GifMakeMapObject(16, global.data());
    // Background index 3 is compared with the turned file's background index later.
    EGifPutScreenDesc(gif, width, height, 8, 3, map);
    GifFreeMapObject(map);
    if (animated) {
        EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE);
        EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0");
        const GifByteType loop[3] = {1, 0, 0};  // loop forever
        EGifPutExtensionBlock(gif, 3, loop);
        EGifPutExtensionTrailer(gif);
        EGifPutComment(gif, "made for the frame test");
    }
    int seed = 0;
    for (const FramePlan& f : frames) {
        // Fields in order: disposal, no user-input wait, delay, transparent index.
        const GraphicsControlBlock gcb{f.disposal, false, f.delay, f.transparent};
        GifByteType extension[4];
        EGifGCBToExtension(&gcb, extension);
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, extension);
        const auto local = palette(8, 100 + seed);
        ColorMapObject* localMap = f.localMap ? GifMakeMapObject(8, local.data()) : nullptr;
        GifFreeMapObject(gif->Image.ColorMap);  // giflib 5.2.1 would lose the last frame's copy
        // Cleared after freeing so that the next descriptor does not start from a freed map.
        gif->Image.ColorMap = nullptr;
        EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlace, localMap);
        // Freed at once, because the descriptor keeps its own copy of the map.
        GifFreeMapObject(localMap);
        const int colours = f.localMap ? 8 : 16;
        // Indices stay below the table in use and shift with each frame. For example, frame 1
        // (seed 1, 8 colours) at x = 2, y = 1 gives (14 + 3 + 1) % 8 = 2.
        std::vector<std::vector<GifPixelType>> rows(std::size_t(f.height));
        for (int y = 0; y < f.height; ++y)
            for (int x = 0; x < f.width; ++x)
                rows[std::size_t(y)].push_back(GifPixelType((x * 7 + y * 3 + seed) % colours));
        std::vector<int> order;
        // Interlaced rows go in GIF's four-pass order. For height 11 that is 0, 8 | 4 | 2, 6, 10 |
        // 1, 3, 5, 7, 9, which covers each row once.
        if (f.interlace) {
            for (int y = 0; y < f.height; y += 8) order.push_back(y);
            for (int y = 4; y < f.height; y += 8) order.push_back(y);
            for (int y = 2; y < f.height; y += 4) order.push_back(y);
            for (int y = 1; y < f.height; y += 2) order.push_back(y);
        } else {
            for (int y = 0; y < f.height; ++y) order.push_back(y);
        }
        // EGifPutLine takes rows in file order, so `order` alone decides the interlacing.
        for (int y : order) EGifPutLine(gif, rows[std::size_t(y)].data(), f.width);
        ++seed;
    }
    // This comment follows the last frame and belongs to no frame. DGifSlurp keeps it among the
    // file-level extension blocks compared after the frames.
    if (animated) EGifPutComment(gif, "a trailing note");
    // Closing writes the trailer byte that a later test asserts ends the file.
    EGifCloseFile(gif, &error);
    return out;
}

// A full-screen frame with transparent index 5, an interlaced sub-rectangle with its own table and
// no transparency, and an offset frame restored to previous with index 2. The distinct delays tell
// the frames apart. The last frame ends at (32, 28), inside the 40 x 30 screen.
const std::vector<FramePlan> kFrames = {
    {0, 0, 40, 30, 10, DISPOSE_DO_NOT, 5, false, false},
    {5, 3, 17, 11, 20, DISPOSE_BACKGROUND, NO_TRANSPARENT_COLOR, true, true},
    {20, 10, 13, 19, 30, DISPOSE_PREVIOUS, 2, false, false},
};

QByteArray animatedGif() {
    return makeGif(40, 30, kFrames, true);
}

// Both maps must be absent, or else equal in count and entries. A failed ASSERT returns only from
// this helper, so the test goes on to the next check.
void expectSameMap(const ColorMapObject* a, const ColorMapObject* b) {
    ASSERT_EQ(a == nullptr, b == nullptr);
    if (!a) return;
    ASSERT_EQ(a->ColorCount, b->ColorCount);
    for (int i = 0; i < a->ColorCount; ++i) {
        EXPECT_EQ(a->Colors[i].Red, b->Colors[i].Red);
        EXPECT_EQ(a->Colors[i].Green, b->Colors[i].Green);
        EXPECT_EQ(a->Colors[i].Blue, b->Colors[i].Blue);
    }
}

// Compares the blocks pairwise in order by function code and bytes. Giving the same blocks in a
// different order counts as different.
void expectSameExtensions(const ExtensionBlock* a, int countA, const ExtensionBlock* b,
                          int countB) {
    ASSERT_EQ(countA, countB);
    for (int i = 0; i < countA; ++i) {
        EXPECT_EQ(a[i].Function, b[i].Function);
        ASSERT_EQ(a[i].ByteCount, b[i].ByteCount);
        EXPECT_EQ(std::memcmp(a[i].Bytes, b[i].Bytes, std::size_t(a[i].ByteCount)), 0);
    }
}

// For each transform, the four transforms that swap axes must swap the screen. Each frame's
// rectangle must move to where its corners map, and each pixel index must land where
// `expectedPlace` says.
TEST(GifTransform, MovesEveryFrameAndKeepsTimingPalettesAndExtensions) {
    const QByteArray source = animatedGif();
    const auto src = slurp(source);
    ASSERT_TRUE(src);
    const GifFileType& in = *src->gif;
    ASSERT_EQ(in.ImageCount, 3);

    for (Transform t : kAllTransforms) {
        SCOPED_TRACE(transformName(t).toStdString());
        const QByteArray result = gif::transform(source, t, {});
        const auto dst = slurp(result);
        ASSERT_TRUE(dst);
        const GifFileType& out = *dst->gif;
        const bool swap = t == Transform::Transpose || t == Transform::Transverse ||
                          t == Transform::Rotate90 || t == Transform::Rotate270;
        EXPECT_EQ(out.SWidth, swap ? in.SHeight : in.SWidth);
        EXPECT_EQ(out.SHeight, swap ? in.SWidth : in.SHeight);
        EXPECT_EQ(out.SBackGroundColor, in.SBackGroundColor);
        EXPECT_EQ(out.AspectByte, in.AspectByte);
        expectSameMap(in.SColorMap, out.SColorMap);
        ASSERT_EQ(out.ImageCount, in.ImageCount);

        for (int i = 0; i < in.ImageCount; ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            const SavedImage& a = in.SavedImages[i];
            const SavedImage& b = out.SavedImages[i];
            const GifImageDesc& da = a.ImageDesc;
            const GifImageDesc& db = b.ImageDesc;
            // Under a turn, either mapped corner may become the top-left one, so the new origin is
            // the smaller coordinate on each axis.
            const Point c1 = expectedPlace(t, in.SWidth, in.SHeight, da.Left, da.Top);
            const Point c2 = expectedPlace(t, in.SWidth, in.SHeight, da.Left + da.Width - 1,
                                           da.Top + da.Height - 1);
            ASSERT_EQ(db.Left, std::min(c1.x, c2.x));
            ASSERT_EQ(db.Top, std::min(c1.y, c2.y));
            ASSERT_EQ(db.Width, swap ? da.Height : da.Width);
            ASSERT_EQ(db.Height, swap ? da.Width : da.Height);
            int wrong = 0;
            for (int y = 0; y < da.Height; ++y)
                for (int x = 0; x < da.Width; ++x) {
                    const Point p =
                        expectedPlace(t, in.SWidth, in.SHeight, da.Left + x, da.Top + y);
                    // The mapped screen point is taken relative to the output frame's own
                    // rectangle before indexing its raster.
                    wrong += a.RasterBits[y * da.Width + x] !=
                             b.RasterBits[(p.y - db.Top) * db.Width + (p.x - db.Left)];
                }
            EXPECT_EQ(wrong, 0);
            expectSameMap(da.ColorMap, db.ColorMap);
            // Graphics control (delay, disposal, transparency), loop count
            // and comment travel as the same extension blocks.
            expectSameExtensions(a.ExtensionBlocks, a.ExtensionBlockCount, b.ExtensionBlocks,
                                 b.ExtensionBlockCount);
            GraphicsControlBlock gcb{};
            // Reads the turned frame's graphics control back through giflib, so the timing is
            // checked as a reader sees it, not only as bytes.
            ASSERT_EQ(DGifSavedExtensionToGCB(dst->gif.get(), i, &gcb), GIF_OK);
            EXPECT_EQ(gcb.DelayTime, kFrames[std::size_t(i)].delay);
            EXPECT_EQ(gcb.DisposalMode, kFrames[std::size_t(i)].disposal);
            EXPECT_EQ(gcb.TransparentColor, kFrames[std::size_t(i)].transparent);
        }
        expectSameExtensions(in.ExtensionBlocks, in.ExtensionBlockCount, out.ExtensionBlocks,
                             out.ExtensionBlockCount);
        // giflib stores the loop extension's identifier and data as separate blocks, so frame 0's
        // block 1 holds the three loop bytes. Bytes 1 and 2 are the little-endian repeat count.
        const ExtensionBlock& loop = out.SavedImages[0].ExtensionBlocks[1];
        ASSERT_EQ(loop.ByteCount, 3);
        EXPECT_EQ(loop.Bytes[1] | loop.Bytes[2] << 8, 0);  // loop forever
    }
}

TEST(GifTransform, StaticPictureMatchesQtReference) {
    // Odd sizes (37 x 23), interlacing and a transparent index in one still frame. Qt's decode,
    // turned by the test reference, serves as the expected picture.
    const QByteArray source = makeGif(37, 23, {{0, 0, 37, 23, 0, 0, 4, false, true}}, false);
    const QImage before = QImage::fromData(source);
    ASSERT_FALSE(before.isNull());
    for (Transform t : kAllTransforms) {
        SCOPED_TRACE(transformName(t).toStdString());
        const QImage after = QImage::fromData(gif::transform(source, t, {}));
        EXPECT_EQ(test::differingPixels(test::referenceTransform(before, t), after), 0);
    }
}

TEST(GifDecode, FirstFrameOnTheScreenWithTransparency) {
    // Frame 0 made an interlaced sub-rectangle, so the screen around it must
    // stay clear and its rows come back in display order; with a colour map
    // of its own, it keeps it while the frames after it are counted (giflib
    // frees a frame's map when it reads the next frame's header).
    for (const bool localMap : {false, true}) {
        SCOPED_TRACE(localMap ? "own colour map" : "screen's colour map");
        std::vector<FramePlan> frames = kFrames;
        // Places frame 0 at (3, 2) with size 30 x 20, which leaves a clear margin on every side of
        // the 40 x 30 screen.
        frames[0] = {3, 2, 30, 20, 10, DISPOSE_DO_NOT, 5, localMap, true};
        const QByteArray source = makeGif(40, 30, frames, true);
        const auto src = slurp(source);
        ASSERT_TRUE(src);
        const Image image = gif::decode(source, {});
        ASSERT_EQ(image.layout, Image::Layout::Rgba8);
        ASSERT_EQ(image.width, 40);
        ASSERT_EQ(image.height, 30);
        const SavedImage& first = src->gif->SavedImages[0];
        // The colours must come from the table that frame 0 actually uses.
        const ColorMapObject* map = localMap ? first.ImageDesc.ColorMap : src->gif->SColorMap;
        ASSERT_TRUE(map);
        int wrong = 0;
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 40; ++x) {
                const std::uint8_t* p = image.pixels.data() + (y * 40 + x) * 4;
                const int fx = x - 3, fy = y - 2;
                const bool inside = fx >= 0 && fy >= 0 && fx < 30 && fy < 20;
                const int index = inside ? first.RasterBits[fy * 30 + fx] : -1;
                // Pixels outside the frame, or with the frame's transparent index 5, only need
                // alpha 0, because their colour is not checked.
                if (!inside || index == 5) {
                    wrong += p[3] != 0;
                    continue;
                }
                const GifColorType& c = map->Colors[index];
                wrong += p[0] != c.Red || p[1] != c.Green || p[2] != c.Blue || p[3] != 255;
            }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(GifDecode, AnAnimationIsNotCutToOneFrameInAnotherFormat) {
    for (const FileFormat output : {FileFormat::Bmp, FileFormat::Jpeg, FileFormat::Png}) {
        try {
            convert(animatedGif(), output, TurnRequest(Transform::Rotate90), {});
            ADD_FAILURE() << "an animation was written as one frame";
        } catch (const ImageError& e) {
            EXPECT_EQ(e.stage(), Stage::Save);
            // Only the start and end of the message are fixed, since the format name in the middle
            // differs per output.
            EXPECT_TRUE(e.message().startsWith("The picture is an animation of 3 frames, and a "))
                << e.message().toStdString();
            EXPECT_TRUE(
                e.message().endsWith(" file holds only one: the other frames would be lost"))
                << e.message().toStdString();
        }
    }
    // A single frame that still carries the loop and comment extensions converts, so the refusal
    // depends on the frame count and not on the loop extension.
    const QByteArray still = makeGif(40, 30, {kFrames[0]}, true);
    EXPECT_FALSE(convert(still, FileFormat::Bmp, TurnRequest(Transform::Rotate90), {}).isEmpty());
}

TEST(GifReading, OddFilesOtherReadersOpenAreReadOrRefusedInWords) {
    const QByteArray clean = makeGif(
        8, 6, {{0, 0, 8, 6, 10, DISPOSE_DO_NOT, NO_TRANSPARENT_COLOR, false, false}}, false);
    // The 6-byte signature and the 7-byte screen descriptor make 13 bytes, followed by 16 colours
    // of 3 bytes each. The first record is the graphics control extension, introduced by 0x21.
    const qsizetype firstRecord = 13 + 3 * 16;  // after the 16-colour global table
    ASSERT_EQ(quint8(clean[firstRecord]), 0x21);
    // The image separator. With no local table, the LZW minimum code size follows its 10-byte
    // descriptor.
    const qsizetype image = clean.indexOf('\x2C', firstRecord);

    // An extension of label 0xFE that ends at once with a zero-length block. The turned output
    // must equal the clean file's output, so the empty block leaves no trace.
    const QByteArray emptyComment =
        clean.left(firstRecord) + QByteArray("\x21\xFE\x00", 3) + clean.mid(firstRecord);
    EXPECT_EQ(gif::transform(emptyComment, Transform::Rotate90, {}),
              gif::transform(clean, Transform::Rotate90, {}));

    // Drops the global table and clears its flag in the screen descriptor's packed byte. Decoding
    // then falls back to a table in which index 0 is black and index 1 is white. Pixel (0, 0) has
    // index 0, and pixel (7, 0) has index 49 % 16 = 1.
    QByteArray noTable = clean.left(13) + clean.mid(firstRecord);
    noTable[10] = char(quint8(noTable[10]) & 0x7F);
    const Image shown = gif::decode(noTable, {});
    const auto rgba = [&](int x, int y) {
        const std::uint8_t* p = shown.pixels.data() + (y * 8 + x) * 4;
        return QColor(p[0], p[1], p[2], p[3]);
    };
    EXPECT_EQ(rgba(0, 0), QColor(0, 0, 0));        // index 0
    EXPECT_EQ(rgba(7, 0), QColor(255, 255, 255));  // index 1
    EXPECT_FALSE(gif::transform(noTable, Transform::Rotate90, {}).isEmpty());

    QByteArray wideCodes = clean;
    wideCodes[image + 10] = 11;  // the LZW minimum code size
    try {
        gif::decode(wideCodes, {});
        ADD_FAILURE() << "accepted";
    } catch (const ImageError& e) {
        EXPECT_TRUE(e.message().contains("11-bit codes")) << e.message().toStdString();
    }
}

// Files whose frames are all whole keep them, whatever ends the file;
// a frame cut short is refused, and says so in words.
TEST(GifReading, WholeFramesAreKeptWithoutTheTrailerAndACutFrameIsRefused) {
    const QByteArray whole = animatedGif();
    ASSERT_EQ(whole.back(), '\x3B');
    const QByteArray expected = gif::transform(whole, Transform::Rotate90, {});
    // The trailing comment extension ends the file before the trailer.
    const qsizetype comment = whole.lastIndexOf(QByteArray("\x21\xFE", 2));
    ASSERT_GT(comment, 0);
    // Three endings with all three frames whole: no trailer, junk in the trailer's place, and a
    // cut inside the trailing comment. Only the cut comment changes the turned output.
    const struct {
        const char* name;
        QByteArray file;
        bool keepsEverything;  // false where the cut-short comment is lost
    } kept[] = {
        {"no trailer", whole.chopped(1), true},
        {"junk for a trailer", whole.chopped(1) + QByteArray("\x00\x7F\x12", 3), true},
        {"last extension cut short", whole.left(comment + 5), false},
    };
    for (const auto& c : kept) {
        SCOPED_TRACE(c.name);
        const QByteArray turned = gif::transform(c.file, Transform::Rotate90, {});
        const std::unique_ptr<Slurped> read = slurp(turned);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->gif->ImageCount, int(kFrames.size()));
        EXPECT_EQ(gif::decode(c.file, {}).frames, int(kFrames.size()));
        EXPECT_EQ(turned == expected, c.keepsEverything);
    }

    // The last frame's picture data stops halfway.
    const qsizetype lastFrame = whole.lastIndexOf('\x2C', comment);
    // Cuts midway between the last image separator and the trailing comment, so the file stops
    // inside the last frame's pixel data.
    const QByteArray cut = whole.left(lastFrame + (comment - lastFrame) / 2);
    try {
        gif::transform(cut, Transform::Rotate90, {});
        ADD_FAILURE() << "accepted a frame cut short";
    } catch (const ImageError& e) {
        EXPECT_EQ(e.message(),
                  QStringLiteral("The GIF is incomplete: it ends before its last frame does"));
    }
}

// Walks `distinct` values with step 31. For 200 values on 41 x 29 pixels, or 256 values on 64 x
// 32, each value appears, because 31 shares no factor with either count. One in five RGBA values
// is transparent with its colour zeroed.
Image patterned(Image::Layout layout, int w, int h, int distinct) {
    Image image;
    image.width = w;
    image.height = h;
    image.layout = layout;
    image.pixels.resize(std::size_t(w * h * image.bytesPerPixel()));
    for (int i = 0; i < w * h; ++i) {
        const int v = (i * 31) % distinct;
        std::uint8_t* p = image.pixels.data() + i * image.bytesPerPixel();
        // For grey, v * 3 % 256 maps 0 to 255 one to one, so all 256 levels occur.
        for (int c = 0; c < image.bytesPerPixel(); ++c) p[c] = std::uint8_t((v * (c + 3)) % 256);
        if (layout == Image::Layout::Rgba8) {
            p[3] = v % 5 == 0 ? 0 : 255;
            if (p[3] == 0) p[0] = p[1] = p[2] = 0;
        }
    }
    return image;
}

TEST(GifEncode, ExactUpTo256ColoursQuantisedBeyond) {
    struct Case {
        const char* name;
        Image image;
        int tolerance;
    };
    // Built with a single value only to get the buffer, which the loop below then overwrites.
    Image gradient = patterned(Image::Layout::Rgb8, 64, 64, 1);
    for (int i = 0; i < 64 * 64; ++i) {
        const int x = i % 64, y = i / 64;
        gradient.pixels[std::size_t(i) * 3] = std::uint8_t(x * 4);
        gradient.pixels[std::size_t(i) * 3 + 1] = std::uint8_t(y * 4);
        // The 64 red steps and 64 green steps give 4096 colours, far above a GIF table's 256. That
        // forces quantisation, which is allowed 64 per channel.
        gradient.pixels[std::size_t(i) * 3 + 2] = std::uint8_t((x + y) * 2);
    }
    const Case cases[] = {
        {"rgba with transparency, 200 colours", patterned(Image::Layout::Rgba8, 41, 29, 200), 0},
        {"gray, all 256 levels", patterned(Image::Layout::Gray8, 64, 32, 256), 0},
        {"rgb gradient, 4096 colours", gradient, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Image back = gif::decode(gif::encode(c.image), {});
        ASSERT_EQ(back.width, c.image.width);
        ASSERT_EQ(back.height, c.image.height);
        int worst = 0;
        for (int i = 0; i < c.image.width * c.image.height; ++i) {
            const std::uint8_t* p = c.image.pixels.data() + i * c.image.bytesPerPixel();
            const std::uint8_t* q = back.pixels.data() + i * 4;
            const bool gray = c.image.layout == Image::Layout::Gray8;
            const int alpha = c.image.layout == Image::Layout::Rgba8 ? p[3] : 255;
            worst = std::max(worst, std::abs(alpha - q[3]));
            // A grey source is compared with each of the decoded red, green and blue channels.
            for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(p[gray ? 0 : k] - q[k]));
        }
        EXPECT_LE(worst, c.tolerance);
    }
}

// A frame more than giflib will hold, allowed by a large memory limit, is
// refused by its size before giflib refuses it without a reason.
TEST(GifErrors, AFrameTooLargeForGiflibIsToldBySize) {
    QByteArray huge("GIF89a");
    const auto le16 = [&](int v) { huge += char(v & 0xFF) + QByteArray(1, char(v >> 8)); };
    // A 50000 x 50000 screen with a two-colour global table, followed by one frame of the same
    // size: 2.5 billion pixels, above the 2147483647 in the message.
    le16(50000), le16(50000);
    huge += QByteArray("\x80\x00\x00", 3) + QByteArray(6, '\0');  // two-colour table
    huge += ',';
    le16(0), le16(0), le16(50000), le16(50000);
    huge += QByteArray("\x00\x02\x02\x44\x01\x00;", 7);
    CodecOptions options;
    // With 16 GiB allowed, the 2.5 billion pixels fit the memory limit even at four bytes each.
    // That leaves the pixel-count check as the reason for the refusal.
    options.limits.maxDecodedBytes = std::uint64_t{16} << 30;
    try {
        gif::transform(huge, Transform::Rotate90, options);
        ADD_FAILURE() << "turned";
    } catch (const ImageError& e) {
        EXPECT_EQ(e.message(),
                  "The GIF cannot be read: a frame of 50000 x 50000 pixels is larger "
                  "than the 2147483647 pixels a GIF reader holds");
    }
}

// The last case passes a 100-byte limit, far below the decoded 40 x 30 screen, so the limit alone
// must refuse the file.
TEST(GifErrors, BadInputsAreLoadErrors) {
    const QByteArray good = animatedGif();
    test::expectLoadErrors(
        {
            {"truncated", good.left(good.size() / 2), 1u << 30},
            {"garbage", QByteArray(300, '\x5a'), 1u << 30},
            {"header then garbage", QByteArray("GIF89a") + QByteArray(200, '\xff'), 1u << 30},
            {"over the limit", good, 100},
        },
        gif::transform, gif::decode);
}

}  // namespace
}  // namespace tarnwick
