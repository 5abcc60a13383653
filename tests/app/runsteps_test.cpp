// SPDX-License-Identifier: MIT
#include "app/runsteps.h"

#include <gtest/gtest.h>

using namespace tarnwick;

// The numbers the window's error report quotes for a failed file: one load
// step per mode, one save step per output format and mode.
TEST(RunSteps, EachHalfFormatAndModeHasItsStep) {
    using Mode = RunOptions::Mode;
    const struct {
        Stage stage;
        FileFormat output;
        int rotate;
        int flip;
    } cases[] = {
        {Stage::Load, FileFormat::Png, 124, 188},  {Stage::Load, FileFormat::Jpeg, 124, 188},
        {Stage::Save, FileFormat::Jpeg, 150, 212}, {Stage::Save, FileFormat::Png, 162, 224},
        {Stage::Save, FileFormat::Gif, 156, 218},  {Stage::Save, FileFormat::Tiff, 168, 230},
        {Stage::Save, FileFormat::Bmp, 144, 206},  {Stage::Save, FileFormat::Other, 144, 206}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.output));
        EXPECT_EQ(line::run::failedStep(c.stage, Mode::Rotate, c.output), c.rotate);
        EXPECT_EQ(line::run::failedStep(c.stage, Mode::Flip, c.output), c.flip);
    }
}
