#include "ui/terminal/TerminalSheet.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>

#include "ui/terminal/TerminalColumns.h"
#include "ui/terminal/TerminalDrawing.h"
#include "ui/terminal/TerminalModes.h"

namespace quintarrow {
namespace asio = boost::asio;
using terminal_sheet::body;
using terminal_sheet::columnsOf;
using terminal_sheet::decode;
using terminal_sheet::encode;
using terminal_sheet::layOut;
using terminal_sheet::shortened;
using terminal_sheet::spinnerFrameCount;
using terminal_sheet::spinnerLine;
using terminal_sheet::terminalColumns;
using terminal_sheet::TerminalModes;
using terminal_sheet::terminalRows;
using terminal_sheet::Text;
using terminal_sheet::widestColumn;
using terminal_sheet::writeAll;

namespace {

// The start of a drawn `line` (text with SGR sequences) that takes at most `width` columns; its
// styles end with it. `shown` is set to the columns it takes.
std::string fitted(const std::string& line, int width, int& shown) {
    std::string kept;
    shown = 0;
    bool styled = false;
    for (std::size_t at = 0; at < line.size();) {
        if (line[at] == '\x1b') {
            const std::size_t end = line.find_first_of("ABCDEFGHJKSTfmhl", at + 1);
            const std::size_t length = (end == std::string::npos ? line.size() : end + 1) - at;
            kept.append(line, at, length);
            styled = true;
            at += length;
            continue;
        }
        std::size_t length = 1;
        while (at + length < line.size() &&
               (static_cast<unsigned char>(line[at + length]) & 0xC0) == 0x80) {
            ++length;
        }
        const int columns = columnsOf(decode(std::string_view(line).substr(at, length)));
        if (shown + columns > width) {
            if (styled) kept += "\x1b[0m";
            return kept;
        }
        kept.append(line, at, length);
        shown += columns;
        at += length;
    }
    return kept;
}

}  // namespace

class TerminalSheet::Impl : public std::enable_shared_from_this<Impl> {
public:
    Impl(SheetModel& model, asio::any_io_executor executor, int outputFd)
        : m_model(model),
          m_executor(executor),
          m_output(outputFd),
          m_interactive(::isatty(outputFd) == 1),
          m_timer(executor),
          m_resizes(executor, SIGWINCH) {}

    void start() {
        if (m_started) return;
        if (m_interactive) {
            std::array<char, PATH_MAX> path{};
            if (::ttyname_r(m_output, path.data(), path.size()) != 0) {
                throw std::system_error(errno, std::generic_category(), "cannot find terminal");
            }
            // Its own open file description: non-blocking reads here must not make writes to
            // standard error non-blocking.
            const int tty = ::open(path.data(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (tty < 0) {
                throw std::system_error(errno, std::generic_category(), "cannot open terminal");
            }
            m_input.emplace(m_executor, tty);
            try {
                m_modes.emplace(tty, m_output);
            } catch (...) {
                m_input.reset();
                throw;
            }
        }
        m_started = true;
        std::weak_ptr<Impl> weak = shared_from_this();
        m_observer = m_model.addObserver([weak] {
            if (const auto self = weak.lock()) self->changed();
        });
        changed();
        if (m_interactive) {
            read();
            watchResizes();
        }
    }

    void stop(const std::optional<std::string>& outcome) {
        if (!m_started || m_stopped) return;
        m_stopped = true;
        m_model.removeObserver(m_observer);
        m_timer.cancel();
        boost::system::error_code ignored;
        m_resizes.cancel(ignored);
        if (outcome) drawOutcome(*outcome);
        m_modes.reset();
        if (m_input) m_input->close(ignored);
    }

    bool interactive() const { return m_interactive; }

    void setInterruptHandler(std::function<void()> handler) { m_interrupt = std::move(handler); }

    void handleInput(std::string_view bytes) {
        for (std::size_t i = 0; i < bytes.size() && !m_stopped; ++i) {
            const char c = bytes[i];
            if (c == '\r' || c == '\n') {
                m_model.performKeyEquivalent("\r");
            } else if (c == '\x03') {
                interrupt();
            } else if (c == '\x1b') {
                const auto next = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1])
                                                       : std::optional<unsigned char>();
                // Escape on its own, or followed by another control key (Ctrl-C included).
                if (!next || *next < 0x20 || *next == 0x7F) {
                    m_model.performKeyEquivalent("\x1b");
                } else if (bytes[i + 1] == '[') {
                    // A control sequence: parameters and intermediates, then a final byte.
                    i += 2;
                    while (i < bytes.size() && (bytes[i] < 0x40 || bytes[i] > 0x7E)) ++i;
                } else {
                    // SS3 (ESC O x) or Alt with a key: both bytes belong to another key.
                    i += bytes[i + 1] == 'O' ? 2 : 1;
                }
            }
        }
    }

private:
    void interrupt() {
        if (m_interrupt) {
            m_interrupt();
        } else {
            // What Ctrl-C does on a terminal in its usual mode: the signal goes to every
            // process of the foreground job, a script or batch that started this one included.
            ::kill(0, SIGINT);
        }
    }

