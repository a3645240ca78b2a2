#include "ui/qt/QtSheetLabel.h"

#include <QEvent>
#include <QFont>
#include <QFontMetricsF>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <algorithm>
#include <utility>
#include <vector>

#include "protocol/Utf8.h"
#include "share/PreviewLayout.h"
#include "share/SheetModel.h"

namespace quintarrow {
namespace {

const QChar ellipsis(0x2026);

// UTF-16 as code points for the layout, and back. A lone surrogate stays as it is (where Qt's
// own conversions would make it U+FFFD), so that the layout's lines are the text's own.
std::u32string toUtf32(const QString& text) {
    std::u32string codePoints;
    codePoints.reserve(static_cast<std::size_t>(text.size()));
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i].unicode();
        if (QChar::isHighSurrogate(unit) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            codePoints.push_back(QChar::surrogateToUcs4(unit, text[++i].unicode()));
        } else {
            codePoints.push_back(unit);
        }
    }
    return codePoints;
}

QString fromUtf32(std::u32string_view codePoints) {
    QString text;
    text.reserve(static_cast<qsizetype>(codePoints.size()));
    for (const char32_t c : codePoints) {
        if (QChar::requiresSurrogates(c)) {
            text.append(QChar(QChar::highSurrogate(c)));
            text.append(QChar(QChar::lowSurrogate(c)));
        } else {
            text.append(QChar(static_cast<char16_t>(c)));
        }
    }
    return text;
}

// Offsets at which `text` may be cut without splitting a character and its combining marks.
QList<qsizetype> graphemeBoundaries(const QString& text) {
    QList<qsizetype> boundaries;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    for (qsizetype at = 0; at != -1; at = finder.toNextBoundary()) boundaries.append(at);
    return boundaries;
}

QString withEllipsis(const QString& line, qsizetype length) {
    return line.left(length).trimmed() + ellipsis;
}

// The longest start of `line` that, followed by an ellipsis, fits `width`. A longer start
// never takes less room, so a binary search over the cutting points finds it.
QString ellipsizedLine(const QString& line, const QFontMetricsF& metrics, int width) {
    const QList<qsizetype> boundaries = graphemeBoundaries(line);
    qsizetype fits = 0;  // boundaries[fits] fits (or is the empty start)
    qsizetype tooWide = boundaries.size();
    while (tooWide - fits > 1) {
        const qsizetype middle = fits + (tooWide - fits) / 2;
        if (metrics.horizontalAdvance(withEllipsis(line, boundaries[middle])) <= width) {
            fits = middle;
        } else {
            tooWide = middle;
        }
    }
    return withEllipsis(line, boundaries.isEmpty() ? 0 : boundaries[fits]);
}

// A font's measure of text for the preview layout, in pixels: lines break as Qt breaks them (at
// word boundaries, or anywhere in a word wider than the label), a line is cut between one
// character with its marks and the next, and a line too wide for a label that does not
// truncate is left whole, for the label to clip.
class FontMeasure : public PreviewMeasure {
public:
    explicit FontMeasure(const QFont& font) : m_font(font), m_metrics(font) {}

    double widthOf(std::u32string_view line) const override {
        return m_metrics.horizontalAdvance(fromUtf32(line));
    }

    void wrap(std::u32string_view paragraph, int width, std::vector<std::u32string>& lines,
              std::size_t stopAt) const override {
        if (paragraph.empty()) {
            lines.emplace_back();
            return;
        }
        const QString text = fromUtf32(paragraph);
        QTextLayout layout(text, m_font);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid() && lines.size() < stopAt;
             line = layout.createLine()) {
            line.setLineWidth(std::max(width, 1));
            QString shown = text.mid(line.textStart(), line.textLength());
            while (!shown.isEmpty() && shown.back().isSpace()) shown.chop(1);
            lines.push_back(toUtf32(shown));
        }
        layout.endLayout();
    }

    std::u32string ellipsized(std::u32string_view line, int width) const override {
        return toUtf32(ellipsizedLine(fromUtf32(line), m_metrics, width));
    }

    std::u32string clipped(std::u32string line, int) const override { return line; }

private:
    QFont m_font;
    QFontMetricsF m_metrics;
};

}  // namespace

QStringList sheetTextLines(const QString& text, const QFont& font, int width, int maximumLines,
                           bool wraps, bool truncatesTail, bool continues) {
    QString normalized = text;
    normalized.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    normalized.replace(QChar('\r'), QChar('\n'));
    normalized.replace(QChar(0x2028), QChar('\n'));
    normalized.replace(QChar(0x2029), QChar('\n'));
    const std::vector<std::u32string> lines = layOutPreview(
        toUtf32(normalized), width, PreviewLayout{maximumLines, wraps, truncatesTail, continues},
        FontMeasure(font));
    QStringList shown;
    shown.reserve(static_cast<qsizetype>(lines.size()));
    for (const std::u32string& line : lines) shown.append(fromUtf32(line));
    return shown;
}

// QtSheetLabel

QtSheetLabel::QtSheetLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

void QtSheetLabel::setSheetText(std::string_view text, std::uint64_t revision, int maximumLines,
                                bool wraps, bool truncatesTail) {
    if (revision == m_revision && maximumLines == m_maximumLines && wraps == m_wraps &&
        truncatesTail == m_truncatesTail && !needsText()) {
        return;
    }
    m_revision = revision;
    m_maximumLines = maximumLines;
    m_wraps = wraps;
    m_truncatesTail = truncatesTail;
    // Cut for the column's width at least: the label is laid out narrower before it is shown.
    m_keptWidth =
        std::max(contentsRect().width(), SheetLayout::preferredWidth - 2 * SheetLayout::margin);
    const std::string_view kept = utf8Prefix(text, shownBytes(m_keptWidth));
    m_keptAll = kept.size() == text.size();
    m_kept.assign(kept);
    relayout();
}

bool QtSheetLabel::needsText() const { return !m_keptAll && contentsRect().width() > m_keptWidth; }

std::size_t QtSheetLabel::shownBytes(int width) const {
    // One byte for each pixel of each line and one line more: room enough for any font.
    return previewBytes(m_maximumLines, static_cast<std::size_t>(std::max(width, 1)));
}

void QtSheetLabel::relayout() {
    const int width = contentsRect().width();
    // Only the start of the text that the line limit can show is converted and laid out.
    const std::string_view shown = utf8Prefix(m_kept, shownBytes(width));
    QStringList lines = sheetTextLines(
        QString::fromUtf8(shown.data(), static_cast<qsizetype>(shown.size())), font(), width,
        m_maximumLines, m_wraps, m_truncatesTail, shown.size() < m_kept.size() || !m_keptAll);
    const bool heightChanges =
        std::max<qsizetype>(lines.size(), 1) != std::max<qsizetype>(m_lines.size(), 1);
    m_lines = std::move(lines);
    m_laidOutWidth = width;
    setText(m_lines.join(QChar('\n')));
    if (heightChanges) updateGeometry();
    if (needsText() && m_needsText) m_needsText();
}

QSize QtSheetLabel::sizeHint() const {
    const QFontMetrics metrics(font());
    const auto lines = static_cast<int>(std::max<qsizetype>(m_lines.size(), 1));
    const QMargins margins = contentsMargins();
    return {0, lines * metrics.lineSpacing() + margins.top() + margins.bottom()};
}

QSize QtSheetLabel::minimumSizeHint() const { return sizeHint(); }

void QtSheetLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    // The label's own height follows its lines, so most resizes change only that.
    if (contentsRect().width() != m_laidOutWidth) relayout();
}

void QtSheetLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) relayout();
}

}  // namespace quintarrow
