// SPDX-License-Identifier: MIT
#include "engine/formats/tiff/internal.h"
#include "engine/formats/tiff/keptmetadata.h"

namespace tarnwick::tiff {
namespace {

std::uint8_t unpremultiply(std::uint32_t c, std::uint32_t a) {
    return std::uint8_t(std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
}

// The budget of a file of many pages, counted from its directories alone
// before any page is decoded, so that a small file claiming many huge pages
// is refused at once rather than after minutes of work. Gives the pages'
// count and their decoded bytes together.
struct PagesTotal {
    tdir_t pages = 0;
    long double bytes = 0;
};

PagesTotal checkTotalPages(TIFF* in, Stream& stream, const Limits& limits) {
    const long double budget =
        static_cast<long double>(limits.maxDecodedBytes) * Limits::kTotalPagesFactor;
    long double total = 0;
    tdir_t pages = 0;
    do {
        ++pages;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::uint16_t samples = 1;
        std::uint16_t bits = 1;
        TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(in, TIFFTAG_IMAGELENGTH, &height);
        TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLESPERPIXEL, &samples);
        TIFFGetFieldDefaulted(in, TIFFTAG_BITSPERSAMPLE, &bits);
        total += static_cast<long double>(width) * height *
                 std::max(1.0L, samples * static_cast<long double>(bits) / 8);
        if (total > budget)
            throw ImageError(Stage::Load,
                             QStringLiteral("The TIFF's pages together are too large to process: "
                                            "the limit for all pages is %1 MiB (%2 times the "
                                            "memory limit)")
                                 .arg(static_cast<double>(budget / (1024.0L * 1024.0L)), 0, 'f', 0)
                                 .arg(Limits::kTotalPagesFactor));
    } while (TIFFReadDirectory(in));
    // Damage in later pages is reported when the page loop reaches them.
    stream.error.clear();
    threadError.clear();
    if (!TIFFSetDirectory(in, 0)) failLoad(stream, kCannotRead);
    return {pages, total};
}

}  // namespace

QByteArray transform(const QByteArray& source, const TurnRequest& request,
                     const CodecOptions& options) {
    Stream inStream;
    const Tiff in = openReader(inStream, source, options.limits);
    const PagesTotal total = checkTotalPages(in.get(), inStream, options.limits);
    KeptSource kept = keepSourceMetadata(source, request.turn, request.applyStoredOrientation);
    // libtiff turns the pages counted here: a source whose own walk finds
    // another number cannot be rebuilt page for page.
    if (kept.unusable.isEmpty() && kept.pages.size() != total.pages)
        kept.unusable = QStringLiteral("its pages could not be matched");
    // libtiff's copies of the camera and GPS directories are kept only where
    // the source's own are not put back: a file that cannot be rebuilt, or
    // one whose rebuilt form could pass the 4 GiB a classic TIFF addresses
    // (the source twice, for values that lay among the pixels, and the
    // decoded pages twice, for a coder's worst growth, bound it).
    const bool copySubDirectories =
        !kept.unusable.isEmpty() ||
        2.0L * static_cast<long double>(source.size()) + 2 * total.bytes + (1 << 24) >
            static_cast<long double>(UINT32_MAX);
    std::string mode = TIFFIsBigEndian(in.get()) ? "wb" : "wl";
    if (TIFFIsBigTIFF(in.get())) mode += '8';
    Stream outStream;
    // The result is about the size of the source, often a few percent more
    // where its strips are cut differently. Growing past the room reserved
    // would copy it all into a block twice as large, while room never
    // written costs nothing: its pages are never touched.
    outStream.output.reserve(source.size() + source.size() / 4 + (qsizetype{1} << 16));
    Tiff out = open(outStream, mode.c_str(), nullptr);
    if (!out) failSave(outStream, kCannotWrite);

    std::vector<std::pair<SavedRationals, std::uint64_t>> copiedDirectories;  // and where copied
    for (tdir_t page = 0;; ++page) {
        checkCancelled(options.limits);
        // Camera and GPS tags sit in directories of their own that the page
        // points at; they are copied ahead of the page, which then points at
        // the copies.
        std::uint64_t exifAt = 0, gpsAt = 0;
        if (copySubDirectories) {
            std::vector<CustomField> exif =
                readSubDirectory(in.get(), page, TIFFTAG_EXIFIFD, TIFFReadEXIFDirectory);
            const std::vector<CustomField> gps =
                readSubDirectory(in.get(), page, TIFFTAG_GPSIFD, TIFFReadGPSDirectory);
            if (swapsAxes(pageTurn(in.get(), request).pixels))
                swapValues(exif, EXIFTAG_PIXELXDIMENSION, EXIFTAG_PIXELYDIMENSION);
            exifAt = writeSubDirectory(out.get(), outStream, exif, TIFFCreateEXIFDirectory);
            gpsAt = writeSubDirectory(out.get(), outStream, gps, TIFFCreateGPSDirectory);
            for (const auto& [pointer, at] :
                 {std::pair{TIFFTAG_EXIFIFD, exifAt}, std::pair{TIFFTAG_GPSIFD, gpsAt}}) {
                std::uint64_t from = 0;
                if (at && TIFFGetField(in.get(), pointer, &from))
                    copiedDirectories.push_back({saveRationals(source, from), at});
            }
            if (exifAt || gpsAt) startDirectory(out.get(), outStream, TIFFCreateDirectory);
        }

        // The last page reads the last of the source; the file can go before
        // that page's result is written.
        const bool lastPage = TIFFLastDirectory(in.get()) != 0;
        transformPage(in.get(), inStream, out.get(), outStream, request, options,
                      lastPage ? request.releaseSource : std::function<void()>());
        if (exifAt) TIFFSetField(out.get(), TIFFTAG_EXIFIFD, exifAt);
        if (gpsAt) TIFFSetField(out.get(), TIFFTAG_GPSIFD, gpsAt);
        if (!TIFFWriteDirectory(out.get())) failSave(outStream, kCannotWrite);
        if (lastPage) break;
        inStream.error.clear();
        threadError.clear();
        if (!TIFFReadDirectory(in.get())) {
            // The end of the page chain is silent; anything else is damage.
            if (!inStream.error.empty() || !threadError.empty()) failLoad(inStream, kCannotRead);
            break;
        }
    }
    QByteArray written = finish(std::move(out), outStream);
    for (const auto& [saved, at] : copiedDirectories) restoreRationals(written, saved, at);
    return keepMetadata(written, kept, request.notes);
}

namespace {

// Where each page's strips or tiles lie in the source, as libtiff reads them.
std::vector<KeptSource::Range> pixelDataOf(TIFF* in) {
    std::vector<KeptSource::Range> ranges;
    do {
        const std::uint32_t pieces =
            TIFFIsTiled(in) ? TIFFNumberOfTiles(in) : TIFFNumberOfStrips(in);
        for (std::uint32_t k = 0; k < pieces; ++k) {
            const std::uint64_t at = TIFFGetStrileOffset(in, k);
            const std::uint64_t size = TIFFGetStrileByteCount(in, k);
            if (size > 0 && at >= 8) ranges.push_back({at, at + size});
        }
    } while (TIFFReadDirectory(in));
    return ranges;
}

}  // namespace

bool streamedTurn(const StreamedFiles& files, const TurnRequest& request,
                  const CodecOptions& options) {
    Stream inStream;
    const Tiff in = openFile(inStream, files.source, files.sourceSize, "r", &options.limits);
    if (!in) return false;  // the whole turn says what is wrong
    // One page at least must be large, which the sizes alone tell, and
    // every page must go this way.
    bool large = false;
    do {
        std::uint32_t width = 0, height = 0;
        std::uint16_t samples = 1, bits = 1;
        TIFFGetField(in.get(), TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(in.get(), TIFFTAG_IMAGELENGTH, &height);
        TIFFGetFieldDefaulted(in.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
        TIFFGetFieldDefaulted(in.get(), TIFFTAG_BITSPERSAMPLE, &bits);
        large = large || std::uint64_t{width} * height * samples * bits / 8 >
                             options.limits.streamAboveBytes;
    } while (!large && TIFFReadDirectory(in.get()));
    if (!large || !TIFFSetDirectory(in.get(), 0)) return false;
    std::size_t pages = 0;
    bool subDirectories = false;
    do {
        std::uint64_t pointer = 0;
        if (!streamsPage(in.get(), inStream)) return false;
        subDirectories = subDirectories || TIFFGetField(in.get(), TIFFTAG_EXIFIFD, &pointer) ||
                         TIFFGetField(in.get(), TIFFTAG_GPSIFD, &pointer);
        ++pages;
    } while (TIFFReadDirectory(in.get()));

    // The source's metadata is kept as the whole turn keeps it, read from
    // the file without its pixel data.
    inStream.error.clear();
    threadError.clear();
    if (!TIFFSetDirectory(in.get(), 0)) failLoad(inStream, kCannotRead);
    QString unreadable;
    QByteArray metadata =
        metadataOfFile(files.source, files.sourceSize, pixelDataOf(in.get()), &unreadable);
    KeptSource kept = metadata.isEmpty() ? KeptSource{}
                                         : keepSourceMetadata(metadata, request.turn,
                                                              request.applyStoredOrientation);
    if (metadata.isEmpty()) kept.unusable = unreadable;
    if (kept.unusable.isEmpty() && kept.pages.size() != pages)
        kept.unusable = QStringLiteral("its pages could not be matched");
    // Camera and GPS directories that cannot stay where they are are
    // copied by the whole turn, which holds them.
    if (!kept.unusable.isEmpty() && subDirectories) return false;
    if (kept.unusable.isEmpty() &&
        std::any_of(kept.pages.begin(), kept.pages.end(),
                    [](const auto& p) { return p.exifDirectory && swapsAxes(p.applied); })) {
        swapCameraSizes(metadata, kept);
        kept = keepSourceMetadata(metadata, request.turn, request.applyStoredOrientation);
        kept.cameraSizesSwapped = true;
    }
    metadata = QByteArray();
    inStream.error.clear();
    threadError.clear();
    if (!TIFFSetDirectory(in.get(), 0)) failLoad(inStream, kCannotRead);

    std::string mode = TIFFIsBigEndian(in.get()) ? "wb" : "wl";
    if (TIFFIsBigTIFF(in.get())) mode += '8';
    QString reason;
    const int fd = files.openOutput(&reason);
    if (fd < 0) throw ImageError(Stage::Save, reason);
    // With the metadata kept, libtiff's file holds its directories only, in
    // memory; the strips go straight to where they belong in the result.
    const bool keep = kept.unusable.isEmpty();
    Stream outStream;
    Tiff out = keep ? open(outStream, mode.c_str(), nullptr)
                    : openFile(outStream, fd, 0, mode.c_str(), nullptr);
    if (!out) failSave(outStream, kCannotWrite);
    std::optional<KeptFile> result;
    if (keep) result.emplace(kept, fd);
    std::vector<std::uint64_t> placed;
    const CodedStripWriter placeStrip = [&](std::uint32_t strip, QByteArray& coded) {
        placed.push_back(result->placePixels(coded));
        outStream.discardWrites = true;
        const tmsize_t written = TIFFWriteRawStrip(out.get(), strip, coded.data(), coded.size());
        outStream.discardWrites = false;
        if (written < 0) failSave(outStream, kCannotWrite);
    };
    for (std::size_t page = 0;; ++page) {
        checkCancelled(options.limits);
        placed.clear();
        transformPageStreamed(in.get(), inStream, out.get(), outStream, request, options, files,
                              keep ? placeStrip : CodedStripWriter());
        if (!TIFFWriteDirectory(out.get())) failSave(outStream, kCannotWrite);
        if (keep && !result->addPage(outStream.output, page, placed))
            throw ImageError(Stage::Save,
                             result->size() > UINT32_MAX
                                 ? kCannotWrite + QStringLiteral(": the turned file would pass "
                                                                 "the 4 GiB a classic TIFF can "
                                                                 "address")
                                 : kCannotWrite);
        if (TIFFLastDirectory(in.get())) break;
        inStream.error.clear();
        threadError.clear();
        if (!TIFFReadDirectory(in.get())) {
            if (!inStream.error.empty() || !threadError.empty()) failLoad(inStream, kCannotRead);
            break;
        }
    }
    TIFFClose(out.release());
    if (!outStream.error.empty()) failSave(outStream, kCannotWrite);
    if (keep) result->finish();
    if (request.notes) {
        if (keep)
            request.notes->metadataNotices << kept.notices;
        else
            request.notes->metadataNotices
                << QStringLiteral("the TIFF's tags are kept as libtiff copies them: %1")
                       .arg(kept.unusable);
    }
    return true;
}

Image decode(const QByteArray& source, const CodecOptions& options) {
    Stream stream;
    const Tiff in = openReader(stream, source, options.limits);
    TIFF* tif = in.get();
    const PageFormat f = readFormat(tif, stream);
    // The pipeline applies the orientation, all eight values alike (libtiff's
    // own handling leaves out the transposing ones).
    const std::vector<std::uint32_t> rgba =
        readRgba(tif, stream, f, options.limits, QStringLiteral("The TIFF"));

    const bool alpha =
        std::any_of(rgba.begin(), rgba.end(), [](std::uint32_t p) { return TIFFGetA(p) != 255; });
    const bool gray = !alpha && (f.photometric == PHOTOMETRIC_MINISBLACK ||
                                 f.photometric == PHOTOMETRIC_MINISWHITE);
    Image image;
    image.width = int(f.width);
    image.height = int(f.height);
    image.layout = alpha ? Image::Layout::Rgba8 : gray ? Image::Layout::Gray8 : Image::Layout::Rgb8;
    image.pixels.resize(rgba.size() * std::size_t(image.bytesPerPixel()));
    std::uint8_t* dst = image.pixels.data();
    for (const std::uint32_t p : rgba) {
        if (gray) {
            *dst++ = std::uint8_t(TIFFGetR(p));
            continue;
        }
        const std::uint32_t a = TIFFGetA(p);
        // libtiff premultiplies; Image keeps straight alpha.
        const bool scale = alpha && a != 255 && a != 0;
        *dst++ = scale ? unpremultiply(TIFFGetR(p), a) : std::uint8_t(TIFFGetR(p));
        *dst++ = scale ? unpremultiply(TIFFGetG(p), a) : std::uint8_t(TIFFGetG(p));
        *dst++ = scale ? unpremultiply(TIFFGetB(p), a) : std::uint8_t(TIFFGetB(p));
        if (alpha) *dst++ = std::uint8_t(a);
    }
    std::uint32_t iccSize = 0;
    void* icc = nullptr;
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &iccSize, &icc) && icc)
        image.iccProfile = QByteArray(static_cast<const char*>(icc), qsizetype(iccSize));
    // The other pages, so that the pipeline refuses to lose them. A reduced
    // copy of a page (a scanner's preview) is no page of its own, and a
    // damaged chain ends the count: the first page has been read whole.
    while (TIFFReadDirectory(tif)) {
        std::uint32_t kind = 0;
        if (!TIFFGetField(tif, TIFFTAG_SUBFILETYPE, &kind) || !(kind & FILETYPE_REDUCEDIMAGE))
            ++image.frames;
    }
    return image;
}

int storedOrientation(const QByteArray& source) {
    Stream stream;
    const Tiff in = openReader(stream, source, Limits{});
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(in.get(), TIFFTAG_ORIENTATION, &orientation);
    return orientation;
}

QByteArray encode(const Image& image) {
    requireEncodable(image, "TIFF");
    Stream stream;
    Tiff out = open(stream, "w", nullptr);
    if (!out) failSave(stream, kCannotWrite);
    TIFF* tif = out.get();
    const int channels = image.bytesPerPixel();
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, std::uint32_t(image.width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, std::uint32_t(image.height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, channels);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    switch (image.layout) {
        case Image::Layout::Gray8:
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
            break;
        case Image::Layout::Rgb8:
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
            break;
        case Image::Layout::Rgba8: {
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
            const std::uint16_t kind = EXTRASAMPLE_UNASSALPHA;
            TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &kind);
            break;
        }
        case Image::Layout::Cmyk8:
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
            TIFFSetField(tif, TIFFTAG_INKSET, INKSET_CMYK);
            break;
    }
    if (!image.iccProfile.isEmpty())
        TIFFSetField(tif, TIFFTAG_ICCPROFILE, std::uint32_t(image.iccProfile.size()),
                     image.iccProfile.constData());
    // libtiff may change the rows it is handed, so it gets copies.
    const auto stride = std::uint64_t(image.stride());
    writeStrips(tif, stream, std::uint32_t(image.height), stride, 1,
                [&](int, std::uint32_t row, std::uint32_t rows, std::uint8_t* strip) {
                    std::memcpy(strip, image.pixels.data() + row * stride, rows * stride);
                });
    if (!TIFFWriteDirectory(tif)) failSave(stream, kCannotWrite);
    return finish(std::move(out), stream);
}

bool installMessageHandlers() {
    // Every handle has its own handlers; these only catch what libtiff
    // reports before a handle exists, and keep it off stderr.
    TIFFSetErrorHandler(globalErrorHandler);
    TIFFSetWarningHandler(nullptr);
    return true;
}

}  // namespace tarnwick::tiff
