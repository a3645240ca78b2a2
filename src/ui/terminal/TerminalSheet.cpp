#include "ui/terminal/TerminalSheet.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unicode/uchar.h>

#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/TerminalText.h"
#include "protocol/Utf8.h"

namespace quintarrow {
namespace asio = boost::asio;

namespace {

constexpr char32_t ellipsisCharacter = 0x2026;
constexpr int leftMargin = 2;
constexpr int widestColumn = 64;
constexpr int buttonGap = 2;
constexpr std::array<std::string_view, 10> spinnerFrames = {"⠋", "⠙", "⠹", "⠸", "⠼",
                                                            "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr std::string_view bold = "\x1b[1m";
constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view inverse = "\x1b[7m";
constexpr std::string_view plain = "\x1b[0m";

// ---- Text: decoding with every control character neutralised, widths, wrapping ----

using Text = std::u32string;

// Decodes what `neutralisedForTerminal` leaves: invalid bytes and control characters other
// than the line feed drawn as U+FFFD, a tab as a space, a carriage return before a line feed
// as nothing.
Text decode(std::string_view bytes) {
    const std::string safe = neutralisedForTerminal(bytes);
    Text text;
    text.reserve(safe.size());
    for (std::size_t i = 0; i < safe.size();) {
        const std::size_t length = utf8SequenceLength(safe, i);
        text.push_back(utf8CodePoint(safe, i, length));
        i += length;
    }
    return text;
}

std::string encode(const Text& text) {
    std::string bytes;
    for (const char32_t c : text) {
        if (c < 0x80) {
            bytes += static_cast<char>(c);
        } else if (c < 0x800) {
            bytes += static_cast<char>(0xC0 | (c >> 6));
            bytes += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            bytes += static_cast<char>(0xE0 | (c >> 12));
            bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            bytes += static_cast<char>(0xF0 | (c >> 18));
            bytes += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return bytes;
}

// Terminal columns a character takes: 0 for combining marks and format characters, 2 for the
// wide characters of East Asian scripts and emoji.
int columnsOf(char32_t c) {
    const auto category = u_charType(static_cast<UChar32>(c));
    if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK ||
        category == U_FORMAT_CHAR) {
        return 0;
    }
    const auto width = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH);
    return width == U_EA_WIDE || width == U_EA_FULLWIDTH ? 2 : 1;
}

int columnsOf(const Text& text, std::size_t from = 0, std::size_t to = Text::npos) {
    int columns = 0;
    for (std::size_t i = from; i < std::min(to, text.size()); ++i) columns += columnsOf(text[i]);
    return columns;
}

void trimEnd(Text& text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
}

// The end of the longest run of `text` from `from` (and before `to`) that fits `room` columns.
std::size_t fittingEnd(const Text& text, std::size_t from, std::size_t to, int room) {
    int columns = 0;
    std::size_t end = from;
    while (end < to) {
        const int next = columnsOf(text[end]);
        if (columns + next > room) break;
        columns += next;
        ++end;
    }
    return end;
}

// The longest start of `line` that fits `width` columns, with room for an ellipsis if asked.
Text shortened(Text line, int width, bool withEllipsis) {
    line.resize(fittingEnd(line, 0, line.size(), withEllipsis ? width - 1 : width));
    if (withEllipsis) {
        trimEnd(line);
        line.push_back(ellipsisCharacter);
    }
    return line;
}

// Wraps `paragraph` into lines of `width` columns at spaces (a word wider than the whole line is
// cut where the line ends) and appends them to `lines`, stopping once `lines` holds `stopAt`:
// what comes after is never shown, so it is never looked at.
void wrapParagraph(const Text& paragraph, int width, std::vector<Text>& lines, std::size_t stopAt) {
    const std::size_t before = lines.size();
    Text line;
    int lineColumns = 0;
    std::size_t i = 0;
    while (i < paragraph.size() && lines.size() < stopAt) {
        if (paragraph[i] == ' ') {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < paragraph.size() && paragraph[end] != ' ') ++end;
        int wordColumns = columnsOf(paragraph, i, end);
        while (i < end && lines.size() < stopAt) {
            const int gap = line.empty() ? 0 : 1;
            if (lineColumns + gap + wordColumns <= width) {
                if (gap) line.push_back(' ');
                line.append(paragraph, i, end - i);
                lineColumns += gap + wordColumns;
                i = end;
            } else if (!line.empty()) {
                lines.push_back(std::move(line));
                line.clear();
                lineColumns = 0;
            } else {
                std::size_t cut = fittingEnd(paragraph, i, end, width);
                if (cut == i) ++cut;
                wordColumns -= columnsOf(paragraph, i, cut);
                lines.push_back(paragraph.substr(i, cut - i));
                i = cut;
            }
        }
    }
    if (lines.size() < stopAt && (!line.empty() || lines.size() == before)) {
        lines.push_back(std::move(line));
    }
}

// Bytes of a label's text that are looked at: four times what one line more than the limit
// holds in one-column characters, room enough for spaces, marks and multi-byte characters.
// Text beyond it is never shown, so however long the item, laying it out costs no more.
std::size_t laidOutBytes(int maximumLines, int width) {
    if (maximumLines <= 0) return std::string_view::npos;
    return (static_cast<std::size_t>(maximumLines) + 1) * static_cast<std::size_t>(width) * 4;
}

std::vector<Text> layOut(const SheetLabel& label, int width) {
    const std::string_view full = label.stringValue();
    const std::string_view looked =
        utf8Prefix(full, laidOutBytes(label.maximumNumberOfLines, width));
    const Text text = decode(looked);
    const bool truncates = label.lineBreakMode == SheetLineBreak::truncatingTail;
    std::vector<Text> lines;
    if (text.empty()) return lines;
    const int limit = label.maximumNumberOfLines;
    // One line more than the limit tells that the text is cut.
    const std::size_t stopAt =
        limit > 0 ? static_cast<std::size_t>(limit) + 1 : std::numeric_limits<std::size_t>::max();
    std::size_t start = 0;
    while (lines.size() < stopAt) {
        const std::size_t end = text.find(U'\n', start);
        const Text paragraph = text.substr(start, end == Text::npos ? Text::npos : end - start);
        if (label.wraps) {
            wrapParagraph(paragraph, width, lines, stopAt);
        } else {
            lines.push_back(paragraph);
        }
        if (end == Text::npos) break;
        start = end + 1;
    }
    const bool cut = (limit > 0 && lines.size() > static_cast<std::size_t>(limit)) ||
                     looked.size() < full.size();
    if (limit > 0 && lines.size() > static_cast<std::size_t>(limit)) {
        lines.resize(static_cast<std::size_t>(limit));
    }
    for (Text& line : lines) {
        if (columnsOf(line) > width) line = shortened(std::move(line), width, truncates);
    }
    if (cut && truncates && (lines.back().empty() || lines.back().back() != ellipsisCharacter)) {
        lines.back() = shortened(std::move(lines.back()), width, true);
    }
    return lines;
}

std::string button(const SheetButton& model, int width, bool isDefault) {
    const int inner = std::max(width - 2, 1);
    Text title = decode(model.title());
    if (columnsOf(title) > inner - 2)
        title = shortened(std::move(title), std::max(inner - 2, 1), true);
    const int free = std::max(inner - columnsOf(title), 0);
    const std::string padded = std::string(static_cast<std::size_t>(free / 2), ' ') +
                               encode(title) +
                               std::string(static_cast<std::size_t>(free - free / 2), ' ');
    std::string style;
    if (!model.isEnabled()) {
        style = dim;
    } else if (isDefault) {
        style = inverse;
    }
    return style + "[" + padded + "]" + std::string(style.empty() ? "" : plain);
}

int sheetWidth(int columns) { return std::clamp(columns - 2 * leftMargin, 8, widestColumn); }

// "  ██████░░░░░░░░░░  35%  11.2 of 32.0 MiB", as much of it as `width` columns hold: its
// cost depends on the width alone.
std::string progressLine(UploadProgress progress, int width) {
    const double fraction = progress.total == 0
                                ? 1.0
                                : std::min(1.0, static_cast<double>(progress.sent) /
                                                    static_cast<double>(progress.total));
    const bool inMiB = progress.total >= 1024 * 1024;
    const double unit = inMiB ? 1024.0 * 1024.0 : 1024.0;
    std::array<char, 64> percent{};
    std::snprintf(percent.data(), percent.size(), "%3d%%",
                  static_cast<int>(std::floor(fraction * 100.0)));
    std::array<char, 96> amount{};
    // Rounded down, so that what is not all written never reads as all.
    std::snprintf(
        amount.data(), amount.size(), "%.1f of %.1f %s",
        std::floor(static_cast<double>(std::min(progress.sent, progress.total)) / unit * 10.0) /
            10.0,
        static_cast<double>(progress.total) / unit, inMiB ? "MiB" : "KiB");
    const auto percentColumns = static_cast<int>(std::strlen(percent.data()));
    const auto amountColumns = static_cast<int>(std::strlen(amount.data()));
    const int bar = std::clamp(width - percentColumns - 2, 1, 24);
    const auto filled = static_cast<int>(std::floor(fraction * bar));
    std::string line(leftMargin, ' ');
    for (int i = 0; i < bar; ++i) line += i < filled ? "█" : "░";
    line += "  ";
    line += percent.data();
    if (bar + 2 + percentColumns + 2 + amountColumns <= width) {
        line += "  ";
        line += amount.data();
    }
    return line;
}

// The spinner while it turns, or in its place how much of the upload is written.
std::string spinnerLine(const SheetModel& model, int columns, int spinnerPhase) {
    if (const auto& progress = model.uploadProgress.value()) {
        return progressLine(*progress, sheetWidth(columns));
    }
    const auto phase = static_cast<std::size_t>(spinnerPhase) % spinnerFrames.size();
    return model.spinner.isAnimating()
               ? std::string(leftMargin, ' ') + std::string(spinnerFrames[phase])
               : std::string();
}

// Everything below the spinner: the two labels, a blank line and the buttons.
std::vector<std::string> body(const SheetModel& model, int columns) {
    const int width = sheetWidth(columns);
    const std::string margin(leftMargin, ' ');
    std::vector<std::string> lines;
    for (const SheetLabel* label : {&model.statusLabel, &model.previewLabel}) {
        std::string_view style;
        if (label->font == SheetFont::headline) {
            style = bold;
        } else if (label->textColor == SheetTextColor::secondaryLabel) {
            style = dim;
        }
        std::vector<Text> shown = layOut(*label, width);
        if (shown.empty()) shown.emplace_back();
        for (const Text& line : shown) {
            std::string drawn = encode(line);
            if (!drawn.empty() && !style.empty())
                drawn = std::string(style) + drawn + std::string(plain);
            lines.push_back(margin + drawn);
        }
    }
    lines.emplace_back();
    const int buttonWidth = (width - buttonGap) / 2;
    lines.push_back(margin + button(model.cancelButton, buttonWidth, false) +
                    std::string(buttonGap, ' ') +
                    button(model.sendButton, buttonWidth, model.sendButton.keyEquivalent == "\r"));
    return lines;
}

// ---- Terminal modes, restored on every way out ----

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

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // Nowhere left to report to.
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Async-signal-safe: tcsetattr and write only.
void restoreActiveTerminal() {
    ::tcsetattr(activeTerminal.tty, TCSANOW, &activeTerminal.saved);
    writeAll(activeTerminal.output, showCursor);
}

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

class TerminalModes {
public:
    TerminalModes(int tty, int output) {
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
            if (previous.sa_handler == SIG_IGN) continue;
            struct sigaction action {};
            action.sa_handler = restoreTerminalAndResignal;
            sigemptyset(&action.sa_mask);
            ::sigaction(signal, &action, nullptr);
        }
        terminalIsActive = 1;

        termios raw = saved;
        // Keys one at a time, unechoed; Ctrl-C arrives as a key instead of a signal.
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
        raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        if (::tcsetattr(tty, TCSANOW, &raw) != 0) {
            const int error = errno;
            release();
            throw std::system_error(error, std::generic_category(), "cannot set terminal modes");
        }
        writeAll(output, hideCursor);
    }
    ~TerminalModes() { release(); }
    TerminalModes(const TerminalModes&) = delete;
    TerminalModes& operator=(const TerminalModes&) = delete;

private:
    void release() {
        if (terminalIsActive) {
            terminalIsActive = 0;
            restoreActiveTerminal();
        }
        for (const int signal : restoringSignals) {
            const auto& previous = previousActions[static_cast<std::size_t>(signal)];
            if (previous.sa_handler != SIG_IGN) ::sigaction(signal, &previous, nullptr);
        }
    }
};

int terminalColumns(int fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

}  // namespace

// ---- The sheet ----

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
            self->m_phase = (self->m_phase + 1) % static_cast<int>(spinnerFrames.size());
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
