/*
 * Decides which clipboard path a session gets, from environment variables and a short probe of the
 * compositor, and opens the reader or owner for a path. The result of chooseClipboardPath is what
 * the other functions take: some tell the caller whether Qt has to be running, and prepareQtFor
 * then steers Qt to the matching display platform. readBackMismatch stands apart from the paths
 * and checks an offered item through whatever read function it is handed.
 */
#include "clipboard/ClipboardAccess.h"

#include <algorithm>
#include <cstdlib>

#include "clipboard/DataControlClipboard.h"
#include "clipboard/DataControlConnection.h"
#include "clipboard/QtClipboard.h"
#include "clipboard/X11Clipboard.h"

namespace quintarrow {
namespace {

// A variable that is set but empty counts as not set.
bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

}  // namespace

ClipboardChoice chooseClipboardPath() {
    // A forced path is returned without testing that the session offers it, and a misspelt name is
    // an error rather than a fall back to detection.
    if (isSet("QUINTARROW_CLIPBOARD")) {
        const std::string forced = std::getenv("QUINTARROW_CLIPBOARD");
        for (const ClipboardPath path :
             {ClipboardPath::dataControl, ClipboardPath::x11, ClipboardPath::waylandFocus}) {
            if (forced == clipboardPathName(path)) return {path, {}};
        }
        return {std::nullopt, "QUINTARROW_CLIPBOARD is '" + forced +
                                  "', which is none of data-control, x11 and wayland-focus"};
    }
    std::string reason;
    if (isSet("WAYLAND_DISPLAY")) {
        // Asked before DISPLAY is looked at, so data-control wins when a session has both.
        const std::optional<std::string> unavailable = DataControlConnection::unavailableReason();
        if (!unavailable) return {ClipboardPath::dataControl, {}};
        // GNOME's compositor offers no data-control but bridges its clipboard to XWayland.
        if (isSet("DISPLAY")) return {ClipboardPath::x11, {}};
        reason = *unavailable + ", and no X11 display (XWayland) is set in DISPLAY";
    } else if (isSet("DISPLAY")) {
        return {ClipboardPath::x11, {}};
    } else {
        reason = "no display is reachable (set DISPLAY or WAYLAND_DISPLAY)";
    }
    return {std::nullopt, reason};
}

std::string_view clipboardPathName(ClipboardPath path) {
    switch (path) {
        case ClipboardPath::dataControl:
            return "data-control";
        case ClipboardPath::x11:
            return "x11";
        case ClipboardPath::waylandFocus:
            return "wayland-focus";
    }
    return "";
}

bool clipboardReaderNeedsQt(ClipboardPath path) { return path == ClipboardPath::waylandFocus; }

bool clipboardOwnerNeedsQt(ClipboardPath path) { return path != ClipboardPath::dataControl; }

void prepareQtFor(ClipboardPath path) {
    // The last argument overwrites a value the user has set; the data-control path leaves the
    // variable alone.
    if (path == ClipboardPath::x11) ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    if (path == ClipboardPath::waylandFocus) ::setenv("QT_QPA_PLATFORM", "wayland", 1);
}

std::unique_ptr<ClipboardReader> openClipboardReader(ClipboardPath path) {
    switch (path) {
        case ClipboardPath::dataControl:
            return openDataControlReader();
        case ClipboardPath::x11:
            return openX11Reader();
        case ClipboardPath::waylandFocus:
            break;
    }
    return openQtClipboardReader();
}

std::unique_ptr<ClipboardOwner> openClipboardOwner(ClipboardPath path) {
    if (path == ClipboardPath::dataControl) return openDataControlOwner();
    return openQtClipboardOwner(path == ClipboardPath::waylandFocus);
}

std::optional<std::string> readBackMismatch(
    const ClipboardRepresentations& representations,
    const std::function<std::vector<std::uint8_t>(const std::string&, std::size_t)>& read) {
    // Among equal sizes the first one wins: for 5000, 120 and 120 bytes the second entry is read
    // back.
    const auto smallest = std::min_element(
        representations.begin(), representations.end(),
        [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
    if (smallest == representations.end()) return std::nullopt;
    try {
        // The item's own size is the limit, so longer content from another program throws
        // ClipboardFormatTooLarge, which means a mismatch just as differing bytes do.
        const std::vector<std::uint8_t> back = read(smallest->first, smallest->second.size());
        if (std::string(back.begin(), back.end()) != smallest->second) {
            return "another program holds the clipboard";
        }
    } catch (const ClipboardFormatTooLarge&) {
        return "another program holds the clipboard";
    } catch (const ClipboardUnreadable& error) {
        return std::string("it could not be read back: ") + error.what();
    }
    return std::nullopt;
}

}  // namespace quintarrow
