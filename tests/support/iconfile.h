// SPDX-License-Identifier: MIT
#pragma once
// Icon and cursor files put together by the tests: the directory, then each
// picture's bytes in the order listed.

#include <QByteArray>
#include <QtGlobal>
#include <vector>

namespace tarnwick::test {

// One picture as the directory lists it. Icons keep the colour planes and
// bits a pixel in the last two fields, cursors the hot spot.
struct IconPicture {
    QByteArray data;
    int width, height;
    int planesOrHotX = 1, bitsOrHotY = 0;
};

// An icon (type 1) or a cursor (type 2); a side of 256 is listed as 0.
inline QByteArray iconFile(const std::vector<IconPicture>& pictures, int type = 1) {
    const auto le = [](quint32 v, int size) {
        QByteArray out;
        for (int i = 0; i < size; ++i) out.append(char(v >> (8 * i) & 0xFF));
        return out;
    };
    QByteArray directory = le(0, 2) + le(quint32(type), 2) + le(quint32(pictures.size()), 2);
    QByteArray data;
    const auto first = quint32(6 + 16 * pictures.size());
    for (const IconPicture& p : pictures) {
        directory += char(p.width & 0xFF) + QByteArray(1, char(p.height & 0xFF)) +
                     QByteArray(2, '\0') + le(quint32(p.planesOrHotX), 2) +
                     le(quint32(p.bitsOrHotY), 2) + le(quint32(p.data.size()), 4) +
                     le(first + quint32(data.size()), 4);
        data += p.data;
    }
    return directory + data;
}

}  // namespace tarnwick::test
