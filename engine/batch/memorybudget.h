// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <cstdint>

#include "engine/core/image.h"

namespace tarnwick {

// The memory a run may hold at once when the caller names none: a tenth
// of the physical memory (or of the container's limit), at least 512 MiB.
// A desktop tool shares the machine, and a tenth still lets several large
// photographs go at once.
std::uint64_t defaultMemoryBudget();

// What turning one file will hold at its peak, from its header alone: the
// source, the pixels or coefficients each way, and the encoded result. A
// header that cannot be read gives a guess from the file's size; a picture
// past the size limit is refused at once and counts for its source only.
std::uint64_t estimateWorkingSet(const QString& path, const Limits& limits);

}  // namespace tarnwick
