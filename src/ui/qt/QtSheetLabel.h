#pragma once

#include <QLabel>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

class QFont;

namespace quintarrow {

/// Breaks `text` into the lines a label of `width` pixels shows in `font`: at explicit line
/// breaks, and also at word boundaries (or anywhere, for a word wider than the label) when
/// `wraps`. At most `maximumLines` lines are kept (0: no limit). When `truncatesTail`, a text
/// that does not fit ends its last shown line in an ellipsis (U+2026): so does a line too wide
/// for a label that does not wrap, and the last line of a text that `continues` beyond what is
/// given. Otherwise such text is simply cut. Lays out no more than one line past the limit.
/// The sheets' one preview layout (share/PreviewLayout.h), measured with `font`.
QStringList sheetTextLines(const QString& text, const QFont& font, int width, int maximumLines,
                           bool wraps, bool truncatesTail, bool continues = false);

/// A label that draws a SheetLabel's text with its line limit and truncation, which QLabel
/// cannot do for more than one line. Its height follows the shown lines (at least one), and
/// its text is never what widens the sheet.
class QtSheetLabel : public QLabel {
public:
    explicit QtSheetLabel(QWidget* parent = nullptr);

    /// Takes the text (UTF-8) and how to lay it out; lays it out again on every resize. With a
    /// line limit, only the start of the text that the limit can show at the label's width (or
    /// at the sheet's column width, when wider) is kept, so that a long item costs no more
    /// than a short one. `revision` tells texts apart (the model label's): the same revision is
    /// taken for the same text, which is then neither compared nor copied again, unless the
    /// label has grown wider than what it kept can fill.
    void setSheetText(std::string_view text, std::uint64_t revision, int maximumLines, bool wraps,
                      bool truncatesTail);
    /// The start of the text that is kept: the whole text when it is short enough.
    const std::string& keptText() const { return m_kept; }
    /// Whether the label needs the text again to fill its present width: it is wider than what
    /// it kept was cut for, and there is more than it kept.
    bool needsText() const;
    /// Called when a resize leaves the label needing the text again; it should call
    /// `setSheetText` with the same text.
    void setNeedsTextHandler(std::function<void()> handler) { m_needsText = std::move(handler); }
    /// The lines as shown, after wrapping, line limit and truncation.
    const QStringList& shownLines() const { return m_lines; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void relayout();
    /// How many bytes of the text the line limit can show at `width`.
    std::size_t shownBytes(int width) const;

    std::function<void()> m_needsText;
    std::string m_kept;
    /// Whether `m_kept` is the whole text, and the width it was cut for.
    bool m_keptAll = true;
    int m_keptWidth = 0;
    std::uint64_t m_revision = std::numeric_limits<std::uint64_t>::max();
    QStringList m_lines;
    /// The width `m_lines` were laid out for; a resize that keeps it changes nothing.
    int m_laidOutWidth = -1;
    int m_maximumLines = 0;
    bool m_wraps = false;
    bool m_truncatesTail = false;
};

}  // namespace quintarrow
