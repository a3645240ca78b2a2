#pragma once

namespace quintarrow {

/// Whether DISPLAY or WAYLAND_DISPLAY names a display at all.
bool displayIsSet();

/// Whether Qt can connect to the display. Qt ends the process when it cannot, so a child
/// process tries first. Call it before any other thread exists (it forks).
bool displayIsReachable();

}  // namespace quintarrow
