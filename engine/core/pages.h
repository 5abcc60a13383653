// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>

namespace tarnwick {

// Hands the whole pages inside [begin, begin + bytes) back to the system
// while the block stays allocated: it no longer counts in the process's
// memory, and those pages read as zero when next touched. For blocks of
// anonymous memory the caller owns.
void discardPages(void* begin, std::size_t bytes);

}  // namespace tarnwick
