// SPDX-License-Identifier: MIT
#pragma once
// Private to the TIFF codec.
//
// libtiff writes a turned page's samples and the tags that describe them,
// but it knows only the tags it knows, and it moves every block it copies:
// maker notes whose offsets count from the start of the file then point at
// the wrong bytes. So a turned file is put together again here: every byte
// of the source that is not a page's pixel data stays at the offset it had,
// the new strips go where the old ones were (or after the end), and each
// page gets a new directory holding the source's entries as they were,
// except those that describe the samples, which come from libtiff's page.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/core/transform.h"
#include "engine/formats/formattable.h"

namespace tarnwick::tiff {

struct KeptSource {
    // Empty when the source cannot be rebuilt this way, and why.
    QString unusable;
    bool littleEndian = true;
    std::uint64_t size = 0;
    struct Segment {
        std::uint64_t at = 0;
        QByteArray bytes;
    };
    std::vector<Segment> segments;  // the source outside the pages' pixel data
    struct Range {
        std::uint64_t begin = 0;
        std::uint64_t end = 0;
    };
    std::vector<Range> holes;  // the pages' pixel data: sorted, apart
    struct Entry {
        std::uint16_t tag = 0;
        std::uint16_t type = 0;
        std::uint32_t count = 0;
        char field[4] = {};             // the value or where it is, in the file's byte order
        QByteArray moved;               // a value that lay in pixel data, to be written anew
        bool inPlace = true;            // `field` is the value itself
        bool qualifiesSamples = false;  // kept only while the samples keep their form
    };
    struct Page {
        std::vector<Entry> entries;  // those taken from the source, by tag
        std::optional<std::uint32_t> exifDirectory;
        Transform applied = Transform::Identity;
        // Photometric, samples per pixel, their sizes and format: tags that
        // qualify the samples (their ranges, inks) hold only while it stays.
        QByteArray samples;
    };
    std::vector<Page> pages;
    QStringList notices;  // what of the source could not be kept, said per file
    // Set once the camera directories' sizes and focal-plane resolutions
    // are swapped in `segments` themselves, for pages turned a quarter.
    bool cameraSizesSwapped = false;
};

// What of `source` (a classic TIFF) a turn keeps; `turn` and `applyStored`
// as the turn request gives them.
KeptSource keepSourceMetadata(const QByteArray& source, Transform turn, bool applyStored);

// The most of a file outside its pixel data that metadataOfFile reads.
inline constexpr std::uint64_t kMostKeptBytes = std::uint64_t{32} << 20;

// The bytes of the TIFF file `fd` (of `size` bytes) that keepSourceMetadata
// reads, at their offsets: all but the pages' pixel data (`pixels`, as
// libtiff lists it), whose room is neither read nor written, so that it
// stays out of memory. Values that lie inside it are read all the same.
// Empty, with `reason` set, when the rest is too large to hold.
QByteArray metadataOfFile(int fd, std::uint64_t size, std::vector<KeptSource::Range> pixels,
                          QString* reason);

// Swaps the camera directories' sizes and focal-plane resolutions of the
// pages `kept` turns a quarter, in `source` (what `kept` was taken from).
void swapCameraSizes(QByteArray& source, const KeptSource& kept);

// A turned file put together from the source's kept bytes and libtiff's
// pages, in memory or written into an open file as it goes.
class KeptFile {
  public:
    // In memory.
    explicit KeptFile(const KeptSource& kept);
    // Into `fd`, an empty file open for writing, which the camera sizes are
    // not swapped in: `kept` must hold them swapped (cameraSizesSwapped).
    // Throws ImageError.
    KeptFile(const KeptSource& kept, int fd);
    ~KeptFile();
    KeptFile(const KeptFile&) = delete;
    KeptFile& operator=(const KeptFile&) = delete;

    // Where the next strip or tile goes (and is written): in the source's
    // old pixel data, in order, or after the end.
    std::uint64_t placePixels(QByteArrayView data);
    // Page `index` of `written`, libtiff's turned file, whose strips or tiles
    // were placed at `placed`, in order: its directory, with the source's
    // entries. False when the two do not match, or the file would pass the
    // 4 GiB a classic TIFF addresses.
    bool addPage(const QByteArray& written, std::size_t index,
                 const std::vector<std::uint64_t>& placed);
    // The bytes the file holds so far.
    std::uint64_t size() const;
    // The pages chained, once all are added: the whole file in memory (empty
    // for one written into a file, which is then complete).
    QByteArray finish();

  private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// `written` (libtiff's turned file) with the source's metadata put back;
// nullopt when the two do not match page for page.
std::optional<QByteArray> withSourceMetadata(const QByteArray& written, const KeptSource& kept);

// The file a turn writes: `written` with the source's metadata, or as
// libtiff wrote it, said in `notes`, where that cannot be.
QByteArray keepMetadata(const QByteArray& written, const KeptSource& kept, TurnNotes* notes);

}  // namespace tarnwick::tiff
