// SPDX-License-Identifier: MIT
#include "engine/metadata/exifedit.h"

#include <cstring>
#include <set>
#include <vector>

#include "engine/io/tiffdirectory.h"

namespace tarnwick::metadata {
namespace {

using Reader = io::TiffDirectoryReader;
using Entry = Reader::Entry;

constexpr std::uint32_t kImageWidth = 0x0100;
constexpr std::uint32_t kImageLength = 0x0101;
constexpr std::uint32_t kBitsPerSample = 0x0102;
constexpr std::uint32_t kCompression = 0x0103;
constexpr std::uint32_t kPhotometric = 0x0106;
constexpr std::uint32_t kStripOffsets = 0x0111;
constexpr std::uint32_t kOrientation = 0x0112;
constexpr std::uint32_t kSamplesPerPixel = 0x0115;
constexpr std::uint32_t kRowsPerStrip = 0x0116;
constexpr std::uint32_t kStripByteCounts = 0x0117;
constexpr std::uint32_t kPlanarConfiguration = 0x011C;
constexpr std::uint32_t kXResolution = 0x011A;
constexpr std::uint32_t kYResolution = 0x011B;
constexpr std::uint32_t kThumbnailOffset = 0x0201;
constexpr std::uint32_t kThumbnailLength = 0x0202;
constexpr std::uint32_t kExifDirectory = 0x8769;
constexpr std::uint32_t kPixelXDimension = 0xA002;
constexpr std::uint32_t kPixelYDimension = 0xA003;
constexpr std::uint32_t kFocalPlaneXResolution = 0xA20E;
constexpr std::uint32_t kFocalPlaneYResolution = 0xA20F;

constexpr std::uint32_t kByte = 1, kShort = 3, kLong = 4, kRational = 5, kSShort = 8, kSLong = 9,
                        kSRational = 10, kIfd = 13;

// A chain longer than this is taken for a loop the offset check missed.
constexpr int kMaxDirectories = 8;

struct Directory {
    std::uint64_t at = 0;
    std::vector<Entry> entries;
    std::optional<std::uint32_t> next;  // the following directory's offset
};

const Entry* find(const Directory& d, std::uint32_t tag) {
    for (const Entry& e : d.entries)
        if (e.tag == tag) return &e;
    return nullptr;
}

// Reads each directory once: a chain or pointer that comes back to one
// already read ends the walk instead of looping.
class Walk {
  public:
    explicit Walk(const Reader& reader) : reader_(reader) {}

    // IFD0, where the header points.
    std::optional<Directory> first() {
        const auto offset = reader_.firstDirectory();
        return offset ? read(*offset) : std::nullopt;
    }

    std::optional<Directory> read(std::uint64_t offset) {
        if (offset < 8 || !seen_.insert(offset).second || seen_.size() > kMaxDirectories)
            return std::nullopt;
        const auto count = reader_.value(offset, 2);
        if (!count || *count == 0) return std::nullopt;
        Directory d{offset, reader_.entries(offset), std::nullopt};
        if (d.entries.size() == *count) {
            const auto next = reader_.value(offset + 2 + 12 * std::uint64_t(*count), 4);
            if (next && *next != 0) d.next = *next;
        }
        return d;
    }

