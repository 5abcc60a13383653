// SPDX-License-Identifier: MIT
#include "engine/formats/heif/heif.h"

#include <libheif/heif.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <variant>

#include "engine/formats/heif/boxes.h"
#include "engine/formats/heif/handles.h"
#include "engine/formats/heif/turn.h"

namespace tarnwick::heif {
namespace {

// What an encode must keep against the exact turn of the decoded source to
// be visually lossless, as for JPEG: 39 dB PSNR, a margin over the usual 38.
constexpr double kVisuallyLosslessDb = 39.0;

// How a picture is encoded again: libheif's quality and chroma sampling.
struct Coding {
    int quality = 0;
    const char* chroma = "420";
};

// The steps an encode climbs until it keeps kVisuallyLosslessDb. Measured
// on 1024 x 1024 crops of phone and camera pictures (HEIC and AVIF) and of
// generated ones: the first step keeps 41 to 53 dB on them at one to two
// times the source's bytes (x265 at 70; aom, which loses more at the same
// number, at 85). Only colour noise at single pixels, which 4:2:0 loses
// whatever the quality, needs the full chroma of the later steps.
constexpr Coding kHevcSteps[] = {{70, "420"}, {70, "444"}, {95, "444"}, {100, "444"}};
constexpr Coding kAv1Steps[] = {{85, "420"}, {85, "444"}, {95, "444"}, {100, "444"}};

void check(heif_error error, Stage stage, const char* doing) {
    if (error.code == heif_error_Ok) return;
    throw ImageError(stage, QStringLiteral("The HEIF file cannot be %1: %2")
                                .arg(QLatin1String(doing), QString::fromUtf8(error.message)));
}

// A decoder over the source's bytes, which must outlive it.
struct Reading {
    Context context;
    Handle primary;
};

Reading open(const QByteArray& source) {
    Reading reading{Context(heif_context_alloc()), nullptr};
    if (!reading.context) throw ImageError(Stage::Load, QStringLiteral("Out of memory"));
    check(heif_context_read_from_memory_without_copy(reading.context.get(), source.constData(),
                                                     std::size_t(source.size()), nullptr),
          Stage::Load, "read");
    heif_image_handle* primary = nullptr;
    check(heif_context_get_primary_image_handle(reading.context.get(), &primary), Stage::Load,
          "read");
    reading.primary.reset(primary);
    return reading;
}

Image decodeHandle(heif_image_handle* handle, const CodecOptions& options) {
    const int width = heif_image_handle_get_width(handle),
              height = heif_image_handle_get_height(handle);
    checkDecodedSize(std::uint64_t(std::max(width, 0)), std::uint64_t(std::max(height, 0)), 4,
                     options.limits);
    const bool alpha = heif_image_handle_has_alpha_channel(handle);
    DecodingOptions decoding(heif_decoding_options_alloc());
    heif_image* decodedRaw = nullptr;
    check(heif_decode_image(handle, &decodedRaw, heif_colorspace_RGB,
                            alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                            decoding.get()),
          Stage::Load, "decoded");
    const HeifImage decoded(decodedRaw);
    Image image;
    image.layout = alpha ? Image::Layout::Rgba8 : Image::Layout::Rgb8;
    image.width = heif_image_get_width(decoded.get(), heif_channel_interleaved);
    image.height = heif_image_get_height(decoded.get(), heif_channel_interleaved);
    checkDecodedSize(std::uint64_t(std::max(image.width, 0)),
                     std::uint64_t(std::max(image.height, 0)), 4, options.limits);
    int stride = 0;
    const std::uint8_t* plane =
        heif_image_get_plane_readonly(decoded.get(), heif_channel_interleaved, &stride);
    if (!plane) throw ImageError(Stage::Load, QStringLiteral("The HEIF picture cannot be decoded"));
    image.pixels.resize(std::size_t(image.stride()) * std::size_t(image.height));
    for (int y = 0; y < image.height; ++y)
        std::memcpy(image.pixels.data() + std::ptrdiff_t(y) * image.stride(),
                    plane + std::ptrdiff_t(y) * stride, std::size_t(image.stride()));
    if (heif_image_handle_get_color_profile_type(handle) == heif_color_profile_type_prof ||
        heif_image_handle_get_color_profile_type(handle) == heif_color_profile_type_rICC) {
        QByteArray icc(qsizetype(heif_image_handle_get_raw_color_profile_size(handle)), '\0');
        if (!icc.isEmpty() &&
            heif_image_handle_get_raw_color_profile(handle, icc.data()).code == heif_error_Ok)
            image.iccProfile = icc;
    }
    return image;
}

// The primary picture as readers show it. libheif 1.15 (Debian 12's) refuses
// to mirror samples deeper than 8 bits ("Can currently only mirror images
// with 8 bits per pixel") though such a file is right as it stands: its
// picture is read from a copy whose properties fold the mirror into the
// rotation, and mirrored here.
Image decodeShown(const QByteArray& source, const Layout& layout, const CodecOptions& options) {
    const std::optional<Orientation> shown = orientationOfItem(source, layout, layout.primaryItem);
    if (shown && shown->mirrorAxis >= 0 && deepSamples(source, layout)) {
        const auto unmirrored = turnByProperties(source, layout, Transform::FlipHorizontal);
        if (const auto* copy = std::get_if<QByteArray>(&unmirrored)) {
            const Reading reading = open(*copy);
            return decodeHandle(reading.primary.get(), options)
                .transformed(Transform::FlipHorizontal);
        }
    }
    const Reading reading = open(source);
    return decodeHandle(reading.primary.get(), options);
}

// The metadata blocks (Exif, XMP) a re-encoded file keeps, their
// orientation reset since the pixels now stand upright, XMP's stated size
// that of the turned picture.
struct MetadataBlock {
    bool exif = false;
    QByteArray data;  // Exif: the TIFF data, without the offset in front
};

std::vector<MetadataBlock> metadataOf(heif_image_handle* handle, QSize shown, Transform requested) {
    std::vector<MetadataBlock> blocks;
    const int count = heif_image_handle_get_number_of_metadata_blocks(handle, nullptr);
    std::vector<heif_item_id> ids(std::size_t(std::max(count, 0)));
    heif_image_handle_get_list_of_metadata_block_IDs(handle, nullptr, ids.data(), count);
    for (const heif_item_id id : ids) {
        const QByteArray type = heif_image_handle_get_metadata_type(handle, id);
        const QByteArray content = heif_image_handle_get_metadata_content_type(handle, id);
        const bool exif = type == "Exif", xmp = type == "mime" && content == "application/rdf+xml";
        if (!exif && !xmp) continue;
        QByteArray data(qsizetype(heif_image_handle_get_metadata_size(handle, id)), '\0');
        if (heif_image_handle_get_metadata(handle, id, data.data()).code != heif_error_Ok) continue;
        if (exif) {
            const std::optional<qsizetype> tiffStart = exifTiffStart(data);
            if (!tiffStart) continue;
            data = data.sliced(*tiffStart);
            resetExifOrientation(data);
        } else {
            data = xmpForShownPicture(data, shown, requested);
        }
        blocks.push_back({exif, data});
    }
    return blocks;
}

heif_error collect(heif_context*, const void* data, std::size_t size, void* userdata) {
    static_cast<QByteArray*>(userdata)->append(static_cast<const char*>(data), qsizetype(size));
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

QByteArray encodeAs(const Image& image, heif_compression_format format, Coding coding,
                    const std::vector<MetadataBlock>& metadata) {
    requireEncodable(image, "HEIF");
    const bool alpha = image.hasAlpha();
    heif_image* rawImage = nullptr;
    check(heif_image_create(image.width, image.height, heif_colorspace_RGB,
                            alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                            &rawImage),
          Stage::Save, "written");
    const HeifImage picture(rawImage);
    check(
        heif_image_add_plane(picture.get(), heif_channel_interleaved, image.width, image.height, 8),
        Stage::Save, "written");
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(picture.get(), heif_channel_interleaved, &stride);
    const int channels = alpha ? 4 : 3;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const Image::Rgba p = image.rgbaAt(std::size_t(y) * std::size_t(image.width) + x);
            std::uint8_t* out = plane + std::ptrdiff_t(y) * stride + x * channels;
            out[0] = p.r;
            out[1] = p.g;
            out[2] = p.b;
            if (alpha) out[3] = p.a;
        }
    if (!image.iccProfile.isEmpty())
        heif_image_set_raw_color_profile(picture.get(), "prof", image.iccProfile.constData(),
                                         std::size_t(image.iccProfile.size()));
    const Context context(heif_context_alloc());
    heif_encoder* rawEncoder = nullptr;
    check(heif_context_get_encoder_for_format(context.get(), format, &rawEncoder), Stage::Save,
          "written");
    const Encoder encoder(rawEncoder);
    check(heif_encoder_set_lossy_quality(encoder.get(), coding.quality), Stage::Save, "written");
    check(heif_encoder_set_parameter(encoder.get(), "chroma", coding.chroma), Stage::Save,
          "written");
    heif_image_handle* rawHandle = nullptr;
    check(
        heif_context_encode_image(context.get(), picture.get(), encoder.get(), nullptr, &rawHandle),
        Stage::Save, "written");
    const Handle handle(rawHandle);
    for (const MetadataBlock& block : metadata) {
        if (block.exif)
            heif_context_add_exif_metadata(context.get(), handle.get(), block.data.constData(),
                                           int(block.data.size()));
        else
            heif_context_add_XMP_metadata(context.get(), handle.get(), block.data.constData(),
                                          int(block.data.size()));
    }
    QByteArray out;
    heif_writer writer{1, collect};
    check(heif_context_write(context.get(), &writer, &out), Stage::Save, "written");
    return out;
}

// Peak signal-to-noise ratio in dB between two pictures of one size and
// layout; infinity when they are equal.
double psnr(const Image& a, const Image& b) {
    if (a.pixels.size() != b.pixels.size()) return 0;
    double squares = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) {
        const double d = double(a.pixels[i]) - double(b.pixels[i]);
        squares += d * d;
    }
    if (squares == 0) return std::numeric_limits<double>::infinity();
    return 10 * std::log10(255.0 * 255.0 * double(a.pixels.size()) / squares);
}

// `image` encoded at the first step that keeps it visually the same.
QByteArray encodeVisuallyLossless(const Image& image, heif_compression_format format,
                                  const std::vector<MetadataBlock>& metadata,
                                  const CodecOptions& options) {
    const std::span<const Coding> steps = format == heif_compression_AV1
                                              ? std::span<const Coding>(kAv1Steps)
                                              : std::span<const Coding>(kHevcSteps);
    QByteArray encoded;
    for (const Coding& step : steps) {
        encoded = encodeAs(image, format, step, metadata);
        const Reading reading = open(encoded);
        if (psnr(decodeHandle(reading.primary.get(), options), image) >= kVisuallyLosslessDb) break;
    }
    return encoded;
}

QByteArray reencode(const QByteArray& source, const Layout& layout, Transform requested,
                    const CodecOptions& options) {
    const Image turned = decodeShown(source, layout, options).transformed(requested);
    const Reading reading = open(source);
    const heif_compression_format format =
        layout.hasBrand(fourCC("avif")) ? heif_compression_AV1 : heif_compression_HEVC;
    return encodeVisuallyLossless(
        turned, format,
        metadataOf(reading.primary.get(), QSize(turned.width, turned.height), requested), options);
}

// The primary picture's coded size, as its ispe property gives it; the size
// limit holds for a turn that never decodes as for one that does, so a
// picture is refused or turned whichever way its boxes allow.
void checkPictureSize(QByteArrayView source, const Layout& layout, const Limits& limits) {
    const ItemProperties* entry = layout.propertiesOf(layout.primaryItem);
    if (!entry) return;
    for (const Association& association : entry->associations) {
        if (association.index == 0) continue;
        const BoxSpan& box = layout.properties[association.index - 1];
        if (box.type != fourCC("ispe") || box.size - box.header < 12) continue;
        checkDecodedSize(bigEndian32At(source, box.body() + 4),
                         bigEndian32At(source, box.body() + 8), 4, limits);
        return;
    }
}

}  // namespace

bool sniff(QByteArrayView head) {
    return looksLikeHeif(head);
}

Image decode(const QByteArray& source, const CodecOptions& options) {
    const Layout layout = readLayout(source);  // damage and sequences get their own reasons
    return decodeShown(source, layout, options);
}

QByteArray encode(const Image& image) {
    return encodeVisuallyLossless(image, heif_compression_HEVC, {}, {});
}

QByteArray transform(const QByteArray& source, const TurnRequest& request,
                     const CodecOptions& options) {
    const Layout layout = readLayout(source);
    checkPictureSize(source, layout, options.limits);
    auto turned = turnByProperties(source, layout, request.turn);
    if (auto* file = std::get_if<QByteArray>(&turned)) return std::move(*file);
    const QString reason = std::get<QString>(turned);
    if (options.losslessOnly) throw notLossless(reason);
    if (request.notes) *request.notes = {true, reason};
    return reencode(source, layout, request.turn, options);
}

Footprint footprint(const io::FileHead&, bool sameFormat, const Limits&) {
    // Written as another format it is decoded, and its size is only known
    // once libheif reads it: the budget then guesses from the file's size.
    Footprint turn;
    turn.noRaster = sameFormat;
    return turn;
}

}  // namespace tarnwick::heif
