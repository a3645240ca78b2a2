#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quintarrow {

// `quintarrow` answers --version and --help by itself and hands every command over to the
// program that holds them (installed in libexec), so that a question about the command line is
// answered without loading the libraries of the commands. That program and `quintarrow-share`
// are built without Qt, so that what runs from a terminal, a script or a unit starts without
// loading Qt's libraries; what needs the desktop is handed over to the same program built with
// Qt (NAME-desktop), installed beside it as it is in the build tree.

/// Why a hand-over did not happen: the program that could not be started, and the reason.
struct HandOverFailure {
    std::filesystem::path program;
    std::string reason;

    /// "PROGRAM, which cannot be started: REASON", safe to write to a terminal.
    std::string description() const;
};

/// Replaces this process with `program`, a path relative to this program's folder, given `argv`
/// as it stands: the process stays the same, with its standard streams, environment, signal
/// mask and ignored signals, and whoever waits for it gets that program's exit status. Before
/// any other thread exists. Returns only when the program cannot be started.
HandOverFailure handOverTo(std::string_view program, char** argv);

}  // namespace quintarrow
