#pragma once
// Public: called once by every program's main before any work.

namespace tarnwick {

// Starts the imaging libraries once for the whole process: Exiv2 for use
// from several threads, libtiff's process-wide message handlers, and Qt's
// image reader limit. Safe to call again; returns whether the libraries are
// usable. A run refuses to start (engineStarted()) when this failed or was
// never called.
bool initializeEngine();

// What initializeEngine() found; false before it ran.
bool engineStarted();

}  // namespace tarnwick
