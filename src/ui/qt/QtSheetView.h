#pragma once

#include <QDialog>
#include <QLabel>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "share/SheetModel.h"

class QPainter;
class QPushButton;

namespace quintarrow {

/// Breaks `text` into the lines a label of `width` pixels shows in `font`: at explicit line
/// breaks, and also at word boundaries (or anywhere, for a word wider than the label) when
/// `wraps`. At most `maximumLines` lines are kept (0: no limit). When `truncatesTail`, a text
/// that does not fit ends its last shown line in an ellipsis (U+2026): so does a line too wide
/// for a label that does not wrap, and the last line of a text that `continues` beyond what is
/// given. Otherwise such text is simply cut. Lays out no more than one line past the limit.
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

/// A small (16-point) indeterminate spinner: twelve spokes that turn while spinning, and an
/// empty space of the same size while stopped, so that the column does not move. While it has
/// a progress, it shows that instead, as a ring that fills clockwise from the top, and does
/// not turn.
class QtSheetSpinner : public QWidget {
public:
    explicit QtSheetSpinner(QWidget* parent = nullptr);

    void setSpinning(bool spinning);
    bool isSpinning() const { return m_timer.isActive(); }
    /// Which of the twelve spokes is brightest; advances while spinning.
    int phase() const { return m_phase; }

    /// Shows `fraction` (clamped to 0…1) in place of the spinner; absent: the spinner again.
    void setProgress(std::optional<double> fraction);
    const std::optional<double>& progress() const { return m_progress; }

    QSize sizeHint() const override { return {16, 16}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void paintSpokes(QPainter& painter, qreal radius);
    void paintProgress(QPainter& painter, qreal radius);

    QTimer m_timer;
    int m_phase = 0;
    bool m_spinning = false;
    std::optional<double> m_progress;
};

/// The share sheet as a Qt Widgets dialog: draws a SheetModel and forwards the user's input to
/// it. A column 24 points in from the leading, trailing and top edges holds, 16 points apart,
/// the spinner, the status line (headline font, at most 2 lines), the preview (secondary text
/// colour, at most 4 lines, cut with an ellipsis) and a row with Cancel on the left and Send on
/// the right, 12 points apart, equally wide and as wide as the column. The preferred size is
/// 440 × 250.
///
/// Input: a click presses the button in the model (which acts only while it is enabled);
/// Return and Escape go to the model's key equivalents, so each works only while its button is
/// enabled; the user's closing the window presses Cancel (which acts only while enabled) and
/// leaves the window open for the host to close. The program's own `close()`, `dismiss()` and
/// QCoreApplication::quit() close it without pressing anything.
///
/// The model is not owned and must outlive the view. GUI thread only. The view redraws on every
/// change the model reports.
class QtSheetView : public QDialog {
public:
    explicit QtSheetView(SheetModel& model, QWidget* parent = nullptr);
    ~QtSheetView() override;
    QtSheetView(const QtSheetView&) = delete;
    QtSheetView& operator=(const QtSheetView&) = delete;

    /// Hides the sheet for good without pressing anything.
    void dismiss();

    /// Draws the model's current values (the view also does this on every reported change).
    void refresh();

    QSize sizeHint() const override;

    QWidget* column() const { return m_column; }
    QtSheetSpinner* spinner() const { return m_spinner; }
    QtSheetLabel* statusLabel() const { return m_status; }
    QtSheetLabel* previewLabel() const { return m_preview; }
    QWidget* buttonRow() const { return m_buttonRow; }
    QPushButton* cancelButton() const { return m_cancel; }
    QPushButton* sendButton() const { return m_send; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    SheetModel& m_model;
    std::size_t m_observer;
    bool m_dismissing = false;

    QWidget* m_column;
    QtSheetSpinner* m_spinner;
    QtSheetLabel* m_status;
    QtSheetLabel* m_preview;
    QWidget* m_buttonRow;
    QPushButton* m_cancel;
    QPushButton* m_send;
};

}  // namespace quintarrow
