#pragma once

#include <memory>

#include "clipboard/ClipboardAccess.h"

namespace quintarrow {

/// Reads the CLIPBOARD selection of the X server of DISPLAY (a plain X11 session, or XWayland)
/// with a window of its own that is never shown, format by format, incremental transfers
/// included. Throws `ClipboardUnreadable` when the server cannot be reached.
std::unique_ptr<ClipboardReader> openX11Reader();

}  // namespace quintarrow
