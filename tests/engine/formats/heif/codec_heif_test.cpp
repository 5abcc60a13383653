// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>

#include "engine/formats/heif/boxes.h"
#include "engine/formats/heif/handles.h"
#include "engine/formats/heif/heif.h"
#include "engine/formats/heif/turn.h"
#include "engine/metadata/exifedit.h"
#include "engine/metadata/tagedit.h"
#include "tests/support/imagetest.h"
#include "tests/support/testfiles.h"

namespace tarnwick {
namespace {

using heif::fourCC;
using test::expectedPlace;

using heif::Context;
using heif::Encoder;
using heif::EncodingOptions;
using heif::Handle;
using heif::HeifImage;

// ---- Fixtures, written by libheif's encoder ---------------------------------

struct Recipe {
    const char* name;
    // The coding chooses libheif's encoder. AV1 also gets a speed parameter, and the coding
    // decides whether a picture encoded again is expected to carry the avif brand.
    heif_compression_format coding = heif_compression_HEVC;
    int width = 96, height = 64;
    bool alpha = false;
    heif_orientation orientation = heif_orientation_normal;  // irot/imir written
    // A nonzero value is written as an Exif item holding that orientation. It sits beside any
    // irot/imir, so a file can carry both. After a turn, readers are expected to find 1 in it.
    int exifOrientation = 0;                                 // 0: no Exif item
    bool thumbnail = false;
    // Values above 8 make picture() write 16-bit little-endian samples, and allFixtures() marks
    // the fixture as deep.
    int bits = 8;  // per sample
};

// Smooth ramps with a few sharp edges: enough structure that a wrong turn
// or a lost mirror shows, and coded well at any quality.
HeifImage picture(int width, int height, bool alpha, int xFrom = 0, int yFrom = 0, int bits = 8) {
    // Deep pictures take two bytes per sample, so the byte offset of a sample doubles.
    const bool deep = bits > 8;
    heif_image* raw = nullptr;
    const heif_chroma chroma =
        deep ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
             : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    heif_image_create(width, height, heif_colorspace_RGB, chroma, &raw);
    HeifImage image(raw);
    // The plane is added with the recipe's bit depth. It must exist before heif_image_get_plane
    // can hand back memory to fill.
    heif_image_add_plane(raw, heif_channel_interleaved, width, height, bits);
    int stride = 0;
    // The stride is in bytes and may be wider than a row's samples, so each row is addressed as y
    // * stride and not by width.
    std::uint8_t* plane = heif_image_get_plane(raw, heif_channel_interleaved, &stride);
    const int channels = alpha ? 4 : 3;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The offsets let tiles of one grid sample a single continuous picture: the tile at
            // xFrom 64 continues the ramp where the tile at 0 stops.
            const int gx = x + xFrom, gy = y + yFrom;
            // Per channel: red ramps by 2 per column and wraps through uint8 (column 130 gives 4),
            // green ramps by 3 per row, blue is a checkerboard of 16-pixel squares (x 17, y 0
            // gives 220), and alpha is 0 left of column 20 and 128 + row elsewhere.
            const int values[4] = {std::uint8_t(gx * 2), std::uint8_t(gy * 3),
                                   (gx / 16 + gy / 16) % 2 ? 220 : 30,
                                   std::uint8_t(gx < 20 ? 0 : 128 + gy)};
            for (int c = 0; c < channels; ++c) {
                if (deep) {
                    // Little-endian samples, the low bits filled so no level is lost.
                    const int v = values[c] << (bits - 8) | values[c] >> (16 - bits);
                    // Low byte first, then the high byte, for the _LE chroma chosen above.
                    plane[y * stride + (x * channels + c) * 2] = std::uint8_t(v & 0xFF);
                    plane[y * stride + (x * channels + c) * 2 + 1] = std::uint8_t(v >> 8);
                } else {
                    plane[y * stride + x * channels + c] = std::uint8_t(values[c]);
                }
            }
        }
    return image;
}

// A heif_writer callback. It appends each chunk libheif hands over to the QByteArray passed as
// userdata, and reports success every time.
heif_error collect(heif_context*, const void* data, std::size_t size, void* out) {
    static_cast<QByteArray*>(out)->append(static_cast<const char*>(data), qsizetype(size));
    return {heif_error_Ok, heif_suberror_Unspecified, ""};
}

// Serialises a context into memory through collect(). The writer's first field is the writer API
// version, and `out` is its userdata.
QByteArray written(heif_context* context) {
    QByteArray out;
    heif_writer writer{1, collect};
    heif_context_write(context, &writer, &out);
    return out;
}

// Builds one test file from a recipe with libheif itself. It returns an empty array when no
// encoder exists for the coding or the encode gives no handle, so callers assert that the result
// is not empty.
QByteArray encodeFixture(const Recipe& recipe, const QByteArray& xmp = {}) {
    Context context(heif_context_alloc());
    heif_encoder* rawEncoder = nullptr;
    heif_context_get_encoder_for_format(context.get(), recipe.coding, &rawEncoder);
    Encoder encoder(rawEncoder);
    if (!encoder) return {};
    heif_encoder_set_lossy_quality(encoder.get(), 60);
    if (recipe.coding == heif_compression_AV1)
        heif_encoder_set_parameter(encoder.get(), "speed", "9");
    EncodingOptions options(heif_encoding_options_alloc());
    // The orientation in the encoding options is what makes libheif write the irot/imir
    // properties, rather than turning the samples.
    options->image_orientation = recipe.orientation;
    const HeifImage image = picture(recipe.width, recipe.height, recipe.alpha, 0, 0, recipe.bits);
    heif_image_handle* rawHandle = nullptr;
    heif_context_encode_image(context.get(), image.get(), encoder.get(), options.get(), &rawHandle);
    const Handle handle(rawHandle);
    if (!handle) return {};
    // The thumbnail is scaled to fit 32 pixels and attached to the primary handle. Its own handle
    // is not kept.
    if (recipe.thumbnail)
        heif_context_encode_thumbnail(context.get(), image.get(), handle.get(), encoder.get(),
                                      options.get(), 32, nullptr);
    if (recipe.exifOrientation) {
        const QByteArray exif = metadata::exifWithOrientation(recipe.exifOrientation);
        heif_context_add_exif_metadata(context.get(), handle.get(), exif.constData(),
                                       int(exif.size()));
    }
    if (!xmp.isEmpty())
        heif_context_add_XMP_metadata(context.get(), handle.get(), xmp.constData(),
                                      int(xmp.size()));
    // The fixture's bytes. Any ispe fix-up below edits these in place.
    QByteArray file = written(context.get());
    // libheif 1.15's encoder writes the shown size into ispe where the coded
    // size belongs, once a rotation swaps the two: put it right, so the
    // fixture is what a phone writes.
    if (recipe.orientation >= heif_orientation_rotate_90_cw_then_flip_horizontally)
        for (const heif::BoxSpan& box : heif::readLayout(file).properties)
            if (box.type == fourCC("ispe")) {
                // An ispe body is four bytes of version and flags, then width, then height, so
                // width sits at body + 4 and height at body + 8. This swaps them in every ispe in
                // ipco, the thumbnail's included.
                const QByteArray width = file.mid(qsizetype(box.body()) + 4, 4);
                file.replace(qsizetype(box.body()) + 4, 4, file.mid(qsizetype(box.body()) + 8, 4));
                file.replace(qsizetype(box.body()) + 8, 4, width);
            }
    return file;
}

// ---- A grid picture, its boxes written here over tiles libheif encodes ------

class BoxWriter {
  public:
    // Writes big-endian fields: u16(0x0102) appends 0x01 then 0x02, and u32 is two u16 calls, high
    // half first.
    void u8(std::uint32_t v) { bytes.append(char(v)); }
    void u16(std::uint32_t v) { u8(v >> 8), u8(v & 0xFF); }
    void u32(std::uint32_t v) { u16(v >> 16), u16(v & 0xFFFF); }
    void type(const char* t) { bytes.append(t, 4); }
    // A box whose body `fill` writes.
    void box(const char* t, const std::function<void()>& fill) {
        // The size is not known until `fill` has run, so a zero placeholder is written and patched
        // afterwards.
        const qsizetype start = bytes.size();
        u32(0);
        type(t);
        fill();
        // The size covers the 8-byte header too: a box whose body is one u32 gets 12.
        const std::uint32_t size = std::uint32_t(bytes.size() - start);
        for (int i = 0; i < 4; ++i) bytes[start + i] = char(size >> (24 - 8 * i));
    }
    void fullBox(const char* t, int version, std::uint32_t flags,
                 const std::function<void()>& fill) {
        box(t, [&] {
            // A full box starts with version in the top byte and 24 bits of flags. For example,
            // infe version 2 with flags 1 gives 0x02000001.
            u32(std::uint32_t(version) << 24 | flags);
            fill();
        });
    }
    QByteArray bytes;
};

struct Tile {
    QByteArray hvcC;  // the whole property box
    // The primary item's coded bytes, with its extents joined in iloc order.
    QByteArray data;
};

// Encodes a square, alpha-free tile cut from picture() at the given offset. It keeps only the hvcC
// property box, header and all, and the primary item's data, so gridFixture can rewrap them as
// grid inputs.
Tile encodeTile(int xFrom, int yFrom, int size) {
    Context context(heif_context_alloc());
    heif_encoder* rawEncoder = nullptr;
    heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &rawEncoder);
    Encoder encoder(rawEncoder);
    heif_encoder_set_lossy_quality(encoder.get(), 60);
    const HeifImage image = picture(size, size, false, xFrom, yFrom);
    heif_context_encode_image(context.get(), image.get(), encoder.get(), nullptr, nullptr);
    const QByteArray file = written(context.get());
    const heif::Layout layout = heif::readLayout(file);
    Tile tile;
    for (const heif::Association& a : layout.propertiesOf(layout.primaryItem)->associations) {
        // ipma association indexes count ipco's boxes from 1, hence the - 1 here and wherever
        // properties are looked up.
        const heif::BoxSpan& box = layout.properties[a.index - 1];
        if (box.type == fourCC("hvcC"))
            tile.hvcC = file.mid(qsizetype(box.offset), qsizetype(box.size));
    }
    const heif::Location* location = layout.location(layout.primaryItem);
    // Data is read at baseOffset + offset from the file's start. Extents are appended in the order
    // iloc lists them.
    for (const auto& extent : location->extents)
        tile.data +=
            file.mid(qsizetype(location->baseOffset + extent.offset), qsizetype(extent.length));
    return tile;
}

