// SPDX-License-Identifier: MIT
#pragma once
// Private to the PNG codec: what its files share. libpng.cpp holds libpng's
// error handling and memory input and output; datachunks.cpp the image
// data's chunks, walked and joined on reading and cut into chunks on writing;
// dataturn.cpp the turn of one raster's image data; animation.cpp the frames
// of an animated PNG; turn.cpp the whole same-format turn and the rules for
// which chunks go along; png.cpp decode and encode. The chunk walk and writer
// they all use are in chunks.h, the row buffers in imagedata.h.

#include <png.h>

#include <QByteArray>
#include <QString>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "engine/formats/png/chunks.h"
#include "engine/formats/png/imagedata.h"
#include "engine/formats/png/png.h"
#include "engine/io/memorystream.h"

namespace tarnwick::png::detail {

// libpng glue

// libpng reports errors through a callback that must not return; it leaves
// its words here and long-jumps back to the guarded step that called it.
struct ErrorState {
    char message[256] = {};
    // libpng only warns about some damage to the image data (a bad checksum
    // noticed after the last row, for instance); such a picture is refused too.
    char damage[256] = {};
};

[[noreturn]] void onError(png_structp png, png_const_charp message);
void onWarning(png_structp png, png_const_charp message);
QString describe(Stage stage, const ErrorState& errors);

// Runs libpng calls and turns a long jump out of them into an ImageError.
// The steps hold no objects with destructors of their own: everything they
// fill is created by the caller before the step starts, so the jump skips
// nothing that needs cleaning up.
template <typename Step>
void guarded(png_structp png, const ErrorState& errors, Stage stage, Step&& step) {
    if (setjmp(png_jmpbuf(png))) throw ImageError(stage, describe(stage, errors));
    step();
}

void refuseDamage(ErrorState& errors);

class ReadStruct {
  public:
    explicit ReadStruct(ErrorState& errors);
    ~ReadStruct();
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
    explicit WriteStruct(ErrorState& errors);
    ~WriteStruct();
    WriteStruct(const WriteStruct&) = delete;
    WriteStruct& operator=(const WriteStruct&) = delete;

    png_structp png() const { return png_; }
    png_infop info() const { return info_; }

  private:
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

void writeToMemory(png_structp png, png_bytep data, std::size_t length);
void flushMemory(png_structp);
void requireSignature(const QByteArray& source);
// The picture's own header sets the size; libpng's default caps (a million
// pixels a side, 8 MB a chunk) would refuse files our own limit allows.
void setUpReading(png_structp png, io::MemoryStream* reader, const Limits& limits);

struct Header {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int bitDepth = 0;
    int colorType = 0;
    int interlace = 0;
    int channels = 0;
};

Header readHeader(png_structp png, png_infop info, const ErrorState& errors);

// Chunks libpng hands over as they are

// Ancillary chunks libpng would otherwise parse: we ask for them as raw
// "unknown" chunks so their bytes, compression and order survive exactly and
// libpng's checks (e.g. on ICC profiles) cannot silently drop one. pHYs and
// sCAL are adjusted by hand when the axes swap. The HDR colour chunks (cICP,
// mDCv, cLLi) are marked unsafe to copy by their names, but describe colour,
// not pixel positions, so they stay through a turn as well.
inline constexpr png_byte kVerbatimChunks[] =
    "bKGD\0cHRM\0cICP\0cLLi\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0mDCv\0oFFs\0pCAL\0"
    "pHYs\0sBIT\0sCAL\0sPLT\0sRGB\0tEXt\0tIME\0tRNS\0zTXt";
inline constexpr int kVerbatimChunkCount = static_cast<int>(sizeof kVerbatimChunks / 5);

inline bool named(const png_unknown_chunk& chunk, const char* name) {
    return std::memcmp(chunk.name, name, 4) == 0;
}

bool verbatim(const png_byte* name);

// Image data chunks

ImageError damagedImageData(const char* detail);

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
    const std::uint8_t* join(std::uint8_t* room) const;
};

struct ImageDataChunks {
    CompressedData compressed;
    std::vector<png_unknown_chunk> after;
};

// The image data of a non-interlaced file and the chunks after it, read
// without libpng: png_read_info stops just past the type of the first IDAT
// chunk, and from there the chunks are walked here, so the joined IDAT
// contents inflate in one call. Checks what libpng checks with benign errors
// refused: every CRC, chunk names, IDAT chunks in one run, IEND empty.
// Chunks after the image data join `after` with their bytes in `source`.
ImageDataChunks readImageDataChunks(const QByteArray& source, std::uint64_t firstIdat,
                                    const Limits& limits);

// Where image data goes: a run of IDAT chunks, or an animation frame's fdAT
// chunks, each with the next sequence number in front of its piece.
struct DataChunks {
    const char* name = "IDAT";
    std::uint32_t* sequence = nullptr;

