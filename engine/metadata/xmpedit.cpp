// SPDX-License-Identifier: MIT
#include "engine/metadata/xmpedit.h"

#include <QByteArrayView>
#include <algorithm>
#include <vector>

namespace tarnwick::metadata {
namespace {

constexpr QByteArrayView kTiffNamespace("http://ns.adobe.com/tiff/1.0/");
constexpr QByteArrayView kExifNamespace("http://ns.adobe.com/exif/1.0/");

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == ':' || (static_cast<unsigned char>(c) >= 0x80);
}

struct Span {
    qsizetype at = 0;
    qsizetype length = 0;
};

// The quoted value of an attribute whose name ends at `nameEnd` (="v" or
// ='v', white space allowed around the equals sign); nullopt when none
// follows.
std::optional<Span> attributeValue(const QByteArray& packet, qsizetype nameEnd) {
    qsizetype q = nameEnd;
    while (q < packet.size() && isSpace(packet[q])) ++q;
    if (q >= packet.size() || packet[q] != '=') return std::nullopt;
    ++q;
    while (q < packet.size() && isSpace(packet[q])) ++q;
    if (q >= packet.size() || (packet[q] != '"' && packet[q] != '\'')) return std::nullopt;
    const qsizetype close = packet.indexOf(packet[q], q + 1);
    if (close < 0) return std::nullopt;
    return Span{q + 1, close - q - 1};
}

// The prefixes the packet binds to `uri` (usually one; a packet written by
// several tools may bind it more than once).
std::vector<QByteArray> prefixesOf(const QByteArray& packet, QByteArrayView uri) {
    std::vector<QByteArray> prefixes;
    for (qsizetype at = packet.indexOf("xmlns:"); at >= 0; at = packet.indexOf("xmlns:", at + 6)) {
        qsizetype p = at + 6, nameEnd = p;
        while (nameEnd < packet.size() && isNameChar(packet[nameEnd]) && packet[nameEnd] != ':')
            ++nameEnd;
        const std::optional<Span> value = attributeValue(packet, nameEnd);
        if (!value || QByteArrayView(packet).sliced(value->at, value->length) != uri) continue;
        const QByteArray prefix = packet.mid(p, nameEnd - p);
        if (!prefix.isEmpty() &&
            std::find(prefixes.begin(), prefixes.end(), prefix) == prefixes.end())
            prefixes.push_back(prefix);
    }
    return prefixes;
}

// Where the values of property `name` stand, as an attribute
// (prefix:name="v") or as a simple element (<prefix:name>v</prefix:name>), in
// the packet's order.
std::vector<Span> valuesOf(const QByteArray& packet, const std::vector<QByteArray>& prefixes,
                           QByteArrayView name) {
    std::vector<Span> spans;
    for (const QByteArray& prefix : prefixes) {
        const QByteArray qualified = prefix + ':' + name.toByteArray();
        for (qsizetype at = packet.indexOf(qualified); at >= 0;
             at = packet.indexOf(qualified, at + 1)) {
            const qsizetype end = at + qualified.size();
            if (at == 0 || end >= packet.size() || isNameChar(packet[end])) continue;
            const char before = packet[at - 1];
            if (before == '<') {
                if (packet[end] != '>') continue;  // attributes or an empty element
                const qsizetype close = packet.indexOf('<', end + 1);
                if (close < 0 || packet.mid(close, 2) != "</") continue;
                spans.push_back({end + 1, close - end - 1});
            } else if (isSpace(before)) {
                if (const std::optional<Span> value = attributeValue(packet, end))
                    spans.push_back(*value);
            }
        }
    }
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.at < b.at; });
    return spans;
}

struct Replacement {
    Span span;
    QByteArray text;
};

