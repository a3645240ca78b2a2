/*
 * Turns a `SheetModel` into lines of UTF-8 text with SGR styles, without writing to a terminal.
 * The progress row and the body of labels and buttons both take their width from `sheetWidth`.
 * Only the first row depends on the spinner's phase, so TerminalSheet.cpp can keep the body
 * between ticks and make just that row anew.
 */
#include "ui/terminal/TerminalDrawing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "ui/terminal/TerminalColumns.h"

namespace quintarrow::terminal_sheet {
namespace {

constexpr int leftMargin = 2;
constexpr int buttonGap = 2;
// TerminalSheet.cpp wraps the phase at `spinnerFrameCount` too; fewer glyphs here than that would
// leave empty frames.
constexpr std::array<std::string_view, spinnerFrameCount> spinnerFrames = {"⠋", "⠙", "⠹", "⠸", "⠼",
                                                                           "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr std::string_view bold = "\x1b[1m";
constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view inverse = "\x1b[7m";
constexpr std::string_view plain = "\x1b[0m";

// `width` includes the brackets: at 20, "Send" gets 7 spaces on either side. At 3, the least that
// `sheetWidth` leads to, only "[…]" fits.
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
    // Disabled is tested before default, so a Send that cannot be pressed is dim and not inverse.
    if (!model.isEnabled()) {
        style = dim;
    } else if (isDefault) {
        style = inverse;
    }
    return style + "[" + padded + "]" + std::string(style.empty() ? "" : plain);
}

// 80 columns give 64 and 40 give 36. 10 give 8, more than the 6 between the margins; `draw` in
// TerminalSheet.cpp then cuts the lines.
int sheetWidth(int columns) { return std::clamp(columns - 2 * leftMargin, 8, widestColumn); }

// "  ██████░░░░░░░░░░  35%  11.2 of 32.0 MiB", as much of it as `width` columns hold: its
// cost depends on the width alone.
std::string progressLine(UploadProgress progress, int width) {
    // An empty upload counts as done, which also avoids dividing by zero; `sent` beyond `total` is
    // held at 100%.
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
    // With "11.2 of 32.0 MiB" the line needs 24 + 2 + 4 + 2 + 16 = 48 columns; on a narrower sheet
    // the amount is left out whole.
    if (bar + 2 + percentColumns + 2 + amountColumns <= width) {
        line += "  ";
        line += amount.data();
    }
    return line;
}

}  // namespace

// The spinner while it turns, or in its place how much of the upload is written.
std::string spinnerLine(const SheetModel& model, int columns, int spinnerPhase) {
    // Progress wins over the spinner, even while that is animating.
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
        // A label with no lines still takes a row, so what stands below keeps its place.
        if (shown.empty()) shown.emplace_back();
        for (const Text& line : shown) {
            std::string drawn = encode(line);
            // Each line opens and closes its own style, so none spills into the margin or the next
            // line; an empty line gets no codes.
            if (!drawn.empty() && !style.empty())
                drawn = std::string(style) + drawn + std::string(plain);
            lines.push_back(margin + drawn);
        }
    }
    lines.emplace_back();
    // Width 64 gives two buttons of 31; an odd width such as 35 gives 16 each and leaves one
    // column over.
    const int buttonWidth = (width - buttonGap) / 2;
    lines.push_back(margin + button(model.cancelButton, buttonWidth, false) +
                    std::string(buttonGap, ' ') +
                    button(model.sendButton, buttonWidth, model.sendButton.keyEquivalent == "\r"));
    return lines;
}

}  // namespace quintarrow::terminal_sheet
