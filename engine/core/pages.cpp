// SPDX-License-Identifier: MIT
#include "engine/core/pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace tarnwick {

// Only whole pages strictly inside the range are handed back: the start is rounded up and the end
// rounded down to page boundaries.
void discardPages(void* begin, std::size_t bytes) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(begin);
    // With 4096-byte pages, start 100 and 10000 bytes give first 4096 and last 8192, so one page.
    const std::uintptr_t first = (start + page - 1) / page * page;
    const std::uintptr_t last = (start + bytes) / page * page;
    // A range holding no whole page leaves last at or below first, and nothing is discarded.
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}  // namespace tarnwick
