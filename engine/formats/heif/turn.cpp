// SPDX-License-Identifier: MIT
#include "engine/formats/heif/turn.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "engine/metadata/exifedit.h"
#include "engine/metadata/xmpedit.h"

namespace tarnwick::heif {
namespace {

// Thrown inside this file when a change cannot be made safely; turned into
// the reason the caller re-encodes for.
struct Unsafe {
    // turnByProperties returns this reason in place of a file, and the caller shows it when it
    // re-encodes or refuses the turn.
    QString reason;
};

// Writes the low `width` bytes of value, most significant first, and drops any higher bytes
// without a check. For example, 0x1234 with width 1 appends only 0x34. putBE is the checked form.
void appendBE(QByteArray& out, std::uint64_t value, int width) {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
        out.append(char((value >> shift) & 0xFF));
}

// Overwrites bytes already in `out` and refuses a value wider than the field. With width 4, a
// value of 2^32 shifted right by 32 is nonzero and throws. Width 8 skips the test, because a
// 64-bit shift would be undefined.
void putBE(QByteArray& out, std::uint64_t at, std::uint64_t value, int width) {
    if (width < 8 && value >> (width * 8))
        throw Unsafe{QStringLiteral("an item's data would move past what its offset field holds")};
    for (int i = 0; i < width; ++i)
        out[qsizetype(at) + i] = char((value >> ((width - 1 - i) * 8)) & 0xFF);
}

// Reads one unsigned byte. The caller must already know that `at` lies inside the file.
std::uint8_t byteAt(QByteArrayView file, std::uint64_t at) {
    return std::uint8_t(file[qsizetype(at)]);
}

// A rewritten box's size, in the size field the original used.
void setBoxSize(QByteArray& box, std::uint64_t size) {
    // A size field of 1 means a 64-bit size follows the type, at byte 8. A size of 0 means the box
    // runs to the end of the file, so it is left as it is.
    const std::uint32_t size32 = bigEndian32At(box, 0);
    if (size32 == 1)
        putBE(box, 8, size, 8);
    else if (size32 != 0)
        putBE(box, 0, size, 4);
}

// The item types that turn on their own. Any other type, such as Exif or mime, turns only through
// a picture it belongs to.
bool isPicture(std::uint32_t type) {
    switch (type) {
        case fourCC("hvc1"):
        case fourCC("av01"):
        case fourCC("grid"):
        case fourCC("iovl"):
        case fourCC("iden"):
        case fourCC("jpeg"):
        case fourCC("avc1"):
        case fourCC("vvc1"):
        case fourCC("j2k1"):
        case fourCC("unci"):
            return true;
        default:
            return false;
    }
}

// Every picture the file shows: the primary one, the others of a burst or a
// stereo pair, and what belongs to each (thumbnails, alpha and depth maps).
// The inputs of a derived picture (the tiles of a grid, the layers of an
// overlay) are not among them, nor what belongs to such an input: the
// derived picture turns as one.
std::set<std::uint32_t> turningItems(const Layout& layout) {
    // Targets of dimg references are the inputs of a derived picture. The walk below never turns
    // them.
    std::set<std::uint32_t> inputs;
    // Maps each thumbnail or auxiliary item to the pictures it belongs to. thmb and auxl
    // references run from the belonging item to its owners.
    std::map<std::uint32_t, std::vector<std::uint32_t>> owners;
    for (const Reference& reference : layout.references) {
        if (reference.type == fourCC("dimg"))
            inputs.insert(reference.to.begin(), reference.to.end());
        if (reference.type == fourCC("thmb") || reference.type == fourCC("auxl"))
            owners[reference.from].insert(owners[reference.from].end(), reference.to.begin(),
                                          reference.to.end());
    }
    // References run in no loop (the layout is refused otherwise); the
    // depth bound only keeps that promise from being this walk's to trust.
    const std::function<bool(std::uint32_t, std::size_t)> turns = [&](std::uint32_t id,
                                                                      std::size_t depth) {
        // An input of a derived picture stops the walk with false, even when it is a picture type
        // or has owners of its own.
        if (inputs.count(id) || depth > layout.items.size()) return false;
        // An item with owners turns when any owner turns, followed up the chain. For example, the
        // thumbnail of an alpha map of the primary picture is reached in two steps.
        if (const auto found = owners.find(id); found != owners.end())
            return std::any_of(found->second.begin(), found->second.end(),
                               [&](std::uint32_t owner) { return turns(owner, depth + 1); });
        // An item with no owners turns only if it is the primary or one of the picture types. An
        // Exif item with no thmb or auxl reference never turns.
        const Item* item = layout.item(id);
        return id == layout.primaryItem || (item && isPicture(item->type));
    };
    // The primary picture is always in the set, even when the walk would reject it.
    std::set<std::uint32_t> items{layout.primaryItem};
    for (const Item& item : layout.items)
        if (turns(item.id, 0)) items.insert(item.id);
    return items;
}

// Folds an item's irot and imir associations, in association order, into one Orientation. A null
// entry gives the default Orientation. An order that one Orientation cannot express throws Unsafe.
Orientation readOrientation(QByteArrayView file, const Layout& layout,
                            const ItemProperties* entry) {
    Orientation orientation;
    if (!entry) return orientation;
    bool transformed = false;
    for (const Association& association : entry->associations) {
        if (association.index == 0) continue;
        const BoxSpan& box = layout.properties[association.index - 1];
        // A turn replaces irot and imir and appends the new ones at the end. A clean aperture that
        // came after them would then come before them, cropping a different region, so that order
        // is refused.
        if (box.type == fourCC("clap") && transformed)
            throw Unsafe{QStringLiteral("a picture's clean aperture comes after its rotation")};
        if (box.type != fourCC("irot") && box.type != fourCC("imir")) continue;
        if (box.size - box.header < 1)
            throw Unsafe{QStringLiteral("a rotation or mirror property is empty")};
        const std::uint8_t value = byteAt(file, box.body());
        if (box.type == fourCC("irot")) {
            // Only rotation followed by mirror maps onto one Orientation, and new associations are
            // written in that same order.
            if (orientation.mirrorAxis >= 0)
                throw Unsafe{QStringLiteral("a picture's mirror comes before its rotation")};
            // Only the low two bits count: an irot byte of 5 reads as one anticlockwise quarter.
            orientation.anticlockwiseQuarters = value & 3;
        } else {
            // A mirrorAxis of 0 or more marks a mirror as present, and that is the test used here
            // and in turnedAssociations.
            orientation.mirrorAxis = value & 1;
        }
        transformed = true;
    }
    return orientation;
}

// ipco's properties with the rotation and mirror boxes a turn needs added
// where ipco does not hold them already.
class PropertyBoxes {
  public:
    // Keeps a view of the file and a reference to the layout, so both must outlive this object.
    PropertyBoxes(QByteArrayView file, const Layout& layout) : file_(file), layout_(layout) {}