// A 2 x 2 grid of 64 x 64 tiles, optionally turned already by an irot, its
// properties associated in one box or in two, optionally with a thumbnail
// of its first tile (item 6), which belongs to the tile and not to the grid.
QByteArray gridFixture(int anticlockwiseQuarters, bool associationsSplit = false,
                       bool tileThumbnail = false) {
    // Item 1 is the grid, items 2 to 5 are its tiles in row order, and item 6, when present, is
    // the first tile's thumbnail.
    const std::uint32_t items = tileThumbnail ? 6 : 5;
    constexpr int kTile = 64;
    std::vector<Tile> tiles;
    for (int row = 0; row < 2; ++row)
        for (int column = 0; column < 2; ++column)
            tiles.push_back(encodeTile(column * kTile, row * kTile, kTile));
    const QByteArray descriptor("\0\0\x01\x01\0\x80\0\x80", 8);  // 2 x 2 tiles, 128 x 128
    // The iloc offsets depend on where mdat's data starts, which depends on meta's size. Every
    // field written here has a fixed width, so meta(0) has the size of the final meta and can be
    // built once to measure it.
    const auto meta = [&](std::uint32_t dataStart) {
        BoxWriter w;
        w.fullBox("meta", 0, 0, [&] {
            // hdlr body: pre_defined 0, handler type pict, three reserved words, and an empty name
            // (its terminating zero byte).
            w.fullBox("hdlr", 0, 0,
                      [&] { w.u32(0), w.type("pict"), w.u32(0), w.u32(0), w.u32(0), w.u8(0); });
            w.fullBox("pitm", 0, 0, [&] { w.u16(1); });
            w.fullBox("iinf", 0, 0, [&] {
                w.u16(items);
                for (std::uint32_t id = 1; id <= items; ++id)
                    w.fullBox("infe", 2, id == 1 || id == 6 ? 0 : 1, [&] {
                        // infe version 2 body: item ID, protection index 0, item type, and an
                        // empty name.
                        w.u16(id), w.u16(0), w.type(id == 1 ? "grid" : "hvc1"), w.u8(0);
                    });
            });
            w.fullBox("iref", 0, 0, [&] {
                w.box("dimg", [&] {
                    // dimg from item 1 with four references, to items 2 to 5. Their order is the
                    // grid's row-major tile order.
                    w.u16(1), w.u16(4);
                    for (std::uint32_t id = 2; id <= 5; ++id) w.u16(id);
                });
                // thmb from item 6 to one item, item 2: the thumbnail belongs to the first tile.
                if (tileThumbnail) w.box("thmb", [&] { w.u16(6), w.u16(1), w.u16(2); });
            });
            w.box("iprp", [&] {
                w.box("ipco", [&] {
                    // The four tiles' hvcC boxes become properties 1 to 4, in the order the tiles
                    // were encoded.
                    for (const Tile& tile : tiles) w.bytes += tile.hvcC;                   // 1..4
                    w.fullBox("ispe", 0, 0, [&] { w.u32(kTile), w.u32(kTile); });          // 5
                    w.fullBox("ispe", 0, 0, [&] { w.u32(2 * kTile), w.u32(2 * kTile); });  // 6
                    // irot's one body byte holds the anticlockwise quarter turns in its low two
                    // bits.
                    w.box("irot", [&] { w.u8(std::uint32_t(anticlockwiseQuarters)); });    // 7
                });
                // Some writers give each item a box of its own.
                const auto gridEntry = [&] {
                    // The grid's entry: item 1 with the 128 x 128 ispe (6) and, when turned, irot
                    // (7) flagged essential by the top bit.
                    w.u16(1);
                    w.u8(anticlockwiseQuarters ? 2 : 1), w.u8(6);
                    if (anticlockwiseQuarters) w.u8(0x80 | 7);
                };
                const auto tileEntries = [&] {
                    for (std::uint32_t id = 2; id <= items; ++id)
                        w.u16(id), w.u8(2), w.u8(0x80 | (id == 6 ? 1 : id - 1)), w.u8(5);
                };
                if (associationsSplit) {
                    // Split form: one ipma holding the grid's entry and a second holding the other
                    // items'. A reader has to gather associations from both.
                    w.fullBox("ipma", 0, 0, [&] { w.u32(1), gridEntry(); });
                    w.fullBox("ipma", 0, 0, [&] { w.u32(items - 1), tileEntries(); });
                } else {
                    w.fullBox("ipma", 0, 0, [&] { w.u32(items), gridEntry(), tileEntries(); });
                }
            });
            w.fullBox("iloc", 0, 0, [&] {
                // 0x44 sets offset and length fields to 4 bytes each. The next byte sets base
                // offset size 0. Then comes the item count.
                w.u8(0x44), w.u8(0), w.u16(std::uint16_t(items));
                std::uint32_t at = dataStart;
                for (std::uint32_t id = 1; id <= items; ++id) {
                    const std::uint32_t length = std::uint32_t(
                        id == 1 ? descriptor.size() : tiles[id == 6 ? 0 : id - 2].data.size());
                    // Per item: ID, data reference index 0, one extent, its absolute offset and
                    // its length. Version 0 has no construction method, so offsets count from the
                    // file's start.
                    w.u16(id), w.u16(0), w.u16(1), w.u32(at), w.u32(length);
                    at += length;
                }
            });
        });
        return w.bytes;
    };
    BoxWriter head;
    // ftyp with major brand heic, minor version 0, and compatible brands mif1 and heic.
    head.box("ftyp", [&] { head.type("heic"), head.u32(0), head.type("mif1"), head.type("heic"); });
    // mdat's data begins after ftyp, meta and mdat's own 8-byte header. This is where item 1's
    // offset points.
    const std::uint32_t dataStart =
        std::uint32_t(head.bytes.size() + meta(0).size() + 8);  // past mdat's header
    BoxWriter file;
    file.bytes = head.bytes + meta(dataStart);
    // mdat's contents must follow the iloc order above: descriptor, tiles 2 to 5, then the
    // thumbnail's copy of tile 2.
    file.box("mdat", [&] {
        file.bytes += descriptor;
        for (const Tile& tile : tiles) file.bytes += tile.data;
        if (tileThumbnail) file.bytes += tiles[0].data;
    });
    return file.bytes;
}

