// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/transform.h"

namespace tarnwick {

// Which half of a file's work failed: reading the source or writing the
// result. The batch run turns this into the step it reports.
enum class Stage { Load, Save };

// The one exception type of the imaging code. Thrown inside a file's task
// and caught by that task; it never crosses a thread.
class ImageError : public std::runtime_error {
  public:
    ImageError(Stage stage, const QString& message)
        : std::runtime_error(message.toStdString()), stage_(stage) {}
    Stage stage() const { return stage_; }
    QString message() const { return QString::fromStdString(what()); }

  private:
    Stage stage_;
};

// Turns an embedded JPEG thumbnail exactly as its picture was turned; throws
// when it cannot. The formats hand one in, so that metadata editing needs
// no codec.
using ThumbnailTurn = std::function<QByteArray(const QByteArray& jpeg, Transform applied)>;

struct Limits {
    // Largest decoded raster (all frames or pages held at once count) a
    // worker may allocate. Larger images are refused before decoding.
    std::uint64_t maxDecodedBytes = std::uint64_t{1} << 30;
    // A same-format turn of a picture whose raster is larger than this goes
    // band by band from the file to the output, through a temporary file
    // where the order of reading asks for one, where its format can: the
    // memory it holds then no longer grows with the picture, and the
    // picture may be larger than maxDecodedBytes.
    std::uint64_t streamAboveBytes = std::uint64_t{256} << 20;
    // The run's cancel flag, when there is one: long decodes look at it
    // between pages and strips, so a cancel takes effect within a second.
    const std::atomic<bool>* cancelled = nullptr;
    // A file of many pages may decode this many times maxDecodedBytes in all
    // (counted before any page is decoded), which bounds its time as the
    // per-page limit bounds its memory.
    static constexpr std::uint64_t kTotalPagesFactor = 4;
};

// Throws ImageError(Load, "Cancelled") once the run's cancel flag is set.
void checkCancelled(const Limits& limits);

// "need 3 MiB, the limit is 2 MiB": sizes in MiB with as many decimals
// (at most three) as make the two differ, else in bytes.
QString needAndLimitText(long double needBytes, std::uint64_t limitBytes);

// Throws ImageError(Load, "... too large ...") when width x height x
// bytesPerPixel exceeds the limit, or when a dimension is not positive.
void checkDecodedSize(std::uint64_t width, std::uint64_t height, std::uint64_t bytesPerPixel,
                      const Limits& limits);

struct Image;

// The one check every encoder makes before it writes: throws
// ImageError(Save, "There is no picture to write as FORMAT") for a picture
// without pixels, or whose pixel buffer does not match its size.
void requireEncodable(const Image& image, const char* formatName);

// A decoded picture in one of a few 8-bit layouts, the common currency
// between formats when a file's content and its output format differ.
struct Image {
    // Cmyk8 holds ink amounts (0 = no ink), whatever a file stores.
    enum class Layout { Gray8, Rgb8, Rgba8, Cmyk8 };

    int width = 0;
    int height = 0;
    Layout layout = Layout::Rgb8;
    std::vector<std::uint8_t> pixels;  // rows packed without padding
    QByteArray iccProfile;             // empty when the source has none
    // Frames of the animation the source holds; decoders give the first.
    int frames = 1;

    static int bytesPerPixel(Layout layout);
    int bytesPerPixel() const { return bytesPerPixel(layout); }
    std::ptrdiff_t stride() const { return std::ptrdiff_t{width} * bytesPerPixel(); }
    bool hasAlpha() const { return layout == Layout::Rgba8; }

    // A new image with every pixel moved exactly as `t` says.
    Image transformed(Transform t) const;

    // Pixel `index` (row-major) as straight R, G, B, A, for formats that can
    // only hold RGB. CMYK goes through the plain complement (there is no
    // colour engine here), the same way for every such format.
    struct Rgba {
        std::uint8_t r, g, b, a;
    };
    Rgba rgbaAt(std::size_t index) const;
};

}  // namespace tarnwick
