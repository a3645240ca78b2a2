/*
 * Measures, cuts and wraps text in terminal columns rather than in bytes or code points. A label
 * enters at `layOut`, which takes a bounded start of its bytes, decodes it and hands it to
 * `layOutPreview` with `TerminalColumns` as the measure. Wrapping and shortening both rest on
 * `columnsOf`, so they agree on what fits. Nothing is kept between calls.
 */
#include "ui/terminal/TerminalColumns.h"

#include <unicode/uchar.h>

#include <utility>

#include "platform/TerminalText.h"
#include "protocol/Utf8.h"

namespace quintarrow::terminal_sheet {
namespace {

void trimEnd(Text& text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
}

// The end of the longest run of `text` from `from` (and before `to`) that fits `room` columns.
std::size_t fittingEnd(std::u32string_view text, std::size_t from, std::size_t to, int room) {
    int columns = 0;
    std::size_t end = from;
    while (end < to) {
        const int next = columnsOf(text[end]);
        // A zero-width mark after the last character that fits still fits, so an accent is not cut
        // off its letter. A negative `room` gives an empty run.
        if (columns + next > room) break;
        columns += next;
        ++end;
    }
    return end;
}

// Bytes of a label's text that are looked at: four times what one line more than the limit
// holds in one-column characters, room enough for spaces, marks and multi-byte characters.
// Text beyond it is never shown, so however long the item, laying it out costs no more.
std::size_t laidOutBytes(int maximumLines, int width) {
    return previewBytes(maximumLines, static_cast<std::size_t>(width) * 4);
}

}  // namespace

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
            // For example, U+2026 becomes E2 80 A6.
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

int columnsOf(char32_t c) {
    const auto category = u_charType(static_cast<UChar32>(c));
    // Tested before the width, since some combining marks, such as U+3099, are listed as wide and
    // would otherwise count 2.
    if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK ||
        category == U_FORMAT_CHAR) {
        return 0;
    }
    const auto width = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH);
    // Ambiguous widths count 1, the ellipsis U+2026 among them, which is why `shortened` sets
    // aside a single column for it.
    return width == U_EA_WIDE || width == U_EA_FULLWIDTH ? 2 : 1;
}

int columnsOf(std::u32string_view text) {
    int columns = 0;
    // Characters are counted one by one: two emoji joined by U+200D count 2 + 0 + 2 = 4.
    for (const char32_t c : text) columns += columnsOf(c);
    return columns;
}

Text shortened(Text line, int width, bool withEllipsis) {
    // "hello world" at width 7 with an ellipsis keeps 6 columns, "hello ", and ends as "hello…"
    // once the space is trimmed. The ellipsis is added even to a line that fits.
    line.resize(fittingEnd(line, 0, line.size(), withEllipsis ? width - 1 : width));
    if (withEllipsis) {
        trimEnd(line);
        line.push_back(ellipsisCharacter);
    }
    return line;
}

double TerminalColumns::widthOf(std::u32string_view line) const { return columnsOf(line); }

// `stopAt` limits the whole of `lines`, what it held before included. At width 5, "ab cdefghij"
// gives "ab", "cdefg" and "hij".
void TerminalColumns::wrap(std::u32string_view paragraph, int width, std::vector<Text>& lines,
                           std::size_t stopAt) const {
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
        int wordColumns = columnsOf(paragraph.substr(i, end - i));
        while (i < end && lines.size() < stopAt) {
            const int gap = line.empty() ? 0 : 1;
            if (lineColumns + gap + wordColumns <= width) {
                if (gap) line.push_back(' ');
                line.append(paragraph.substr(i, end - i));
                lineColumns += gap + wordColumns;
                i = end;
            } else if (!line.empty()) {
                lines.push_back(std::move(line));
                line.clear();
                lineColumns = 0;
            } else {
                std::size_t cut = fittingEnd(paragraph, i, end, width);
                // A wide character does not fit a one-column line at all; it is taken anyway, or
                // the loop would never move on.
                if (cut == i) ++cut;
                wordColumns -= columnsOf(paragraph.substr(i, cut - i));
                lines.emplace_back(paragraph.substr(i, cut - i));
                i = cut;
            }
        }
    }
    // A paragraph that is empty or all spaces still gives one empty line, unless `lines` is
    // already at `stopAt`.
    if (lines.size() < stopAt && (!line.empty() || lines.size() == before)) {
        lines.push_back(std::move(line));
    }
}

std::u32string TerminalColumns::ellipsized(std::u32string_view line, int width) const {
    return shortened(Text(line), width, true);
}

std::u32string TerminalColumns::clipped(std::u32string line, int width) const {
    return shortened(std::move(line), width, false);
}

std::vector<Text> layOut(const SheetLabel& label, int width) {
    const std::string_view full = label.stringValue();
    const std::string_view looked =
        utf8Prefix(full, laidOutBytes(label.maximumNumberOfLines, width));
    // Comparing the sizes tells the layout that text was left out, which the decoded start alone
    // does not show.
    return layOutPreview(decode(looked), width,
                         PreviewLayout::of(label, looked.size() < full.size()), TerminalColumns());
}

}  // namespace quintarrow::terminal_sheet