    std::size_t prefix() const { return sequence != nullptr ? 4 : 0; }
    std::size_t overhead() const { return 12 + prefix(); }
};

// Deflates whole filtered rows straight into `out` as data chunks, with no
// buffer of their own. `still` bytes to be appended afterwards are reserved
// along, so `out` grows only once.
void appendDeflated(QByteArray& out, const DataChunks& target, const std::uint8_t* rows,
                    std::size_t size, std::size_t still);

// Rows [firstRow, firstRow + rows) of the turned picture, each behind the
// room for its filter byte.
using TurnBand = std::function<void(std::size_t firstRow, std::size_t rows, std::uint8_t* out)>;

// A band of the turned picture in filtered rows holds about this much.
constexpr std::size_t kBandBytes = std::size_t{4} << 20;

// The turned picture band by band into a streaming deflater, and from there
// into `out` as data chunks: the picture's memory and a band's, nothing
// more.
void appendDeflatedInBands(QByteArray& out, const DataChunks& target, const RowLayout& layout,
                           bool adaptive, const Limits& limits, const TurnBand& turnBand);

// The data turn

int bytesPerPixelOf(const Header& header);
// The raster bytes a turn counts against the size limit: one byte a sample
// below eight bits, as they are turned.
std::uint64_t rasterBytes(std::uint64_t w, std::uint64_t h, const Header& header);

// Turns the image data of a w x h raster (the default image or one animation
// frame) and appends it to `out` as `target` chunks: inflated, turned,
// filtered and deflated again. `still` bytes are appended after it.
// `releaseSource`, when given, is called as soon as `compressed` is no longer read.
void appendTurnedImageData(QByteArray& out, const DataChunks& target,
                           const CompressedData& compressed, int w, int h, const Header& header,
                           Transform applied, const Limits& limits, std::size_t still,
                           const std::function<void()>& releaseSource = {});

// A turn around image data made elsewhere, for the streamed turn: the
// output up to its first IDAT chunk and from the chunks after the image data
// to IEND, as the whole turn writes them (before its metadata blobs are
// rewritten). `skeleton` is a non-interlaced still file with its image data
// left out: one empty IDAT chunk in its place.
struct TurnFrame {
    Header header;
    QByteArray head;
    QByteArray tail;
};
TurnFrame turnFrame(const QByteArray& skeleton, Transform applied, const Limits& limits);

// Animations

// A turned animation: what its animation chunks become.
struct TurnedAnimation {
    bool animated = false;
    // fcTL data before the image data, rewritten; chunks point into it.
    std::vector<std::vector<png_byte>> controls;
    // By index of an fcTL after the image data: the chunks written in its place.
    std::map<std::size_t, QByteArray> framesAfter;
};

// Why a file of more than `limit` chunks is refused: for an animation,
// whose frames take two chunks or more each, that it has too many frames.
ImageError tooManyChunks(const std::vector<png_unknown_chunk>& chunks, std::size_t limit);

// Turns every frame of an animated PNG. A PNG whose acTL chunk comes after
// the image data, or whose only frame is the default image, is a still
// picture: nothing is returned for it, and its animation chunks follow the
// copy rules like any other chunk marked unsafe to copy.
TurnedAnimation turnAnimation(std::vector<png_unknown_chunk>& chunks, const Header& header,
                              Transform applied, const Limits& limits);

}  // namespace tarnwick::png::detail
