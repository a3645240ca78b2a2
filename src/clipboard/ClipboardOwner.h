#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quintarrow {

/// Puts items on the desktop clipboard through Qt (X11 or Wayland) and serves them to other
/// programs for as long as the Qt event loop runs, until another program takes the clipboard.
///
/// Thread: the GUI thread, with a QGuiApplication alive.
class ClipboardOwner {
public:
    /// Replaces what the clipboard holds with one item offered in every representation given
    /// (MIME type and exact bytes, best first). Nothing happens for an empty list.
    void offer(const std::vector<std::pair<std::string, std::string>>& representations);
};

}  // namespace quintarrow
