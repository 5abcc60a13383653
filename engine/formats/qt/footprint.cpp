// SPDX-License-Identifier: MIT
#include <QBuffer>
#include <QImageReader>
#include <QSize>

#include "engine/formats/ico/ico.h"
#include "engine/formats/qt/qtreader.h"

namespace tarnwick::qtreader {

Footprint footprint(const io::FileHead& head, bool, const Limits& limits) {
    // Icons and bitmap arrays go to the engine's own reader, which takes
    // their largest picture, not the first that Qt's header reading sees.
    const QByteArrayView view = head.head();
    if (ico::isIcon(view) || ico::isBitmapArray(view)) return ico::footprint(head, false, limits);
    // Anything else is read through Qt's plugins into a raster of four
    // bytes a pixel, whatever the file stores (an SVG, a 1-bit picture),
    // and written from there: the size its header claims, as Qt reads it.
    QByteArray bytes = QByteArray::fromRawData(view.data(), view.size());
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::ReadOnly)) return {};
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty()) return {};
    return Footprint{std::uint64_t(size.width()), std::uint64_t(size.height()), 4};
}

}  // namespace tarnwick::qtreader
