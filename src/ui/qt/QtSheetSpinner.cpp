/*
 * Draws either twelve turning spokes or a ring filled to a fraction, in one fixed-size widget. The
 * setters run the timer only while spinning is on and no fraction is set, and they request a
 * repaint when a value changes. Painting prefers the ring whenever a fraction exists.
 */
#include "ui/qt/QtSheetSpinner.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

namespace quintarrow {

QtSheetSpinner::QtSheetSpinner(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFixedSize(sizeHint());
    m_timer.setInterval(80);
    QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
        m_phase = (m_phase + 1) % 12;
        update();
    });
}

void QtSheetSpinner::setSpinning(bool spinning) {
    if (spinning == m_spinning) return;
    m_spinning = spinning;
    // The spokes do not turn behind a progress ring.
    if (spinning && !m_progress) {
        m_timer.start();
    } else {
        m_timer.stop();
    }
    update();
}

void QtSheetSpinner::setProgress(std::optional<double> fraction) {
    if (fraction) fraction = std::clamp(*fraction, 0.0, 1.0);
    // Compared after clamping, so 1.5 following 1.0 changes nothing.
    if (fraction == m_progress) return;
    const bool hadProgress = m_progress.has_value();
    m_progress = fraction;
    // The timer is touched only when a fraction appears or goes away; 0.3 to 0.4 just repaints.
    if (hadProgress != m_progress.has_value()) {
        if (m_spinning && !m_progress) {
            m_timer.start();
        } else {
            m_timer.stop();
        }
    }
    update();
}

void QtSheetSpinner::paintEvent(QPaintEvent*) {
    if (!m_progress && !isSpinning()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area = rect();
    const qreal radius = std::min(area.width(), area.height()) / 2.0;
    painter.translate(area.center());
    if (m_progress) {
        paintProgress(painter, radius);
    } else {
        paintSpokes(painter, radius);
    }
}

void QtSheetSpinner::paintSpokes(QPainter& painter, qreal radius) {
    QColor color = palette().color(QPalette::WindowText);
    QPen pen;
    pen.setWidthF(radius / 5.0);
    pen.setCapStyle(Qt::RoundCap);
    // Adding 12 keeps the age non-negative: phase 2, spoke 5 gives 9.
    for (int spoke = 0; spoke < 12; ++spoke) {
        // The spoke at `phase` is brightest; those behind it fade.
        const int age = (m_phase - spoke + 12) % 12;
        // Age 0 is opaque and age 11 about 0.15, so no spoke vanishes entirely.
        color.setAlphaF(static_cast<float>(1.0 - age / 13.0));
        pen.setColor(color);
        painter.setPen(pen);
        painter.save();
        painter.rotate(spoke * 30.0);
        painter.drawLine(QPointF(0, -radius * 0.45), QPointF(0, -radius * 0.9));
        painter.restore();
    }
}

void QtSheetSpinner::paintProgress(QPainter& painter, qreal radius) {
    // A faint full ring as the track, and the part written over it in the text colour.
    const qreal width = radius / 4.0;
    // A stroke is centred on its path, so the ring is inset by half the pen: radius 8 gives width
    // 2 and ring 7.
    const qreal ring = radius - width / 2.0;
    const QRectF bounds(-ring, -ring, 2 * ring, 2 * ring);
    QColor color = palette().color(QPalette::WindowText);
    QColor track = color;
    track.setAlphaF(0.2f);
    QPen pen(track, width);
    painter.setPen(pen);
    painter.drawEllipse(bounds);
    pen.setColor(color);
    // A round cap would extend past the true fraction. The negative span runs clockwise from
    // twelve o'clock: 0.25 gives -1440.
    pen.setCapStyle(Qt::FlatCap);
    painter.setPen(pen);
    // Qt's angles are in sixteenths of a degree, counter-clockwise from three o'clock.
    painter.drawArc(bounds, 90 * 16, -static_cast<int>(std::lround(*m_progress * 360 * 16)));
}

}  // namespace quintarrow