    // Returns the 1-based ipco index of a box of `type` whose single body byte is `value`. The
    // answer comes from the cache, else from an existing matching box, else from a new box
    // appended to added_. For example, with 20 properties and one box already added, a new box
    // gets index 20 + 9/9 + 1 = 22.
    std::uint16_t indexOf(std::uint32_t type, int value) {
        const auto key = std::make_pair(type, value);
        if (const auto known = found_.find(key); known != found_.end()) return known->second;
        for (std::size_t i = 0; i < layout_.properties.size(); ++i) {
            const BoxSpan& box = layout_.properties[i];
            // Only the minimal form, an 8-byte header and one body byte, is reused, which is the
            // same form new boxes take.
            if (box.type == type && box.size == 9 && box.header == 8 &&
                byteAt(file_, box.body()) == value)
                return found_[key] = std::uint16_t(i + 1);
        }
        const std::size_t index = layout_.properties.size() + added_.size() / 9 + 1;
        // A larger index does not fit the 15 bits that the wide ipma form leaves beside the
        // essential flag.
        if (index > 0x7FFF) throw Unsafe{QStringLiteral("the file has too many properties")};
        appendBE(added_, 9, 4);
        appendBE(added_, type, 4);
        added_.append(char(value));
        return found_[key] = std::uint16_t(index);
    }
    // The new boxes go after ipco's existing children, so the indexes of the old properties stay
    // valid.
    const QByteArray& added() const { return added_; }

