// SPDX-License-Identifier: MIT
#pragma once
// The most heap a stretch of code held at once, counted by the test program's
// own malloc family (heappeak.cpp), which every library allocates through.
// Sanitizer builds keep their own allocator, and there nothing is counted.

#include <cstdint>

namespace tarnwick::test {

// Whether allocations are counted in this build.
bool heapCounted();

// Counts from its creation: peak() is the most held at once beyond what
// was held when it began.
class HeapPeak {
  public:
    HeapPeak();
    std::uint64_t peak() const;

  private:
    std::int64_t start_;
};

}  // namespace tarnwick::test
