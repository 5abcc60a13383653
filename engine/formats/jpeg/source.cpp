// SPDX-License-Identifier: MIT
#include "engine/formats/jpeg/internal.h"
#include "engine/formats/jpeg/threadhandles.h"

namespace tarnwick::jpeg::detail {

std::vector<Segment> headerSegments(QByteArrayView d) {
    return walkSegments(d, Extent::Header).list;
}

// The library's message without the name of the API function that failed.
QString libraryMessage(tjhandle handle) {
    QString text = QString::fromLocal8Bit(tjGetErrorStr2(handle)).trimmed();
    const qsizetype cut = text.indexOf(QLatin1String("(): "));
    if (text.startsWith(QLatin1String("tj")) && cut > 0) text.remove(0, cut + 4);
    return text;
}

Handle openHandle(tjhandle (*init)(), Stage stage) {
    Handle handle;
    if (init == tjInitDecompress) {
        handle.handle = threadDecompressor();
    } else {
        handle.owned.reset(init());
        handle.handle = handle.owned.get();
    }
    if (handle.get() == nullptr)
        throw ImageError(
            stage,
            QStringLiteral("The JPEG library could not start: %1").arg(libraryMessage(nullptr)));
    return handle;
}

ImageError unreadable(tjhandle handle) {
    return unreadable(libraryMessage(handle));
}

ImageError unreadable(const QString& libraryMessage) {
    return ImageError(
        Stage::Load,
        QStringLiteral("The JPEG file is damaged or cannot be read: %1").arg(libraryMessage));
}

const unsigned char* bytesOf(QByteArrayView d) {
    return reinterpret_cast<const unsigned char*>(d.data());
}

QByteArray toByteArray(const TjBuffer& buffer, unsigned long size) {
    return QByteArray(reinterpret_cast<const char*>(buffer.get()), static_cast<qsizetype>(size));
}

namespace {

// The file with the stray bytes before its first scan left out, so that the
// library meets no warning before the picture data: junk after a segment
// whose length is a few bytes off, as some editors and cameras write them,
// loses nothing of the picture.
QByteArray withoutStrayBytes(QByteArrayView file, const Segments& found) {
    QByteArray out = file.first(2).toByteArray();
    const char* rest = nullptr;
    for (const Segment& s : found.list) {
        if (s.marker == kSos) {
            rest = s.bytes.data();
            break;
        }
        out.append(s.bytes);
    }
    if (rest) out.append(file.sliced(rest - file.data()));
    return out;
}

}  // namespace

Source examine(const QByteArray& bytes, const Limits& limits) {
    Source src;
    src.data = bytes;
    Segments found = walkSegments(bytes, Extent::WholeFile);
    if (found.strayBytes > 0) {
        src.repaired = withoutStrayBytes(bytes, found);
        src.data = src.repaired;
        found = walkSegments(src.data, Extent::WholeFile);
    }
    src.segments = std::move(found.list);
    src.imageEnd = found.imageEnd;
    for (const Segment& s : src.segments)
        if (isMetadata(s.marker)) src.metadata.push_back(s);

    Handle handle = openHandle(tjInitDecompress, Stage::Load);
    constexpr int kUnset = -2;
    int subsampling = kUnset;
    int colorspace = kUnset;
    if (tjDecompressHeader3(handle.get(), bytesOf(src.data),
                            static_cast<unsigned long>(src.data.size()), &src.width, &src.height,
                            &subsampling, &colorspace) != 0) {
        const ImageError error = unreadable(handle.get());
        discardThreadDecompressor();
        // TurboJPEG 2.x fails the header call for sampling factors outside
        // its TJSAMP_* list after reading the header completely; such a file
        // still decodes to pixels.
        const bool unusualSampling =
            subsampling == -1 && colorspace >= 0 && src.width > 0 && src.height > 0;
        if (!unusualSampling) throw error;
    }
    src.subsampling = subsampling;
    src.colorspace = colorspace;
    checkDecodedSize(static_cast<std::uint64_t>(src.width), static_cast<std::uint64_t>(src.height),
                     kWorkingBytesPerPixel, limits);
    return src;
}

// The reassembled ICC profile of the source; empty when it has none or its
// chunks do not add up to one profile.
QByteArray iccProfile(const Source& src) {
    std::vector<std::optional<QByteArrayView>> chunks;
    for (const Segment& s : src.metadata) {
        const QByteArrayView p = s.payload();
        if (s.marker != kApp2 || !p.startsWith(kIccId) || p.size() < kIccChunkHeader) continue;
        const int sequence = byteAt(p, 12);
        const int count = byteAt(p, 13);
        if (count == 0 || sequence == 0 || sequence > count) return {};
        if (chunks.empty()) chunks.resize(static_cast<std::size_t>(count));
        if (chunks.size() != static_cast<std::size_t>(count) || chunks[sequence - 1]) return {};
        chunks[sequence - 1] = p.sliced(kIccChunkHeader);
    }
    QByteArray profile;
    for (const auto& chunk : chunks) {
        if (!chunk) return {};
        profile.append(*chunk);
    }
    return profile;
}

int pixelFormat(Image::Layout layout) {
    switch (layout) {
        case Image::Layout::Gray8:
            return TJPF_GRAY;
        case Image::Layout::Rgb8:
            return TJPF_RGB;
        case Image::Layout::Rgba8:
            return TJPF_RGBA;
        case Image::Layout::Cmyk8:
            return TJPF_CMYK;
    }
    return TJPF_RGB;
}

// The samples as the file stores them (CMYK not complemented).
Image decodeSamples(const Source& src) {
    Image image;
    image.width = src.width;
    image.height = src.height;
    image.layout = src.layout();
    image.pixels.resize(static_cast<std::size_t>(image.stride()) *
                        static_cast<std::size_t>(image.height));
    Handle handle = openHandle(tjInitDecompress, Stage::Load);
    if (tjDecompress2(handle.get(), bytesOf(src.data), static_cast<unsigned long>(src.data.size()),
                      image.pixels.data(), image.width, 0, image.height, pixelFormat(image.layout),
                      kReadFlags) != 0)
        throw unreadable(handle.get());
    return image;
}

void complement(Image& image) {
    for (std::uint8_t& sample : image.pixels) sample = static_cast<std::uint8_t>(255 - sample);
}
}  // namespace tarnwick::jpeg::detail
