#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "app/ShareCommand.h"

namespace quintarrow::share_desktop {

// What of a share needs Qt: the display, the desktop clipboard and the share window.
// `quintarrow-share` is built without them, so that a share sent from a terminal or a script
// starts without loading Qt's libraries; a share that needs them is handed over to
// `quintarrow-share-desktop`, the same program with Qt, which takes the process over with the
// same arguments.

/// Whether Qt can connect to the display; false without DISPLAY or WAYLAND_DISPLAY. Without Qt,
/// a display that is set hands the share over instead, and this returns only when that fails
/// (after saying so on standard error), with false. Before any other thread exists.
bool displayIsReachable(char** argv);

/// Chooses how the clipboard is reached and makes Qt, when that path needs it, use the display
/// platform it needs (Wayland too where no path reaches it on a Wayland session: the share
/// window may still read it once focused); before `displayIsReachable` and any other thread.
/// Whether the share can go on to read the clipboard: `clipboardFormats` then says why when it
/// cannot. Without Qt, false: the share was not handed over, so nothing reaches a display.
bool clipboardIsReachable();

/// Qt's application object, with widgets for a window, or without for a clipboard that is
/// reached through Qt; for as long as Qt is used. Null when nothing needs Qt.
std::shared_ptr<void> startQt(bool window, char* programName);

/// What of the desktop clipboard a share takes; after `clipboardIsReachable` and `startQt`. Throws
/// an error that says why when the clipboard cannot be read (or `ShareError::invalidFile` for a
/// format over the manual-transfer limit).
std::vector<ClipboardFormat> clipboardFormats();

/// Whether the clipboard is read by the share window once it has focus, instead of before it
/// is shown: Qt's Wayland clipboard, which compositors offer to a focused window only. After
/// `clipboardIsReachable`.
bool clipboardReadInWindow();

/// Runs the share in the window until it ends and returns the exit status. `started` is told
/// the share and the main thread's executor as soon as they exist. Without an attachment, the
/// item is the clipboard, read once the window has focus (`clipboardReadInWindow`); the share
/// fails with the reason when that does not come within a few seconds.
int runWindow(
    const ShareOptions& options, std::shared_ptr<ItemProvider> attachment,
    const std::function<void(boost::asio::any_io_executor, std::weak_ptr<ShareSession>)>& started);

}  // namespace quintarrow::share_desktop