// Gives or takes `grown` bytes of the padding before "<?xpacket end", so a
// packet that sits in a fixed-size place keeps its size; false when there
// is no such padding or too little of it.
bool keepSize(QByteArray& packet, qsizetype grown) {
    const qsizetype trailer = packet.lastIndexOf("<?xpacket end");
    if (trailer < 0 || grown == 0) return grown == 0;
    qsizetype start = trailer;
    while (start > 0 && isSpace(packet[start - 1])) --start;
    // The last line break before the trailer stays where it is.
    qsizetype end = trailer;
    if (end > start && packet[end - 1] == '\n') --end;
    if (grown < 0) {
        packet.insert(end, QByteArray(-grown, ' '));
        return true;
    }
    qsizetype spaces = 0;
    for (qsizetype i = start; i < end; ++i) spaces += packet[i] == ' ';
    if (spaces < grown) return false;
    qsizetype toRemove = grown;
    for (qsizetype i = end - 1; i >= start && toRemove > 0; --i)
        if (packet[i] == ' ') {
            packet.remove(i, 1);
            --toRemove;
        }
    return true;
}

}  // namespace

XmpInPacketEdit editXmpInPacket(const QByteArray& packet, Transform applied, bool resetOrientation,
                                int orientation) {
    XmpInPacketEdit result{packet, 0, false};
    const std::vector<QByteArray> tiff = prefixesOf(packet, kTiffNamespace);
    const std::vector<QByteArray> exif = prefixesOf(packet, kExifNamespace);
    std::vector<Replacement> replacements;
    const std::vector<Span> orientations = valuesOf(packet, tiff, "Orientation");
    result.orientationsFound = int(orientations.size());
    const QByteArray value = QByteArray::number(orientation);
    if (resetOrientation)
        for (const Span& s : orientations)
            if (packet.mid(s.at, s.length).trimmed() != value) replacements.push_back({s, value});
    if (swapsAxes(applied)) {
        const auto swap = [&](const std::vector<QByteArray>& prefixes, QByteArrayView x,
                              QByteArrayView y) {
            const std::vector<Span> xs = valuesOf(packet, prefixes, x);
            const std::vector<Span> ys = valuesOf(packet, prefixes, y);
            if (xs.size() != ys.size()) return;  // not pairs: left alone
            for (std::size_t i = 0; i < xs.size(); ++i) {
                const QByteArray xv = packet.mid(xs[i].at, xs[i].length);
                const QByteArray yv = packet.mid(ys[i].at, ys[i].length);
                if (xv == yv) continue;
                replacements.push_back({xs[i], yv});
                replacements.push_back({ys[i], xv});
            }
        };
        swap(exif, "PixelXDimension", "PixelYDimension");
        swap(tiff, "ImageWidth", "ImageLength");
    }
    if (replacements.empty()) return result;
    std::sort(replacements.begin(), replacements.end(),
              [](const Replacement& a, const Replacement& b) { return a.span.at > b.span.at; });
    qsizetype grown = 0;
    QByteArray edited = packet;
    for (const Replacement& r : replacements) {
        edited.replace(r.span.at, r.span.length, r.text);
        grown += r.text.size() - r.span.length;
    }
    // A packet without room keeps the new size: its container holds it in
    // a chunk or segment of its own, whose length is written anew.
    keepSize(edited, grown);
    result.packet = edited;
    result.changed = edited != packet;
    return result;
}

std::optional<QSize> xmpStatedSize(const QByteArray& packet) {
    const auto pair = [&](QByteArrayView uri, QByteArrayView x,
                          QByteArrayView y) -> std::optional<QSize> {
        const std::vector<QByteArray> prefixes = prefixesOf(packet, uri);
        const std::vector<Span> xs = valuesOf(packet, prefixes, x);
        const std::vector<Span> ys = valuesOf(packet, prefixes, y);
        if (xs.size() != 1 || ys.size() != 1) return std::nullopt;
        bool xRead = false, yRead = false;
        const int width = packet.mid(xs[0].at, xs[0].length).trimmed().toInt(&xRead);
        const int height = packet.mid(ys[0].at, ys[0].length).trimmed().toInt(&yRead);
        if (!xRead || !yRead) return std::nullopt;
        return QSize(width, height);
    };
    if (auto size = pair(kExifNamespace, "PixelXDimension", "PixelYDimension")) return size;
    return pair(kTiffNamespace, "ImageWidth", "ImageLength");
}

}  // namespace tarnwick::metadata