  private:
    const Reader& reader_;
    std::set<std::uint64_t> seen_;
};

// A reader over `bytes` that sees them as they are edited: detached first,
// so the writes go to the bytes it reads.
std::optional<Reader> openForEditing(QByteArray& bytes) {
    bytes.detach();
    return Reader::open(QByteArrayView(bytes.constData(), bytes.size()));
}

// A single integer stored inside the entry itself.
std::optional<std::uint32_t> scalar(const Reader& r, const Entry& e) {
    if (e.count != 1) return std::nullopt;
    switch (e.type) {
        case kByte:
            return r.value(e.offset + 8, 1);
        case kShort:
        case kSShort:
            return r.value(e.offset + 8, 2);
        case kLong:
        case kSLong:
        case kIfd:
            return r.value(e.offset + 8, 4);
        default:
            return std::nullopt;
    }
}

bool fits(const Entry& e, std::uint32_t v) {
    return e.count == 1 && ((e.type == kShort && v <= 0xFFFF) || e.type == kLong);
}

void putScalar(QByteArray& bytes, const Reader& r, const Entry& e, std::uint32_t v) {
    char* at = bytes.data() + e.offset + 8;
    if (e.type == kShort)
        r.put16(at, std::uint16_t(v));
    else
        r.put32(at, v);
}

class Editor {
  public:
    Editor(QByteArray& bytes, const Reader& reader) : bytes_(bytes), r_(reader) {}

    bool changed() const { return changed_; }

    // The values of two integer tags trade places, when each fits the
    // other's field.
    void swapScalars(const Directory& d, std::uint32_t tagA, std::uint32_t tagB) {
        const Entry* a = find(d, tagA);
        const Entry* b = find(d, tagB);
        if (!a || !b) return;
        const auto va = scalar(r_, *a), vb = scalar(r_, *b);
        if (!va || !vb || *va == *vb || !fits(*a, *vb) || !fits(*b, *va)) return;
        putScalar(bytes_, r_, *a, *vb);
        putScalar(bytes_, r_, *b, *va);
        changed_ = true;
    }

    // Two rationals (eight bytes each, stored elsewhere) trade places.
    void swapRationals(const Directory& d, std::uint32_t tagA, std::uint32_t tagB) {
        const Entry* a = find(d, tagA);
        const Entry* b = find(d, tagB);
        if (!a || !b || a->count != 1 || b->count != 1 || a->type != b->type ||
            (a->type != kRational && a->type != kSRational))
            return;
        const std::uint64_t at = a->value, bt = b->value, size = std::uint64_t(bytes_.size());
        if (at + 8 > size || bt + 8 > size || at == bt) return;
        if ((at < bt && at + 8 > bt) || (bt < at && bt + 8 > at)) return;  // overlapping
        char* pa = bytes_.data() + at;
        char* pb = bytes_.data() + bt;
        if (std::memcmp(pa, pb, 8) == 0) return;
        char held[8];
        std::memcpy(held, pa, 8);
        std::memcpy(pa, pb, 8);
        std::memcpy(pb, held, 8);
        changed_ = true;
    }

    // Sets an orientation entry to 1; false when it holds another value in
    // a form that cannot be rewritten in place.
    bool resetOrientation(const Entry& e) {
        const auto v = scalar(r_, e);
        if (v && *v == 1) return true;
        if (!v || !fits(e, 1)) return false;
        putScalar(bytes_, r_, e, 1);
        changed_ = true;
        return true;
    }

