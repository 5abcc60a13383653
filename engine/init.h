// SPDX-License-Identifier: MIT
#pragma once
// Public: called once by every program's main before any work.

#include <cstdint>

namespace tarnwick {

// Starts the imaging libraries once for the whole process: Exiv2 for use
// from several threads, libtiff's process-wide message handlers, and Qt's
// image reader limit. Safe to call again; returns whether the libraries are
// usable. A run refuses to start (engineStarted()) when this failed or was
// never called.
bool initializeEngine();

// What initializeEngine() found; false before it ran.
bool engineStarted();

// Gives Qt's image readers the memory limit of the run about to start, so a
// reader whose header understates the picture (an icon directory that says
// 1 x 1 over a huge embedded PNG) is refused by the decoder itself. The
// setting is process-wide: a run makes it before its workers start, and one
// run works at a time.
void setReaderMemoryLimit(std::uint64_t bytes);

}  // namespace tarnwick
