/*
 * Cuts label text to what fits, by measured width in layOutPreview and by character count in
 * previewExcerpt. Both look just far enough past the limit to know that something was left out,
 * which is what earns the ellipsis. Widths and wrapping come from the caller's PreviewMeasure, so
 * the line logic here is the same for each kind of sheet.
 */
#include "share/PreviewLayout.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "protocol/Utf8.h"
#include "share/SheetModel.h"

namespace quintarrow {
namespace {

constexpr char32_t ellipsisCharacter = 0x2026;

}  // namespace

PreviewLayout PreviewLayout::of(const SheetLabel& label, bool continues) {
    return {label.maximumNumberOfLines, label.wraps,
            label.lineBreakMode == SheetLineBreak::truncatingTail, continues};
}

std::vector<std::u32string> layOutPreview(std::u32string_view text, int width,
                                          const PreviewLayout& layout,
                                          const PreviewMeasure& measure) {
    std::vector<std::u32string> lines;
    if (text.empty()) return lines;
    const int limit = layout.maximumLines;
    // One line more than the limit tells that the text is cut; nothing after it is laid out.
    const std::size_t stopAt =
        limit > 0 ? static_cast<std::size_t>(limit) + 1 : std::numeric_limits<std::size_t>::max();
    std::size_t start = 0;
    // A trailing line feed yields a last empty line: "a" plus a line feed gives two lines.
    while (lines.size() < stopAt) {
        const std::size_t end = text.find(U'\n', start);
        const std::u32string_view paragraph =
            text.substr(start, end == std::u32string_view::npos ? end : end - start);
        if (layout.wraps) {
            measure.wrap(paragraph, width, lines, stopAt);
        } else {
            lines.emplace_back(paragraph);
        }
        if (end == std::u32string_view::npos) break;
        start = end + 1;
    }
    // With a limit of 2 and four short lines, three are laid out, the third proves the cut and is
    // dropped, and the second gets the ellipsis.
    const bool overLimit = limit > 0 && lines.size() > static_cast<std::size_t>(limit);
    const bool cut = overLimit || layout.continues;
    if (overLimit) lines.resize(static_cast<std::size_t>(limit));
    for (std::u32string& line : lines) {
        if (measure.widthOf(line) <= width) continue;
        line = layout.truncatesTail ? measure.ellipsized(line, width)
                                    : measure.clipped(std::move(line), width);
    }
    // Runs after the width pass, which may already have ended this line in an ellipsis; the check
    // avoids a second one. Non-empty text has at least one line, so back() is valid.
    if (cut && layout.truncatesTail &&
        (lines.back().empty() || lines.back().back() != ellipsisCharacter)) {
        lines.back() = measure.ellipsized(lines.back(), width);
    }
    return lines;
}

std::size_t previewBytes(int maximumLines, std::size_t bytesPerLine) {
    if (maximumLines <= 0) return std::numeric_limits<std::size_t>::max();
    // Two lines of 80 bytes give 240, one line to spare.
    return (static_cast<std::size_t>(maximumLines) + 1) * bytesPerLine;
}

std::string previewExcerpt(std::string_view text, int maximumLines, std::size_t lineLength) {
    const std::size_t characters = static_cast<std::size_t>(std::max(maximumLines, 1)) * lineLength;
    int lines = 1;
    std::size_t at = 0;
    for (std::size_t counted = 0; at < text.size(); ++counted) {
        // Tested only while text remains, so with a budget of 6 "abcdef" stays whole and "abcdefg"
        // becomes "abcdef" and an ellipsis.
        if (counted == characters) return std::string(text.substr(0, at)) + "\u2026";
        if (text[at] == '\n' && ++lines > maximumLines) {
            return std::string(text.substr(0, at)) + "\u2026";
        }
        // Steps by whole characters so a cut never splits one, and by at least one byte so the
        // loop ends.
        at += std::max<std::size_t>(utf8SequenceLength(text, at), 1);
    }
    return std::string(text);
}

}  // namespace quintarrow
