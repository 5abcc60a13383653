// SPDX-License-Identifier: MIT
#include "engine/formats/heif/boxes.h"

#include <QString>
#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <set>

#include "engine/core/image.h"

namespace tarnwick::heif {
namespace {

// Every structural refusal goes through here, so each message shares one prefix and Stage::Load.
// Being [[noreturn]], it can end a path where a value would otherwise have to be returned.
[[noreturn]] void damaged(const QString& why) {
    throw ImageError(Stage::Load, QStringLiteral("The HEIF file is damaged: %1").arg(why));
}

QString typeName(std::uint32_t type) {
    QString name;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = char((type >> shift) & 0xFF);
        name += (c >= 0x20 && c < 0x7F) ? QChar::fromLatin1(c) : QLatin1Char('?');
    }
    return name;
}

// Big-endian fields read from one box's body, never past its end.
class FieldReader {
  public:
    // Reads from the body's first byte up to the box's end. The second form reads any range; there
    // `box` only names the box in messages.
    FieldReader(QByteArrayView file, const BoxSpan& box)
        : file_(file), at_(box.body()), end_(box.end()), box_(box.type) {}
    FieldReader(QByteArrayView file, std::uint64_t from, std::uint64_t end, std::uint32_t box)
        : file_(file), at_(from), end_(end), box_(box) {}

    std::uint64_t position() const { return at_; }
    // Never underflows: read checks the width against this before moving `at_`.
    std::uint64_t left() const { return end_ - at_; }

    // Widths of 0 (the field is absent, reads 0), 1, 2, 4 and 8 bytes.
    std::uint64_t read(int width) {
        // Checked before any byte is read, so a cut-off field throws instead of taking bytes from
        // the next box. Width 0 reads nothing and returns 0, which is how iloc fields of size 0
        // come out as 0.
        if (std::uint64_t(width) > left())
            damaged(
                QStringLiteral("the %1 box ends in the middle of its fields").arg(typeName(box_)));
        std::uint64_t value = 0;
        // High byte first: 00 00 01 2C read at width 4 gives 300.
        for (int i = 0; i < width; ++i)
            value = value << 8 | std::uint8_t(file_[qsizetype(at_ + std::uint64_t(i))]);
        at_ += std::uint64_t(width);
        return value;
    }
    // The casts lose nothing, because each helper asks for exactly as many bytes as its type
    // holds.
    std::uint32_t read32() { return std::uint32_t(read(4)); }
    std::uint16_t read16() { return std::uint16_t(read(2)); }
    std::uint8_t read8() { return std::uint8_t(read(1)); }
    // A string ended by NUL, or by the box's end where a writer left the
    // NUL out.
    QByteArray readString() {
        // The NUL is consumed but not kept. A leading NUL gives an empty string. With no NUL, the
        // rest of the box becomes the string.
        QByteArray text;
        while (left() > 0) {
            const char c = char(read8());
            if (c == '\0') break;
            text.append(c);
        }
        return text;
    }

