// SPDX-License-Identifier: MIT
#pragma once
// Private to the engine: the boxes of a HEIF still-picture file (HEIC, AVIF)
// that a lossless turn reads and changes, with every place in the file that
// holds an offset. The one reader of HEIF container bytes.

#include <QByteArray>
#include <QByteArrayView>
#include <QtEndian>
#include <cstdint>
#include <optional>
#include <vector>

namespace tarnwick::heif {

constexpr std::uint32_t fourCC(const char (&code)[5]) {
    return std::uint32_t(std::uint8_t(code[0])) << 24 | std::uint32_t(std::uint8_t(code[1])) << 16 |
           std::uint32_t(std::uint8_t(code[2])) << 8 | std::uint32_t(std::uint8_t(code[3]));
}

// The big-endian 32-bit field at `at`, which the caller has checked lies
// inside `bytes`.
inline std::uint32_t bigEndian32At(QByteArrayView bytes, std::uint64_t at) {
    return qFromBigEndian<quint32>(bytes.data() + at);
}

// Where a box lies: its first byte, its whole size and that of its header
// (size, type, and for full boxes version and flags).
struct BoxSpan {
    std::uint32_t type = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t header = 0;
    std::uint64_t end() const { return offset + size; }
    std::uint64_t body() const { return offset + header; }
};

struct Item {
    std::uint32_t id = 0;
    std::uint32_t type = 0;  // 'hvc1', 'av01', 'grid', 'Exif', 'mime', ...
    QByteArray contentType;  // of a 'mime' item: "application/rdf+xml" for XMP
};

// An item's data: construction method 0 counts from the file's start, 1 from
// the start of idat's data, 2 from another item's data.
struct Location {
    std::uint32_t itemId = 0;
    int constructionMethod = 0;
    std::uint16_t dataReference = 0;
    std::uint64_t baseOffset = 0;
    std::uint64_t baseOffsetAt = 0;  // where the field lies in the file; 0 when absent
    struct Extent {
        std::uint64_t offset = 0;
        std::uint64_t offsetAt = 0;  // 0 when the field is absent (offset size 0)
        std::uint64_t length = 0;    // 0: to the end of the data it counts in
    };
    std::vector<Extent> extents;
};

struct Reference {
    std::uint32_t type = 0;  // 'thmb', 'auxl', 'dimg', 'cdsc', ...
    std::uint32_t from = 0;
    std::vector<std::uint32_t> to;
};

struct Association {
    bool essential = false;
    std::uint16_t index = 0;  // 1-based into ipco's properties; 0 means none
};

struct ItemProperties {
    std::uint32_t itemId = 0;
    std::vector<Association> associations;
};

struct Layout {
    std::uint64_t fileSize = 0;
    std::uint32_t majorBrand = 0;
    std::vector<std::uint32_t> compatibleBrands;
    BoxSpan meta, iloc, iprp, ipco, ipma;
    std::optional<BoxSpan> idat;
    std::uint32_t primaryItem = 0;
    std::vector<Item> items;
    std::vector<Location> locations;
    std::vector<Reference> references;
    std::vector<BoxSpan> properties;  // ipco's children, in order
    std::vector<ItemProperties> itemProperties;
    // How ipma and iloc spell their fields, for writing them back.
    // Every ipma box, `ipma` the first; the version and flags that spell
    // the associations of them all.
    std::vector<BoxSpan> associationBoxes;
    int ipmaVersion = 0;
    std::uint32_t ipmaFlags = 0;
    int ilocOffsetSize = 0, ilocLengthSize = 0, ilocBaseOffsetSize = 0;

    const Item* item(std::uint32_t id) const;
    const Location* location(std::uint32_t id) const;
    const ItemProperties* propertiesOf(std::uint32_t id) const;
    bool hasBrand(std::uint32_t brand) const;
};

// Whether the first bytes are an ftyp box naming a HEIF still-picture or
// sequence brand.
bool looksLikeHeif(QByteArrayView head);

// Reads and checks the whole box structure: every box inside the file and
// inside its parent, every item's data inside the file, one primary picture
// item, references without loops, property indexes inside ipco, at most one
// rotation and one mirror per item. Image sequences are refused. Throws
// ImageError(Stage::Load) with the reason.
Layout readLayout(QByteArrayView file);

}  // namespace tarnwick::heif
