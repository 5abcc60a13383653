// SPDX-License-Identifier: MIT
// How a size over the memory limit is told: the two figures never read alike.
#include "engine/core/image.h"

#include <gtest/gtest.h>

using namespace tarnwick;

TEST(SizeText, TheNeedAndTheLimitAlwaysReadDifferently) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    const struct {
        long double need;
        std::uint64_t limit;
        const char* text;
    } cases[] = {
        {3000.0L * kMiB, 1024 * kMiB, "need 3000 MiB, the limit is 1024 MiB"},
        {1.4L * kMiB, kMiB, "need 1.4 MiB, the limit is 1.0 MiB"},
        {1.03L * kMiB, kMiB, "need 1.03 MiB, the limit is 1.00 MiB"},
        {kMiB + 600.0L, kMiB, "need 1.001 MiB, the limit is 1.000 MiB"},
        {kMiB + 4.0L, kMiB, "need 1048580 bytes, the limit is 1048576 bytes"},
    };
    for (const auto& c : cases) EXPECT_EQ(needAndLimitText(c.need, c.limit), c.text);
}