// ---- Reading the results back with libheif ---------------------------------

struct Decoded {
    // The primary as libheif shows it, with its transformations applied.
    Image primary;
    Image thumbnail;  // empty when there is none
    // Read from the primary's first Exif item. It stays 0 when there is none.
    int exifOrientation = 0;
};

// Decodes a handle to 8-bit interleaved RGB, or RGBA when the handle has alpha, even for deep
// sources. On a failed decode it records a test failure and returns an empty Image.
Image decodeWithLibheif(heif_image_handle* handle, bool ignoreTransformations = false) {
    const bool alpha = heif_image_handle_has_alpha_channel(handle);
    heif_image* raw = nullptr;
    heif::DecodingOptions options(heif_decoding_options_alloc());
    // True gives the samples as coded, ignoring irot and imir. shownByItsBoxes relies on this to
    // apply them itself.
    options->ignore_transformations = ignoreTransformations;
    const heif_error e = heif_decode_image(
        handle, &raw, heif_colorspace_RGB,
        alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, options.get());
    EXPECT_EQ(e.code, heif_error_Ok) << e.message;
    const HeifImage image(raw);
    Image out;
    if (!image) return out;
    out.layout = alpha ? Image::Layout::Rgba8 : Image::Layout::Rgb8;
    out.width = heif_image_get_width(raw, heif_channel_interleaved);
    out.height = heif_image_get_height(raw, heif_channel_interleaved);
    int stride = 0;
    const std::uint8_t* plane =
        heif_image_get_plane_readonly(raw, heif_channel_interleaved, &stride);
    // Rows are copied one at a time because libheif's stride may include padding that out.stride()
    // does not have.
    out.pixels.resize(std::size_t(out.stride()) * std::size_t(out.height));
    for (int y = 0; y < out.height; ++y)
        std::memcpy(out.pixels.data() + y * out.stride(), plane + y * stride,
                    std::size_t(out.stride()));
    return out;
}

