// SPDX-License-Identifier: MIT
#include "engine/formats/tiff/keptmetadata.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <set>

#include "engine/core/orientation.h"
#include "engine/io/spillfile.h"
#include "engine/io/tiffdirectory.h"
#include "engine/metadata/exifedit.h"
#include "engine/metadata/tagedit.h"

namespace tarnwick::tiff {
namespace {

using Reader = io::TiffDirectoryReader;
using Range = KeptSource::Range;

// libtiff reads no more pages than this either.
constexpr std::size_t kMaxPages = 65535;

constexpr std::uint16_t kShort = 3, kLong = 4, kIfd = 13;
constexpr std::uint32_t kStripOffsets = 273, kStripByteCounts = 279, kTileOffsets = 324,
                        kTileByteCounts = 325, kOrientation = 274, kXResolution = 282,
                        kYResolution = 283, kSubDirectories = 330, kExifDirectory = 34665,
                        kGpsDirectory = 34853, kInteroperabilityDirectory = 40965, kXmp = 700,
                        kJpegInterchange = 513, kJpegInterchangeLength = 514;

// Bytes per value of each TIFF type; 0 for a type this walk does not know,
// whose entry is then kept exactly as it was.
std::uint64_t typeSize(std::uint32_t type) {
    switch (type) {
        case 1:
        case 2:
        case 6:
        case 7:
            return 1;
        case 3:
        case 8:
            return 2;
        case 4:
        case 9:
        case 11:
        case kIfd:
            return 4;
        case 5:
        case 10:
        case 12:
            return 8;
        default:
            return 0;
    }
}

// The tags libtiff writes for the turned samples: its values replace the
// source's, and a source tag of these that libtiff left out (old-style JPEG
// tables of a page written another way) no longer applies.
bool describesWrittenSamples(std::uint32_t tag) {
    switch (tag) {
        case 256:  // ImageWidth
        case 257:  // ImageLength
        case 258:  // BitsPerSample
        case 259:  // Compression
        case 262:  // PhotometricInterpretation
        case 266:  // FillOrder
        case kStripOffsets:
        case kOrientation:
        case 277:  // SamplesPerPixel
        case 278:  // RowsPerStrip
        case kStripByteCounts:
        case 284:  // PlanarConfiguration
        case 292:  // T4Options
        case 293:  // T6Options
        case 317:  // Predictor
        case 320:  // ColorMap
        case 322:  // TileWidth
        case 323:  // TileLength
        case kTileOffsets:
        case kTileByteCounts:
        case 338:  // ExtraSamples
        case 339:  // SampleFormat
        case 347:  // JPEGTables
        case 529:  // YCbCrCoefficients
        case 530:  // YCbCrSubSampling
        case 531:  // YCbCrPositioning
        case 532:  // ReferenceBlackWhite
            return true;
        default:
            return tag >= 512 && tag <= 521;  // old-style JPEG
    }
}

// Tags that qualify the samples as they were coded (their ranges, inks,
// transfer curve): kept while the page's samples keep their form.
bool qualifiesSamples(std::uint32_t tag) {
    switch (tag) {
        case 301:  // TransferFunction
        case 332:  // InkSet
        case 333:  // InkNames
        case 334:  // NumberOfInks
        case 336:  // DotRange
        case 340:  // SMinSampleValue
        case 341:  // SMaxSampleValue
        case 342:  // TransferRange
            return true;
        default:
            return false;
    }
}

const Reader::Entry* find(const std::vector<Reader::Entry>& d, std::uint32_t tag) {
    for (const auto& e : d)
        if (e.tag == tag) return &e;
    return nullptr;
}

// Where an entry's value lies and how long it is; nullopt for a value held
// in the entry itself or of an unknown type.
std::optional<Range> valueRange(const Reader::Entry& e) {
    const std::uint64_t size = typeSize(e.type) * std::uint64_t(e.count);
    if (size <= 4) return std::nullopt;
    return Range{e.value, e.value + size};
}

// The integer values of a SHORT or LONG entry; empty when they do not fit.
std::vector<std::uint32_t> integers(const Reader& r, const Reader::Entry& e,
                                    std::uint64_t fileSize) {
    const int width = e.type == kShort ? 2 : e.type == kLong ? 4 : 0;
    if (width == 0 || std::uint64_t(e.count) * width > fileSize) return {};
    const std::uint64_t at = std::uint64_t(e.count) * width <= 4 ? e.offset + 8 : e.value;
    std::vector<std::uint32_t> values;
    values.reserve(e.count);
    for (std::uint32_t i = 0; i < e.count; ++i) {
        const auto v = r.value(at + std::uint64_t(i) * width, width);
        if (!v) return {};
        values.push_back(*v);
    }
    return values;
}

std::optional<std::uint32_t> scalar(const Reader& r, const Reader::Entry* e) {
    if (!e || e->count != 1) return std::nullopt;
    if (e->type == kShort) return r.value(e->offset + 8, 2);
    if (e->type == kLong || e->type == kIfd) return r.value(e->offset + 8, 4);
    return std::nullopt;
}

// The chain of page directories, as libtiff follows it.
std::optional<std::vector<std::vector<Reader::Entry>>> pageDirectories(const Reader& r) {
    std::vector<std::vector<Reader::Entry>> pages;
    std::set<std::uint64_t> seen;
    for (auto at = r.firstDirectory(); at && *at != 0;) {
        if (!seen.insert(*at).second || pages.size() >= kMaxPages) break;
        const auto count = r.value(*at, 2);
        if (!count) return std::nullopt;
        pages.push_back(r.entries(*at));
        if (pages.back().size() != *count) return std::nullopt;
        at = r.value(*at + 2 + 12 * std::uint64_t(*count), 4);
    }
    return pages;
}

// Where each of a page's strips or tiles lies and how long it is, and the
// entry that lists where; no pieces when the page does not say both alike.
struct Pieces {
    const Reader::Entry* offsets = nullptr;
    std::vector<std::uint32_t> at;
    std::vector<std::uint32_t> length;
};

Pieces piecesOf(const Reader& r, const std::vector<Reader::Entry>& page, std::uint64_t fileSize) {
    const bool tiled = find(page, kTileOffsets) != nullptr;
    const Reader::Entry* offsets = find(page, tiled ? kTileOffsets : kStripOffsets);
    const Reader::Entry* counts = find(page, tiled ? kTileByteCounts : kStripByteCounts);
    if (!offsets || !counts) return {};
    Pieces p{offsets, integers(r, *offsets, fileSize), integers(r, *counts, fileSize)};
    if (p.at.size() != p.length.size()) return {};
    return p;
}

// The pixel data of a page: where each strip or tile lies and how long it is.
std::vector<Range> pixelData(const Reader& r, const std::vector<Reader::Entry>& page,
                             std::uint64_t fileSize) {
    std::vector<Range> ranges;
    // An old-style JPEG page's interchange stream holds its tables and
    // usually its strips too: the turned page replaces all of it.
    const auto stream = scalar(r, find(page, kJpegInterchange));
    const auto streamLength = scalar(r, find(page, kJpegInterchangeLength));
    if (stream && streamLength && *stream >= 8 && *stream < fileSize)
        ranges.push_back(Range{
            *stream, std::min<std::uint64_t>(std::uint64_t(*stream) + *streamLength, fileSize)});
    const Pieces pieces = piecesOf(r, page, fileSize);
    const auto& at = pieces.at;
    const auto& length = pieces.length;
    for (std::size_t i = 0; i < at.size(); ++i) {
        const std::uint64_t begin = std::max<std::uint64_t>(at[i], 8);
        const std::uint64_t end =
            std::min<std::uint64_t>(std::uint64_t(at[i]) + length[i], fileSize);
        if (begin < end) ranges.push_back({begin, end});
    }
    return ranges;
}

std::vector<Range> merged(std::vector<Range> ranges) {
    std::sort(ranges.begin(), ranges.end(),
              [](const Range& a, const Range& b) { return a.begin < b.begin; });
    std::vector<Range> out;
    for (const Range& r : ranges) {
        if (!out.empty() && r.begin <= out.back().end)
            out.back().end = std::max(out.back().end, r.end);
        else
            out.push_back(r);
    }
    return out;
}

bool overlaps(const std::vector<Range>& holes, Range r) {
    const auto after = std::upper_bound(holes.begin(), holes.end(), r.begin,
                                        [](std::uint64_t v, const Range& h) { return v < h.end; });
    return after != holes.end() && after->begin < r.end;
}

// What identifies the form of a page's samples.
QByteArray sampleForm(const Reader& r, const std::vector<Reader::Entry>& page,
                      std::uint64_t fileSize) {
    QByteArray form;
    for (std::uint32_t tag : {262u, 277u, 258u, 339u, 284u}) {
        form += QByteArray::number(tag) + ':';
        if (const Reader::Entry* e = find(page, tag))
            for (std::uint32_t v : integers(r, *e, fileSize)) form += QByteArray::number(v) + ',';
        form += ';';
    }
    return form;
}

// A camera, GPS or interoperability directory and the values it points at:
// bytes that stay where they are.
void addSubDirectory(const Reader& r, std::uint64_t at, std::vector<Range>& live,
                     std::set<std::uint64_t>& seen) {
    if (!seen.insert(at).second) return;
    const auto count = r.value(at, 2);
    if (!count) return;  // a pointer to nothing: kept as it is
    live.push_back({at, at + 2 + 12 * std::uint64_t(*count) + 4});
    for (const auto& e : r.entries(at)) {
        if (const auto range = valueRange(e)) live.push_back(*range);
        if (e.tag == kInteroperabilityDirectory)
            if (const auto inner = scalar(r, &e)) addSubDirectory(r, *inner, live, seen);
    }
}

KeptSource::Entry rawEntry(const QByteArray& file, const Reader::Entry& e) {
    KeptSource::Entry k;
    k.tag = std::uint16_t(e.tag);
    k.type = std::uint16_t(e.type);
    k.count = e.count;
    std::memcpy(k.field, file.constData() + e.offset + 8, 4);
    return k;
}

}  // namespace

KeptSource keepSourceMetadata(const QByteArray& source, Transform turn, bool applyStored) {
    KeptSource kept;
    const auto reader = Reader::open(source);
    if (!reader) {
        kept.unusable = QStringLiteral("a BigTIFF's tags are copied by libtiff");
        return kept;
    }
    const Reader& r = *reader;
    const auto size = std::uint64_t(source.size());
    kept.littleEndian = r.littleEndian();
    kept.size = size;
    const auto pages = pageDirectories(r);
    if (!pages || pages->empty()) {
        kept.unusable = QStringLiteral("its page directories cannot be read whole");
        return kept;
    }
    // What the turned file keeps where it is (`live`), and what it no longer
    // needs: the pages' pixel data, directories and the values of the tags
    // libtiff writes anew. The latter become room for the turned strips.
    std::vector<Range> pixels, live{{0, 8}}, dead;
    std::vector<Range> subDirectories;
    std::set<std::uint64_t> seen;
    for (const auto& page : *pages) {
        const auto ranges = pixelData(r, page, size);
        pixels.insert(pixels.end(), ranges.begin(), ranges.end());
        if (!page.empty()) dead.push_back({page.front().offset - 2, page.back().offset + 12 + 4});
        for (const auto& e : page) {
            const auto range = valueRange(e);
            if (describesWrittenSamples(e.tag) || e.tag == kSubDirectories) {
                if (range) dead.push_back(*range);
            } else if (range) {
                live.push_back(*range);
            }
            if (e.tag == kExifDirectory || e.tag == kGpsDirectory)
                if (const auto at = scalar(r, &e)) addSubDirectory(r, *at, subDirectories, seen);
        }
    }
    live.insert(live.end(), subDirectories.begin(), subDirectories.end());
    live = merged(std::move(live));
    for (const Range& d : dead)
        if (d.end <= size && !overlaps(live, d)) pixels.push_back(d);
    kept.holes = merged(std::move(pixels));
    // A writer may pad the pixel data that ends the file to a whole word.
    if (!kept.holes.empty() && size - kept.holes.back().end < 4 &&
        source.sliced(qsizetype(kept.holes.back().end)).count('\0') ==
            qsizetype(size - kept.holes.back().end))
        kept.holes.back().end = size;
    for (const Range& d : subDirectories)
        if (overlaps(kept.holes, d)) {
            kept.unusable = QStringLiteral("its camera data lies inside its pixel data");
            return kept;
        }

    // XMP packets edited where they are, when the edit keeps their size.
    std::vector<KeptSource::Segment> edits;
    for (const auto& page : *pages) {
        KeptSource::Page p;
        p.samples = sampleForm(r, page, size);
        const OrientedTurn plan =
            orientTurn(int(scalar(r, find(page, kOrientation)).value_or(1)), turn, applyStored);
        p.applied = plan.pixels;
        p.exifDirectory = scalar(r, find(page, kExifDirectory));
        for (const auto& e : page) {
            if (describesWrittenSamples(e.tag)) continue;
            // Reduced copies of a page in sub-directories would still show it
            // unturned; libtiff's page carries no such copies.
            if (e.tag == kSubDirectories) {
                kept.notices << QStringLiteral(
                    "reduced copies of a page are left out, as they would show it unturned");
                continue;
            }
            // An entry of no values holds nothing, and libtiff refuses the
            // page that has one.
            if (e.count == 0) continue;
            // Nor can an entry of a type no reader knows be read, or its
            // size known; libtiff refuses the page that has one.
            if (typeSize(e.type) == 0) {
                kept.notices << QStringLiteral(
                                    "tag %1 has a type no reader knows (%2) and is left out")
                                    .arg(e.tag)
                                    .arg(e.type);
                continue;
            }
            KeptSource::Entry k = rawEntry(source, e);
            const auto range = valueRange(e);
            if (range && range->end <= size && overlaps(kept.holes, *range)) {
                k.moved = source.mid(qsizetype(range->begin), qsizetype(range->end - range->begin));
                k.inPlace = false;
            }
            k.qualifiesSamples = qualifiesSamples(e.tag);
            // XMP may repeat the orientation and size; it must agree with the
            // page. Every packet of the page is edited, a second one too.
            if (e.tag == kXmp && range && range->end <= size && typeSize(e.type) == 1) {
                const QByteArray packet =
                    k.inPlace
                        ? source.mid(qsizetype(range->begin), qsizetype(range->end - range->begin))
                        : k.moved;
                const QByteArray edited = metadata::adjustXmp(packet, plan.pixels, plan.resetTag);
                if (edited != packet && k.inPlace && edited.size() == packet.size()) {
                    edits.push_back({range->begin, edited});
                } else if (edited != packet) {
                    k.moved = edited;
                    k.inPlace = false;
                    k.count = std::uint32_t(edited.size());
                }
            }
            p.entries.push_back(std::move(k));
        }
        kept.pages.push_back(std::move(p));
    }
    std::uint64_t at = 0;
    for (const Range& hole : kept.holes) {
        if (hole.begin > at)
            kept.segments.push_back({at, source.mid(qsizetype(at), qsizetype(hole.begin - at))});
        at = hole.end;
    }
    if (at < size) kept.segments.push_back({at, source.mid(qsizetype(at))});
    for (const KeptSource::Segment& e : edits)
        for (KeptSource::Segment& s : kept.segments)
            if (e.at >= s.at &&
                e.at + std::uint64_t(e.bytes.size()) <= s.at + std::uint64_t(s.bytes.size()))
                std::memcpy(s.bytes.data() + (e.at - s.at), e.bytes.constData(),
                            std::size_t(e.bytes.size()));
    return kept;
}

QByteArray metadataOfFile(int fd, std::uint64_t size, std::vector<Range> pixels, QString* reason) {
    for (Range& r : pixels) r.end = std::min(r.end, size);
    pixels = merged(std::move(pixels));
    QByteArray image;
    try {
        image = QByteArray(qsizetype(size), Qt::Uninitialized);
    } catch (const std::bad_alloc&) {
        *reason = QStringLiteral("there is not enough memory to read them");
        return {};
    }
    std::uint64_t held = 0;
    const auto read = [&](Range r) {
        r.end = std::min(r.end, size);
        if (r.begin >= r.end) return true;
        held += r.end - r.begin;
        if (held > kMostKeptBytes) {
            *reason = QStringLiteral("what lies outside its pixel data passes %1 MiB")
                          .arg(kMostKeptBytes >> 20);
            return false;
        }
        if (const int error =
                io::readFully(fd, image.data() + r.begin, std::size_t(r.end - r.begin), r.begin)) {
            *reason = io::errorText(error);
            return false;
        }
        return true;
    };
    std::uint64_t at = 0;
    for (const Range& p : pixels) {
        if (!read({at, p.begin})) return {};
        at = std::max(at, p.end);
    }
    if (!read({at, size})) return {};
    // The page directories and their values, wherever they lie: a writer
    // may have put them among the pixels.
    const auto reader = Reader::open(image);
    if (!reader) return image;  // not a classic TIFF: nothing more is read
    std::set<std::uint64_t> seen;
    for (auto dir = reader->firstDirectory(); dir && *dir != 0;) {
        if (!seen.insert(*dir).second || seen.size() > kMaxPages) break;
        const auto among = [&](Range r) { return overlaps(pixels, r) ? read(r) : true; };
        if (!among({*dir, std::uint64_t{*dir} + 2})) return {};
        const auto count = reader->value(*dir, 2);
        if (!count) break;
        const std::uint64_t next = std::uint64_t{*dir} + 2 + 12 * std::uint64_t{*count};
        if (!among({std::uint64_t{*dir} + 2, next + 4})) return {};
        for (const auto& e : reader->entries(*dir))
            if (const auto range = valueRange(e); range && !among(*range)) return {};
        dir = reader->value(next, 4);
    }
    return image;
}

namespace {

// An entry of libtiff's page, with its value taken along.
KeptSource::Entry writtenEntry(const QByteArray& written, const Reader::Entry& e) {
    KeptSource::Entry k = rawEntry(written, e);
    if (const auto range = valueRange(e)) {
        k.moved = written.mid(qsizetype(range->begin), qsizetype(range->end - range->begin));
        k.inPlace = false;
    }
    return k;
}

void swapEntryValues(std::vector<KeptSource::Entry>& entries, std::uint32_t a, std::uint32_t b) {
    auto ea =
        std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.tag == a; });
    auto eb =
        std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.tag == b; });
    if (ea == entries.end() || eb == entries.end() || ea->type != eb->type ||
        ea->count != eb->count)
        return;
    std::swap(ea->field, eb->field);
    std::swap(ea->moved, eb->moved);
    std::swap(ea->inPlace, eb->inPlace);
}

