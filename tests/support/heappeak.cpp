// SPDX-License-Identifier: MIT
#include "tests/support/heappeak.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// AddressSanitizer brings its own malloc, so under it the replacements below are left out and
// heapCounted reports false.
#define TARNWICK_OWN_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TARNWICK_OWN_ALLOCATOR 1
#endif

namespace {

// Bytes currently held and the highest value reached since the last reset; all threads update both
// atomically.
std::atomic<std::int64_t> held{0};
std::atomic<std::int64_t> peakHeld{0};

#ifndef TARNWICK_OWN_ALLOCATOR
void added(void* p) {
    if (p == nullptr) return;
    // Counts the usable size, which can be more than was asked for, so a 1-byte malloc counts its
    // whole chunk.
    const std::int64_t now = held += std::int64_t(malloc_usable_size(p));
    std::int64_t peak = peakHeld.load(std::memory_order_relaxed);
    // Raises peakHeld to now unless another thread already stored a higher value; each failed
    // compare_exchange reloads peak.
    while (now > peak && !peakHeld.compare_exchange_weak(peak, now)) {
    }
}

void removed(void* p) {
    if (p != nullptr) held -= std::int64_t(malloc_usable_size(p));
}
#endif

}  // namespace

#ifndef TARNWICK_OWN_ALLOCATOR
// glibc's own allocator under its internal names; the functions below
// replace the public ones for the whole program, as glibc allows.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* p);

void* malloc(std::size_t size) {
    void* p = __libc_malloc(size);
    added(p);
    return p;
}

void* calloc(std::size_t count, std::size_t size) {
    void* p = __libc_calloc(count, size);
    added(p);
    return p;
}

void* realloc(void* p, std::size_t size) {
    // The old block's usable size is read before realloc, because the old pointer cannot be
    // queried once the block has moved.
    const std::int64_t before = p != nullptr ? std::int64_t(malloc_usable_size(p)) : 0;
    void* q = __libc_realloc(p, size);
    if (q != nullptr) {
        held -= before;
        added(q);
    } else if (size == 0) {
        held -= before;  // freed
    }
    return q;
}

void free(void* p) {
    removed(p);
    __libc_free(p);
}

void* memalign(std::size_t alignment, std::size_t size) {
    void* p = __libc_memalign(alignment, size);
    added(p);
    return p;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
    return memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    // An alignment that is not a power of two and a multiple of the pointer size gives EINVAL, and
    // *out is left untouched.
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* p = memalign(alignment, size);
    if (p == nullptr && size != 0) return ENOMEM;
    *out = p;
    return 0;
}

void* valloc(std::size_t size) {
    return memalign(4096, size);
}

void* pvalloc(std::size_t size) {
    // Rounds the size up to whole 4096-byte pages, so 5000 becomes 8192.
    return memalign(4096, (size + 4095) / 4096 * 4096);
}
}
#endif

namespace tarnwick::test {

// False when heap use is not counted, so tests can skip their peak checks.
bool heapCounted() {
#ifdef TARNWICK_OWN_ALLOCATOR
    return false;
#else
    return true;
#endif
}

// Resets the shared peak to the amount held now, so peak() reports growth since construction; a
// later HeapPeak resets it again.
HeapPeak::HeapPeak() : start_(held.load()) {
    peakHeld = start_;
}

std::uint64_t HeapPeak::peak() const {
    // Clamped at 0 so that freeing memory allocated before the start cannot give a negative,
    // wrapped result.
    return std::uint64_t(std::max<std::int64_t>(peakHeld.load() - start_, 0));
}

}  // namespace tarnwick::test