// Reads a file with libheif and collects the primary, its first thumbnail and its first Exif
// orientation. If the primary cannot be found, it returns a Decoded with empty images.
Decoded decodeAll(const QByteArray& file) {
    Decoded decoded;
    Context context(heif_context_alloc());
    // Reading without a copy needs `file` to outlive the context. Both live only for this call.
    const heif_error e = heif_context_read_from_memory_without_copy(
        context.get(), file.constData(), std::size_t(file.size()), nullptr);
    EXPECT_EQ(e.code, heif_error_Ok) << e.message;
    heif_image_handle* rawPrimary = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &rawPrimary).code != heif_error_Ok)
        return decoded;
    const Handle primary(rawPrimary);
    decoded.primary = decodeWithLibheif(primary.get());
    heif_item_id thumbnailId = 0;
    // Only the first thumbnail ID is fetched, so a second thumbnail would go unchecked.
    if (heif_image_handle_get_list_of_thumbnail_IDs(primary.get(), &thumbnailId, 1) == 1) {
        heif_image_handle* rawThumbnail = nullptr;
        heif_image_handle_get_thumbnail(primary.get(), thumbnailId, &rawThumbnail);
        const Handle thumbnail(rawThumbnail);
        decoded.thumbnail = decodeWithLibheif(thumbnail.get());
    }
    heif_item_id exifId = 0;
    if (heif_image_handle_get_list_of_metadata_block_IDs(primary.get(), "Exif", &exifId, 1) == 1) {
        QByteArray exif(qsizetype(heif_image_handle_get_metadata_size(primary.get(), exifId)),
                        '\0');
        heif_image_handle_get_metadata(primary.get(), exifId, exif.data());
        // An Exif item begins with a four-byte offset field. The orientation is read from the
        // bytes after it.
        decoded.exifOrientation = metadata::exifOrientation(exif.mid(4));
    }
    return decoded;
}

// The primary picture as its boxes say readers show it, worked out here and
// not by libheif's transformations: the coded samples, then each rotation
// (anticlockwise quarters) and mirror (libheif's reading of the axis: 0 swaps
// top and bottom) in the order the item lists them. The one check of a
// picture libheif 1.15 refuses to show: a mirror of samples deeper than 8 bits.
// Not for pictures with alpha: libheif 1.15 turns their alpha plane though
// told not to, and then cannot put the two together.
Image shownByItsBoxes(const QByteArray& file) {
    Context context(heif_context_alloc());
    heif_context_read_from_memory_without_copy(context.get(), file.constData(),
                                               std::size_t(file.size()), nullptr);
    heif_image_handle* raw = nullptr;
    heif_context_get_primary_image_handle(context.get(), &raw);
    const Handle primary(raw);
    if (!primary) return {};
    Image shown = decodeWithLibheif(primary.get(), true);
    const heif::Layout layout = heif::readLayout(file);
    // Associations are taken in the order the item lists them, since a mirror before a rotation
    // gives a different picture from the reverse.
    for (const heif::Association& a : layout.propertiesOf(layout.primaryItem)->associations) {
        const heif::BoxSpan& box = layout.properties[a.index - 1];
        // The first body byte holds the setting for both irot (quarters) and imir (axis bit).
        const int value = std::uint8_t(file[qsizetype(box.body())]);
        if (box.type == fourCC("irot"))
            for (int quarter = 0; quarter < (value & 3); ++quarter)
                shown = shown.transformed(Transform::Rotate270);
        if (box.type == fourCC("imir"))
            shown =
                shown.transformed(value & 1 ? Transform::FlipHorizontal : Transform::FlipVertical);
    }
    return shown;
}

// True when any imir is associated with the primary item. Callers use it to skip libheif's
// decoding of deep mirrored pictures.
bool mirrored(const QByteArray& file) {
    const heif::Layout layout = heif::readLayout(file);
    for (const heif::Association& a : layout.propertiesOf(layout.primaryItem)->associations)
        if (layout.properties[a.index - 1].type == fourCC("imir")) return true;
    return false;
}

// Every pixel of `actual` is `source`'s, moved as `t` says.
void expectTurned(const Image& source, Transform t, const Image& actual) {
    // These four transforms exchange the axes, so the result's width and height must be the
    // source's height and width.
    const bool swap = t == Transform::Transpose || t == Transform::Transverse ||
                      t == Transform::Rotate90 || t == Transform::Rotate270;
    ASSERT_EQ(actual.layout, source.layout);
    ASSERT_EQ(actual.width, swap ? source.height : source.width);
    ASSERT_EQ(actual.height, swap ? source.width : source.height);
    const int bpp = source.bytesPerPixel();
    // Mismatches are counted over the whole picture rather than stopping at the first, so a
    // failure reports one summary.
    int wrong = 0;
    for (int y = 0; y < source.height; ++y)
        for (int x = 0; x < source.width; ++x) {
            // Each source pixel's destination comes from the shared test helper, so the check does
            // not depend on the engine's own transform code.
            const Point to = expectedPlace(t, source.width, source.height, x, y);
            wrong += std::memcmp(&source.pixels[std::size_t(y * source.stride() + x * bpp)],
                                 &actual.pixels[std::size_t(to.y * actual.stride() + to.x * bpp)],
                                 std::size_t(bpp)) != 0;
        }
    EXPECT_EQ(wrong, 0) << "pixels not where the turn puts them";
}

// The data of every item but Exif, byte for byte, by item number.
std::map<std::uint32_t, QByteArray> codedData(const QByteArray& file) {
    const heif::Layout layout = heif::readLayout(file);
    std::map<std::uint32_t, QByteArray> data;
    for (const heif::Location& location : layout.locations) {
        if (layout.item(location.itemId)->type == fourCC("Exif")) continue;
        for (const auto& extent : location.extents) {
            const std::uint64_t from = location.baseOffset + extent.offset +
                                       (location.constructionMethod == 1 ? layout.idat->body() : 0);
            data[location.itemId] += file.mid(qsizetype(from), qsizetype(extent.length));
        }
    }
    return data;
}

// libheif's and vips's own programs read the file and agree on its size.
void expectToolsRead(const QString& path, int width, int height) {
    // Each program must finish within 60 seconds with exit code 0. Failures are recorded but do
    // not stop the test. Stderr is attached to the failure message.
    const auto run = [](const QString& program, const QStringList& args) {
        QProcess p;
        p.start(program, args);
        EXPECT_TRUE(p.waitForFinished(60000)) << program.toStdString();
        EXPECT_EQ(p.exitCode(), 0)
            << program.toStdString() << ": " << p.readAllStandardError().toStdString();
        return p.readAllStandardOutput();
    };
    run("heif-info", {path});
    const QString png = path + ".png";
    // heif-convert writes a PNG, which Qt then reads back to check the shown size.
    run("heif-convert", {path, png});
    const QImage converted(png);
    EXPECT_EQ(converted.size(), QSize(width, height)) << "heif-convert";
    // With [autorotate], vips reports the width after applying the orientation, which should match
    // libheif's shown width.
    const QByteArray header = run("vipsheader", {"-f", "width", path + "[autorotate]"});
    EXPECT_EQ(header.trimmed().toInt(), width) << "vips";
    // vips avg decodes every pixel, so a file whose header reads but whose data does not still
    // fails here.
    run("vips", {"avg", path});
}

