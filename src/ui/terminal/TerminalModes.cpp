/*
 * Switches the terminal to single keys and puts it back from the destructor, a terminating signal
 * or `restoreTerminalModes`. These share one saved state at file scope, since a signal handler is
 * given only the signal's number. `terminalIsActive` guards it: set once that state is filled and
 * cleared just before restoring, so that whichever comes first restores and the others skip it.
 */
#include "ui/terminal/TerminalModes.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <system_error>

namespace quintarrow::terminal_sheet {
namespace {

struct ActiveTerminal {
    int tty = -1;
    int output = -1;
    termios saved{};
};
ActiveTerminal activeTerminal;
volatile std::sig_atomic_t terminalIsActive = 0;
constexpr std::array<int, 5> restoringSignals = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGABRT};
std::array<struct sigaction, 65> previousActions{};
constexpr std::string_view showCursor = "\x1b[?25h";
constexpr std::string_view hideCursor = "\x1b[?25l";

// Async-signal-safe: tcsetattr and write only.
void restoreActiveTerminal() {
    ::tcsetattr(activeTerminal.tty, TCSANOW, &activeTerminal.saved);
    writeAll(activeTerminal.output, showCursor);
}

// The signal stays blocked while its handler runs, so the raised one waits until this returns. For
// SIGTERM with the default action, the process then ends with the terminal already restored.
extern "C" void restoreTerminalAndResignal(int signal) {
    const int savedErrno = errno;
    if (terminalIsActive) {
        terminalIsActive = 0;
        restoreActiveTerminal();
    }
    // Whatever was there before decides what the signal does; it arrives once we return.
    ::sigaction(signal, &previousActions[static_cast<std::size_t>(signal)], nullptr);
    ::raise(signal);
    errno = savedErrno;
}

}  // namespace

TerminalModes::TerminalModes(int tty, int output) {
    if (terminalIsActive) throw std::logic_error("another terminal sheet is shown");
    termios saved{};
    if (::tcgetattr(tty, &saved) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot read terminal modes");
    }
    activeTerminal = {tty, output, saved};
    for (const int signal : restoringSignals) {
        struct sigaction previous {};
        ::sigaction(signal, nullptr, &previous);
        previousActions[static_cast<std::size_t>(signal)] = previous;
        // An ignored signal stays ignored, as SIGHUP does under nohup; `release` skips it in the
        // same way.
        if (previous.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = restoreTerminalAndResignal;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
    // Set before the modes change, so that a signal from here on restores them; one that came
    // earlier finds nothing to undo.
    terminalIsActive = 1;

    termios raw = saved;
    // Keys one at a time, unechoed; Ctrl-C arrives as a key instead of a signal.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    // Without ICRNL, Return arrives as a carriage return; without IXON, Ctrl-S and Ctrl-Q arrive
    // as keys.
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(tty, TCSANOW, &raw) != 0) {
        // Saved first because `release` makes calls that may change errno. It is called by hand
        // since no destructor runs after a constructor throws.
        const int error = errno;
        release();
        throw std::system_error(error, std::generic_category(), "cannot set terminal modes");
    }
    writeAll(output, hideCursor);
}

TerminalModes::~TerminalModes() { release(); }

void TerminalModes::release() {
    if (terminalIsActive) {
        terminalIsActive = 0;
        restoreActiveTerminal();
    }
    // Handlers are put back even when a signal or `restoreTerminalModes` has already restored the
    // terminal.
    for (const int signal : restoringSignals) {
        const auto& previous = previousActions[static_cast<std::size_t>(signal)];
        if (previous.sa_handler != SIG_IGN) ::sigaction(signal, &previous, nullptr);
    }
}

void restoreTerminalModes() {
    if (terminalIsActive) {
        terminalIsActive = 0;
        restoreActiveTerminal();
    }
}

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // Nowhere left to report to.
        }
        // After a short write, say 4 of 10 bytes, the other 6 go in the next round.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

int terminalRows(int fd) {
    winsize size{};
    // A terminal that does not know its size can report 0 rows, which counts as no answer.
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0) return size.ws_row;
    return 24;
}

int terminalColumns(int fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

}  // namespace quintarrow::terminal_sheet
