#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quintarrow {

class SheetLabel;

/// What the preview layout needs to know of how a sheet draws text (terminal columns, a font's
/// metrics): how wide a line is, where the lines of a paragraph break, and how a line too wide
/// is cut. Widths are in the sheet's own unit, the unit of the `width` given to each call.
class PreviewMeasure {
public:
    virtual ~PreviewMeasure() = default;

    /// How wide `line` is drawn.
    virtual double widthOf(std::u32string_view line) const = 0;
    /// Appends the lines that `paragraph` (no line feed in it) breaks into at `width`, at least
    /// one (empty for an empty paragraph), and stops once `lines` holds `stopAt`: what comes
    /// after is never shown, so it need not be looked at.
    virtual void wrap(std::u32string_view paragraph, int width, std::vector<std::u32string>& lines,
                      std::size_t stopAt) const = 0;
    /// The longest start of `line` that, followed by an ellipsis (U+2026), fits `width`, with
    /// the ellipsis.
    virtual std::u32string ellipsized(std::u32string_view line, int width) const = 0;
    /// `line`, wider than `width`, as a label that does not truncate shows it.
    virtual std::u32string clipped(std::u32string line, int width) const = 0;
};

/// How a label's text is laid out: as the sheet model's label asks (`maximumNumberOfLines`,
/// `wraps`, `lineBreakMode`), and whether the text given is only the start of a longer one.
struct PreviewLayout {
    /// At most this many lines; 0 (or less): no limit.
    int maximumLines = 0;
    bool wraps = false;
    /// Whether a text that does not fit ends its last shown line in an ellipsis.
    bool truncatesTail = false;
    /// Whether the text given continues beyond what is given.
    bool continues = false;

    static PreviewLayout of(const SheetLabel& label, bool continues);
};

/// Breaks `text` into the lines a label `width` wide shows: at line feeds, and also where
/// `measure` wraps them when `layout.wraps`. At most `layout.maximumLines` lines are kept. When
/// `layout.truncatesTail`, a text that does not fit ends its last shown line in an ellipsis
/// (U+2026): so does a line too wide for the label, and the last line of a text that
/// `layout.continues`. Otherwise a line too wide is as `measure` clips it. An empty text has no
/// lines.
///
/// Lays out no more than one line past the limit, so that together with `previewBytes` a long
/// text costs no more than a short one.
std::vector<std::u32string> layOutPreview(std::u32string_view text, int width,
                                          const PreviewLayout& layout,
                                          const PreviewMeasure& measure);

/// How many bytes of a label's text to look at when each of its lines holds at most
/// `bytesPerLine`: one line more than `maximumLines` holds, so that the layout can tell the
/// text is cut. Everything (the largest size) without a line limit.
std::size_t previewBytes(int maximumLines, std::size_t bytesPerLine);

/// What a label of `maximumLines` lines shows of `text` at most, where no width is known (a
/// line of JSON): its first `maximumLines` lines and no more than `maximumLines * lineLength`
/// characters, ending in an ellipsis (U+2026) when anything is left out. Looks at no more of
/// `text` than that.
std::string previewExcerpt(std::string_view text, int maximumLines, std::size_t lineLength);

}  // namespace quintarrow
