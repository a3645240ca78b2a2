#pragma once

#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "share/SheetModel.h"

namespace quintarrow {

/// The share sheet for a terminal, for when there is no display. Draws the model's five
/// controls on `outputFd` (standard error by default) and redraws them in place, line by line
/// and never clearing the screen below, on every change and on every resize of the terminal
/// (each line cut to its width; a terminal that reflows its lines when narrowed is followed): the
/// spinner (turning while the model says so; while an upload is written, a bar with the share of it
/// written in its place), the status line (bold, at most its line limit), the preview (dim, at most
/// its line limit, cut with an ellipsis) and the row of Cancel and Send (a disabled button dim).
/// Keys are read from the same terminal, so that standard input stays free for the shared content:
/// Return presses the model's Return key equivalent (Send) and Escape its Escape key equivalent
/// (Cancel), each only while its button is enabled; Ctrl-C interrupts in every state (see
/// `setInterruptHandler`).
///
/// While shown, the terminal is in a mode without echo, line editing and keyboard signals and
/// the cursor is hidden; `stop()`, the destructor (also while an exception unwinds), and a
/// terminating signal (SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGABRT) restore both. Only one
/// terminal sheet may be shown at a time.
///
/// When `outputFd` is not a terminal, the sheet only writes the status and the preview (as the
/// sheet would show it at its widest) as plain lines whenever they change, and reads no keys;
/// the upload's progress is not written there.
///
/// Laying out a label looks only at the start of its text that its line limit can show, so
/// that a long item costs no more to draw than a short one; the spinner's ticks draw the labels
/// as last laid out.
///
/// Text from the model is shown, never interpreted: control characters and invalid UTF-8 are
/// drawn as U+FFFD, so that a shared item cannot send escape sequences to the terminal.
///
/// Runs on `executor`, which must belong to the io_context that the main thread runs (the one
/// the controller's tasks use); everything here, the model included, is touched only there.
/// The model is not owned and must outlive the sheet.
class TerminalSheet {
public:
    TerminalSheet(SheetModel& model, boost::asio::any_io_executor executor,
                  int outputFd = STDERR_FILENO);
    ~TerminalSheet();
    TerminalSheet(const TerminalSheet&) = delete;
    TerminalSheet& operator=(const TerminalSheet&) = delete;

    /// Draws the sheet and starts reading keys. Throws std::system_error when the terminal
    /// cannot be opened or set up (the terminal is left as it was).
    void start();
    /// Stops reading keys and the spinner, restores the terminal and leaves the last drawing
    /// on screen, or in its place the one line `outcome` (how the share ended) when given.
    /// Idempotent.
    void stop(const std::optional<std::string>& outcome = std::nullopt);

    /// Whether the sheet draws on a terminal (as opposed to writing plain lines).
    bool isInteractive() const;

    /// Acts on bytes typed on the terminal: Return or Enter, Escape, Ctrl-C; escape sequences
    /// of other keys (arrows, function keys) and all else are ignored.
    void handleInput(std::string_view bytes);

    /// What Ctrl-C does, whatever the sheet's state (the host's way of ending the share, which
    /// no state may take away). Without a handler, Ctrl-C sends SIGINT to the process group, as
    /// the terminal would in its usual mode.
    void setInterruptHandler(std::function<void()> handler);

    /// The lines of one drawing of `model` for a terminal `columns` wide, with the spinner at
    /// `spinnerPhase`, without the redraw control sequences.
    static std::vector<std::string> frame(const SheetModel& model, int columns, int spinnerPhase);

    class Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

}  // namespace quintarrow