    // The turned thumbnail replaces the old one where it fits and is added
    // after the last byte otherwise, so nothing else moves.
    void turnThumbnail(const Directory& ifd1, Transform applied, const ThumbnailTurn& turn) {
        const Entry* offsetEntry = find(ifd1, kThumbnailOffset);
        const Entry* lengthEntry = find(ifd1, kThumbnailLength);
        // Both are rewritten: only the forms that can be.
        if (!offsetEntry || !lengthEntry || !fits(*offsetEntry, 0) || !fits(*lengthEntry, 0))
            return;
        const auto offset = scalar(r_, *offsetEntry), length = scalar(r_, *lengthEntry);
        if (!offset || !length || *length < 4 ||
            std::uint64_t(*offset) + *length > std::uint64_t(bytes_.size()))
            return;
        const QByteArray old = bytes_.mid(qsizetype(*offset), qsizetype(*length));
        if (!old.startsWith("\xFF\xD8")) return;
        QByteArray turned;
        try {
            if (turn) turned = turn(old, applied);
        } catch (const std::exception&) {
            turned.clear();
        }
        // One that cannot be turned is emptied rather than left showing the
        // picture the wrong way round.
        std::memset(bytes_.data() + *offset, 0, *length);
        changed_ = true;
        if (turned.isEmpty() || !fits(*lengthEntry, std::uint32_t(turned.size()))) {
            putScalar(bytes_, r_, *lengthEntry, 0);
            return;
        }
        // Before the bytes can grow, while the walk's view of them holds.
        if (swapsAxes(applied)) swapScalars(ifd1, kImageWidth, kImageLength);
        std::uint32_t at = *offset;
        if (turned.size() > qsizetype(*length)) {
            if (bytes_.size() % 2) bytes_.append('\0');  // values start on a word boundary
            if (!fits(*offsetEntry, std::uint32_t(bytes_.size()))) {
                putScalar(bytes_, r_, *lengthEntry, 0);
                return;
            }
            at = std::uint32_t(bytes_.size());
            bytes_.append(turned);
            putScalar(bytes_, r_, *offsetEntry, at);
        } else {
            std::memcpy(bytes_.data() + at, turned.constData(), size_t(turned.size()));
        }
        putScalar(bytes_, r_, *lengthEntry, std::uint32_t(turned.size()));
    }

    // An uncompressed RGB thumbnail in one strip (older cameras write
    // these) is turned where it is: the same number of bytes. False when it
    // has another form, which is then left as it was, dimensions included.
    bool turnStripThumbnail(const Directory& ifd1, Transform applied) {
        const auto tagValue = [&](std::uint32_t tag) {
            const Entry* e = find(ifd1, tag);
            return e ? scalar(r_, *e) : std::nullopt;
        };
        const auto width = tagValue(kImageWidth), height = tagValue(kImageLength);
        const auto offset = tagValue(kStripOffsets), length = tagValue(kStripByteCounts);
        const auto planar = tagValue(kPlanarConfiguration);
        if (!width || !height || !offset || !length || *width == 0 || *height == 0 ||
            *width > 1024 || *height > 1024 || tagValue(kCompression) != 1u ||
            tagValue(kPhotometric) != 2u || tagValue(kSamplesPerPixel) != 3u ||
            (planar && *planar != 1) || !hasEightBitSamples(ifd1))
            return false;
        const std::uint64_t size = std::uint64_t(*width) * *height * 3;
        if (*length != size || *offset + size > std::uint64_t(bytes_.size())) return false;
        const int w = int(*width), h = int(*height);
        const int turnedWidth = swapsAxes(applied) ? h : w;
        const QByteArray old = bytes_.mid(qsizetype(*offset), qsizetype(size));
        char* pixels = bytes_.data() + *offset;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const Point to = mapPoint(applied, w, h, {x, y});
                std::memcpy(pixels + (std::size_t(to.y) * turnedWidth + to.x) * 3,
                            old.constData() + (std::size_t(y) * w + x) * 3, 3);
            }
        changed_ = changed_ || old != bytes_.mid(qsizetype(*offset), qsizetype(size));
        if (swapsAxes(applied)) {
            swapScalars(ifd1, kImageWidth, kImageLength);
            const Entry* rows = find(ifd1, kRowsPerStrip);
            const auto rowCount = rows ? scalar(r_, *rows) : std::nullopt;
            // One strip holds the whole picture, whichever way it stands.
            if (rowCount && *rowCount < *width && fits(*rows, *width)) {
                putScalar(bytes_, r_, *rows, *width);
                changed_ = true;
            }
        }
        return true;
    }

  private:
    bool hasEightBitSamples(const Directory& ifd1) const {
        const Entry* bits = find(ifd1, kBitsPerSample);
        if (!bits || bits->type != kShort) return false;
        if (bits->count == 1) return r_.value(bits->offset + 8, 2) == 8u;
        if (bits->count != 3) return false;
        for (std::uint64_t i = 0; i < 3; ++i)
            if (r_.value(std::uint64_t(bits->value) + 2 * i, 2) != 8u) return false;
        return true;
    }