[[noreturn]] void failWrite(int error) {
    throw ImageError(Stage::Save,
                     QStringLiteral("The TIFF cannot be written: %1").arg(io::errorText(error)));
}

}  // namespace

// The file grows from the source's size, or from where the pixel data that
// ended the source began; strips fill the old pixel data in order and go
// after the end where they no longer fit; directories and moved values go
// after the end.
struct KeptFile::Parts {
    const KeptSource& kept;
    int fd = -1;       // the file written, or -1 for `bytes`
    QByteArray bytes;  // the whole file, in memory
    std::uint64_t end = 0;
    std::vector<Range> holes;
    std::size_t hole = 0;
    std::uint64_t cursor = 0;
    std::vector<std::uint64_t> directories;
    std::vector<std::size_t> entryCounts;

    Parts(const KeptSource& k, int file) : kept(k), fd(file) {
        holes = kept.holes;
        end = kept.size;
        // Pixel data that ends the file is cut off: the file grows from there.
        if (!holes.empty() && holes.back().end == kept.size) {
            end = holes.back().begin;
            holes.pop_back();
        }
        if (fd < 0) bytes = QByteArray(qsizetype(end), '\0');
        for (const auto& s : kept.segments)
            if (s.at < end)
                write(s.at, QByteArrayView(s.bytes).first(qsizetype(std::min<std::uint64_t>(
                                std::uint64_t(s.bytes.size()), end - s.at))));
        cursor = holes.empty() ? 0 : holes.front().begin;
    }

