// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cstdio>

#include "engine/formats/png/internal.h"

namespace tarnwick::png::detail {

// Writes libpng's message, cut to fit the buffer, into the ErrorState given at creation, then
// long-jumps back to the setjmp in guarded, which throws it as an ImageError.
[[noreturn]] void onError(png_structp png, png_const_charp message) {
    if (auto* state = static_cast<ErrorState*>(png_get_error_ptr(png)))
        std::snprintf(state->message, sizeof state->message, "%s",
                      message != nullptr ? message : "unknown error");
    png_longjmp(png, 1);
}

void onWarning(png_structp png, png_const_charp message) {
    auto* state = static_cast<ErrorState*>(png_get_error_ptr(png));
    // A few bytes after the end of the compressed stream, as some writers
    // pad it: every row was already complete, and other readers accept it.
    const bool padding = message != nullptr && std::strstr(message, "Extra compressed data");
    // Only the first warning starting with "IDAT" is kept, and never the one about padding after
    // the stream. refuseDamage turns it into a refusal once reading is done.
    if (state != nullptr && message != nullptr && !padding &&
        std::strncmp(message, "IDAT", 4) == 0 && state->damage[0] == 0)
        std::snprintf(state->damage, sizeof state->damage, "%s", message);
}

// Stage::Load gets the reading wording; every other stage gets the writing wording.
QString describe(Stage stage, const ErrorState& errors) {
    const QString detail = QString::fromUtf8(errors.message);
    return stage == Stage::Load
               ? QStringLiteral("The PNG file is damaged or incomplete: %1").arg(detail)
               : QStringLiteral("Could not write the PNG file: %1").arg(detail);
}

// Does nothing when no image data warning was kept. Both buffers are 256 bytes, so the whole
// damage text takes the message's place for describe.
void refuseDamage(ErrorState& errors) {
    if (errors.damage[0] == 0) return;
    std::memcpy(errors.message, errors.damage, sizeof errors.message);
    throw ImageError(Stage::Load, describe(Stage::Load, errors));
}

// `errors` becomes libpng's error pointer, so it must outlive this struct. If either creation
// fails, whatever was made is destroyed before the throw.
ReadStruct::ReadStruct(ErrorState& errors)
    : png_(png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors, onError, onWarning)) {
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
    if (png_ == nullptr || info_ == nullptr) {
        png_destroy_read_struct(&png_, &info_, nullptr);
        throw ImageError(Stage::Load, QStringLiteral("Out of memory while reading a PNG file"));
    }
}

ReadStruct::~ReadStruct() {
    png_destroy_read_struct(&png_, &info_, nullptr);
}

WriteStruct::WriteStruct(ErrorState& errors)
    : png_(png_create_write_struct(PNG_LIBPNG_VER_STRING, &errors, onError, onWarning)) {
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
    if (png_ == nullptr || info_ == nullptr) {
        png_destroy_write_struct(&png_, &info_);
        throw ImageError(Stage::Save, QStringLiteral("Out of memory while writing a PNG file"));
    }
}

WriteStruct::~WriteStruct() {
    png_destroy_write_struct(&png_, &info_);
}

namespace {

// A short read goes through png_error, so it ends in onError's long jump like any libpng error.
void readFromMemory(png_structp png, png_bytep out, std::size_t length) {
    auto* reader = static_cast<io::MemoryStream*>(png_get_io_ptr(png));
    if (reader->read(out, length) != length) png_error(png, "the file ends too early");
}

}  // namespace

// A failed write into memory is reported the same way, as an out-of-memory error.
void writeToMemory(png_structp png, png_bytep data, std::size_t length) {
    auto* out = static_cast<io::MemoryStream*>(png_get_io_ptr(png));
    if (!out->write(data, length)) png_error(png, "out of memory");
}

// Output goes to memory, so there is nothing to flush.
void flushMemory(png_structp) {}

// An empty file is reported apart from other files. Anything shorter than the 8-byte signature
// counts as not a PNG.
void requireSignature(const QByteArray& source) {
    if (source.isEmpty()) throw ImageError(Stage::Load, QStringLiteral("The file is empty"));
    if (source.size() < 8 ||
        png_sig_cmp(reinterpret_cast<png_const_bytep>(source.constData()), 0, 8) != 0)
        throw ImageError(Stage::Load, QStringLiteral("Not a PNG file"));
}

void setUpReading(png_structp png, io::MemoryStream* reader, const Limits& limits) {
    png_set_read_fn(png, reader, readFromMemory);
    // Raises the width and height caps to the largest 31-bit value, leaving the size check to our
    // own limit.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_chunk_malloc_max(png, static_cast<png_alloc_size_t>(std::min<std::uint64_t>(
                                      limits.maxDecodedBytes, PNG_UINT_31_MAX)));
    // A damaged ancillary chunk is refused rather than dropped without a word.
    png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
}

Header readHeader(png_structp png, png_infop info, const ErrorState& errors) {
    Header h;
    // `h` lives outside the step, as guarded requires, so the jump skips no destructor.
    guarded(png, errors, Stage::Load, [&] {
        png_get_IHDR(png, info, &h.width, &h.height, &h.bitDepth, &h.colorType, &h.interlace,
                     nullptr, nullptr);
        h.channels = png_get_channels(png, info);
    });
    return h;
}

}  // namespace tarnwick::png::detail