    QByteArray& bytes_;
    const Reader& r_;
    bool changed_ = false;
};

}  // namespace

std::optional<int> exifOrientationInPlace(QByteArrayView tiffExif) {
    const auto reader = Reader::open(tiffExif);
    if (!reader) return std::nullopt;
    Walk walk(*reader);
    const auto ifd0 = walk.first();
    if (!ifd0) return std::nullopt;
    const Entry* e = find(*ifd0, kOrientation);
    const auto v = e ? scalar(*reader, *e) : std::nullopt;
    return v && *v >= 1 && *v <= 8 ? int(*v) : 0;
}

ExifInPlaceEdit editExifInPlace(QByteArray& tiffExif, Transform applied, bool resetOrientation,
                                const ThumbnailTurn& turnThumbnail) {
    ExifInPlaceEdit result;
    // Only the thumbnail step, which runs last, may grow the bytes the
    // reader sees.
    const auto reader = openForEditing(tiffExif);
    if (!reader) return result;
    Walk walk(*reader);
    const auto ifd0 = walk.first();
    if (!ifd0) return result;
    result.readable = true;
    Editor editor(tiffExif, *reader);

    const Entry* orientation = find(*ifd0, kOrientation);
    if (orientation) {
        result.orientation = scalar(*reader, *orientation).value_or(0);
        if (resetOrientation) result.orientationReset = editor.resetOrientation(*orientation);
    }
    const std::optional<Directory> ifd1 =
        ifd0->next ? walk.read(*ifd0->next) : std::optional<Directory>();
    if (swapsAxes(applied)) {
        editor.swapScalars(*ifd0, kImageWidth, kImageLength);
        editor.swapRationals(*ifd0, kXResolution, kYResolution);
        if (ifd1) editor.swapRationals(*ifd1, kXResolution, kYResolution);
        const Entry* pointer = find(*ifd0, kExifDirectory);
        const auto exifAt = pointer ? scalar(*reader, *pointer) : std::nullopt;
        if (const auto exif = exifAt ? walk.read(*exifAt) : std::nullopt) {
            editor.swapScalars(*exif, kPixelXDimension, kPixelYDimension);
            editor.swapRationals(*exif, kFocalPlaneXResolution, kFocalPlaneYResolution);
        }
    }
    if (ifd1) {
        // The thumbnail's own directory describes it as IFD0 does the picture.
        if (const Entry* o = find(*ifd1, kOrientation); o && resetOrientation)
            editor.resetOrientation(*o);
        // IFD1's dimensions describe a thumbnail in strips; they change only
        // with its pixels.
        if (applied != Transform::Identity && !editor.turnStripThumbnail(*ifd1, applied))
            editor.turnThumbnail(*ifd1, applied, turnThumbnail);
    }
    result.changed = editor.changed();
    return result;
}