    void changed() {
        if (m_stopped) return;
        if (!m_interactive) {
            writePlainLines();
            return;
        }
        m_bodyColumns = terminalColumns(m_output);
        m_body = body(m_model, m_bodyColumns);
        redraw();
        if (m_model.spinner.isAnimating() && !m_ticking) {
            m_ticking = true;
            tick();
        }
    }

    void tick() {
        m_timer.expires_after(std::chrono::milliseconds(100));
        m_timer.async_wait([self = shared_from_this()](boost::system::error_code error) {
            if (error || self->m_stopped || !self->m_model.spinner.isAnimating()) {
                self->m_ticking = false;
                return;
            }
            self->m_phase = (self->m_phase + 1) % spinnerFrameCount;
            self->redraw();
            self->tick();
        });
    }

    // Draws the spinner at its phase over the labels and buttons as last laid out: a tick of
    // the spinner lays nothing out again unless the terminal's width has changed. Every line is
    // rewritten in place and cleared to its end, never the screen below: a clear from the top
    // left corner would push a copy of the screen into the scrollback of terminals that keep
    // cleared screens (tmux), on every tick.
    void redraw() {
        const int columns = terminalColumns(m_output);
        if (columns != m_bodyColumns) {
            m_bodyColumns = columns;
            m_body = body(m_model, columns);
        }
        std::vector<std::string> lines = {spinnerLine(m_model, columns, m_phase)};
        lines.insert(lines.end(), m_body.begin(), m_body.end());
        draw(lines, columns);
    }

    // Replaces the drawing on screen by `lines`, each cut to the terminal's width so that none
    // wraps, and leaves the cursor at the start of the line after them.
    void draw(const std::vector<std::string>& lines, int columns) {
        const int width = std::max(columns - 1, 1);
        // Where the drawing is now: a terminal narrowed since reflows its lines.
        std::size_t rowsBefore = 0;
        for (const int drawn : m_drawnWidths) {
            rowsBefore +=
                drawn > columns ? static_cast<std::size_t>((drawn + columns - 1) / columns) : 1;
        }
        // Rows scrolled off the top are out of reach: the cursor is at most on the last row.
        rowsBefore = std::min(rowsBefore, static_cast<std::size_t>(terminalRows(m_output) - 1));
        std::string out = "\r";
        if (rowsBefore > 0) out += "\x1b[" + std::to_string(rowsBefore) + "A";
        m_drawnWidths.clear();
        for (const std::string& line : lines) {
            int shown = 0;
            out += fitted(line, width, shown);
            out += "\x1b[K\r\n";
            m_drawnWidths.push_back(shown);
        }
        // Rows of a taller drawing before, below the new one: cleared, the cursor back up.
        if (rowsBefore > lines.size()) {
            const std::size_t extra = rowsBefore - lines.size();
            for (std::size_t k = 0; k < extra; ++k) out += "\x1b[K\r\n";
            out += "\x1b[" + std::to_string(extra) + "A";
        }
        writeAll(m_output, out);
    }

