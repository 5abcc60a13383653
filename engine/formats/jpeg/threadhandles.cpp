// SPDX-License-Identifier: MIT
#include "engine/formats/jpeg/threadhandles.h"

#include "engine/io/deleter.h"

namespace tarnwick::jpeg {

namespace {

// A thread_local slot, so each thread holds its own decompressor, destroyed through tjDestroy when
// the thread ends; both functions below share it.
io::Owned<void, tjDestroy>& threadHandle() {
    thread_local io::Owned<void, tjDestroy> handle;
    return handle;
}

}  // namespace

tjhandle threadDecompressor() {
    io::Owned<void, tjDestroy>& handle = threadHandle();
    if (!handle) handle.reset(tjInitDecompress());
    return handle.get();
}

void discardThreadDecompressor() {
    threadHandle().reset();
}

}  // namespace tarnwick::jpeg
