// SPDX-License-Identifier: MIT
#pragma once
// Private to the TIFF codec: what its files share. stream.cpp holds the
// memory streams and libtiff's messages, page.cpp a page's layout, samples
// and turn, tags.cpp the tags copied with a page, exif.cpp the camera and
// GPS sub-directories, tiff.cpp the codec's entry points.

#include <tiffio.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/orientation.h"
#include "engine/core/raster.h"
#include "engine/formats/tiff/tiff.h"
#include "engine/io/deleter.h"
#include "engine/io/memorystream.h"
#include "engine/io/tiffdirectory.h"
#include "engine/metadata/tagedit.h"

namespace tarnwick::tiff {

// One side of a TIFFClientOpen: reads a source, or writes into `output`.
struct Stream {
    Stream() = default;
    Stream(const Stream&) = delete;  // `file` points into `output`
    Stream& operator=(const Stream&) = delete;

    QByteArray output;
    io::MemoryStream file = io::MemoryStream::writingInto(output);
    // Set for a stream over an open file instead, read or written with
    // pread and pwrite where `position` says.
    int fd = -1;
    std::uint64_t position = 0;
    std::uint64_t fileSize = 0;
    // Set while libtiff is handed a strip already written elsewhere, so that
    // it learns the strip's size: its bytes are neither kept nor counted.
    bool discardWrites = false;
    std::string error;  // the last error libtiff reported on this handle
    int errors = 0;     // how many it reported, so a read can tell if it added one
};

// Messages libtiff reports without a handle land here. The handler is
// process-wide, so the text goes to the calling thread's own slot.
extern thread_local std::string threadError;

inline const QString kCannotRead = QStringLiteral("The TIFF cannot be read");
inline const QString kCannotWrite = QStringLiteral("The TIFF cannot be written");

using Tiff = io::Owned<TIFF, TIFFClose>;

// ---- Page layout ----------------------------------------------------------

struct PageFormat {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t bits = 1;
    std::uint16_t samples = 1;
    std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    std::uint16_t compression = COMPRESSION_NONE;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    bool tiled = false;
    std::uint32_t tileWidth = 0;
    std::uint32_t tileLength = 0;

