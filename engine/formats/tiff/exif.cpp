// SPDX-License-Identifier: MIT
#include "engine/formats/tiff/internal.h"

namespace tarnwick::tiff {

// ---- EXIF and GPS sub-directories ------------------------------------------

bool isReal(TIFFDataType type) {
    return type == TIFF_FLOAT || type == TIFF_DOUBLE || type == TIFF_RATIONAL ||
           type == TIFF_SRATIONAL;
}

std::vector<CustomField> readFields(TIFF* in) {
    std::vector<CustomField> fields;
    for (int i = 0, n = TIFFGetTagListCount(in); i < n; ++i) {
        CustomField f;
        f.tag = TIFFGetTagListEntry(in, i);
        const TIFFField* info = TIFFFieldWithTag(in, f.tag);
        if (!info) continue;
        f.valueSize = TIFFFieldSetGetSize(info);
        const TIFFDataType type = TIFFFieldDataType(info);
        void* data = nullptr;
        if (TIFFFieldPassCount(info)) {
            f.kind = CustomField::Kind::Counted;
            f.countSize = TIFFFieldSetGetCountSize(info);
            if (f.countSize == 4) {
                std::uint32_t c = 0;
                if (!TIFFGetField(in, f.tag, &c, &data)) continue;
                f.count = c;
            } else {
                std::uint16_t c = 0;
                if (!TIFFGetField(in, f.tag, &c, &data)) continue;
                f.count = c;
            }
        } else if (type == TIFF_ASCII) {
            f.kind = CustomField::Kind::Text;
            char* text = nullptr;
            if (!TIFFGetField(in, f.tag, &text) || !text) continue;
            f.bytes.assign(text, text + std::strlen(text) + 1);
        } else if (TIFFFieldReadCount(info) == 1) {
            f.kind = CustomField::Kind::Scalar;
            f.real = isReal(type);
            std::uint64_t value = 0;  // libtiff writes valueSize bytes here
            if (f.valueSize < 1 || f.valueSize > 8 || !TIFFGetField(in, f.tag, &value)) continue;
            f.bytes.resize(8);
            std::memcpy(f.bytes.data(), &value, 8);
        } else if (TIFFFieldReadCount(info) > 1) {
            f.kind = CustomField::Kind::Array;
            f.count = std::uint32_t(TIFFFieldReadCount(info));
            if (!TIFFGetField(in, f.tag, &data)) continue;
        } else {
            continue;  // a form this copy does not know is left out
        }
        if (data) {
            const auto* b = static_cast<const std::uint8_t*>(data);
            f.bytes.assign(b, b + std::size_t(f.count) * std::size_t(f.valueSize));
        }
        fields.push_back(std::move(f));
    }
    return fields;
}

bool writeField(TIFF* out, const CustomField& f) {
    void* data = const_cast<std::uint8_t*>(f.bytes.data());
    switch (f.kind) {
        case CustomField::Kind::Counted:
            return f.countSize == 4 ? TIFFSetField(out, f.tag, f.count, data)
                                    : TIFFSetField(out, f.tag, int(f.count), data);
        case CustomField::Kind::Text:
        case CustomField::Kind::Array:
            return TIFFSetField(out, f.tag, data);
        case CustomField::Kind::Scalar:
            break;
    }
    // Scalars travel through varargs: reals as double, integers promoted.
    if (f.real) {
        if (f.valueSize == 4) {
            float v = 0;
            std::memcpy(&v, data, 4);
            return TIFFSetField(out, f.tag, double(v));
        }
        double v = 0;
        std::memcpy(&v, data, 8);
        return TIFFSetField(out, f.tag, v);
    }
    switch (f.valueSize) {
        case 1:
            return TIFFSetField(out, f.tag, int(f.bytes[0]));
        case 2: {
            std::uint16_t v = 0;
            std::memcpy(&v, data, 2);
            return TIFFSetField(out, f.tag, int(v));
        }
        case 4: {
            std::uint32_t v = 0;
            std::memcpy(&v, data, 4);
            return TIFFSetField(out, f.tag, v);
        }
        default: {
            std::uint64_t v = 0;
            std::memcpy(&v, data, 8);
            return TIFFSetField(out, f.tag, v);
        }
    }
}

// The fields of the sub-directory `pointer` names on the current page of
// `in`; `in` is back on that page afterwards. A sub-directory that cannot be
// read gives nothing: the page itself is what matters.
std::vector<CustomField> readSubDirectory(TIFF* in, tdir_t page, ttag_t pointer,
                                          int (*readDirectory)(TIFF*, toff_t)) {
    std::uint64_t offset = 0;
    if (!TIFFGetField(in, pointer, &offset) || offset == 0) return {};
    std::vector<CustomField> fields;
    if (readDirectory(in, offset)) fields = readFields(in);
    if (!TIFFSetDirectory(in, page)) return {};
    return fields;
}

void startDirectory(TIFF* out, const Stream& outStream, int (*createDirectory)(TIFF*)) {
    // libtiff frees the fields of the directory before only when it reads
    // or writes the next one itself; a directory written before this one
    // (a sub-directory) would leak its fields with every file.
    TIFFFreeDirectory(out);
    if (createDirectory(out) != 0) failSave(outStream, kCannotWrite);
}

// Writes a sub-directory ahead of the page that will point at it; 0 when
// there is nothing to write. Leaves `out` ready for a new page.
std::uint64_t writeSubDirectory(TIFF* out, const Stream& outStream,
                                const std::vector<CustomField>& fields,
                                int (*createDirectory)(TIFF*)) {
    if (fields.empty()) return 0;
    startDirectory(out, outStream, createDirectory);
    for (const CustomField& f : fields) writeField(out, f);
    std::uint64_t offset = 0;
    if (!TIFFWriteCustomDirectory(out, &offset)) failSave(outStream, kCannotWrite);
    return offset;
}

// libtiff holds rationals as floating point, so 1/60 would come back as
// 8947849/536870912. The copied directories get the source's own fractions
// back, byte for byte, for every rational entry both directories hold with
// the same type and count. Classic TIFF only; BigTIFF keeps libtiff's values.
namespace {

std::vector<io::TiffDirectoryReader::Entry> rationalsOf(const io::TiffDirectoryReader& d,
                                                        std::uint64_t ifd) {
    std::vector<io::TiffDirectoryReader::Entry> list;
    for (const auto& e : d.entries(ifd))
        if (e.type == TIFF_RATIONAL || e.type == TIFF_SRATIONAL) list.push_back(e);
    return list;
}

}  // namespace

SavedRationals saveRationals(const QByteArray& source, std::uint64_t sourceIfd) {
    SavedRationals saved;
    if (source.size() < 8) return saved;
    // BigTIFF (43) does not open: it is left alone.
    const auto from = io::TiffDirectoryReader::open(source);
    if (!from) return saved;
    saved.header = source.left(4);
    for (const auto& e : rationalsOf(*from, sourceIfd)) {
        const std::uint64_t bytes = 8 * std::uint64_t(e.count);
        if (e.value + bytes > std::uint64_t(source.size())) continue;
        saved.values.push_back(
            {e.tag, e.type, e.count, source.mid(qsizetype(e.value), qsizetype(bytes))});
    }
    return saved;
}

void restoreRationals(QByteArray& out, const SavedRationals& saved, std::uint64_t outIfd) {
    if (saved.values.empty() || out.size() < 8 || out.left(4) != saved.header) return;
    const auto to = io::TiffDirectoryReader::open(out);
    if (!to) return;
    for (const auto& e : rationalsOf(*to, outIfd)) {
        const auto match =
            std::find_if(saved.values.begin(), saved.values.end(), [&](const auto& v) {
                return v.tag == e.tag && v.type == e.type && v.count == e.count;
            });
        const std::uint64_t bytes = 8 * std::uint64_t(e.count);
        if (match == saved.values.end() || e.value + bytes > std::uint64_t(out.size())) continue;
        std::memcpy(out.data() + e.value, match->bytes.constData(), std::size_t(bytes));
    }
}

void swapValues(std::vector<CustomField>& fields, std::uint32_t a, std::uint32_t b) {
    auto fa = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.tag == a; });
    auto fb = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.tag == b; });
    if (fa != fields.end() && fb != fields.end() && fa->valueSize == fb->valueSize)
        std::swap(fa->bytes, fb->bytes);
}

}  // namespace tarnwick::tiff
