#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "app/ShareDesktop.h"
#include "platform/TerminalText.h"
#include "ui/qt/DisplayProbe.h"

namespace quintarrow::share_desktop {
namespace {

namespace fs = std::filesystem;

constexpr const char* desktopProgram = "quintarrow-share-desktop";

// Installed beside this program, as in the build tree.
fs::path desktopProgramPath() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path(desktopProgram) : self.parent_path() / desktopProgram;
}

[[noreturn]] void unreachable() {
    std::cerr << "quintarrow-share: internal error: Qt is not part of this program\n";
    std::abort();
}

}  // namespace

bool displayIsReachable(char** argv) {
    if (!displayIsSet()) return false;
    const fs::path program = desktopProgramPath();
    ::execv(program.c_str(), argv);
    std::cerr << "quintarrow-share: the share window and the desktop clipboard need "
              << neutralisedForTerminal(program.string())
              << ", which cannot be started: " << neutralisedForTerminal(std::strerror(errno))
              << "\n";
    return false;
}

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
