// SPDX-License-Identifier: MIT
#include <algorithm>

#include "engine/core/transform.h"
#include "engine/formats/png/internal.h"

namespace tarnwick::png::detail {
namespace {

ImageError badAnimation(const QString& why) {
    return ImageError(
        Stage::Load,
        QStringLiteral("The animated PNG file has invalid animation data: %1").arg(why));
}

// One fcTL chunk: where a frame sits on the canvas and how it plays.
struct FrameControl {
    // Also the key under which turnAnimation stores the frame's rewritten chunks.
    std::size_t chunk = 0;  // its index in the chunk list
    std::uint32_t width = 0, height = 0, x = 0, y = 0;
    // Empty for a frame placed before IDAT, whose picture is the IDAT image itself.
    std::vector<std::size_t> data;  // indices of its fdAT chunks
};

// Checks a sequence number against the one expected next.
void checkSequence(const png_unknown_chunk& chunk, std::uint32_t& expected) {
    if (chunk.size < 4 || be32(chunk.data) != expected)
        throw badAnimation(QStringLiteral("the frames' sequence numbers are out of order"));
    ++expected;
}

// The frames of an animation, checked against its acTL chunk and canvas.
std::vector<FrameControl> readFrames(const std::vector<png_unknown_chunk>& chunks,
                                     std::uint32_t declared, const Header& header) {
    // Each fcTL opens a frame and the fdAT chunks after it fill it. Only the first frame may sit
    // before IDAT, and it must cover the whole canvas; fdAT is accepted only after IDAT and behind
    // a frame that is itself after IDAT.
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
        // A new fcTL closes the frame before it; a frame after IDAT that got no fdAT is empty,
        // while one before IDAT draws on IDAT and is exempt.
        if (!frames.empty() && frames.back().data.empty() &&
            (chunks[frames.back().chunk].location & PNG_AFTER_IDAT) != 0)
            throw badAnimation(QStringLiteral("a frame has no image data"));
        FrameControl f{i,
                       be32(chunk.data + 4),
                       be32(chunk.data + 8),
                       be32(chunk.data + 12),
                       be32(chunk.data + 16),
                       {}};
        if (f.width == 0 || f.height == 0)
            throw badAnimation(QStringLiteral("a frame has no width or height"));
        // Summed in 64 bits so a large x plus width cannot wrap below the canvas size.
        if (std::uint64_t{f.x} + f.width > header.width ||
            std::uint64_t{f.y} + f.height > header.height)
            throw badAnimation(QStringLiteral("a frame lies outside the picture"));
        // Bytes 24 and 25 of the 26-byte chunk: dispose must be 0 to 2, blend 0 or 1.
        if (chunk.data[24] > 2 || chunk.data[25] > 1)
            throw badAnimation(QStringLiteral("a frame has an unknown dispose or blend operation"));
        if (!afterImageData && (!frames.empty() || f.x != 0 || f.y != 0 ||
                                f.width != header.width || f.height != header.height))
            throw badAnimation(QStringLiteral("the first frame does not fill the picture"));
        frames.push_back(std::move(f));
    }
    // No later fcTL closes the last frame, so its emptiness is checked here.
    if (!frames.empty() && frames.back().data.empty() &&
        (chunks[frames.back().chunk].location & PNG_AFTER_IDAT) != 0)
        throw badAnimation(QStringLiteral("a frame has no image data"));
    if (frames.size() != declared)
        throw badAnimation(
            QStringLiteral("it declares %1 frames but holds %2").arg(declared).arg(frames.size()));
    return frames;
}

// The frame control for a turned frame: its rectangle mapped through the
// turn, its delay, dispose and blend operations kept.
std::vector<png_byte> turnedControl(const png_unknown_chunk& chunk, const FrameControl& f,
                                    std::uint32_t sequence, const Header& header,
                                    Transform applied) {
    // Maps two opposite corner pixels and takes their bounding box, whichever corners the turn
    // swaps. Example: corners mapped to (4,1) and (3,3) give width 2, height 3 at (3,1).
    const int w = static_cast<int>(header.width), h = static_cast<int>(header.height);
    const Point a = mapPoint(applied, w, h, {int(f.x), int(f.y)});
    const Point b = mapPoint(applied, w, h, {int(f.x + f.width - 1), int(f.y + f.height - 1)});
    std::vector<png_byte> out(chunk.data, chunk.data + chunk.size);
    putBe32(out.data(), sequence);
    putBe32(out.data() + 4, static_cast<std::uint32_t>(std::abs(b.x - a.x) + 1));
    putBe32(out.data() + 8, static_cast<std::uint32_t>(std::abs(b.y - a.y) + 1));
    putBe32(out.data() + 12, static_cast<std::uint32_t>(std::min(a.x, b.x)));
    putBe32(out.data() + 16, static_cast<std::uint32_t>(std::min(a.y, b.y)));
    return out;
}

}  // namespace

