#pragma once

#include <QDialog>
#include <QLabel>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "share/SheetModel.h"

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

    /// Takes the full text (UTF-8) and how to lay it out; lays it out again on every resize,
    /// looking only at the start of the text that the line limit can show. `revision` tells
    /// texts apart (the model label's): the same revision is taken for the same text, which is
    /// then neither compared nor copied again.
    void setSheetText(std::string_view text, std::uint64_t revision, int maximumLines, bool wraps,
                      bool truncatesTail);
    const std::string& fullText() const { return m_fullText; }
    /// The lines as shown, after wrapping, line limit and truncation.
    const QStringList& shownLines() const { return m_lines; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void relayout();

    std::string m_fullText;
    std::uint64_t m_revision = std::numeric_limits<std::uint64_t>::max();
    QStringList m_lines;
    int m_maximumLines = 0;
    bool m_wraps = false;
    bool m_truncatesTail = false;
};

/// A small (16-point) indeterminate spinner: twelve spokes that turn while spinning, and an
/// empty space of the same size while stopped, so that the column does not move.
class QtSheetSpinner : public QWidget {
public:
    explicit QtSheetSpinner(QWidget* parent = nullptr);

    void setSpinning(bool spinning);
    bool isSpinning() const { return m_timer.isActive(); }
    /// Which of the twelve spokes is brightest; advances while spinning.
    int phase() const { return m_phase; }

    QSize sizeHint() const override { return {16, 16}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QTimer m_timer;
    int m_phase = 0;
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
