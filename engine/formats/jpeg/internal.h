// SPDX-License-Identifier: MIT
#pragma once
// Private to the JPEG codec: what its files share. segments.cpp walks a
// file's marker segments, source.cpp reads its structure and header and
// holds the TurboJPEG handles, quality.cpp estimates the quality a file was
// coded at, write.cpp compresses and puts the source's segments back,
// turn.cpp turns a file (losslessly, or re-encoded under the quality rule by
// recode.cpp), dctturn.cpp does the lossless turn through libjpeg's own API
// (moving blocks as blocks.h says), trailer.cpp keeps the data behind the
// picture and its MPF index, metadata.cpp the EXIF and XMP segments, the JFIF
// densities and the whole same-format turn, footprint.cpp the estimate for
// the memory budget, jpeg.cpp the codec's decode and encode entry points.
//
// CMYK samples: Image::Layout::Cmyk8 holds ink amounts (0 = no ink), the way
// TIFF stores them. CMYK JPEG files that carry an Adobe APP14 segment (every
// one Photoshop writes, and every one TurboJPEG writes) store the complement,
// and readers treat them so; decode() and encode() convert at that boundary,
// while the same-format transform moves the stored samples untouched.

#include <turbojpeg.h>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "engine/formats/jpeg/jpeg.h"
#include "engine/formats/jpeg/segments.h"
#include "engine/io/deleter.h"
#include "engine/io/tiffdirectory.h"

namespace tarnwick::jpeg::detail {

using namespace segments;

constexpr QByteArrayView kIccId("ICC_PROFILE\0", 12);

// Payload bytes before the data of an ICC chunk: the id, sequence number, count.
constexpr qsizetype kIccChunkHeader = 14;
// Largest payload of a segment (its length field counts itself) less the header.
constexpr qsizetype kIccChunkData = 65533 - kIccChunkHeader;

// What the size limit charges per pixel. The decoded raster is at most four
// bytes a pixel (CMYK), and the one copy of the coefficient arrays a lossless
// transform holds takes about as much; one figure makes decode and transform
// accept the same files.
constexpr std::uint64_t kWorkingBytesPerPixel = 4;

constexpr int kEncodeQuality = 92;
constexpr int kDefaultQuality = 90;
// A turn that cannot stay in the DCT domain is re-encoded at no less than
// this, whatever the source's own quality: at the source's quality a second
// pass of the same loss stays visible (about 28-32 dB for sources at 50-73),
// while from here every real file stays above 38 dB against the exact turn of
// its decoded pixels (94 left one at 37.7 dB; 97 costs 1.2x the bytes of 95).
constexpr int kRecodeQualityFloor = 95;

// Decode and transform refuse anything the library only gets through with a
// warning (a cut-off or corrupt scan is a warning to libjpeg), and give up on
// progressive files with absurd scan counts instead of spinning on them.
constexpr int kReadFlags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;

std::vector<Segment> headerSegments(QByteArrayView d);

// TurboJPEG handles and buffers

// The reading thread's own decompressor (see threadhandles.h), lent for one
// call, or a handle of the call's own.
struct Handle {
    io::Owned<void, tjDestroy> owned;
    tjhandle handle = nullptr;
    tjhandle get() const { return handle; }
};
using TjBuffer = io::Owned<unsigned char, tjFree>;

// The library's message without the name of the API function that failed.
QString libraryMessage(tjhandle handle);
Handle openHandle(tjhandle (*init)(), Stage stage);
ImageError unreadable(tjhandle handle);
ImageError unreadable(const QString& libraryMessage);
const unsigned char* bytesOf(QByteArrayView d);
QByteArray toByteArray(const TjBuffer& buffer, unsigned long size);

// The source file

struct Source {
    QByteArrayView data;
    // The file without the stray bytes of a damaged header, when it had
    // any; `data` then views this.
    QByteArray repaired;
    int width = 0;
    int height = 0;
    int subsampling = -1;  // TJSAMP_*, or -1 for sampling factors outside that list
    int colorspace = TJCS_YCbCr;
    std::vector<Segment> segments;  // every marker segment, in file order
    std::vector<Segment> metadata;  // the APPn and COM segments among them
    qsizetype imageEnd = 0;         // just past the end-of-image marker

