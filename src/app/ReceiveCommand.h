#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>

namespace quintarrow {

/// The command line of `quintarrow receive`.
struct ReceiveCommandOptions {
    bool help = false;
    /// Where files, images and HTML are saved; the current folder by default.
    std::filesystem::path outputFolder = ".";
    /// End with status 0 once this many items (envelopes, saved or refused) were handled.
    std::optional<std::uint64_t> count;
    /// One JSON object per event on standard output instead of lines for people.
    bool json = false;
    /// Put each item on the desktop clipboard.
    bool clipboard = false;
    /// Raise a desktop notification for each item.
    bool notify = false;
};

/// Reads `[--out DIR] [--count N] [--json] [--clipboard] [--notify]` or `--help`. Throws
/// `UsageError` for anything else.
ReceiveCommandOptions parseReceiveCommand(std::span<const std::string> arguments);

/// `quintarrow receive`: joins the room of the saved settings under its own device identity
/// (the saved one with "-receive" appended) and handles what arrives until SIGINT or SIGTERM
/// (status 0), `--count` items (status 0), or the relay ending the stream for good (status 1,
/// with the reason on `err`). Prints "Connected to the relay; waiting for items." on each
/// (re)connection. Envelopes already handled, also in earlier runs, are skipped (see
/// `HandledEnvelopes::defaultFile`). What becomes of each envelope is the `Receiver`'s to
/// decide and the `ReceiveReport`'s to say (src/receive/). Throws `std::runtime_error` pointing at
/// `quintarrow config` when the settings cannot be used, when the output folder cannot be
/// opened, or when `--clipboard` finds no display. With `--clipboard` or `--notify` the process
/// is first handed over to the program with Qt (see `receive_desktop::prepare`), given
/// `commandLine`, the program's own `argv`.
int runReceiveCommand(std::span<const std::string> arguments, std::ostream& out, std::ostream& err,
                      char** commandLine);

/// What `quintarrow receive --help` prints.
extern const char* const receiveCommandHelp;

}  // namespace quintarrow
