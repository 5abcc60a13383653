// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

namespace tarnwick {

class ImageListModel;

// The sample folder of the program in `appFolder`.
QString sampleFolder(const QString& appFolder);

// The plain record of the sample files: the path of every file directly in
// the sample folder, in listing order, joined with "|"; empty when there are
// none or the folder is missing.
QString sampleRecord(const QString& appFolder);

// Adds the key's codes to the text's, cycling through the key and wrapping
// past 255 to 1. Codes are the text's UTF-8 bytes; the result holds one
// character per byte (Latin-1), so it stores as plain text.
QString ScrambleText(const QString& text, const QString& key);

// Undoes ScrambleText with the same key.
QString UnscrambleText(const QString& text, const QString& key);

// True when some item's text equals `text` exactly (case counts).
bool IsInList(const ImageListModel& list, const QString& text);

}  // namespace tarnwick
