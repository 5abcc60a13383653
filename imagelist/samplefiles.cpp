// SPDX-License-Identifier: MIT
#include "imagelist/samplefiles.h"

#include <QByteArray>
#include <QStringList>

#include "imagelist/addfolder.h"
#include "imagelist/imagelistmodel.h"
#include "app/names.h"

namespace tarnwick {

namespace {

// Walks the bytes with the key's bytes, cycling; `sign` +1 scrambles, -1
// unscrambles. Results stay within 1..255.
QByteArray shift(const QByteArray& bytes, const QByteArray& key, int sign) {
    // Each output byte is the input byte plus or minus the next key byte. The key position wraps
    // back to 0 after the key's last byte.
    QByteArray out(bytes.size(), Qt::Uninitialized);
    qsizetype p = 0;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const int c = static_cast<unsigned char>(bytes[i]);
        const int k = key.isEmpty() ? 0 : static_cast<unsigned char>(key[p]);
        if (!key.isEmpty()) p = (p + 1) % key.size();
        int v = c + sign * k;
        // Wrapping by 255 rather than 256 keeps zero out of the result. Byte 200 with key byte 100
        // gives 300, which becomes 45; unscrambling 45 gives -55, which becomes 200 again.
        if (v > 255) v -= 255;
        if (v < 1) v += 255;
        out[i] = static_cast<char>(v);
    }
    return out;
}

}  // namespace

QString sampleFolder(const QString& appFolder) {
    // The samples name is appended directly, with no separator added here.
    return appFolder + file::kSamples;
}

QString sampleRecord(const QString& appFolder) {
    const QString folder = sampleFolder(appFolder);
    QStringList paths;
    // Builds full paths of the files directly inside the samples folder, in ListFiles's order,
    // then joins them with '|'. A Failed listing propagates as Failure.
    for (const QString& name : ListFiles(folder, QStringLiteral("*.*")))
        paths.append(folder + QLatin1Char('/') + name);
    return paths.join(QLatin1Char('|'));
}

QString ScrambleText(const QString& text, const QString& key) {
    // Each scrambled byte becomes one Latin-1 character, so UnscrambleText's toLatin1 recovers the
    // same bytes before decoding them as UTF-8.
    return QString::fromLatin1(shift(text.toUtf8(), key.toUtf8(), +1));
}

QString UnscrambleText(const QString& text, const QString& key) {
    return QString::fromUtf8(shift(text.toLatin1(), key.toUtf8(), -1));
}

bool IsInList(const ImageListModel& list, const QString& text) {
    // A linear scan comparing whole texts exactly, stopping at the first match.
    for (int i = 0; i < list.count(); ++i)
        if (list.text(i) == text) return true;
    return false;
}

}  // namespace tarnwick
