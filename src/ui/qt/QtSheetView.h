#pragma once

#include <QDialog>
#include <QWidget>
#include <cstddef>

#include "share/SheetModel.h"
#include "ui/qt/QtSheetLabel.h"
#include "ui/qt/QtSheetSpinner.h"

class QPushButton;

namespace quintarrow {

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