namespace {

// IFD0 again after the last byte, with an orientation entry in tag order,
// and the header pointed at it. The old directory stays where it was,
// unreferenced, so that no offset into the block changes.
bool addOrientationEntry(QByteArray& bytes, const Reader& r, std::uint64_t ifd0, int tag) {
    const auto count = r.value(ifd0, 2);
    if (!count) return false;
    const std::uint64_t entries = ifd0 + 2;
    const std::uint64_t end = entries + 12 * std::uint64_t(*count) + 4;
    if (end > std::uint64_t(bytes.size())) return false;
    // Made whole before the bytes grow, while the reader's view of them holds.
    QByteArray copy(2, '\0');
    r.put16(copy.data(), std::uint16_t(*count + 1));
    char added[12] = {};
    r.put16(added, std::uint16_t(kOrientation));
    r.put16(added + 2, std::uint16_t(kShort));
    r.put32(added + 4, 1);
    r.put16(added + 8, std::uint16_t(tag));
    bool placed = false;
    for (std::uint64_t i = 0; i < *count; ++i) {
        const std::uint64_t e = entries + 12 * i;
        if (!placed && r.value(e, 2).value_or(0) > kOrientation) {
            copy.append(added, 12);
            placed = true;
        }
        copy.append(bytes.constData() + e, 12);
    }
    if (!placed) copy.append(added, 12);
    copy.append(bytes.constData() + end - 4, 4);  // the next directory
    const std::uint64_t at = std::uint64_t(bytes.size()) + std::uint64_t(bytes.size() % 2);
    if (at + std::uint64_t(copy.size()) > UINT32_MAX) return false;
    if (bytes.size() % 2) bytes.append('\0');  // a directory starts on a word boundary
    bytes.append(copy);
    r.put32(bytes.data() + 4, std::uint32_t(at));
    return true;
}

}  // namespace

bool setExifOrientationInPlace(QByteArray& tiffExif, int tag) {
    if (tag < 1 || tag > 8) return false;
    const auto reader = openForEditing(tiffExif);
    if (!reader) return false;
    Walk walk(*reader);
    const auto ifd0 = walk.first();
    if (!ifd0) return false;
    const auto setIn = [&](const Directory& d) {
        const Entry* e = find(d, kOrientation);
        if (!e || !fits(*e, std::uint32_t(tag))) return false;
        putScalar(tiffExif, *reader, *e, std::uint32_t(tag));
        return true;
    };
    // The thumbnail's first, while the view of the bytes holds.
    if (ifd0->next)
        if (const auto ifd1 = walk.read(*ifd0->next)) setIn(*ifd1);
    if (setIn(*ifd0)) return true;
    // An entry of another form is replaced by the one added.
    return addOrientationEntry(tiffExif, *reader, ifd0->at, tag);
}

void setExifPixelDimensionsInPlace(QByteArray& tiffExif, std::uint32_t width,
                                   std::uint32_t height) {
    const auto reader = openForEditing(tiffExif);
    if (!reader) return;
    Walk walk(*reader);
    const auto ifd0 = walk.first();
    const Entry* pointer = ifd0 ? find(*ifd0, kExifDirectory) : nullptr;
    const auto exifAt = pointer ? scalar(*reader, *pointer) : std::nullopt;
    const auto exif = exifAt ? walk.read(*exifAt) : std::nullopt;
    if (!exif) return;
    for (const auto& [tagNumber, value] :
         {std::pair{kPixelXDimension, width}, std::pair{kPixelYDimension, height}}) {
        const Entry* e = find(*exif, tagNumber);
        if (e && fits(*e, value)) putScalar(tiffExif, *reader, *e, value);
    }
}

QByteArray exifWithOrientation(int tag) {
    // Big-endian, as most cameras write: header, one entry, no next directory.
    QByteArray tiff("MM\0\x2a\0\0\0\x08", 8);
    const char ifd[] = {0,    1,                            // one entry
                        0x01, 0x12,      0, 3, 0, 0, 0, 1,  // orientation, SHORT, 1
                        0,    char(tag), 0, 0,              // its value
                        0,    0,         0, 0};             // no next directory
    tiff.append(ifd, sizeof ifd);
    return tiff;
}

bool swapExifDirectoryDimensions(QByteArray& tiff, std::uint64_t exifDirectory) {
    const auto reader = openForEditing(tiff);
    if (!reader) return false;
    Walk walk(*reader);
    const auto exif = walk.read(exifDirectory);
    if (!exif) return false;
    Editor editor(tiff, *reader);
    editor.swapScalars(*exif, kPixelXDimension, kPixelYDimension);
    editor.swapRationals(*exif, kFocalPlaneXResolution, kFocalPlaneYResolution);
    return editor.changed();
}

}  // namespace tarnwick::metadata
