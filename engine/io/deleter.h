// SPDX-License-Identifier: MIT
#pragma once
// Private to the engine.

#include <memory>

namespace tarnwick::io {

// Owns a C library handle and gives it back through the library's own
// release function, whatever path leaves the scope.
template <auto Release>
struct ReleaseWith {
    template <class T>
    void operator()(T* handle) const noexcept {
        Release(handle);
    }
};

template <class T, auto Release>
using Owned = std::unique_ptr<T, ReleaseWith<Release>>;

}  // namespace tarnwick::io