  private:
    QByteArrayView file_;
    std::uint64_t at_, end_;
    std::uint32_t box_;
};

// The box starting at `offset`, which must end by `limit`.
BoxSpan boxAt(QByteArrayView file, std::uint64_t offset, std::uint64_t limit, bool topLevel) {
    BoxSpan box;
    box.offset = offset;
    // The header reader is bounded by `limit`, so a box's size and type are never read from beyond
    // its parent. The 8-byte check comes first, so read never throws here.
    FieldReader head(file, offset, limit, 0);
    if (head.left() < 8) damaged(QStringLiteral("a box header is cut off"));
    const std::uint32_t size32 = head.read32();
    box.type = head.read32();
    box.header = 8;
    // A compact size of 1 means a 64-bit size follows the type, which makes the header 16 bytes.
    if (size32 == 1) {
        if (head.left() < 8) damaged(QStringLiteral("a box header is cut off"));
        box.size = head.read(8);
        box.header = 16;
    } else if (size32 == 0 && topLevel) {
        box.size = limit - offset;  // the last box, to the end of the file
    } else {
        // A 0 met inside another box also lands here and is refused just below.
        box.size = size32;
    }
    // Inside another box a size of 0 would end wherever that box ends, and
    // follow it when it grows: only the file's last box may say so.
    if (box.size == 0) damaged(QStringLiteral("a box inside another has no size"));
    // A uuid box has a 16-byte extended type after its compact header. It is counted as header so
    // that body() skips it.
    if (box.type == fourCC("uuid")) box.header += 16;
    // Checked after the uuid widening, so a uuid box too short for its extended type is refused
    // here as well.
    if (box.size < box.header)
        damaged(
            QStringLiteral("the %1 box is smaller than its own header").arg(typeName(box.type)));
    // Compared against limit - offset rather than offset + size, so a huge 64-bit size cannot wrap
    // around. For example, offset 100, limit 1000 and size 901 is refused.
    if (box.size > limit - offset)
        damaged(QStringLiteral("the %1 box runs past the end of %2")
                    .arg(typeName(box.type), limit == std::uint64_t(file.size())
                                                 ? QStringLiteral("the file")
                                                 : QStringLiteral("the box holding it")));
    return box;
}

// The boxes inside [from, end), in order.
std::vector<BoxSpan> children(QByteArrayView file, std::uint64_t from, std::uint64_t end,
                              bool topLevel = false) {
    // The boxes must tile the range exactly. Every size is at least its 8-byte header, so `at`
    // always grows. Trailing bytes too short for a header, or a box overrunning `end`, throw.
    std::vector<BoxSpan> boxes;
    for (std::uint64_t at = from; at < end;) {
        boxes.push_back(boxAt(file, at, end, topLevel));
        at = boxes.back().end();
    }
    return boxes;
}

// Reads the four bytes just before the body, so `box` must already be a full box: every caller
// passes one. The word 0x01000003 gives version 1 and flags 3.
std::pair<int, std::uint32_t> versionAndFlags(QByteArrayView file, const BoxSpan& box) {
    FieldReader fields(file, box.offset + box.header - 4, box.end(), box.type);
    const std::uint32_t word = fields.read32();
    return {int(word >> 24), word & 0xFFFFFF};
}

// A full box: the same span with its version and flags counted as header.
BoxSpan asFullBox(const BoxSpan& box) {
    // The four bytes of version and flags move from body to header. A box whose size cannot hold
    // them is refused.
    BoxSpan full = box;
    full.header += 4;
    if (full.header > full.size)
        damaged(
            QStringLiteral("the %1 box is smaller than its own header").arg(typeName(box.type)));
    return full;
}

void readItems(QByteArrayView file, const BoxSpan& iinf, Layout& layout) {
    const int version = versionAndFlags(file, iinf).first;
    FieldReader fields(file, iinf);
    // The entry count is 16 bits in version 0 and 32 bits otherwise.
    const std::uint64_t count = fields.read(version == 0 ? 2 : 4);
    // The entries are read as boxes filling the rest of iinf. The count is only a lower bound:
    // extra entries are read too.
    const std::vector<BoxSpan> entries = children(file, fields.position(), iinf.end());
    if (entries.size() < count) damaged(QStringLiteral("the item list is cut off"));
    std::set<std::uint32_t> seen;
    for (const BoxSpan& entry : entries) {
        // Only infe children describe items; any other child is passed over.
        if (entry.type != fourCC("infe")) continue;
        const BoxSpan infe = asFullBox(entry);
        const int infeVersion = versionAndFlags(file, infe).first;
        FieldReader item(file, infe);
        Item read;
        // From infe version 2 on, the entry holds an id, a protection index and an item type.
        // Version 3 widens the id to 32 bits. Older entries give only a 16-bit id and leave the
        // type 0.
        if (infeVersion >= 2) {
            read.id = std::uint32_t(item.read(infeVersion == 2 ? 2 : 4));
            item.read16();  // protection index
            read.type = item.read32();
            // Only mime items have their strings read. The name comes first and is dropped; the
            // content type follows it.
            if (read.type == fourCC("mime")) {
                item.readString();  // the item's name
                read.contentType = item.readString();
            }
        } else {
            read.id = item.read16();
        }
        // Ids must be unique, so that Layout::item finds one item per id.
        if (!seen.insert(read.id).second)
            damaged(QStringLiteral("item %1 is described twice").arg(read.id));
        layout.items.push_back(read);
    }
}

void readLocations(QByteArrayView file, const BoxSpan& iloc, Layout& layout) {
    const int version = versionAndFlags(file, iloc).first;
    if (version > 2) damaged(QStringLiteral("the item locations have an unknown version"));
    FieldReader fields(file, iloc);
    // Each byte holds two four-bit sizes: offset and length, then base offset and index. The index
    // nibble counts only from version 1 on.
    const std::uint8_t sizes = fields.read8(), moreSizes = fields.read8();
    layout.ilocOffsetSize = sizes >> 4;
    layout.ilocLengthSize = sizes & 15;
    layout.ilocBaseOffsetSize = moreSizes >> 4;
    const int indexSize = version >= 1 ? moreSizes & 15 : 0;
    // Only 0, 4 and 8 are accepted. A size of 0 means the field is absent and reads as 0.
    for (const int size :
         {layout.ilocOffsetSize, layout.ilocLengthSize, layout.ilocBaseOffsetSize, indexSize})
        if (size != 0 && size != 4 && size != 8)
            damaged(QStringLiteral("the item locations have a field size of %1 bytes").arg(size));
    // The item count and each item id are 16 bits before version 2 and 32 bits from then on.
    const std::uint64_t count = fields.read(version < 2 ? 2 : 4);
    for (std::uint64_t i = 0; i < count; ++i) {
        Location location;
        location.itemId = std::uint32_t(fields.read(version < 2 ? 2 : 4));
        // The construction method is the low four bits of a 16-bit field present from version 1
        // on. In version 0 it stays 0, counting from the file's start.
        if (version >= 1) location.constructionMethod = fields.read16() & 15;
        location.dataReference = fields.read16();
        // The position is taken before the read, so the field can later be rewritten in place; it
        // is recorded only when the field is present.
        if (layout.ilocBaseOffsetSize) location.baseOffsetAt = fields.position();
        location.baseOffset = fields.read(layout.ilocBaseOffsetSize);
        const std::uint16_t extents = fields.read16();
        for (std::uint16_t e = 0; e < extents; ++e) {
            Location::Extent extent;
            // The extent index is read to step past it and is not kept.
            fields.read(indexSize);
            if (layout.ilocOffsetSize) extent.offsetAt = fields.position();
            extent.offset = fields.read(layout.ilocOffsetSize);
            extent.length = fields.read(layout.ilocLengthSize);
            location.extents.push_back(extent);
        }
        layout.locations.push_back(std::move(location));
    }
}

// Each child of iref is one reference: its box type is the kind of reference, followed by the
// source id, a 16-bit count and the target ids. Ids are 16 bits in version 0 and 32 bits
// otherwise.
void readReferences(QByteArrayView file, const BoxSpan& iref, Layout& layout) {
    const int version = versionAndFlags(file, iref).first;
    const int idSize = version == 0 ? 2 : 4;
    for (const BoxSpan& box : children(file, iref.body(), iref.end())) {
        FieldReader fields(file, box);
        Reference reference;
        reference.type = box.type;
        reference.from = std::uint32_t(fields.read(idSize));
        const std::uint16_t count = fields.read16();
        for (std::uint16_t i = 0; i < count; ++i)
            reference.to.push_back(std::uint32_t(fields.read(idSize)));
        layout.references.push_back(std::move(reference));
    }
}

// This box's version and flags are merged into the layout as the largest version and the union of
// flags, so that writing back uses a spelling wide enough for every box.
void readAssociations(QByteArrayView file, const BoxSpan& ipma, Layout& layout) {
    const auto [version, flags] = versionAndFlags(file, ipma);
    layout.ipmaVersion = std::max(layout.ipmaVersion, version);
    layout.ipmaFlags |= flags;
    FieldReader fields(file, ipma);
    const std::uint32_t count = fields.read32();
    for (std::uint32_t i = 0; i < count; ++i) {
        ItemProperties entry;
        // Item ids are 16 bits in version 0 and 32 bits from version 1 on.
        entry.itemId = std::uint32_t(fields.read(version < 1 ? 2 : 4));
        const std::uint8_t associations = fields.read8();
        for (int a = 0; a < associations; ++a) {
            // Flag bit 0 chooses 16-bit words with a 15-bit index; otherwise words are 8 bits with
            // a 7-bit index. The top bit marks the property essential. For example, 0x83 gives
            // essential index 3, and 0x8005 gives essential index 5.
            const std::uint16_t word = (flags & 1) ? fields.read16() : fields.read8();
            const int indexBits = (flags & 1) ? 15 : 7;
            entry.associations.push_back(
                {bool(word >> indexBits), std::uint16_t(word & ((1u << indexBits) - 1))});
        }
        layout.itemProperties.push_back(std::move(entry));
    }
}

void readProperties(QByteArrayView file, const BoxSpan& iprp, Layout& layout) {
    int ipcoCount = 0, ipmaCount = 0;
    for (const BoxSpan& box : children(file, iprp.body(), iprp.end())) {
        if (box.type == fourCC("ipco")) {
            // Only the last ipco is kept, but more than one is refused below.
            layout.ipco = box;
            layout.properties = children(file, box.body(), box.end());
            ++ipcoCount;
        } else if (box.type == fourCC("ipma")) {
            // One box per version and flags may follow the first; all are
            // read so that every association is checked.
            if (ipmaCount++ == 0) layout.ipma = asFullBox(box);
            // The ipma box is stored as a full box, so its span starts its body after version and
            // flags.
            layout.associationBoxes.push_back(asFullBox(box));
            readAssociations(file, asFullBox(box), layout);
        }
    }
    // Exactly one ipco and at least one ipma are required; anything else is refused.
    if (ipcoCount != 1 || ipmaCount == 0)
        damaged(QStringLiteral("it has %1 property containers and %2 property association boxes "
                               "where one of each is expected")
                    .arg(ipcoCount)
                    .arg(ipmaCount));
}

void readMeta(QByteArrayView file, Layout& layout) {
    const auto [version, flags] = versionAndFlags(file, layout.meta);
    (void)flags;
    // Only version 0 of meta is read.
    if (version != 0) damaged(QStringLiteral("the meta box has an unknown version"));
    bool handler = false, primary = false, locations = false, items = false, properties = false;
    for (const BoxSpan& box : children(file, layout.meta.body(), layout.meta.end())) {
        switch (box.type) {
            // After the 32-bit pre_defined field comes the handler type, which must be 'pict'. A
            // later hdlr decides over an earlier one.
            case fourCC("hdlr"): {
                FieldReader fields(file, asFullBox(box));
                fields.read32();
                handler = fields.read32() == fourCC("pict");
                break;
            }
            case fourCC("pitm"): {
                const BoxSpan pitm = asFullBox(box);
                FieldReader fields(file, pitm);
                layout.primaryItem =
                    std::uint32_t(fields.read(versionAndFlags(file, pitm).first == 0 ? 2 : 4));
                primary = true;
                break;
            }
            case fourCC("iinf"):
                readItems(file, asFullBox(box), layout);
                items = true;
                break;
            case fourCC("iloc"):
                layout.iloc = asFullBox(box);
                readLocations(file, layout.iloc, layout);
                locations = true;
                break;
            case fourCC("iref"):
                readReferences(file, asFullBox(box), layout);
                break;
            case fourCC("iprp"):
                layout.iprp = box;
                readProperties(file, box, layout);
                properties = true;
                break;
            // Only idat's span is kept: checkLocations measures construction-method-1 data against
            // its body.
            case fourCC("idat"):
                layout.idat = box;
                break;
            // Other children of meta are passed over.
            default:
                break;
        }
    }
    // A missing 'pict' handler is reported first. After that, the first missing part is named, in
    // the order primary item, item list, locations, properties.
    if (!handler) damaged(QStringLiteral("its meta box does not describe pictures"));
    if (!primary || !items || !locations || !properties)
        damaged(QStringLiteral("its meta box lacks the %1")
                    .arg(!primary     ? QStringLiteral("primary item")
                         : !items     ? QStringLiteral("item list")
                         : !locations ? QStringLiteral("item locations")
                                      : QStringLiteral("item properties")));
}

void checkLocations(const Layout& layout) {
    const auto outside = [](std::uint32_t id) {
        damaged(QStringLiteral("the data of item %1 lies outside the file").arg(id));
    };
    for (const Location& location : layout.locations) {
        // A data reference other than 0 points outside this file, so it is refused.
        if (location.dataReference != 0)
            damaged(QStringLiteral("the data of item %1 is in another file").arg(location.itemId));
        std::uint64_t limit = 0;
        // Method 0 is bounded by the file's size. Method 1 is bounded by idat's body, or 0 when
        // there is no idat. Method 2 is skipped, and any other method is refused.
        if (location.constructionMethod == 0)
            limit = layout.fileSize;
        else if (location.constructionMethod == 1)
            limit = layout.idat ? layout.idat->size - layout.idat->header : 0;
        else if (location.constructionMethod == 2)
            continue;  // counts inside other items, which are checked themselves
        else
            damaged(QStringLiteral("item %1 is built in an unknown way").arg(location.itemId));
        // An item with no extents has no data here, so it counts as lying outside.
        if (location.extents.empty()) outside(location.itemId);
        for (const Location::Extent& extent : location.extents) {
            // If the sum wraps, start ends up below baseOffset. Length is compared with limit -
            // start to avoid a second sum. For example, limit 1000, base 900, offset 50 and length
            // 60 gives start 950 and 60 > 50, so it is refused; a length of 0 passes.
            const std::uint64_t start = location.baseOffset + extent.offset;
            if (start < location.baseOffset || start > limit || extent.length > limit - start)
                outside(location.itemId);
        }
    }
}

void checkReferences(const Layout& layout) {
    // All reference kinds are merged into one graph of item ids.
    std::map<std::uint32_t, std::vector<std::uint32_t>> edges;
    for (const Reference& reference : layout.references)
        for (const std::uint32_t to : reference.to) edges[reference.from].push_back(to);
    // 0: not reached, 1: on the current path, 2: done.
    std::map<std::uint32_t, int> state;
    // A depth-first walk with the three states. Meeting an item still on the current path means a
    // loop. A self-reference 5→5 is found at once: item 5 is in state 1 when its own edge is
    // checked. Depth is capped at 64 to bound the recursion.
    const std::function<void(std::uint32_t, int)> visit = [&](std::uint32_t id, int depth) {
        if (depth > 64) damaged(QStringLiteral("its item references nest too deeply"));
        state[id] = 1;
        for (const std::uint32_t to : edges[id]) {
            if (state[to] == 1)
                damaged(QStringLiteral("the references of item %1 run in a loop").arg(to));
            if (state[to] == 0) visit(to, depth + 1);
        }
        state[id] = 2;
    };
    for (const auto& [from, to] : edges)
        if (state[from] == 0) visit(from, 0);
}

void checkProperties(const Layout& layout) {
    for (const ItemProperties& entry : layout.itemProperties) {
        int rotations = 0, mirrors = 0;
        for (const Association& association : entry.associations) {
            // Index 0 names no property and is passed over.
            if (association.index == 0) continue;
            // Indexes are 1-based, so an index equal to the number of properties is the last one
            // and is still valid.
            if (association.index > layout.properties.size())
                damaged(QStringLiteral("item %1 names property %2 of %3")
                            .arg(entry.itemId)
                            .arg(association.index)
                            .arg(layout.properties.size()));
            const std::uint32_t type = layout.properties[association.index - 1].type;
            // Rotations and mirrors are counted per association entry, by the type of the property
            // named.
            rotations += type == fourCC("irot");
            mirrors += type == fourCC("imir");
        }
        if (rotations > 1 || mirrors > 1)
            damaged(
                QStringLiteral("item %1 has more than one %2")
                    .arg(entry.itemId)
                    .arg(rotations > 1 ? QStringLiteral("rotation") : QStringLiteral("mirror")));
    }
}

// Brands of still-picture files.
constexpr std::array kStillBrands{fourCC("heic"), fourCC("heix"), fourCC("heim"), fourCC("heis"),
                                  fourCC("mif1"), fourCC("mif2"), fourCC("avif"), fourCC("avio"),
                                  fourCC("MiHE"), fourCC("MiHB"), fourCC("miaf")};
// Brands of image-sequence files. Here they only lead to the refusal in sequence().
constexpr std::array kSequenceBrands{fourCC("hevc"), fourCC("hevx"), fourCC("hevm"),
                                     fourCC("hevs"), fourCC("msf1"), fourCC("avis")};

template <std::size_t N>
bool anyOf(const std::array<std::uint32_t, N>& set, const Layout& layout) {
    return std::any_of(set.begin(), set.end(), [&](std::uint32_t b) { return layout.hasBrand(b); });
}

// After the major brand, the minor version is skipped. Then as many whole four-byte compatible
// brands as fit are read; one to three trailing bytes are ignored.
void readBrands(QByteArrayView file, const BoxSpan& ftyp, Layout& layout) {
    FieldReader fields(file, ftyp);
    layout.majorBrand = fields.read32();
    fields.read32();  // minor version
    while (fields.left() >= 4) layout.compatibleBrands.push_back(fields.read32());
}

[[noreturn]] void sequence() {
    throw ImageError(Stage::Load,
                     QStringLiteral("The HEIF file is an image sequence, which is not turned: "
                                    "only still pictures are"));
}

}  // namespace

