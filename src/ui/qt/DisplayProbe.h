#pragma once

#include <cstdlib>

namespace quintarrow {

/// Whether DISPLAY or WAYLAND_DISPLAY names a display at all. Inline, so that a program without
/// Qt can ask.
inline bool displayIsSet() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

/// Whether Qt can connect to the display. Qt ends the process when it cannot, so a child
/// process tries first. Call it before any other thread exists (it forks).
bool displayIsReachable();

}  // namespace quintarrow