    void write(std::uint64_t at, QByteArrayView data) {
        if (fd >= 0) {
            if (const int error = io::writeFully(fd, data.data(), std::size_t(data.size()), at))
                failWrite(error);
            return;
        }
        if (at + std::uint64_t(data.size()) > std::uint64_t(bytes.size()))
            bytes.resize(qsizetype(at + std::uint64_t(data.size())));
        std::memcpy(bytes.data() + at, data.data(), std::size_t(data.size()));
    }

    // Directories and values start on a word boundary.
    std::uint64_t append(QByteArrayView data) {
        if (end % 2) write(end++, QByteArrayView("\0", 1));
        write(end, data);
        end += std::uint64_t(data.size());
        return end - std::uint64_t(data.size());
    }

    std::uint64_t writeDirectory(std::vector<KeptSource::Entry>& entries) {
        const bool little = kept.littleEndian;
        for (auto& e : entries)
            if (!e.inPlace) io::putTiff32(little, e.field, std::uint32_t(append(e.moved)));
        std::stable_sort(entries.begin(), entries.end(),
                         [](const auto& a, const auto& b) { return a.tag < b.tag; });
        QByteArray d(qsizetype(2 + 12 * entries.size() + 4), '\0');
        io::putTiff16(little, d.data(), std::uint16_t(entries.size()));
        for (std::size_t i = 0; i < entries.size(); ++i) {
            char* at = d.data() + 2 + 12 * i;
            io::putTiff16(little, at, entries[i].tag);
            io::putTiff16(little, at + 2, entries[i].type);
            io::putTiff32(little, at + 4, entries[i].count);
            std::memcpy(at + 8, entries[i].field, 4);
        }
        return append(d);
    }
};