// A linear search returning the first match. readItems keeps item ids unique.
const Item* Layout::item(std::uint32_t id) const {
    for (const Item& i : items)
        if (i.id == id) return &i;
    return nullptr;
}

// A linear search; the first location with this id is returned.
const Location* Layout::location(std::uint32_t id) const {
    for (const Location& l : locations)
        if (l.itemId == id) return &l;
    return nullptr;
}

const ItemProperties* Layout::propertiesOf(std::uint32_t id) const {
    for (const ItemProperties& p : itemProperties)
        if (p.itemId == id) return &p;
    return nullptr;
}

// A brand counts whether it is the major brand or one of the compatible ones.
bool Layout::hasBrand(std::uint32_t brand) const {
    return majorBrand == brand || std::find(compatibleBrands.begin(), compatibleBrands.end(),
                                            brand) != compatibleBrands.end();
}

// Sequence brands are accepted too, so that readLayout can refuse a sequence with its own message.
bool looksLikeHeif(QByteArrayView head) {
    if (head.size() < 16 || head.sliced(4, 4) != QByteArrayView("ftyp")) return false;
    const std::uint64_t size =
        std::min<std::uint64_t>(bigEndian32At(head, 0), std::uint64_t(head.size()));
    // Brand slots start at 8 with the major brand; the step of 8 then skips the minor version at
    // 12. The scan ends at the ftyp's size or the bytes given, whichever is smaller. With a size
    // of 24, slots 8, 16 and 20 are checked.
    for (qsizetype at = 8; at + 4 <= qsizetype(size); at += at == 8 ? 8 : 4) {
        const std::uint32_t brand = bigEndian32At(head, std::uint64_t(at));
        for (const std::uint32_t known : kStillBrands)
            if (brand == known) return true;
        for (const std::uint32_t known : kSequenceBrands)
            if (brand == known) return true;
    }
    return false;
}