    // The sheet's drawing replaced by one line that says how the share ended.
    void drawOutcome(const std::string& outcome) {
        if (!m_interactive) {
            writeAll(m_output, encode(decode(outcome)) + "\n");
            return;
        }
        const int columns = terminalColumns(m_output);
        Text line = decode(outcome.substr(0, std::min(outcome.find('\n'), outcome.size())));
        if (columnsOf(line) > std::max(columns - 1, 1)) {
            line = shortened(std::move(line), std::max(columns - 1, 1), true);
        }
        draw({encode(line)}, columns);
    }

    void watchResizes() {
        m_resizes.async_wait([weak = weak_from_this()](boost::system::error_code error, int) {
            const auto self = weak.lock();
            if (error || !self || self->m_stopped) return;
            // Drawn again at once, also while nothing else changes.
            self->redraw();
            self->watchResizes();
        });
    }

    void writePlainLines() {
        std::string out;
        if (m_model.statusLabel.stringValue() != m_lastStatus) {
            m_lastStatus = m_model.statusLabel.stringValue();
            out += encode(decode(m_lastStatus)) + "\n";
        }
        // The preview as the sheet would show it at its widest, not the whole item.
        std::vector<std::string> preview;
        for (const Text& line : layOut(m_model.previewLabel, widestColumn)) {
            preview.push_back(encode(line));
        }
        if (preview != m_lastPreview) {
            m_lastPreview = preview;
            for (const std::string& line : preview) out += "  " + line + "\n";
        }
        writeAll(m_output, out);
    }

    void read() {
        m_input->async_read_some(
            asio::buffer(m_buffer),
            [self = shared_from_this()](boost::system::error_code error, std::size_t length) {
                // On end of file or a hang-up the keys are gone; the sheet still draws.
                if (error || self->m_stopped) return;
                self->handleInput(std::string_view(self->m_buffer.data(), length));
                if (!self->m_stopped) self->read();
            });
    }

    SheetModel& m_model;
    asio::any_io_executor m_executor;
    int m_output;
    bool m_interactive;
    bool m_started = false;
    bool m_stopped = false;
    bool m_ticking = false;
    int m_phase = 0;
    /// The columns each line of the drawing on screen takes, top to bottom.
    std::vector<int> m_drawnWidths;
    std::size_t m_observer = 0;
    std::string m_lastStatus;
    std::vector<std::string> m_lastPreview;
    int m_bodyColumns = 0;
    std::vector<std::string> m_body;
    std::function<void()> m_interrupt;
    std::array<char, 64> m_buffer{};
    asio::steady_timer m_timer;
    asio::signal_set m_resizes;
    std::optional<asio::posix::stream_descriptor> m_input;
    std::optional<TerminalModes> m_modes;
};

TerminalSheet::TerminalSheet(SheetModel& model, asio::any_io_executor executor, int outputFd)
    : m_impl(std::make_shared<Impl>(model, std::move(executor), outputFd)) {}

TerminalSheet::~TerminalSheet() { m_impl->stop(std::nullopt); }

void TerminalSheet::start() { m_impl->start(); }
void TerminalSheet::stop(const std::optional<std::string>& outcome) { m_impl->stop(outcome); }
bool TerminalSheet::isInteractive() const { return m_impl->interactive(); }
void TerminalSheet::handleInput(std::string_view bytes) { m_impl->handleInput(bytes); }
void TerminalSheet::setInterruptHandler(std::function<void()> handler) {
    m_impl->setInterruptHandler(std::move(handler));
}

std::vector<std::string> TerminalSheet::frame(const SheetModel& model, int columns,
                                              int spinnerPhase) {
    std::vector<std::string> lines = {spinnerLine(model, columns, spinnerPhase)};
    for (std::string& line : body(model, columns)) lines.push_back(std::move(line));
    return lines;
}

}  // namespace quintarrow
