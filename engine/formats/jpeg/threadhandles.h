// SPDX-License-Identifier: MIT
#pragma once
// Private to the engine.

#include <turbojpeg.h>

namespace tarnwick::jpeg {

// This thread's TurboJPEG decompressor, made on its first use and destroyed
// when the thread ends; nullptr when the library cannot start. A batch's
// workers read file after file, and one handle a thread saves setting up the
// library's state per file; a reading call starts afresh whatever the last
// one did. Handles that compress or transform carry settings of their last
// picture into the next, so those are made per call.
tjhandle threadDecompressor();

// Drops this thread's decompressor, so its next use makes a new one. After
// a header read that fails, TurboJPEG leaves the decompressor inside that
// header, and every later file would be read as its continuation.
void discardThreadDecompressor();

}  // namespace tarnwick::jpeg