    bool separate() const { return planar == PLANARCONFIG_SEPARATE && samples > 1; }
    int planes() const { return separate() ? samples : 1; }
    int samplesPerPlanePixel() const { return separate() ? 1 : samples; }
    std::uint64_t bitsPerPlanePixel() const { return std::uint64_t(samplesPerPlanePixel()) * bits; }
    std::uint64_t rowBytes(std::uint32_t w) const { return (w * bitsPerPlanePixel() + 7) / 8; }
    bool byteSamples() const { return bits % 8 == 0; }
    // Samples narrower than a byte, or of odd widths, are unpacked into the
    // smallest whole-byte container for the move.
    int containerBytes() const { return bits <= 8 ? 1 : bits <= 16 ? 2 : 4; }
    int movedPixelBytes() const {
        return byteSamples() ? samplesPerPlanePixel() * bits / 8
                             : samplesPerPlanePixel() * containerBytes();
    }
};

enum class Path { Exact, Rgba };

// A page's decoded samples: one buffer (contiguous) or one per sample plane.
struct Raster {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t stride = 0;
    std::vector<std::vector<std::uint8_t>> planes;
};

// One field of a camera (EXIF) or GPS directory, held in the form libtiff
// hands it out, so it can be handed back unchanged.
struct CustomField {
    std::uint32_t tag = 0;
    enum class Kind { Counted, Text, Scalar, Array } kind = Kind::Scalar;
    int countSize = 0;  // bytes of the count argument, for Counted
    bool real = false;  // a floating-point or rational value, for Scalar
    int valueSize = 0;  // bytes per value in libtiff's own storage
    std::uint32_t count = 0;
    std::vector<std::uint8_t> bytes;
};

// stream.cpp
void globalErrorHandler(const char*, const char* format, va_list args);
[[noreturn]] void failLoad(const Stream& s, const QString& what);
[[noreturn]] void failSave(const Stream& s, const QString& what);
Tiff open(Stream& stream, const char* mode, const Limits* limits);
Tiff openReader(Stream& stream, const QByteArray& source, const Limits& limits);
// Over an open file of `size` bytes, for the streamed turn.
Tiff openFile(Stream& stream, int fd, std::uint64_t size, const char* mode, const Limits* limits);
QByteArray finish(Tiff out, Stream& stream);

// page.cpp
PageFormat readFormat(TIFF* in, const Stream& s);
bool isWriteKept(std::uint16_t compression);
bool usesPredictor(std::uint16_t compression);
// Fills rows [firstRow, firstRow + rows) of a plane of the page being
// written into a buffer of that many rows: a band of one or more strips.
using StripFiller = std::function<void(int plane, std::uint32_t firstRow, std::uint32_t rows,
                                       std::uint8_t* buffer)>;
// Where a strip's rows go instead of the page's own coder, when given.
using StripWriter =
    std::function<void(std::uint32_t strip, const std::uint8_t* rows, std::uint32_t count)>;
void writeStrips(TIFF* out, const Stream& s, std::uint32_t height, std::uint64_t stride, int planes,
                 const StripFiller& fill, const StripWriter& write = {});
OrientedTurn pageTurn(TIFF* in, const TurnRequest& request);
std::vector<std::uint32_t> readRgba(TIFF* in, const Stream& stream, const PageFormat& f,
                                    const Limits& limits, const QString& subject);
// `releaseSource`, when given, is called once the page has read all it
// needs of the source (the caller gives it for the last page only).
void transformPage(TIFF* in, const Stream& inStream, TIFF* out, const Stream& outStream,
                   const TurnRequest& request, const CodecOptions& options,
                   const std::function<void()>& releaseSource);

// The streamed turn (see FormatRow::streamedTurn): whether a page goes
// that way (whole-byte samples kept as they are, in one plane, not JPEG),
// what it holds, and the page read strip by strip into a spill file and
// written from there; what it holds is streamedTurnBytes (tiff.h).
// Each coded strip goes to `write` in order, or else into `out`'s own file.
bool streamsPage(TIFF* in, const Stream& s);
using CodedStripWriter = std::function<void(std::uint32_t strip, QByteArray& coded)>;
void transformPageStreamed(TIFF* in, const Stream& inStream, TIFF* out, const Stream& outStream,
                           const TurnRequest& request, const CodecOptions& options,
                           const StreamedFiles& files, const CodedStripWriter& write);

// tags.cpp
void copyDescription(TIFF* in, TIFF* out, Transform applied, bool resetOrientation);
void copyLayout(TIFF* in, TIFF* out, const PageFormat& f);

// exif.cpp
std::vector<CustomField> readSubDirectory(TIFF* in, tdir_t page, ttag_t pointer,
                                          int (*readDirectory)(TIFF*, toff_t));
// A new directory in `out`, made by `createDirectory` (TIFFCreateDirectory
// or a sub-directory's), after the one before it is freed.
void startDirectory(TIFF* out, const Stream& outStream, int (*createDirectory)(TIFF*));
std::uint64_t writeSubDirectory(TIFF* out, const Stream& outStream,
                                const std::vector<CustomField>& fields,
                                int (*createDirectory)(TIFF*));
// The rational values of a camera or GPS directory of the source, kept so
// that the copy in the result can get them back exactly once libtiff has
// written them (it rounds them through floating point).
struct SavedRationals {
    struct Value {
        std::uint32_t tag = 0;
        std::uint32_t type = 0;
        std::uint32_t count = 0;
        QByteArray bytes;
    };
    QByteArray header;  // the source's first bytes: values go only into the same byte order
    std::vector<Value> values;
};
SavedRationals saveRationals(const QByteArray& source, std::uint64_t sourceIfd);
void restoreRationals(QByteArray& out, const SavedRationals& saved, std::uint64_t outIfd);
void swapValues(std::vector<CustomField>& fields, std::uint32_t a, std::uint32_t b);

}  // namespace tarnwick::tiff