// Fields follow Recipe's order: name, coding, width, height, alpha, orientation, Exif orientation,
// thumbnail, bits. Tests pick recipes by index: 2 is rotated (coded 96 x 64, shown 64 x 96), 3 has
// both irot and imir, and 6 has a thumbnail, Exif and a rotation.
const Recipe kRecipes[] = {
    {"plain"},
    {"exif orientation", heif_compression_HEVC, 96, 64, false, heif_orientation_normal, 6},
    {"rotated", heif_compression_HEVC, 96, 64, false, heif_orientation_rotate_90_cw},
    {"rotated and mirrored", heif_compression_HEVC, 96, 64, false,
     heif_orientation_rotate_90_cw_then_flip_horizontally},
    {"mirrored", heif_compression_HEVC, 96, 64, false, heif_orientation_flip_vertically},
    {"alpha", heif_compression_HEVC, 96, 64, true},
    {"thumbnail", heif_compression_HEVC, 96, 64, false, heif_orientation_rotate_180, 3, true},
    {"avif", heif_compression_AV1, 96, 64, true, heif_orientation_rotate_270_cw, 8, true},
    // Debian 12's aom cannot encode AV1 deeper than 8 bits, so HEVC alone.
    {"10-bit", heif_compression_HEVC, 96, 64, false, heif_orientation_normal, 6, false, 10},
    {"10-bit rotated and mirrored", heif_compression_HEVC, 96, 64, false,
     heif_orientation_rotate_90_cw_then_flip_vertically, 0, false, 10},
};

// deep and alpha decide which comparisons the turn test can make for a fixture.
struct Fixture {
    std::string name;
    QByteArray bytes;
    bool deep = false;
    bool alpha = false;
};

std::vector<Fixture> allFixtures() {
    std::vector<Fixture> fixtures;
    for (const Recipe& recipe : kRecipes)
        fixtures.push_back({recipe.name, encodeFixture(recipe), recipe.bits > 8, recipe.alpha});
    // Grid fixtures are 8-bit without alpha, so deep and alpha keep their false defaults.
    fixtures.push_back({"grid", gridFixture(0)});
    fixtures.push_back({"rotated grid", gridFixture(1)});
    fixtures.push_back({"grid associated in two boxes", gridFixture(3, true)});
    fixtures.push_back({"grid whose tile has a thumbnail", gridFixture(0, false, true)});
    return fixtures;
}

// ---- The lossless turn -----------------------------------------------------

TEST(HeifTurn, EveryFixtureTurnsEveryWayByItsPropertiesAlone) {
    QTemporaryDir dir;
    for (const Fixture& fixture : allFixtures()) {
        SCOPED_TRACE(fixture.name);
        ASSERT_FALSE(fixture.bytes.isEmpty());
        ASSERT_TRUE(heif::sniff(fixture.bytes));
        // deepSamples must agree with the recipe's bit depth, since it decides which pictures the
        // test leaves to the engine alone.
        ASSERT_EQ(heif::deepSamples(fixture.bytes, heif::readLayout(fixture.bytes)), fixture.deep);
        // libheif 1.15 refuses to mirror samples deeper than 8 bits; every
        // other picture it shows as the boxes say, which checks the check.
        const auto libheifShows = [&](const QByteArray& file) {
            // False only for a deep picture carrying a mirror. For those, libheif's decoding is
            // skipped.
            return !fixture.deep || !mirrored(file);
        };
        // Alpha fixtures get no box-derived picture, so the pixel checks against it are skipped
        // for them.
        const Image sourceShown = fixture.alpha ? Image{} : shownByItsBoxes(fixture.bytes);
        const Decoded source = libheifShows(fixture.bytes) ? decodeAll(fixture.bytes) : Decoded{};
        if (libheifShows(fixture.bytes) && !fixture.alpha) {
            // Where libheif can show the source, its picture must equal the one worked out from
            // the boxes. This confirms shownByItsBoxes before it is trusted for the deep mirrored
            // cases.
            EXPECT_EQ(source.primary.pixels, sourceShown.pixels);
        }
        const auto sourceData = codedData(fixture.bytes);
        for (const Transform t : kAllTransforms) {
            SCOPED_TRACE(transformName(t).toStdString());
            TurnNotes notes;
            TurnRequest request(t);
            request.notes = &notes;
            CodecOptions options;
            // With losslessOnly, a turn that would need encoding again throws ImageError, so every
            // fixture has to be turned by its properties alone.
            options.losslessOnly = true;
            const QByteArray turned = heif::transform(fixture.bytes, request, options);
            EXPECT_FALSE(notes.reencoded);
            // Every coded byte stays the same. Only the properties and the Exif may change.
            EXPECT_EQ(codedData(turned), sourceData);
            // The properties grow by two small boxes at most.
            EXPECT_LE(turned.size(), fixture.bytes.size() + 40);
            // The engine's own decoder shows what the boxes say, whether
            // libheif can or not.
            const Image engine = heif::decode(turned, {});
            if (!fixture.alpha) {
                const Image shown = shownByItsBoxes(turned);
                expectTurned(sourceShown, t, shown);
                EXPECT_EQ(engine.pixels, shown.pixels);
            }
            // From here on, results come from libheif, which must be able to show both the source
            // and the turned file.
            if (!libheifShows(turned) || !libheifShows(fixture.bytes)) continue;
            const Decoded result = decodeAll(turned);
            EXPECT_EQ(engine.pixels, result.primary.pixels);
            expectTurned(source.primary, t, result.primary);
            if (!source.thumbnail.pixels.empty())
                expectTurned(source.thumbnail, t, result.thumbnail);
            // A source with Exif orientation should come out with 1, and one without Exif should
            // still have none.
            EXPECT_EQ(result.exifOrientation, source.exifOrientation ? 1 : 0);
            // The transform's number is in the file name, so each tool reads a separate file per
            // fixture and turn.
            const QString path = dir.filePath(QString::fromStdString(fixture.name) + "-" +
                                              QString::number(int(t)) + ".heic");
            test::writeFile(path, turned);
            expectToolsRead(path, result.primary.width, result.primary.height);
        }
    }
}

