#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "share/PreviewLayout.h"
#include "share/SheetModel.h"

namespace quintarrow::terminal_sheet {

/// Text as the terminal sheet handles it: one code point a character.
using Text = std::u32string;

constexpr char32_t ellipsisCharacter = 0x2026;

/// Decodes what `neutralisedForTerminal` leaves: invalid bytes and control characters other
/// than the line feed drawn as U+FFFD, a tab as a space, a carriage return before a line feed
/// as nothing.
Text decode(std::string_view bytes);
/// `text` as UTF-8.
std::string encode(const Text& text);

/// Terminal columns a character takes: 0 for combining marks and format characters, 2 for the
/// wide characters of East Asian scripts and emoji.
int columnsOf(char32_t c);
/// Terminal columns that `text` takes.
int columnsOf(std::u32string_view text);

/// The longest start of `line` that fits `width` columns, with room for an ellipsis if asked.
Text shortened(Text line, int width, bool withEllipsis);

/// The terminal's measure of text for the preview layout: widths in columns, lines wrapped at
/// spaces (runs of spaces collapse at the breaks, a word wider than the whole line is cut where
/// the line ends), a line too wide cut where the terminal's line ends.
class TerminalColumns : public PreviewMeasure {
public:
    double widthOf(std::u32string_view line) const override;
    void wrap(std::u32string_view paragraph, int width, std::vector<std::u32string>& lines,
              std::size_t stopAt) const override;
    std::u32string ellipsized(std::u32string_view line, int width) const override;
    std::u32string clipped(std::u32string line, int width) const override;
};

/// The lines of `label` as the terminal shows them `width` columns wide. Looks only at the
/// start of the text that the label's line limit can show, so that a long item costs no more
/// to lay out than a short one.
std::vector<Text> layOut(const SheetLabel& label, int width);

}  // namespace quintarrow::terminal_sheet
