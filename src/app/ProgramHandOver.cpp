/*
 * Finds a program from the running executable's own location and executes it in place, so a caller
 * sees a result only on failure.
 */
#include "app/ProgramHandOver.h"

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

HandOverFailure handOverTo(std::string_view program, char** argv) {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    // From /usr/bin/quintarrow, "../libexec/tool" becomes /usr/libexec/tool; the ".." is removed
    // as text, without following links.
    const fs::path path =
        error ? fs::path(program) : (self.parent_path() / program).lexically_normal();
    ::execv(path.c_str(), argv);
    return {path, std::strerror(errno)};
}

}  // namespace quintarrow