// Turning back returns the very same file, and four quarter turns leave no
// trace: the properties are reused, not piled up.
// What belongs to an input of a derived picture stays as it is: the input
// does not turn, the derived picture does.
TEST(HeifTurn, WhatBelongsToATileDoesNotTurn) {
    // Grid 0 with the thumbnail on tile 2, turned by Transpose, which needs both a rotation and a
    // mirror.
    const QByteArray turned =
        heif::transform(gridFixture(0, false, true), TurnRequest(Transform::Transpose), {});
    const heif::Layout layout = heif::readLayout(turned);
    const auto transformative = [&](std::uint32_t id) {
        int count = 0;
        for (const heif::Association& a : layout.propertiesOf(id)->associations) {
            const std::uint32_t type = layout.properties[a.index - 1].type;
            count += type == fourCC("irot") || type == fourCC("imir");
        }
        return count;
    };
    // The grid gets exactly one irot and one imir, while tile 2 and the thumbnail item 6 get none.
    EXPECT_EQ(transformative(1), 2);
    EXPECT_EQ(transformative(2), 0);
    EXPECT_EQ(transformative(6), 0);
}

TEST(HeifTurn, TurnsComposeIntoOneRotationAndMirror) {
    // Recipe 3 already carries an irot and an imir on the primary.
    const QByteArray source = encodeFixture(kRecipes[3]);
    for (const Transform t : kAllTransforms) {
        SCOPED_TRACE(transformName(t).toStdString());
        const QByteArray there = heif::transform(source, TurnRequest(t), {});
        const QByteArray back = heif::transform(there, TurnRequest(inverse(t)), {});
        const heif::Layout layout = heif::readLayout(back);
        int transformative = 0;
        for (const auto& a : layout.propertiesOf(layout.primaryItem)->associations) {
            const std::uint32_t type = layout.properties[a.index - 1].type;
            transformative += type == fourCC("irot") || type == fourCC("imir");
        }
        // After a turn and its inverse, there are still exactly two transformative associations.
        // The existing properties are rewritten rather than new ones appended.
        EXPECT_EQ(transformative, 2);
        // No encoding happens, so libheif's pixels match the source's exactly, not just closely.
        EXPECT_EQ(decodeAll(back).primary.pixels, decodeAll(source).primary.pixels);
    }
    QByteArray turned = source;
    for (int i = 0; i < 4; ++i)
        turned = heif::transform(turned, TurnRequest(Transform::Rotate90), {});
    // After four quarter turns, the file may grow by at most 18 bytes over the source.
    EXPECT_LE(turned.size(), source.size() + 18);
    EXPECT_EQ(decodeAll(turned).primary.pixels, decodeAll(source).primary.pixels);
}

// An XMP packet as cameras write it: the orientation and the size in one of
// the two forms, with the usual padding before its end.
QByteArray xmpPacket(bool asAttributes, QSize stated) {
    const QByteArray width = QByteArray::number(stated.width()),
                     height = QByteArray::number(stated.height());
    QByteArray description =
        "<rdf:Description rdf:about=\"\" xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" "
        "xmlns:exif=\"http://ns.adobe.com/exif/1.0/\"";
    // Cameras write these values either as attributes of rdf:Description or as child elements.
    // Both forms must be edited. Orientation 6 is written either way.
    if (asAttributes)
        description += " tiff:Orientation=\"6\" exif:PixelXDimension=\"" + width +
                       "\" exif:PixelYDimension=\"" + height + "\"/>";
    else
        description += "><tiff:Orientation>6</tiff:Orientation><exif:PixelXDimension>" + width +
                       "</exif:PixelXDimension><exif:PixelYDimension>" + height +
                       "</exif:PixelYDimension></rdf:Description>";
    // The 200 spaces of padding leave room to edit inside the packet, which the XMP test expects
    // to keep its length.
    return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">" +
           description + "</rdf:RDF></x:xmpmeta>\n" + QByteArray(200, ' ') +
           "\n<?xpacket end=\"w\"?>";
}