  private:
    QByteArrayView file_;
    const Layout& layout_;
    // Caching by type and value lets every turning item that needs the same rotation share one
    // box.
    std::map<std::pair<std::uint32_t, int>, std::uint16_t> found_;
    QByteArray added_;
};

// Copies every association entry, adds empty entries for turning items that have none, and sorts
// them by item id. Each turning item then loses its irot and imir and gains boxes for its composed
// orientation. The boxes this adds through `boxes` must be written into ipco together with these
// entries.
std::vector<ItemProperties> turnedAssociations(QByteArrayView file, const Layout& layout,
                                               Transform requested, PropertyBoxes& boxes) {
    const std::set<std::uint32_t> turning = turningItems(layout);
    std::vector<ItemProperties> entries = layout.itemProperties;
    for (const std::uint32_t id : turning)
        if (!layout.propertiesOf(id)) entries.push_back({id, {}});
    std::sort(entries.begin(), entries.end(),
              [](const ItemProperties& a, const ItemProperties& b) { return a.itemId < b.itemId; });
    // Written back as one box, which the several a file may have are merged
    // into: an item in two of them would have two lists.
    for (std::size_t i = 1; i < entries.size(); ++i)
        if (entries[i].itemId == entries[i - 1].itemId)
            throw Unsafe{QStringLiteral("an item's properties are associated twice")};
    for (ItemProperties& entry : entries) {
        if (!turning.count(entry.itemId)) continue;
        // An Unsafe thrown from here aborts the whole turn, not just this item.
        const Orientation before = readOrientation(file, layout, &entry);
        // The stored orientation is composed with the request, then mapped back to quarters and an
        // axis.
        const Orientation after = orientationOf(compose(transformOf(before), requested));
        std::erase_if(entry.associations, [&](const Association& a) {
            // Index 0 names no property, so it is kept untouched.
            if (a.index == 0) return false;
            const std::uint32_t type = layout.properties[a.index - 1].type;
            return type == fourCC("irot") || type == fourCC("imir");
        });
        // An identity result adds nothing, and the item is left with no turn properties.
        if (after.anticlockwiseQuarters)
            entry.associations.push_back(
                {true, boxes.indexOf(fourCC("irot"), after.anticlockwiseQuarters)});
        // imir is appended after irot, so the order that readOrientation requires holds when the
        // file is read again.
        if (after.mirrorAxis >= 0)
            entry.associations.push_back({true, boxes.indexOf(fourCC("imir"), after.mirrorAxis)});
        // ipma stores the association count in one byte.
        if (entry.associations.size() > 255)
            throw Unsafe{QStringLiteral("a picture has too many properties")};
    }
    return entries;
}

// Writes all entries as a single ipma box, keeping the version and flags of the file's ipma. It
// switches to 2-byte associations when any index exceeds 127, which is the most the 7 bits of the
// 1-byte form hold.
QByteArray writeIpma(QByteArrayView file, const Layout& layout,
                     const std::vector<ItemProperties>& entries) {
    std::uint32_t flags = layout.ipmaFlags;
    for (const ItemProperties& entry : entries)
        for (const Association& a : entry.associations)
            if (a.index > 127) flags |= 1;
    QByteArray box;
    const std::uint64_t sizeField = layout.ipma.header - 4;  // 8, or 16 with a large size
    // The original size and type fields are copied so the box keeps its size form. setBoxSize then
    // writes the real size into them.
    box.append(file.sliced(qsizetype(layout.ipma.offset), qsizetype(sizeField)).toByteArray());
    // The version goes in the top byte and the flags in the lower three.
    appendBE(box, std::uint32_t(layout.ipmaVersion) << 24 | flags, 4);
    appendBE(box, entries.size(), 4);
    for (const ItemProperties& entry : entries) {
        // Version 0 stores item ids in 2 bytes, so a larger id cannot be written.
        if (layout.ipmaVersion < 1 && entry.itemId > 0xFFFF)
            throw Unsafe{QStringLiteral("an item number does not fit the property associations")};
        appendBE(box, entry.itemId, layout.ipmaVersion < 1 ? 2 : 4);
        appendBE(box, entry.associations.size(), 1);
        for (const Association& a : entry.associations) {
            // With flag bit 1 set, an association is the essential bit above a 15-bit index.
            // Without it, the essential bit sits above a 7-bit index.
            if (flags & 1)
                appendBE(box, std::uint32_t(a.essential) << 15 | a.index, 2);
            else
                appendBE(box, std::uint32_t(a.essential) << 7 | a.index, 1);
        }
    }
    setBoxSize(box, std::uint64_t(box.size()));
    return box;
}

// Rebuilds iprp by copying the original bytes that lie between the boxes it replaces. ipco gains
// the added property boxes, the new ipma takes the place of the first association box listed, and
// every later association box is dropped.
QByteArray writeIprp(QByteArrayView file, const Layout& layout, const QByteArray& addedProperties,
                     const QByteArray& ipma) {
    const auto slice = [&](std::uint64_t from, std::uint64_t to) {
        return file.sliced(qsizetype(from), qsizetype(to - from)).toByteArray();
    };
    // Appending after ipco's last child leaves every existing property index as it was.
    QByteArray ipco = slice(layout.ipco.offset, layout.ipco.end()) + addedProperties;
    setBoxSize(ipco, std::uint64_t(ipco.size()));
    // Every other child of iprp stays as it is, in its place; the ipma
    // boxes become one, where the first stood.
    std::vector<std::pair<const BoxSpan*, const QByteArray*>> replaced{{&layout.ipco, &ipco}};
    // Replacing a box with this empty array deletes it from the output.
    const QByteArray none;
    for (const BoxSpan& box : layout.associationBoxes)
        replaced.emplace_back(&box, replaced.size() == 1 ? &ipma : &none);
    // Sorting by offset lets one pass copy the gaps in file order, with `at` only moving forward.
    std::sort(replaced.begin(), replaced.end(),
              [](const auto& a, const auto& b) { return a.first->offset < b.first->offset; });
    // The iprp header is copied as it is, and its size is set once the body is complete.
    QByteArray iprp = slice(layout.iprp.offset, layout.iprp.body());
    std::uint64_t at = layout.iprp.body();
    for (const auto& [box, replacement] : replaced) {
        iprp += slice(at, box->offset);
        iprp += *replacement;
        at = box->end();
    }
    iprp += slice(at, layout.iprp.end());
    setBoxSize(iprp, std::uint64_t(iprp.size()));
    return iprp;
}

// Moves every absolute item data offset that points past the rewritten
// property box by `delta`.
void moveOffsets(QByteArray& out, const Layout& layout, std::int64_t delta) {
    // Only positions at or past the old iprp end shift. For example, with delta 18 and an iprp
    // that ended at 900, an extent at 5000 becomes 5018.
    const std::uint64_t changedFrom = layout.iprp.offset, changedTo = layout.iprp.end();
    const auto moved = [&](std::uint64_t at) {
        return at >= changedTo ? std::uint64_t(std::int64_t(at) + delta) : at;
    };
    for (const Location& location : layout.locations) {
        // Only construction method 0 addresses the file directly, so only its offsets are moved
        // here.
        if (location.constructionMethod != 0) continue;
        // When the base offset moves, the extents relative to it move with it and are not
        // rewritten.
        const bool baseMoves = location.baseOffsetAt && location.baseOffset >= changedTo;
        if (baseMoves)
            putBE(out, moved(location.baseOffsetAt), location.baseOffset + std::uint64_t(delta),
                  layout.ilocBaseOffsetSize);
        for (const Location::Extent& extent : location.extents) {
            const std::uint64_t start = location.baseOffset + extent.offset;
            // A zero length means the extent runs to the end of the file.
            const std::uint64_t end =
                extent.length ? start + extent.length : std::max(start, layout.fileSize);
            // Data that overlaps the old iprp would be split by the rewrite, so the turn is
            // refused.
            if (start < changedTo && end > changedFrom)
                throw Unsafe{
                    QStringLiteral("an item's data lies inside the properties that change")};
            // Data before iprp stays where it is, and data under a moved base has already shifted.
            if (baseMoves || start < changedTo) continue;
            // Without a recorded position for the offset field, there is nowhere to write the new
            // offset.
            if (!extent.offsetAt)
                throw Unsafe{QStringLiteral("an item's data offset cannot be moved")};
            // putBE throws if the shifted offset no longer fits the file's offset size.
            putBE(out, moved(extent.offsetAt), extent.offset + std::uint64_t(delta),
                  layout.ilocOffsetSize);
        }
    }
}

// Where each byte of an item's data lies in `out` (a file laid out as
// `layout` says, shifted by `delta` past the properties).
std::vector<std::pair<std::uint64_t, std::uint64_t>> dataRanges(const Layout& layout,
                                                                const Location& location,
                                                                std::int64_t delta,
                                                                std::uint64_t outSize) {
    // Returns (start, length) pairs in the output file for each extent. It returns an empty list
    // for an idat item in a file without idat, and for construction methods other than 0 and 1.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    const auto moved = [&](std::uint64_t at) {
        return at >= layout.iprp.end() ? std::uint64_t(std::int64_t(at) + delta) : at;
    };
    for (const Location::Extent& extent : location.extents) {
        std::uint64_t start = location.baseOffset + extent.offset, limit = outSize;
        // Method 1 offsets count from the start of idat's body, and that body may itself have
        // moved.
        if (location.constructionMethod == 1) {
            if (!layout.idat) return {};
            start += moved(layout.idat->body());
            limit = moved(layout.idat->end());
        } else if (location.constructionMethod == 0) {
            start = moved(start);
        } else {
            return {};
        }
        // A zero length takes the rest of idat's body or of the file. For example, a start of 4000
        // in a 4100-byte output gives a length of 100.
        const std::uint64_t length = extent.length ? extent.length : limit - start;
        ranges.emplace_back(start, length);
    }
    return ranges;
}

// Every item `wanted` picks edited where its data lies: `edit` gets the
// data gathered from its extents and gives it back changed, at the same
// size, or nullopt to leave it. Written back through the same extents, so
// only the changed bytes move.
void editItemsInPlace(QByteArray& out, const Layout& layout, std::int64_t delta,
                      const std::function<bool(const Item&)>& wanted,
                      const std::function<std::optional<QByteArray>(const QByteArray&)>& edit) {
    for (const Item& item : layout.items) {
        const Location* location = layout.location(item.id);
        // An item with no iloc entry has no data to edit.
        if (!wanted(item) || !location) continue;
        const auto ranges = dataRanges(layout, *location, delta, std::uint64_t(out.size()));
        QByteArray data;
        for (const auto& [start, length] : ranges)
            data += out.mid(qsizetype(start), qsizetype(length));
        const std::optional<QByteArray> edited = edit(data);
        // Data of another size would not fit the extents, so the item is left untouched.
        if (!edited || edited->size() != data.size()) continue;
        // `at` walks the edited buffer in the same range order used to gather it, and only the
        // bytes that differ are written.
        qsizetype at = 0;
        for (const auto& [start, length] : ranges)
            for (std::uint64_t i = 0; i < length; ++i, ++at)
                if ((*edited)[at] != data[at]) out[qsizetype(start + i)] = (*edited)[at];
    }
}

void resetExifItems(QByteArray& out, const Layout& layout, std::int64_t delta) {
    // An Exif item starts with a 4-byte count of bytes to skip before the TIFF data. The
    // orientation is reset after that point and the prefix is put back, so the size is unchanged.
    editItemsInPlace(
        out, layout, delta, [](const Item& item) { return item.type == fourCC("Exif"); },
        [](const QByteArray& payload) -> std::optional<QByteArray> {
            const std::optional<qsizetype> tiffStart = exifTiffStart(payload);
            if (!tiffStart) return std::nullopt;
            QByteArray tiff = payload.sliced(*tiffStart);
            // When the editor reports no change, the item is not written.
            if (!resetExifOrientation(tiff)) return std::nullopt;
            return payload.first(*tiffStart) + tiff;
        });
}

// The size the primary picture is shown at once turned: its coded size
// (ispe), cut to its clean aperture, swapped by an odd number of quarter
// turns; nullopt when the file does not say.
std::optional<QSize> shownSizeAfter(QByteArrayView file, const Layout& layout,
                                    const Orientation& after) {
    const ItemProperties* entry = layout.propertiesOf(layout.primaryItem);
    if (!entry) return std::nullopt;
    std::optional<QSize> size;
    for (const Association& association : entry->associations) {
        if (association.index == 0) continue;
        const BoxSpan& box = layout.properties[association.index - 1];
        const std::uint64_t body = box.size - box.header;
        // ispe's width and height follow its 4 bytes of version and flags. The top bit is masked
        // so the int is never negative.
        if (box.type == fourCC("ispe") && body >= 12)
            size = QSize(int(bigEndian32At(file, box.body() + 4) & 0x7FFFFFFF),
                         int(bigEndian32At(file, box.body() + 8) & 0x7FFFFFFF));
        // clap gives the width and height as fractions, numerator then denominator, and a clap
        // after ispe replaces its size with the integer quotients. For example, 3000/1 by 2000/1
        // gives 3000 x 2000. A zero denominator keeps the previous size.
        if (box.type == fourCC("clap") && body >= 16) {
            const std::uint32_t widthD = bigEndian32At(file, box.body() + 4),
                                heightD = bigEndian32At(file, box.body() + 12);
            if (widthD && heightD)
                size = QSize(int((bigEndian32At(file, box.body()) / widthD) & 0x7FFFFFFF),
                             int((bigEndian32At(file, box.body() + 8) / heightD) & 0x7FFFFFFF));
        }
    }
    // Only an odd number of quarters swaps the axes, so a half turn keeps 3000 x 2000.
    if (size && after.anticlockwiseQuarters % 2) size->transpose();
    return size;
}

bool isXmp(const Item& item) {
    return item.type == fourCC("mime") && item.contentType == "application/rdf+xml";
}

// Every XMP item's orientation reset and its stated size made the shown
// one, in place: the edits write "1" over a value and exchange two others,
// so a packet never grows; one that shrinks is padded with the white space
// XML allows after its end.
void fitXmpItems(QByteArray& out, const Layout& layout, std::int64_t delta,
                 std::optional<QSize> shown, Transform requested) {
    editItemsInPlace(out, layout, delta, isXmp,
                     [&](const QByteArray& packet) -> std::optional<QByteArray> {
                         QByteArray edited = xmpForShownPicture(packet, shown, requested);
                         // A grown packet cannot be written in place, so that item stays as it
                         // was.
                         if (edited.size() > packet.size()) return std::nullopt;
                         // For example, a 1200-byte packet edited to 1198 bytes gets two spaces,
                         // which keeps it at 1200 for editItemsInPlace.
                         edited.append(QByteArray(packet.size() - edited.size(), ' '));
                         return edited;
                     });
}

}  // namespace

