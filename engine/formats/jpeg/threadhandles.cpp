// SPDX-License-Identifier: MIT
#include "engine/formats/jpeg/threadhandles.h"

#include "engine/io/deleter.h"

namespace tarnwick::jpeg {

tjhandle threadDecompressor() {
    thread_local io::Owned<void, tjDestroy> handle;
    if (!handle) handle.reset(tjInitDecompress());
    return handle.get();
}

}  // namespace tarnwick::jpeg