KeptFile::KeptFile(const KeptSource& kept) : parts_(std::make_unique<Parts>(kept, -1)) {}

KeptFile::KeptFile(const KeptSource& kept, int fd) : parts_(std::make_unique<Parts>(kept, fd)) {}

KeptFile::~KeptFile() = default;

std::uint64_t KeptFile::placePixels(QByteArrayView data) {
    Parts& p = *parts_;
    const auto size = std::uint64_t(data.size());
    while (p.hole < p.holes.size()) {
        if (p.cursor + size <= p.holes[p.hole].end) {
            p.write(p.cursor, data);
            p.cursor += size;
            return p.cursor - size;
        }
        if (++p.hole < p.holes.size()) p.cursor = p.holes[p.hole].begin;
    }
    return p.append(data);
}

bool KeptFile::addPage(const QByteArray& written, std::size_t index,
                       const std::vector<std::uint64_t>& placed) {
    Parts& p = *parts_;
    const auto reader = Reader::open(written);
    if (!reader || reader->littleEndian() != p.kept.littleEndian) return false;
    const Reader& r = *reader;
    const auto pages = pageDirectories(r);
    if (!pages || index >= pages->size() || index >= p.kept.pages.size()) return false;
    const auto& page = (*pages)[index];
    const KeptSource::Page& source = p.kept.pages[index];
    const auto writtenSize = std::uint64_t(written.size());
    const bool sameSamples = sampleForm(r, page, writtenSize) == source.samples;
    std::vector<KeptSource::Entry> entries;
    for (const auto& e : source.entries)
        if (!e.qualifiesSamples || sameSamples) entries.push_back(e);
    if (swapsAxes(source.applied)) swapEntryValues(entries, kXResolution, kYResolution);

    const Pieces pieces = piecesOf(r, page, writtenSize);
    if (pieces.at.empty() || pieces.at.size() != placed.size()) return false;
    QByteArray offsets(qsizetype(4 * placed.size()), '\0');
    for (std::size_t k = 0; k < placed.size(); ++k)
        io::putTiff32(p.kept.littleEndian, offsets.data() + 4 * k, std::uint32_t(placed[k]));
    for (const auto& e : page) {
        if (!describesWrittenSamples(e.tag)) continue;
        KeptSource::Entry k = writtenEntry(written, e);
        if (&e == pieces.offsets) {
            k.type = kLong;
            k.inPlace = placed.size() == 1;
            if (k.inPlace)
                std::memcpy(k.field, offsets.constData(), 4);
            else
                k.moved = offsets;
        }
        entries.push_back(std::move(k));
    }
    p.directories.push_back(p.writeDirectory(entries));
    p.entryCounts.push_back(entries.size());
    return p.end <= UINT32_MAX;
}