    bool progressive() const {
        for (const Segment& s : segments)
            if (isFrameHeader(s.marker)) return isProgressiveFrame(s.marker);
        return false;
    }
    bool has(bool (Segment::*test)() const) const {
        return std::any_of(metadata.begin(), metadata.end(),
                           [&](const Segment& s) { return (s.*test)(); });
    }
    bool hasApp0() const {
        return std::any_of(metadata.begin(), metadata.end(),
                           [](const Segment& s) { return s.marker == kApp0; });
    }
    Image::Layout layout() const {
        if (colorspace == TJCS_GRAY) return Image::Layout::Gray8;
        if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) return Image::Layout::Cmyk8;
        return Image::Layout::Rgb8;
    }
};

// Reads the structure and header of a source and checks it against the size
// limit before anything large is allocated.
Source examine(const QByteArray& bytes, const Limits& limits);

// The reassembled ICC profile of the source; empty when it has none or its
// chunks do not add up to one profile.
QByteArray iccProfile(const Source& src);

int pixelFormat(Image::Layout layout);
// The samples as the file stores them (CMYK not complemented).
Image decodeSamples(const Source& src);
void complement(Image& image);

// Quality

// The IJG quality the file's tables are closest to (see estimateQuality).
int qualityOf(const std::vector<Segment>& segments);
// The quality a re-encode of this source uses: its own, raised to the floor.
int recodeQuality(const Source& src);

// Writing

QByteArray compress(const Image& image, int subsampling, int quality, bool progressive);
// One TurboJPEG compression, `run(handle, &buffer, &size, flags)` with the
// flags every encode uses: the library's buffer taken over, its failure
// thrown as a save error.
using Compression = std::function<int(tjhandle, unsigned char**, unsigned long*, int flags)>;
QByteArray compressWith(bool progressive, const Compression& run);

enum class Coding { Kept, Recoded };

// The library's output with its own APPn segments replaced by the source's,
// byte for byte and in order, right after SOI. libjpeg would regenerate JFIF
// and Adobe segments from parsed fields (dropping a JFIF thumbnail) and put
// copied ones after its own, so the source's are put back here instead.
// The library's JFIF stays only when the source has no APP0 of its own, and
// then first, where JFIF readers look for it. When the pixels were recoded,
// the source's Adobe transform flag is set to the colour coding actually
// written (YCbCr, or YCCK for CMYK), and the library's Adobe segment is kept
// if the source had none, since YCCK cannot be recognised without it.
QByteArray withSourceMetadata(QByteArrayView encoded, const Source& src, Coding coding);
QByteArray withIccProfile(QByteArrayView encoded, const QByteArray& profile);

// Turning

// The turn in the DCT domain, or nothing when it cannot be exact: a partial
// iMCU on an edge that moves, sampling factors outside TurboJPEG's list, or
// an error the pixel decoder will report on its own terms. Damage (anything
// libjpeg warns about) is refused with a load error. With `trim`, a partial
// iMCU on an edge that moves is dropped instead, keeping the turn exact.
std::optional<QByteArray> turnCoefficients(const Source& src, Transform t, bool fittedCoding,
                                           bool trim = false);

// The decoded source turned and encoded again, at the source's quality and
// sampling where that keeps it visually lossless (see recode.cpp), with the
// source's segments.
QByteArray recodeTurned(const Source& src, Transform t);

// The one place a JPEG is turned, with the final transform. An orientation
// read from the source composes into `t` before this is called.
QByteArray applyTransform(const Source& src, Transform t, const CodecOptions& options,
                          TurnNotes* notes);

// Phones put more behind the picture: preview and depth images indexed by
// an MPF segment, or a motion photo's video. All of it is kept, unchanged
// and in the same order; the MPF entries, which count from the MPF header,
// are moved to where the data now sits, and the first entry (the picture
// itself) gets its new size. Data that cannot be indexed is still kept.
QByteArray withTrailer(QByteArray out, const Source& src, TurnNotes* notes);

// The MP entries of the multi-picture index whose header is at `header` in
// `file` and which ends by `end`, read through `index`: where each entry's
// offset field is and the picture it names (the first picture's offset is
// 0), all counted from the header. None when a list runs past `end`.
struct MpEntry {
    std::uint64_t field = 0;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
};
std::vector<MpEntry> mpEntries(QByteArrayView file, qsizetype header, qsizetype end,
                               std::optional<io::TiffDirectoryReader>& index);

}  // namespace tarnwick::jpeg::detail
