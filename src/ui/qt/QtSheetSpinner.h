#pragma once

#include <QTimer>
#include <QWidget>
#include <optional>

class QPainter;

namespace quintarrow {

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

}  // namespace quintarrow