Layout readLayout(QByteArrayView file) {
    Layout layout;
    layout.fileSize = std::uint64_t(file.size());
    // The file's top-level boxes must tile it exactly, and ftyp must come first.
    const std::vector<BoxSpan> top = children(file, 0, layout.fileSize, true);
    if (top.empty() || top.front().type != fourCC("ftyp"))
        throw ImageError(Stage::Load, QStringLiteral("Not a HEIF file"));
    readBrands(file, top.front(), layout);
    int metas = 0;
    bool tracks = false;
    for (const BoxSpan& box : top) {
        if (box.type == fourCC("meta")) {
            // Only the last meta is kept, but more than one is refused below.
            layout.meta = asFullBox(box);
            ++metas;
        }
        tracks |= box.type == fourCC("moov");
    }
    // A moov box means tracks. Without any meta, a sequence brand gets the sequence message rather
    // than "no meta box".
    if (tracks || (metas == 0 && anyOf(kSequenceBrands, layout))) sequence();
    if (metas != 1)
        damaged(metas == 0 ? QStringLiteral("it has no meta box")
                           : QStringLiteral("it has more than one meta box"));
    readMeta(file, layout);
    if (!layout.item(layout.primaryItem))
        damaged(
            QStringLiteral("its primary item %1 is not among its items").arg(layout.primaryItem));
    // The checks run only after meta has been read in full, since a location may count in an idat
    // met after iloc.
    checkLocations(layout);
    checkReferences(layout);
    checkProperties(layout);
    return layout;
}

}  // namespace tarnwick::heif
