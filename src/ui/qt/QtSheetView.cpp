#include "ui/qt/QtSheetView.h"

#include <QCloseEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPushButton>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <limits>

#include "protocol/Utf8.h"

namespace quintarrow {
namespace {

const QChar ellipsis(0x2026);

QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Offsets at which `text` may be cut without splitting a character and its combining marks.
QList<qsizetype> graphemeBoundaries(const QString& text) {
    QList<qsizetype> boundaries;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    for (qsizetype at = 0; at != -1; at = finder.toNextBoundary()) boundaries.append(at);
    return boundaries;
}

double fractionWritten(UploadProgress progress) {
    if (progress.total == 0) return 1.0;
    return static_cast<double>(progress.sent) / static_cast<double>(progress.total);
}

void showText(const SheetLabel& label, QtSheetLabel& view) {
    view.setSheetText(label.stringValue(), label.revision(), label.maximumNumberOfLines,
                      label.wraps, label.lineBreakMode == SheetLineBreak::truncatingTail);
}

QString withEllipsis(const QString& line, qsizetype length) {
    return line.left(length).trimmed() + ellipsis;
}

// The longest start of `line` that, followed by an ellipsis, fits `width`. A longer start
// never takes less room, so a binary search over the cutting points finds it.
QString ellipsized(const QString& line, const QFontMetricsF& metrics, int width) {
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

// Appends the lines of `paragraph` wrapped at `width`, stopping once `lines` holds `stopAt`.
void wrap(const QString& paragraph, const QFont& font, int width, QStringList& lines,
          qsizetype stopAt) {
    if (paragraph.isEmpty()) {
        lines.append(QString());
        return;
    }
    QTextLayout layout(paragraph, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid() && lines.size() < stopAt;
         line = layout.createLine()) {
        line.setLineWidth(width);
        QString text = paragraph.mid(line.textStart(), line.textLength());
        while (!text.isEmpty() && text.back().isSpace()) text.chop(1);
        lines.append(text);
    }
    layout.endLayout();
}

}  // namespace

QStringList sheetTextLines(const QString& text, const QFont& font, int width, int maximumLines,
                           bool wraps, bool truncatesTail, bool continues) {
    QString normalized = text;
    normalized.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    normalized.replace(QChar('\r'), QChar('\n'));
    normalized.replace(QChar(0x2028), QChar('\n'));
    normalized.replace(QChar(0x2029), QChar('\n'));
    if (normalized.isEmpty()) return {};

    // One line more than the limit tells that the text is cut; nothing after it is laid out.
    const qsizetype stopAt =
        maximumLines > 0 ? qsizetype(maximumLines) + 1 : std::numeric_limits<qsizetype>::max();
    QStringList lines;
    for (const QString& paragraph : normalized.split(QChar('\n'))) {
        if (lines.size() >= stopAt) break;
        if (wraps) {
            wrap(paragraph, font, std::max(width, 1), lines, stopAt);
        } else {
            lines.append(paragraph);
        }
    }

    const QFontMetricsF metrics(font);
    const bool cut = (maximumLines > 0 && lines.size() > maximumLines) || continues;
    if (maximumLines > 0 && lines.size() > maximumLines) lines.resize(maximumLines);
    if (truncatesTail) {
        for (QString& line : lines) {
            if (metrics.horizontalAdvance(line) > width) line = ellipsized(line, metrics, width);
        }
        if (cut && !lines.back().endsWith(ellipsis)) {
            lines.back() = ellipsized(lines.back(), metrics, width);
        }
    }
    return lines;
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
    if (m_maximumLines <= 0) return std::numeric_limits<std::size_t>::max();
    return (static_cast<std::size_t>(m_maximumLines) + 1) *
           static_cast<std::size_t>(std::max(width, 1));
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

// QtSheetSpinner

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
    if (fraction == m_progress) return;
    const bool hadProgress = m_progress.has_value();
    m_progress = fraction;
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
    for (int spoke = 0; spoke < 12; ++spoke) {
        // The spoke at `phase` is brightest; those behind it fade.
        const int age = (m_phase - spoke + 12) % 12;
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
    const qreal ring = radius - width / 2.0;
    const QRectF bounds(-ring, -ring, 2 * ring, 2 * ring);
    QColor color = palette().color(QPalette::WindowText);
    QColor track = color;
    track.setAlphaF(0.2f);
    QPen pen(track, width);
    painter.setPen(pen);
    painter.drawEllipse(bounds);
    pen.setColor(color);
    pen.setCapStyle(Qt::FlatCap);
    painter.setPen(pen);
    // Qt's angles are in sixteenths of a degree, counter-clockwise from three o'clock.
    painter.drawArc(bounds, 90 * 16, -static_cast<int>(std::lround(*m_progress * 360 * 16)));
}

// QtSheetView

QtSheetView::QtSheetView(SheetModel& model, QWidget* parent)
    : QDialog(parent),
      m_model(model),
      m_column(new QWidget(this)),
      m_spinner(new QtSheetSpinner(m_column)),
      m_status(new QtSheetLabel(m_column)),
      m_preview(new QtSheetLabel(m_column)),
      m_buttonRow(new QWidget(m_column)),
      m_cancel(new QPushButton(m_buttonRow)),
      m_send(new QPushButton(m_buttonRow)) {
    // Translucency only where the platform always composites windows; elsewhere a translucent
    // window would show black.
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
        setAttribute(Qt::WA_TranslucentBackground);
    }

    auto* buttons = new QHBoxLayout(m_buttonRow);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(SheetLayout::buttonSpacing);
    for (QPushButton* button : {m_cancel, m_send}) {
        // Return and Escape go through the model, never through Qt's default-button logic.
        button->setAutoDefault(false);
        // Ignored: the titles' lengths must not make one button wider than the other.
        button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        buttons->addWidget(button, 1);
    }
    QObject::connect(m_cancel, &QPushButton::clicked, this,
                     [this] { m_model.cancelButton.performClick(); });
    QObject::connect(m_send, &QPushButton::clicked, this,
                     [this] { m_model.sendButton.performClick(); });

    auto* items = new QVBoxLayout(m_column);
    items->setContentsMargins(0, 0, 0, 0);
    items->setSpacing(SheetLayout::columnSpacing);
    items->addWidget(m_spinner, 0, Qt::AlignLeft);
    items->addWidget(m_status);
    items->addWidget(m_preview);
    items->addWidget(m_buttonRow);

    // The column hugs the top; whatever height is left stays empty below it.
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(SheetLayout::margin, SheetLayout::margin, SheetLayout::margin,
                             SheetLayout::margin);
    root->setSpacing(0);
    root->addWidget(m_column);
    root->addStretch(1);

    for (const auto& [label, view] :
         {std::pair{&m_model.statusLabel, m_status}, std::pair{&m_model.previewLabel, m_preview}}) {
        view->setNeedsTextHandler([label = label, view = view] { showText(*label, *view); });
    }
    resize(sizeHint());
    m_observer = m_model.addObserver([this] { refresh(); });
    refresh();
}

QtSheetView::~QtSheetView() { m_model.removeObserver(m_observer); }

QSize QtSheetView::sizeHint() const {
    return {SheetLayout::preferredWidth, SheetLayout::preferredHeight};
}

void QtSheetView::refresh() {
    QFont status = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    if (m_model.statusLabel.font == SheetFont::headline) status.setWeight(QFont::DemiBold);
    m_status->setFont(status);
    QFont preview = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    if (m_model.previewLabel.font == SheetFont::headline) preview.setWeight(QFont::DemiBold);
    m_preview->setFont(preview);

    for (const auto& [label, view] :
         {std::pair{&m_model.statusLabel, m_status}, std::pair{&m_model.previewLabel, m_preview}}) {
        QPalette palette = view->palette();
        QColor color = this->palette().color(QPalette::WindowText);
        // The secondary colour: the text colour faded, so that it follows light and dark themes.
        if (label->textColor == SheetTextColor::secondaryLabel) color.setAlphaF(0.55f);
        palette.setColor(QPalette::WindowText, color);
        view->setPalette(palette);
        view->setTextInteractionFlags(label->selectable ? Qt::TextSelectableByMouse
                                                        : Qt::NoTextInteraction);
        showText(*label, *view);
    }

    for (const auto& [button, view] :
         {std::pair{&m_model.cancelButton, m_cancel}, std::pair{&m_model.sendButton, m_send}}) {
        view->setText(fromUtf8(button->title()));
        view->setEnabled(button->isEnabled());
        // Drawn as the default button; Return itself still goes through the model.
        view->setDefault(button->keyEquivalent == "\r");
    }
    std::optional<double> written;
    if (const auto& upload = m_model.uploadProgress.value()) written = fractionWritten(*upload);
    m_spinner->setProgress(written);
    m_spinner->setSpinning(m_model.spinner.isAnimating());
    update();
}

void QtSheetView::dismiss() {
    m_dismissing = true;
    done(QDialog::Accepted);
}

void QtSheetView::keyPressEvent(QKeyEvent* event) {
    const auto modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (modifiers == Qt::NoModifier) {
        switch (event->key()) {
            case Qt::Key_Return:
            case Qt::Key_Enter:
                m_model.performKeyEquivalent("\r");
                event->accept();
                return;
            case Qt::Key_Escape:
                m_model.performKeyEquivalent("\x1b");
                event->accept();
                return;
            default:
                break;
        }
    }
    QDialog::keyPressEvent(event);
}

void QtSheetView::closeEvent(QCloseEvent* event) {
    // Only the user's close (from the window system) acts as Cancel. The program's own
    // close() and QCoreApplication::quit() close the sheet as asked.
    if (m_dismissing || !event->spontaneous()) {
        event->accept();
        return;
    }
    m_model.cancelButton.performClick();
    // The host decides whether the sheet goes away.
    event->ignore();
}

void QtSheetView::paintEvent(QPaintEvent*) {
    // The nearest equivalent of the popover material: the window colour, slightly translucent
    // where the window can be.
    QPainter painter(this);
    QColor background = palette().color(QPalette::Window);
    if (testAttribute(Qt::WA_TranslucentBackground) && m_model.hasRootView()) {
        background.setAlphaF(0.92f);
    }
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(rect(), background);
}

void QtSheetView::showEvent(QShowEvent* event) {
    m_dismissing = false;
    refresh();
    QDialog::showEvent(event);
}

}  // namespace quintarrow
