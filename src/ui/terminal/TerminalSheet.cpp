#include "ui/terminal/TerminalSheet.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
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
using terminal_sheet::decode;
using terminal_sheet::encode;
using terminal_sheet::layOut;
using terminal_sheet::spinnerFrameCount;
using terminal_sheet::spinnerLine;
using terminal_sheet::terminalColumns;
using terminal_sheet::TerminalModes;
using terminal_sheet::Text;
using terminal_sheet::widestColumn;
using terminal_sheet::writeAll;

class TerminalSheet::Impl : public std::enable_shared_from_this<Impl> {
public:
    Impl(SheetModel& model, asio::any_io_executor executor, int outputFd)
        : m_model(model),
          m_executor(executor),
          m_output(outputFd),
          m_interactive(::isatty(outputFd) == 1),
          m_timer(executor) {}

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
        if (m_interactive) read();
    }

    void stop() {
        if (!m_started || m_stopped) return;
        m_stopped = true;
        m_model.removeObserver(m_observer);
        m_timer.cancel();
        m_modes.reset();
        if (m_input) {
            boost::system::error_code ignored;
            m_input->close(ignored);
        }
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
            // What Ctrl-C does on a terminal in its usual mode.
            ::kill(::getpid(), SIGINT);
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
    // the spinner lays nothing out again unless the terminal's width has changed.
    void redraw() {
        const int columns = terminalColumns(m_output);
        if (columns != m_bodyColumns) {
            m_bodyColumns = columns;
            m_body = body(m_model, columns);
        }
        std::string out;
        if (m_linesDrawn > 0) out += "\r\x1b[" + std::to_string(m_linesDrawn) + "A";
        out += "\r\x1b[J";
        out += spinnerLine(m_model, columns, m_phase);
        out += "\r\n";
        for (const std::string& line : m_body) {
            out += line;
            out += "\r\n";
        }
        m_linesDrawn = 1 + m_body.size();
        writeAll(m_output, out);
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
    std::size_t m_linesDrawn = 0;
    std::size_t m_observer = 0;
    std::string m_lastStatus;
    std::vector<std::string> m_lastPreview;
    int m_bodyColumns = 0;
    std::vector<std::string> m_body;
    std::function<void()> m_interrupt;
    std::array<char, 64> m_buffer{};
    asio::steady_timer m_timer;
    std::optional<asio::posix::stream_descriptor> m_input;
    std::optional<TerminalModes> m_modes;
};

TerminalSheet::TerminalSheet(SheetModel& model, asio::any_io_executor executor, int outputFd)
    : m_impl(std::make_shared<Impl>(model, std::move(executor), outputFd)) {}

TerminalSheet::~TerminalSheet() { m_impl->stop(); }

void TerminalSheet::start() { m_impl->start(); }
void TerminalSheet::stop() { m_impl->stop(); }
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