QByteArray xmpForShownPicture(const QByteArray& packet, std::optional<QSize> shown,
                              Transform requested) {
    // Without a shown size, the stated sizes are exchanged whenever the request swaps axes. With a
    // shown size, they are exchanged only when the stated size is not square and its transpose
    // equals the shown size. For example, a stated 4000 x 3000 with a shown 3000 x 4000 swaps,
    // while a stated size already equal to the shown one does not.
    bool swap = swapsAxes(requested);
    if (shown) {
        const std::optional<QSize> stated = metadata::xmpStatedSize(packet);
        swap = stated && stated->width() != stated->height() && stated->transposed() == *shown;
    }
    // Rotate90 makes the editor exchange the two sizes, and Identity leaves them as they are.
    return metadata::editXmpInPacket(packet, swap ? Transform::Rotate90 : Transform::Identity, true)
        .packet;
}

Transform transformOf(const Orientation& orientation) {
    // Anticlockwise quarters, as the clockwise turns this engine counts in.
    static constexpr Transform kRotations[4] = {Transform::Identity, Transform::Rotate270,
                                                Transform::Rotate180, Transform::Rotate90};
    // Masking with 3 keeps the table index in range for any stored value.
    const Transform rotation = kRotations[orientation.anticlockwiseQuarters & 3];
    if (orientation.mirrorAxis < 0) return rotation;
    // Axis 0 gives a vertical flip and any other axis a horizontal one, composed with the
    // rotation.
    return compose(rotation, orientation.mirrorAxis == 0 ? Transform::FlipVertical
                                                         : Transform::FlipHorizontal);
}

