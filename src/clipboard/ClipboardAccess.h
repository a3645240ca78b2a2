#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quintarrow {

/// How a session's clipboard is reached.
enum class ClipboardPath {
    /// The compositor's data-control protocol (wlroots compositors, KWin): no window needed.
    dataControl,
    /// An X server: a plain X11 session, or XWayland, which GNOME's compositor bridges.
    x11,
    /// Qt's own Wayland clipboard, which compositors serve only to a focused window.
    waylandFocus,
};

/// The path a session offers, or why none reaches the clipboard.
struct ClipboardChoice {
    std::optional<ClipboardPath> path;
    /// Why there is no path, in the user's words (empty when there is one).
    std::string reason;
};

/// Chooses from what the session offers: data-control where the Wayland compositor lists it,
/// else the X server of DISPLAY (XWayland on GNOME), else nothing. QUINTARROW_CLIPBOARD
/// (data-control, x11, wayland-focus) forces a path. Connects to the compositor for a moment;
/// before Qt starts.
ClipboardChoice chooseClipboardPath();

/// "data-control", "x11" or "wayland-focus".
std::string_view clipboardPathName(ClipboardPath path);

/// Whether reading, or owning, the clipboard on the path goes through Qt, whose
/// QGuiApplication must then exist, made after `prepareQtFor`. Only Qt's own Wayland clipboard
/// is read through Qt; X11 is owned through it.
bool clipboardReaderNeedsQt(ClipboardPath path);
bool clipboardOwnerNeedsQt(ClipboardPath path);

/// Makes the QGuiApplication created next use the display platform that the path needs (Qt
/// would otherwise take Wayland whenever WAYLAND_DISPLAY is set).
void prepareQtFor(ClipboardPath path);

/// The clipboard could not be read; `what()` says why, in the user's words.
class ClipboardUnreadable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A clipboard format held more bytes than the reader accepts; reading stopped there.
class ClipboardFormatTooLarge : public std::runtime_error {
public:
    ClipboardFormatTooLarge()
        : std::runtime_error("The clipboard holds more than can be shared.") {}
};

/// What the clipboard holds, fetched one format at a time.
class ClipboardReader {
public:
    virtual ~ClipboardReader() = default;

    /// The formats offered (MIME types and, on X11, the selection's own targets), as the
    /// program that holds the clipboard lists them; empty when it holds nothing.
    virtual std::vector<std::string> formats() = 0;

    /// The bytes of one offered format. Reading stops once more than `limit` bytes arrived
    /// (`ClipboardFormatTooLarge`); a holder that stops answering, ends before it is done or
    /// gives the clipboard away while it is read is `ClipboardUnreadable`.
    virtual std::vector<std::uint8_t> read(const std::string& format, std::size_t limit) = 0;
};

/// A reader for `path` (on X11 and data-control, with its own connection to the display; on the
/// Qt path, for the GUI thread). Throws `ClipboardUnreadable` when the path cannot be opened.
std::unique_ptr<ClipboardReader> openClipboardReader(ClipboardPath path);

/// A wait for Qt's Wayland clipboard, which compositors offer only to a program whose window
/// has keyboard focus; ending it early calls nothing.
class FocusedClipboardWait {
public:
    virtual ~FocusedClipboardWait() = default;
};

/// Calls `done` once, from Qt's event loop on the GUI thread, as soon as a window of this
/// program has focus and the compositor has offered it the clipboard (which the wayland-focus
/// reader then reads), with nothing; or, when that has not happened within `timeout`, with
/// why, in the user's words. QGuiApplication alive; GUI thread.
std::unique_ptr<FocusedClipboardWait> waitForFocusedClipboard(
    std::chrono::milliseconds timeout, std::function<void(std::optional<std::string>)> done);

/// One item's representations: MIME type and exact bytes, best first.
using ClipboardRepresentations = std::vector<std::pair<std::string, std::string>>;

/// Puts items on the clipboard and serves them to other programs for as long as it lives,
/// until another program takes the clipboard. Thread: any.
class ClipboardOwner {
public:
    virtual ~ClipboardOwner() = default;

    /// Replaces what the clipboard holds with one item offered in every representation given.
    /// Returns nothing when the item is on the clipboard (checked where the path allows), else
    /// why it is not. Nothing happens for an empty list.
    virtual std::optional<std::string> offer(const ClipboardRepresentations& representations) = 0;
};

/// Why an item just offered is not what the clipboard holds, or nothing when it is: reads its
/// smallest representation back with `read(type, limit)`, as another program would.
std::optional<std::string> readBackMismatch(
    const ClipboardRepresentations& representations,
    const std::function<std::vector<std::uint8_t>(const std::string&, std::size_t)>& read);

/// An owner for `path`. Throws `ClipboardUnreadable` when the path cannot be opened.
std::unique_ptr<ClipboardOwner> openClipboardOwner(ClipboardPath path);

}  // namespace quintarrow
