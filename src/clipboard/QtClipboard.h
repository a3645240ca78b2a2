#pragma once

#include <memory>

#include "clipboard/ClipboardAccess.h"

namespace quintarrow {

/// The clipboard through Qt's display platform (X11, or Wayland with a focused window), with
/// a QGuiApplication alive. The reader is used on the GUI thread; the owner from any thread.
std::unique_ptr<ClipboardReader> openQtClipboardReader();
/// `focusOnly`: Qt's Wayland clipboard, which compositors take only from a focused window.
std::unique_ptr<ClipboardOwner> openQtClipboardOwner(bool focusOnly);

}  // namespace quintarrow