Orientation orientationOf(Transform t) {
    // Inverts transformOf by trying combinations, unmirrored ones first. Only mirror -1 and 1 are
    // tried, so axis 0 is never produced. An unmatched transform gives the default Orientation.
    for (int mirror : {-1, 1})
        for (int quarters = 0; quarters < 4; ++quarters)
            if (transformOf({quarters, mirror}) == t) return {quarters, mirror};
    return {};
}

bool deepSamples(QByteArrayView file, const Layout& layout) {
    // Scans every property box in ipco, not only the primary's. It returns true for a pixi channel
    // depth above 8, a nonzero low three bits in byte 17 of an hvcC body, or bit 0x40 in byte 2 of
    // an av1C body.
    for (const BoxSpan& box : layout.properties) {
        const std::uint64_t body = box.size - box.header;
        if (box.type == fourCC("pixi") && body >= 5) {
            const std::uint8_t channels = byteAt(file, box.body() + 4);
            // The channel count comes from the file, so the loop also stops at the body's end to
            // avoid reading past a short box.
            for (std::uint8_t c = 0; c < channels && 5u + c < body; ++c)
                if (byteAt(file, box.body() + 5 + c) > 8) return true;
        }
        if (box.type == fourCC("hvcC") && body > 17 && (byteAt(file, box.body() + 17) & 7) != 0)
            return true;
        if (box.type == fourCC("av1C") && body > 2 && (byteAt(file, box.body() + 2) & 0x40) != 0)
            return true;
    }
    return false;
}