std::uint64_t KeptFile::size() const {
    return parts_->end;
}

QByteArray KeptFile::finish() {
    Parts& p = *parts_;
    if (p.directories.empty()) return {};
    const bool little = p.kept.littleEndian;
    // The chain: the header points at the first page, each page at the next.
    char at[4];
    io::putTiff32(little, at, std::uint32_t(p.directories.front()));
    p.write(4, QByteArrayView(at, 4));
    for (std::size_t i = 0; i + 1 < p.directories.size(); ++i) {
        io::putTiff32(little, at, std::uint32_t(p.directories[i + 1]));
        p.write(p.directories[i] + 2 + 12 * std::uint64_t(p.entryCounts[i]), QByteArrayView(at, 4));
    }
    if (p.fd >= 0) {
        // Old pixel data no strip took, at the end of what is kept, is zeros.
        if (::ftruncate(p.fd, off_t(p.end)) != 0) failWrite(errno);
        return {};
    }
    if (!p.kept.cameraSizesSwapped)
        for (const KeptSource::Page& page : p.kept.pages)
            if (page.exifDirectory && swapsAxes(page.applied))
                metadata::swapExifDirectoryDimensions(p.bytes, *page.exifDirectory);
    return std::move(p.bytes);
}

void swapCameraSizes(QByteArray& source, const KeptSource& kept) {
    for (const KeptSource::Page& page : kept.pages)
        if (page.exifDirectory && swapsAxes(page.applied))
            metadata::swapExifDirectoryDimensions(source, *page.exifDirectory);
}