// What exiftool reads from the file's XMP: orientation, width, height.
QStringList xmpAsExiftoolReads(const QString& path) {
    QProcess p;
    // -s3 prints bare values and -n gives numbers rather than names. The three values come out one
    // per line in the order asked.
    p.start("exiftool", {"-s3", "-n", "-XMP-tiff:Orientation", "-XMP-exif:ExifImageWidth",
                         "-XMP-exif:ExifImageHeight", path});
    EXPECT_TRUE(p.waitForFinished(60000));
    return QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

// The XMP item is edited where it lies: its orientation says 1 and its
// stated size is the size the picture is now shown at, whether it stated the
// shown size or the coded one before; the rest of the file stays in place.
TEST(HeifTurn, XmpOrientationIsResetAndItsSizeFollowsTheShownPicture) {
    // Coded 96 x 64, shown 64 x 96 by its rotation.
    const Recipe rotated = kRecipes[2];
    QTemporaryDir dir;
    for (const bool asAttributes : {true, false})
        for (const QSize stated : {QSize(64, 96), QSize(96, 64)}) {
            SCOPED_TRACE(asAttributes ? "attributes" : "elements");
            SCOPED_TRACE(stated.width());
            const QByteArray packet = xmpPacket(asAttributes, stated);
            const QByteArray source = encodeFixture(rotated, packet);
            // The packet's offset in the source. After the turn, it is expected at the same offset
            // moved by however much the file grew.
            const qsizetype packetAt = source.indexOf(packet);
            ASSERT_GT(packetAt, 0);
            for (const Transform t : kAllTransforms) {
                SCOPED_TRACE(transformName(t).toStdString());
                CodecOptions options;
                options.losslessOnly = true;
                const QByteArray turned = heif::transform(source, TurnRequest(t), options);
                const qsizetype grown = turned.size() - source.size();
                const QByteArray edited = turned.mid(packetAt + grown, packet.size());
                // Everything after the packet is byte-for-byte the source's, moved by the growth
                // only.
                EXPECT_EQ(turned.sliced(packetAt + grown + packet.size()),
                          source.sliced(packetAt + packet.size()));
                EXPECT_TRUE(edited.startsWith("<?xpacket begin"));
                EXPECT_TRUE(edited.endsWith("<?xpacket end=\"w\"?>"));
                const QString path = dir.filePath("xmp.heic");
                test::writeFile(path, turned);
                const Image shown = decodeAll(turned).primary;
                // exiftool must read orientation 1, followed by the width and height libheif
                // shows.
                EXPECT_EQ(xmpAsExiftoolReads(path), QStringList({"1", QString::number(shown.width),
                                                                 QString::number(shown.height)}));
            }
        }
}

TEST(HeifTurn, OrientationSpellingsRoundTrip) {
    for (const Transform t : kAllTransforms) {
        // Every transform maps to an orientation and back to itself, and the orientation it picks
        // never uses mirror axis 0.
        const heif::Orientation o = heif::orientationOf(t);
        EXPECT_EQ(heif::transformOf(o), t);
        EXPECT_NE(o.mirrorAxis, 0);
    }
    // Anticlockwise quarter turns, as the properties count them.
    EXPECT_EQ(heif::transformOf({1, -1}), Transform::Rotate270);
    EXPECT_EQ(heif::transformOf({0, 0}), Transform::FlipVertical);
    EXPECT_EQ(heif::transformOf({0, 1}), Transform::FlipHorizontal);
}

// ---- Boxes that cannot be changed safely -------------------------------------

// The mirror listed before the rotation: readers apply them in that order,
// which no single rotation-then-mirror pair written back would keep.
QByteArray mirrorBeforeRotation(const Recipe& recipe = kRecipes[3]) {
    QByteArray file = encodeFixture(recipe);
    const heif::Layout layout = heif::readLayout(file);
    // ipma version 0 with 7-bit indexes, its first entry the primary item's:
    // swap the association bytes naming irot and imir.
    const qsizetype first = qsizetype(layout.ipma.body()) + 4 + 3;
    // Assumes the first ipma entry is the primary item's, as libheif writes it for these fixtures.
    const auto& associations = layout.itemProperties.front().associations;
    qsizetype rotation = -1, mirror = -1;
    for (std::size_t i = 0; i < associations.size(); ++i) {
        const std::uint32_t type = layout.properties[associations[i].index - 1].type;
        if (type == fourCC("irot")) rotation = first + qsizetype(i);
        if (type == fourCC("imir")) mirror = first + qsizetype(i);
    }
    // Returns an empty array when the recipe lacks either property. Callers assert that the result
    // is not empty.
    if (rotation < 0 || mirror < 0) return {};
    // Swapping the two association bytes reverses the order in which the item lists irot and imir,
    // leaving the ipco boxes untouched.
    std::swap(file[rotation], file[mirror]);
    return file;
}

// PSNR over every byte of the two pixel buffers, alpha included. It returns 0 when sizes differ
// and 99 dB for identical buffers. Every byte off by one gives 10 * log10(65025), about 48.1 dB.
// The 39 dB threshold allows a mean square error of about 8.2.
double psnrOf(const Image& expected, const Image& actual) {
    if (expected.pixels.size() != actual.pixels.size()) return 0;
    double squares = 0;
    for (std::size_t i = 0; i < expected.pixels.size(); ++i) {
        const double d = double(expected.pixels[i]) - double(actual.pixels[i]);
        squares += d * d;
    }
    return squares == 0 ? 99.0
                        : 10 * std::log10(255.0 * 255.0 * double(expected.pixels.size()) / squares);
}

// A picture encoded again stays within 39 dB of the exact turn, as a JPEG
// does: smooth pictures at the first step, colour noise at single pixels,
// which 4:2:0 chroma cannot keep, at a later one with full chroma.
TEST(HeifTurn, EncodingAgainKeepsThePictureVisuallyTheSame) {
    Image noise;
    noise.layout = Image::Layout::Rgb8;
    noise.width = 64;
    noise.height = 48;
    // A fixed seed makes the noise the same on every run, and the top byte of each
    // linear-congruential step is taken as a sample.
    std::uint32_t seed = 12345;
    for (int i = 0; i < noise.width * noise.height * 3; ++i) {
        seed = seed * 1103515245u + 12345u;
        noise.pixels.push_back(std::uint8_t(seed >> 24));
    }
    const QByteArray noiseFile = heif::encode(noise);
    // Per-pixel colour noise must survive the engine's own encoder at 39 dB.
    EXPECT_GE(psnrOf(noise, decodeAll(noiseFile).primary), 39.0);

    Recipe avif = kRecipes[3];
    avif.coding = heif_compression_AV1;
    // The same mirror-before-rotation damage is tried on an HEVC and an AV1 source, to check that
    // encoding again keeps each one's coding.
    for (const Recipe& recipe : {kRecipes[3], avif}) {
        SCOPED_TRACE(recipe.coding == heif_compression_AV1 ? "AV1" : "HEVC");
        const QByteArray source = mirrorBeforeRotation(recipe);
        ASSERT_FALSE(source.isEmpty());
        for (const Transform t : {Transform::Rotate90, Transform::FlipHorizontal}) {
            TurnNotes notes;
            TurnRequest request(t);
            request.notes = &notes;
            const QByteArray turned = heif::transform(source, request, {});
            EXPECT_TRUE(notes.reencoded);
            // The avif brand appears exactly when the source was AV1, so the picture is encoded
            // again in its own format.
            EXPECT_EQ(heif::readLayout(turned).hasBrand(fourCC("avif")),
                      recipe.coding == heif_compression_AV1);
            // The reference is the source as libheif shows it, turned exactly, compared against
            // the encoded result.
            EXPECT_GE(psnrOf(decodeAll(source).primary.transformed(t), decodeAll(turned).primary),
                      39.0);
        }
    }
}

TEST(HeifTurn, UnsafeBoxesAreEncodedAgainOrRefusedWhenOnlyLosslessIsAsked) {
    const QByteArray source = mirrorBeforeRotation();
    const Decoded before = decodeAll(source);
    TurnNotes notes;
    TurnRequest request(Transform::Rotate90);
    request.notes = &notes;
    const QByteArray turned = heif::transform(source, request, {});
    // Default options let the engine encode again, and it records why in the notes.
    EXPECT_TRUE(notes.reencoded);
    EXPECT_EQ(notes.reason, "a picture's mirror comes before its rotation");
    const Decoded after = decodeAll(turned);
    // A quarter turn swaps the shown width and height.
    ASSERT_EQ(after.primary.width, before.primary.height);
    ASSERT_EQ(after.primary.height, before.primary.width);
    // Encoded again, so close rather than equal.
    EXPECT_GE(psnrOf(before.primary.transformed(Transform::Rotate90), after.primary), 39.0);

    CodecOptions lossless;
    lossless.losslessOnly = true;
    try {
        (void)heif::transform(source, request, lossless);
        ADD_FAILURE() << "turned though only lossless turns were asked for";
    } catch (const ImageError& e) {
        EXPECT_EQ(e.message(),
                  "Not turned, since only lossless turns are asked for: a picture's "
                  "mirror comes before its rotation");
    }
}

// ---- Damaged files -------------------------------------------------------------

void put32(QByteArray& file, std::uint64_t at, std::uint32_t value) {
    // Overwrites four bytes at `at` with a big-endian value. It never inserts, so the file keeps
    // its length.
    for (int i = 0; i < 4; ++i) file[qsizetype(at) + i] = char(value >> (24 - 8 * i));
}

TEST(HeifBoxes, DamagedFilesAreRefusedWithTheirReason) {
    // Recipe 6 has a thumbnail, Exif and a rotation, giving it thmb, several items and an iloc to
    // damage.
    const QByteArray good = encodeFixture(kRecipes[6]);  // thumbnail, Exif, rotation
    const QByteArray mirrored = encodeFixture(kRecipes[3]);
    const heif::Layout layout = heif::readLayout(good);
    const heif::Layout mirroredLayout = heif::readLayout(mirrored);
    struct Case {
        const char* name;
        std::function<QByteArray()> damage;
        const char* reason;
    };
    const Case cases[] = {
        {"cut inside the meta box", [&] { return good.first(qsizetype(layout.meta.offset + 40)); },
         "The HEIF file is damaged: the meta box runs past the end of the file"},
        {"cut inside a box header", [&] { return good.first(qsizetype(layout.meta.offset + 5)); },
         "The HEIF file is damaged: a box header is cut off"},
        {"box size past the end",
         [&] {
             QByteArray f = good;
             // meta.end() is where the next box (mdat) starts. Giving it the whole file's size
             // makes it overrun the end.
             put32(f, layout.meta.end(), std::uint32_t(good.size()));  // the box after meta
             return f;
         },
         "The HEIF file is damaged: the mdat box runs past the end of the file"},
        {"a box of no size inside another",
         [&] {
             // Only the file's last box may run to the end by saying 0: inside
             // meta it would follow meta's end when the turn grows it.
             QByteArray f = good;
             // meta's body begins with its first child's size field, as meta is read here. Zero
             // there is only allowed for a file's last top-level box.
             put32(f, layout.meta.body(), 0);
             return f;
         },
         "The HEIF file is damaged: a box inside another has no size"},
        {"item data outside the file",
         [&] {
             QByteArray f = good;
             // The first extent's offset is pointed two bytes before the end of the file, so its
             // length runs past the end.
             put32(f, layout.locations[0].extents[0].offsetAt, std::uint32_t(good.size()) - 2);
             return f;
         },
         "The HEIF file is damaged: the data of item 1 lies outside the file"},
        {"references in a loop",
         [&] {
             QByteArray f = good;
             // The thumbnail's reference points back at the thumbnail.
             const qsizetype thmb = f.indexOf("thmb");
             // The thmb body's from-item ID ends 5 bytes after the type, and its first to-item ID
             // ends 9 bytes after. Copying the low byte makes item 3 refer to itself.
             f[thmb + 9] = f[thmb + 5];
             return f;
         },
         "The HEIF file is damaged: the references of item 3 run in a loop"},
        {"property index past ipco",
         [&] {
             QByteArray f = good;
             // The first association byte of the primary item's entry becomes 127, with the
             // essential bit clear, well beyond the properties in ipco. The expected text stops
             // after "of " because only the prefix is compared.
             f[qsizetype(layout.ipma.body()) + 4 + 3] = char(0x7F);
             return f;
         },
         "The HEIF file is damaged: item 1 names property 127 of "},
        {"two rotations on one item",
         [&] {
             QByteArray f = mirrored;
             for (const heif::BoxSpan& box : mirroredLayout.properties)
                 if (box.type == fourCC("imir")) f.replace(qsizetype(box.offset) + 4, 4, "irot");
             return f;
         },
         "The HEIF file is damaged: item 1 has more than one rotation"},
        {"an image sequence",
         [&] {
             QByteArray f = good;
             // Renaming mdat to moov makes the file look like a sequence, which must be refused
             // before anything else.
             f.replace(f.indexOf("mdat"), 4, "moov");
             return f;
         },
         "The HEIF file is an image sequence, which is not turned: only still pictures are"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray damaged = c.damage();
        // Decoding and turning must refuse each damaged file the same way, during the Load stage,
        // with the reason at the start of the message.
        for (const bool decoding : {false, true}) {
            try {
                if (decoding)
                    (void)heif::decode(damaged, {});
                else
                    (void)heif::transform(damaged, TurnRequest(Transform::Rotate90), {});
                ADD_FAILURE() << "not refused";
            } catch (const ImageError& e) {
                EXPECT_EQ(e.stage(), Stage::Load);
                EXPECT_TRUE(e.message().startsWith(QLatin1String(c.reason))) << e.what();
            }
        }
    }
}

TEST(HeifBoxes, SniffsStillAndSequenceBrandsOnly) {
    const auto ftyp = [](const char* major, const char* compatible) {
        // An ftyp box of 8 header bytes plus 4 for the major brand, 4 for the minor version and 4
        // for one compatible brand, which is the size written in its first field.
        return QByteArray(
                   "\0\0\0\x14"
                   "ftyp",
                   8) +
               major + QByteArray(4, '\0') + compatible;
    };
    EXPECT_TRUE(heif::sniff(ftyp("heic", "mif1")));
    EXPECT_TRUE(heif::sniff(ftyp("avif", "mif1")));
    // msf1 is a sequence brand and is accepted by sniffing. The sequence itself is refused later,
    // when the boxes are read.
    EXPECT_TRUE(heif::sniff(ftyp("msf1", "hevc")));
    EXPECT_TRUE(heif::sniff(ftyp("mp42", "mif1")));
    // A major brand that is not HEIF is accepted only through mif1 among the compatible brands.
    // With isom alone, it is not HEIF.
    EXPECT_FALSE(heif::sniff(ftyp("mp42", "isom")));
    // Cut at 12 bytes, the box is shorter than its stated size, and sniff rejects it.
    EXPECT_FALSE(heif::sniff(ftyp("heic", "mif1").first(12)));
}

}  // namespace
}  // namespace tarnwick
