// SPDX-License-Identifier: MIT
#pragma once

// The step numbers the window's error report quotes for a file that failed
// in a run, beside the other numbers of app/names.h: the engine tells only
// which half failed (loading the source or saving the result) and the
// format the file was being saved as.

#include "engine/batch/batchrun.h"

namespace tarnwick::line::run {

inline constexpr int kLoadRotate = 124;
inline constexpr int kLoadFlip = 188;

// The save step of each output format, for a turn and for a flip. A format
// without numbers of its own reports BMP's, the fallback output.
struct SaveSteps {
    int rotate;
    int flip;
};

inline SaveSteps saveSteps(FileFormat output) {
    switch (output) {
        case FileFormat::Jpeg:
            return {150, 212};
        case FileFormat::Png:
            return {162, 224};
        case FileFormat::Gif:
            return {156, 218};
        case FileFormat::Tiff:
            return {168, 230};
        default:
            return {144, 206};
    }
}

inline int failedStep(Stage stage, RunOptions::Mode mode, FileFormat output) {
    const bool flip = mode == RunOptions::Mode::Flip;
    if (stage == Stage::Load) return flip ? kLoadFlip : kLoadRotate;
    const SaveSteps steps = saveSteps(output);
    return flip ? steps.flip : steps.rotate;
}

}  // namespace tarnwick::line::run
