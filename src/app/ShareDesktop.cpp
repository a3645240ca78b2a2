#include "app/ShareDesktop.h"

#include <QApplication>
#include <QGuiApplication>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "clipboard/ClipboardAccess.h"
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
        throw std::runtime_error("The clipboard cannot be read on this desktop: " + choice.reason +
                                 ".");
    }
    if (*choice.path == ClipboardPath::waylandFocus && !QGuiApplication::focusWindow()) {
        throw std::runtime_error(
            "The clipboard cannot be read on this desktop: on Wayland without data-control only a "
            "focused window can read it.");
    }
    std::unique_ptr<ClipboardReader> reader;
    try {
        reader = openClipboardReader(*choice.path);
    } catch (const ClipboardUnreadable& error) {
        throw std::runtime_error(std::string("The clipboard cannot be read on this desktop: ") +
                                 error.what() + ".");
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
    session->create(shareRequest(std::move(attachment)));
    view = std::make_unique<QtSheetView>(session->controller()->sheet());
    // A dialog of one size, which tiling compositors float at that size instead of stretching
    // it over the screen.
    view->setFixedSize(view->sizeHint());
    session->start();
    view->show();
    const int status = QCoreApplication::exec();
    view.reset();
    return status;
}

}  // namespace quintarrow::share_desktop
