/*
 * Replaces the running process with a program from its own folder, or returns the path tried and
 * the system's reason for the failure.
 */
#include "app/DesktopHandOver.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/TerminalText.h"

namespace quintarrow {

namespace fs = std::filesystem;

std::string HandOverFailure::description() const {
    return neutralisedForTerminal(program.string()) +
           ", which cannot be started: " + neutralisedForTerminal(reason);
}

HandOverFailure handOverTo(std::string_view desktopProgram, char** argv) {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    // Without the link, execv takes a bare name from the current folder, since it does not search
    // PATH.
    const fs::path program = error ? fs::path(desktopProgram) : self.parent_path() / desktopProgram;
    ::execv(program.c_str(), argv);
    return {program, std::strerror(errno)};
}

}  // namespace quintarrow