std::optional<QByteArray> withSourceMetadata(const QByteArray& written, const KeptSource& kept) {
    if (!kept.unusable.isEmpty()) return std::nullopt;
    const auto reader = Reader::open(written);
    if (!reader || reader->littleEndian() != kept.littleEndian) return std::nullopt;
    const auto pages = pageDirectories(*reader);
    if (!pages || pages->size() != kept.pages.size()) return std::nullopt;
    const auto writtenSize = std::uint64_t(written.size());
    KeptFile file(kept);
    for (std::size_t i = 0; i < pages->size(); ++i) {
        const Pieces pieces = piecesOf(*reader, (*pages)[i], writtenSize);
        std::vector<std::uint64_t> placed;
        for (std::size_t k = 0; k < pieces.at.size(); ++k) {
            if (std::uint64_t(pieces.at[k]) + pieces.length[k] > writtenSize) return std::nullopt;
            placed.push_back(file.placePixels(
                QByteArrayView(written.constData() + pieces.at[k], pieces.length[k])));
        }
        if (!file.addPage(written, i, placed)) return std::nullopt;
    }
    return file.finish();
}

QByteArray keepMetadata(const QByteArray& written, const KeptSource& kept, TurnNotes* notes) {
    if (auto rebuilt = withSourceMetadata(written, kept)) {
        if (notes) notes->metadataNotices << kept.notices;
        return *std::move(rebuilt);
    }
    if (notes)
        notes->metadataNotices << QStringLiteral(
                                      "the TIFF's tags are kept as libtiff copies them: %1")
                                      .arg(kept.unusable.isEmpty()
                                               ? QStringLiteral("its pages could not be matched")
                                               : kept.unusable);
    return written;
}

}  // namespace tarnwick::tiff
