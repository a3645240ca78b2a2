#pragma once

#include <string_view>

namespace quintarrow::terminal_sheet {

/// The terminal in the sheet's mode while this lives: keys one at a time and unechoed, Ctrl-C a
/// key instead of a signal, the cursor hidden. The destructor restores the terminal as it was,
/// and so does a terminating signal (SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGABRT) before it does
/// what it did before. Only one may live at a time.
class TerminalModes {
public:
    /// Sets the modes of `tty` and hides the cursor on `output`. Throws std::system_error when
    /// the terminal cannot be set up (it is left as it was), std::logic_error when another
    /// TerminalModes lives.
    TerminalModes(int tty, int output);
    ~TerminalModes();
    TerminalModes(const TerminalModes&) = delete;
    TerminalModes& operator=(const TerminalModes&) = delete;

private:
    void release();
};

/// Restores the terminal of the sheet that is shown, if any, as the destructor of its
/// TerminalModes would: for a process that ends at once. Async-signal-safe.
void restoreTerminalModes();

/// Writes all of `bytes` to `fd`, going on after an interruption; gives up silently on an
/// error (there is nowhere left to report it). Async-signal-safe.
void writeAll(int fd, std::string_view bytes);

/// How many columns wide the terminal on `fd` is: 80 when it does not say.
int terminalColumns(int fd);

/// How many rows high the terminal on `fd` is: 24 when it does not say.
int terminalRows(int fd);

}  // namespace quintarrow::terminal_sheet
