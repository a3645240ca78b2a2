#include "ui/qt/QtSheetView.h"

#include <QCloseEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <optional>
#include <string>
#include <utility>

namespace quintarrow {
namespace {

QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

double fractionWritten(UploadProgress progress) {
    if (progress.total == 0) return 1.0;
    return static_cast<double>(progress.sent) / static_cast<double>(progress.total);
}

void showText(const SheetLabel& label, QtSheetLabel& view) {
    view.setSheetText(label.stringValue(), label.revision(), label.maximumNumberOfLines,
                      label.wraps, label.lineBreakMode == SheetLineBreak::truncatingTail);
}

}  // namespace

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