std::optional<Orientation> orientationOfItem(QByteArrayView file, const Layout& layout,
                                             std::uint32_t itemId) {
    // Turns readOrientation's Unsafe into nullopt, so callers outside this file never see that
    // type.
    try {
        return readOrientation(file, layout, layout.propertiesOf(itemId));
    } catch (const Unsafe&) {
        return std::nullopt;
    }
}

std::optional<qsizetype> exifTiffStart(QByteArrayView payload) {
    // For example, a payload beginning 00 00 00 06 gives a start of 10: four bytes of count plus
    // six skipped. The short-payload test comes first, so the subtraction on the next line cannot
    // wrap.
    if (payload.size() < 4) return std::nullopt;
    const std::uint32_t skip = bigEndian32At(payload, 0);
    if (skip > std::uint32_t(payload.size()) - 4) return std::nullopt;
    return 4 + qsizetype(skip);
}

bool resetExifOrientation(QByteArray& tiff) {
    // The EXIF editor's reset rewrites a value where it stands.
    return metadata::editExifInPlace(tiff, Transform::Identity, true, {}).changed;
}

// Works in this order: new associations, then the iprp bytes, then the file spliced around iprp,
// the meta size, moved offsets, and the Exif and XMP edits. The edits come last because they
// locate data through delta. Any Unsafe returns its reason and no file.
std::variant<QByteArray, QString> turnByProperties(QByteArrayView source, const Layout& layout,
                                                   Transform requested) {
    try {
        PropertyBoxes boxes(source, layout);
        const std::vector<ItemProperties> entries =
            turnedAssociations(source, layout, requested, boxes);
        const QByteArray iprp =
            writeIprp(source, layout, boxes.added(), writeIpma(source, layout, entries));
        // delta is how much the file grows. For example, one added 9-byte box and an ipma 4 bytes
        // longer give a delta of 13.
        const std::int64_t delta = std::int64_t(iprp.size()) - std::int64_t(layout.iprp.size);
        QByteArray out;
        out.reserve(qsizetype(std::int64_t(source.size()) + delta));
        out += source.first(qsizetype(layout.iprp.offset));
        out += iprp;
        out += source.sliced(qsizetype(layout.iprp.end()));
        // meta contains iprp, so its header lies before iprp and keeps its offset, while its size
        // grows by delta.
        QByteArray metaHead = out.mid(qsizetype(layout.meta.offset), qsizetype(layout.meta.header));
        setBoxSize(metaHead, std::uint64_t(std::int64_t(layout.meta.size) + delta));
        out.replace(qsizetype(layout.meta.offset), metaHead.size(), metaHead);
        moveOffsets(out, layout, delta);
        resetExifItems(out, layout, delta);
        // When the primary picture's orientation cannot be read, no shown size is passed, and XMP
        // falls back to the request's own axis swap.
        const std::optional<Orientation> before =
            orientationOfItem(source, layout, layout.primaryItem);
        fitXmpItems(out, layout, delta,
                    before ? shownSizeAfter(source, layout,
                                            orientationOf(compose(transformOf(*before), requested)))
                           : std::nullopt,
                    requested);
        return out;
    } catch (const Unsafe& unsafe) {
        return unsafe.reason;
    }
}

}  // namespace tarnwick::heif
