#include "app/ShareDesktop.h"

#include <QApplication>
#include <QGuiApplication>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "clipboard/ClipboardAccess.h"
#include "platform/MainThread.h"
#include "share/ItemSources.h"
#include "share/ShareViewController.h"
#include "ui/qt/DisplayProbe.h"
#include "ui/qt/QtMainThreadExecutor.h"
#include "ui/qt/QtSheetView.h"

namespace quintarrow::share_desktop {

bool displayIsReachable(char**) { return quintarrow::displayIsReachable(); }

namespace {

/// How this session's clipboard is reached, chosen before Qt starts.
std::optional<ClipboardChoice>& clipboardChoice() {
    static std::optional<ClipboardChoice> choice;
    return choice;
}

/// Whether the share window can read the clipboard once it has focus where no other way
/// reaches it: a Wayland session without data-control and without XWayland.
bool& windowCanReadWithoutPath() {
    static bool can = false;
    return can;
}

bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

std::runtime_error cannotBeRead(const std::string& reason) {
    return std::runtime_error("The clipboard cannot be read on this desktop: " + reason + ".");
}

/// What a share takes of the clipboard on `path`, which is open to this program.
std::vector<ClipboardFormat> formatsOn(ClipboardPath path) {
    std::unique_ptr<ClipboardReader> reader;
    try {
        reader = openClipboardReader(path);
    } catch (const ClipboardUnreadable& error) {
        throw cannotBeRead(error.what());
    }
    std::vector<ClipboardFormat> formats;
    try {
        formats = sharedClipboardFormats(*reader);
    } catch (const ClipboardUnreadable& error) {
        throw std::runtime_error(std::string("The clipboard could not be read: ") + error.what() +
                                 ".");
    }
    if (const std::size_t addresses = clipboardAddressCount(formats); addresses > 1) {
        std::cerr << "quintarrow-share: the clipboard holds " << addresses
                  << " addresses; only the first is shared (give them to --each to share every "
                     "one)\n";
    }
    return formats;
}

/// How long the share window waits for focus and the clipboard that comes with it.
constexpr std::chrono::seconds clipboardFocusTimeout{5};

/// The attachment for the clipboard that the focused window reads, or the failure to read it.
std::shared_ptr<ItemProvider> clipboardInWindow(const std::optional<std::string>& failure) {
    try {
        if (failure) throw cannotBeRead(*failure);
        return clipboardAttachment(formatsOn(ClipboardPath::waylandFocus), backgroundExecutor());
    } catch (...) {
        return failedAttachment(std::current_exception());
    }
}

}  // namespace

bool clipboardIsReachable() {
    ClipboardChoice& choice = clipboardChoice().emplace(chooseClipboardPath());
    if (choice.path && clipboardReaderNeedsQt(*choice.path)) {
        prepareQtFor(*choice.path);
        if (!quintarrow::displayIsReachable()) {
            choice = {std::nullopt, "Qt cannot reach the display that the " +
                                        std::string(clipboardPathName(*choice.path)) +
                                        " clipboard needs"};
        }
    } else if (!choice.path && isSet("WAYLAND_DISPLAY") && !isSet("QUINTARROW_CLIPBOARD")) {
        // Nothing reaches it without a window; a focused one still can.
        prepareQtFor(ClipboardPath::waylandFocus);
        windowCanReadWithoutPath() = quintarrow::displayIsReachable();
    }
    return true;
}

std::shared_ptr<void> startQt(bool window, char* programName) {
    // Qt keeps references to these for the application's lifetime.
    static int argc = 1;
    static char* argv[] = {programName, nullptr};
    if (window) return std::make_shared<QApplication>(argc, argv);
    const std::optional<ClipboardChoice>& choice = clipboardChoice();
    if (choice && choice->path && clipboardReaderNeedsQt(*choice->path)) {
        return std::make_shared<QGuiApplication>(argc, argv);
    }
    return nullptr;
}

std::vector<ClipboardFormat> clipboardFormats() {
    const ClipboardChoice& choice = clipboardChoice().value();
    if (!choice.path) {
        throw cannotBeRead(
            choice.reason +
            (windowCanReadWithoutPath()
                 ? "; the share window can read it once it has focus (use --ui=window)"
                 : ""));
    }
    if (*choice.path == ClipboardPath::waylandFocus && !QGuiApplication::focusWindow()) {
        throw cannotBeRead(
            "on Wayland without data-control only a focused window can read it (the share window "
            "does: use --ui=window)");
    }
    return formatsOn(*choice.path);
}

bool clipboardReadInWindow() {
    const std::optional<ClipboardChoice>& choice = clipboardChoice();
    return (choice && choice->path == ClipboardPath::waylandFocus) || windowCanReadWithoutPath();
}

int runWindow(
    const ShareOptions& options, std::shared_ptr<ItemProvider> attachment,
    const std::function<void(boost::asio::any_io_executor, std::weak_ptr<ShareSession>)>& started) {
    QtMainThreadContext context;
    const boost::asio::any_io_executor main = context.get_executor();
    std::unique_ptr<QtSheetView> view;
    const auto session = std::make_shared<ShareSession>(main, sessionOptions(options), std::cout,
                                                        std::cerr, [&view](int status) {
                                                            if (view) view->dismiss();
                                                            QCoreApplication::exit(status);
                                                        });
    started(main, session);
    std::shared_ptr<LaterAttachment> clipboard;
    if (!attachment) attachment = clipboard = std::make_shared<LaterAttachment>();
    session->create(shareRequest(std::move(attachment)));
    view = std::make_unique<QtSheetView>(session->controller()->sheet());
    // A dialog of one size, which tiling compositors float at that size instead of stretching
    // it over the screen.
    view->setFixedSize(view->sizeHint());
    std::unique_ptr<FocusedClipboardWait> focus;
    if (clipboard) {
        // The window has to be there, and focused, before the clipboard can be read; the share
        // starts loading once it has been.
        focus = waitForFocusedClipboard(
            clipboardFocusTimeout, [clipboard, session](std::optional<std::string> failure) {
                clipboard->resolve(clipboardInWindow(failure));
                // A signal may have cancelled the share meanwhile.
                if (!session->controller()->extensionContext()->outcome()) session->start();
            });
    } else {
        session->start();
    }
    view->show();
    const int status = QCoreApplication::exec();
    focus.reset();
    view.reset();
    return status;
}

}  // namespace quintarrow::share_desktop
