#include "app/ReceiveDesktop.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <boost/asio/post.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "clipboard/ClipboardAccess.h"
#include "receive/DesktopDelivery.h"
#include "receive/DesktopNotifier.h"
#include "receive/ReceivedFile.h"
#include "ui/qt/DisplayProbe.h"
#include "ui/qt/QtMainThreadExecutor.h"

namespace quintarrow::receive_desktop {

namespace {

/// How this session's clipboard is reached, chosen before any thread exists.
ClipboardChoice& clipboardChoice() {
    static ClipboardChoice choice;
    return choice;
}

}  // namespace

void prepare(const ReceiveCommandOptions& options, char**) {
    if (!options.clipboard) return;
    ClipboardChoice& choice = clipboardChoice() = chooseClipboardPath();
    if (choice.path && clipboardOwnerNeedsQt(*choice.path)) {
        prepareQtFor(*choice.path);
        // Qt would end the process on a display it cannot reach.
        if (!displayIsReachable()) {
            choice = {std::nullopt, "Qt cannot reach the display it needs for the " +
                                        std::string(clipboardPathName(*choice.path)) +
                                        " clipboard"};
        }
    }
}

int run(const ReceiveCommandOptions& options,
        const std::function<int(const ItemDelivery&)>& receive, ReceiveReport& report,
        std::ostream& err) {
    ClipboardChoice& clipboardPath = clipboardChoice();
    // The desktop's side lives in Qt's event loop on this thread; the relay client and the
    // receiver run on a thread of their own and hand each item over.
    int qtArgc = 1;
    char qtName[] = "quintarrow";
    char* qtArgv[] = {qtName, nullptr};
    std::unique_ptr<QCoreApplication> application;
    if (clipboardPath.path && clipboardOwnerNeedsQt(*clipboardPath.path)) {
        application = std::make_unique<QGuiApplication>(qtArgc, qtArgv);
    } else {
        application = std::make_unique<QCoreApplication>(qtArgc, qtArgv);
    }
    QtMainThreadContext desktop;
    std::mutex errLock;
    std::unique_ptr<ClipboardOwner> clipboard;
    if (clipboardPath.path) {
        try {
            clipboard = openClipboardOwner(*clipboardPath.path);
        } catch (const ClipboardUnreadable& error) {
            clipboardPath = {std::nullopt, error.what()};
        }
    }
    if (options.clipboard && !clipboard) {
        const std::lock_guard lock(errLock);
        err << "quintarrow receive: items cannot be put on the clipboard on this desktop: "
            << printableLine(clipboardPath.reason) << "." << std::endl;
    }
    DesktopNotifier notifier([&](const std::string& reason) {
        std::lock_guard lock(errLock);
        err << "quintarrow receive: " << printableLine(reason) << std::endl;
    });
    // On the receiving thread, so that what became of the clipboard is reported right after
    // the item; the notification goes to the desktop's thread.
    const ItemDelivery deliver = [&](ReceivedItem item) {
        std::optional<std::string> notOnClipboard;
        if (options.clipboard) {
            const ClipboardRepresentations offered = clipboardRepresentations(item);
            if (!offered.empty()) {
                notOnClipboard = clipboard ? clipboard->offer(offered) : clipboardPath.reason;
            }
            if (notOnClipboard) {
                const std::lock_guard lock(errLock);
                report.reportNotOnClipboard(item, *notOnClipboard);
            }
        }
        if (!options.notify) return;
        boost::asio::post(desktop.get_executor(), [&, item = std::move(item), notOnClipboard] {
            const auto [summary, body] = notificationText(item, notOnClipboard);
            notifier.notify(summary, body);
        });
    };
    int status = 1;
    std::exception_ptr failure;
    std::thread receiving([&] {
        try {
            status = receive(deliver);
        } catch (...) {
            failure = std::current_exception();
        }
        boost::asio::post(desktop.get_executor(), [] { QCoreApplication::exit(0); });
    });
    QCoreApplication::exec();
    receiving.join();
    if (failure) std::rethrow_exception(failure);
    return status;
}

}  // namespace quintarrow::receive_desktop
