// SPDX-License-Identifier: MIT
#pragma once
// Private to the GIF codec: the repairs a file gets before giflib reads it.

#include <QByteArray>

namespace tarnwick::gif {

// The file as giflib can read it, every whole frame unchanged. giflib's
// reader loses its place after an extension without any data (21 FE 00, an
// empty comment some writers leave), so such extensions are left out; a
// file whose frames have no colour table at all gets the default table a
// decoder supplies (black, white, then black); a file whose frames are all
// whole but whose trailer is missing, or replaced by bytes no GIF part
// starts with, gets its trailer after the last whole frame. A frame cut
// short is left as it is, for giflib to refuse; an LZW code size beyond
// what the format allows is refused here, in words.
QByteArray readableByGiflib(const QByteArray& file);

}  // namespace tarnwick::gif
