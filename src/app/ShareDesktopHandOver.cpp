/*
 * Stands in for the desktop side of a share in a program without Qt. With a display set, the
 * process is handed over to the desktop program; if that fails, both reachability checks are
 * false, and the functions that would need Qt abort.
 */
#include <cstdlib>
#include <iostream>

#include "app/ProgramHandOver.h"
#include "app/ShareDesktop.h"
#include "ui/qt/DisplayProbe.h"

namespace quintarrow::share_desktop {
namespace {

[[noreturn]] void unreachable() {
    std::cerr << "quintarrow-share: internal error: Qt is not part of this program\n";
    std::abort();
}

}  // namespace

bool displayIsReachable(char** argv) {
    if (!displayIsSet()) return false;
    const HandOverFailure failure = handOverTo("quintarrow-share-desktop", argv);
    std::cerr << "quintarrow-share: the share window and the desktop clipboard need "
              << failure.description() << "\n";
    return false;
}

// False here does not prevent the hand-over, which displayIsReachable tries afterwards.
bool clipboardIsReachable() { return false; }

std::shared_ptr<void> startQt(bool, char*) { unreachable(); }

std::vector<ClipboardFormat> clipboardFormats() { unreachable(); }

bool clipboardReadInWindow() { unreachable(); }

int runWindow(
    const ShareOptions&, std::shared_ptr<ItemProvider>,
    const std::function<void(boost::asio::any_io_executor, std::weak_ptr<ShareSession>)>&) {
    unreachable();
}

}  // namespace quintarrow::share_desktop