// With any acTL or fcTL chunk the limit is reported as frames, reckoning two chunks per frame (one
// fcTL, one fdAT); otherwise it is plain damage.
ImageError tooManyChunks(const std::vector<png_unknown_chunk>& chunks, std::size_t limit) {
    const bool animated = std::any_of(chunks.begin(), chunks.end(), [](const auto& chunk) {
        return named(chunk, "acTL") || named(chunk, "fcTL");
    });
    if (!animated) return damagedImageData("too many chunks");
    return ImageError(Stage::Load,
                      QStringLiteral("The animated PNG has too many frames to turn: at most "
                                     "some %1 frames (%2 chunks) are taken")
                          .arg(limit / 2)
                          .arg(limit));
}

TurnedAnimation turnAnimation(std::vector<png_unknown_chunk>& chunks, const Header& header,
                              Transform applied, const Limits& limits) {
    TurnedAnimation result;
    const png_unknown_chunk* control = nullptr;
    for (const png_unknown_chunk& chunk : chunks) {
        // Only an acTL placed before IDAT counts; without one the result stays not animated.
        if (!named(chunk, "acTL") || (chunk.location & PNG_AFTER_IDAT) != 0) continue;
        if (control != nullptr)
            throw badAnimation(QStringLiteral("it has two animation control chunks"));
        control = &chunk;
    }
    if (control == nullptr) return result;
    if (control->size != 8)
        throw badAnimation(QStringLiteral("the animation control chunk has the wrong length"));
    const std::uint32_t declared = be32(control->data);
    if (declared == 0) throw badAnimation(QStringLiteral("it declares no frames"));
    const std::vector<FrameControl> frames = readFrames(chunks, declared, header);
    // One frame without fdAT is only the IDAT image, so the file is turned as a still picture.
    if (frames.size() == 1 && frames.front().data.empty()) return result;
    if (header.interlace != PNG_INTERLACE_NONE)
        throw ImageError(Stage::Load, QStringLiteral("Interlaced animated PNG files cannot be "
                                                     "turned: their frames are not supported"));
    result.animated = true;
    result.controls.reserve(frames.size());
    // Numbers are renumbered from 0 over all output chunks; appendTurnedImageData is handed this
    // counter for the fdAT chunks it writes.
    std::uint32_t sequence = 0;
    for (const FrameControl& f : frames) {
        png_unknown_chunk& chunk = chunks[f.chunk];
        result.controls.push_back(turnedControl(chunk, f, sequence++, header, applied));
        // The frame's fcTL is rewritten in place: chunk.data now points into result.controls, so
        // the chunk list relies on result staying alive.
        if (f.data.empty()) {  // the default image, turned with the rest of the picture
            chunk.data = result.controls.back().data();
            continue;
        }
        // Other frames are re-emitted as a fresh fcTL plus fdAT chunks; each old fdAT payload,
        // minus its 4-byte sequence number, is joined into one compressed stream and turned at the
        // frame's own size.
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

}  // namespace tarnwick::png::detail

namespace tarnwick::png {

// Read here rather than decoded, so that a file whose frames would be lost
// is refused before its pixels are.
int frameCount(QByteArrayView file) {
    // Stops at IDAT or at the first acTL, returning its declared count capped at INT32_MAX; a file
    // with no acTL before IDAT counts as 1 frame, and a too-short acTL is passed over.
    int frames = 1;
    forEachChunk(file, [&](const Chunk& c) {
        if (c.type == "IDAT") return false;
        if (c.type == "acTL" && c.length >= 8 && c.data.size() >= 4) {
            frames = int(std::min<std::uint32_t>(
                be32(reinterpret_cast<const std::uint8_t*>(c.data.data())), INT32_MAX));
            return false;
        }
        return true;
    });
    return frames;
}

}  // namespace tarnwick::png
