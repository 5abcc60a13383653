// SPDX-License-Identifier: MIT
#pragma once
// Private to the icon folder: the one reading of an icon or cursor's
// directory, and of the pictures it lists, shared by decoding and turning.

#include <QByteArrayView>
#include <QString>
#include <cstdint>
#include <vector>

#include "engine/core/image.h"

namespace tarnwick::ico {

inline constexpr qsizetype kDirectoryAt = 6;
inline constexpr qsizetype kEntrySize = 16;
inline constexpr std::uint16_t kIconType = 1;
inline constexpr std::uint16_t kCursorType = 2;

// One row of the directory, as stored. Icons keep planes and bit count in
// the last two fields; cursors keep their hot spot there.
struct DirectoryEntry {
    std::uint8_t width = 0;  // 0 stands for 256
    std::uint8_t height = 0;
    std::uint8_t colours = 0;
    std::uint8_t reserved = 0;
    std::uint16_t planesOrHotX = 0;
    std::uint16_t bitCountOrHotY = 0;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;

    std::uint32_t listedWidth() const { return width ? width : 256; }
    std::uint32_t listedHeight() const { return height ? height : 256; }
};

struct Directory {
    std::uint16_t type = kIconType;
    std::vector<DirectoryEntry> entries;
};

ImageError damagedIcon(const QString& what);

// Throws when the list runs past the end of the file.
Directory readDirectory(QByteArrayView file);

bool isPngEntry(QByteArrayView entry);

// A bitmap entry's picture by the engine's bitmap reader, its AND mask
// applied; `entry` runs from the entry's header to the end of the file.
Image decodeBitmapEntry(QByteArrayView entry, const Limits& limits);

}  // namespace tarnwick::ico
