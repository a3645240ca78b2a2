#include "clipboard/QtClipboard.h"

#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QMetaObject>
#include <QMimeData>
#include <QString>
#include <QThread>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <utility>

#include "clipboard/X11Clipboard.h"

namespace quintarrow {
namespace {

class QtReader final : public ClipboardReader {
public:
    std::vector<std::string> formats() override {
        std::vector<std::string> formats;
        if (const QMimeData* data = QGuiApplication::clipboard()->mimeData()) {
            for (const QString& format : data->formats()) formats.push_back(format.toStdString());
        }
        return formats;
    }

    std::vector<std::uint8_t> read(const std::string& format, std::size_t limit) override {
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        if (!data) throw ClipboardUnreadable("the clipboard was emptied while it was read");
        const QByteArray bytes = data->data(QString::fromStdString(format));
        // Qt gives nothing, without a word, when the holder does not answer in time.
        if (bytes.isEmpty()) {
            throw ClipboardUnreadable("the program that holds the clipboard sent no " + format);
        }
        if (static_cast<std::size_t>(bytes.size()) > limit) throw ClipboardFormatTooLarge();
        return {bytes.begin(), bytes.end()};
    }
};

class QtOwner final : public ClipboardOwner {
public:
    explicit QtOwner(bool focusOnly) : m_focusOnly(focusOnly) {}

    std::optional<std::string> offer(const ClipboardRepresentations& representations) override {
        if (representations.empty()) return std::nullopt;
        // The compositor takes it from a focused window only, and says nothing when it does
        // not; a program without one cannot claim it is there.
        if (m_focusOnly) {
            return "on Wayland without data-control only a focused window can set the clipboard";
        }
        auto set = [&representations] {
            auto* data = new QMimeData;
            for (const auto& [type, bytes] : representations) {
                // Exact bytes under each type: Qt converts nothing it is given this way.
                data->setData(QString::fromStdString(type),
                              QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
            }
            // The clipboard takes ownership of the data.
            QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
        };
        QCoreApplication* application = QCoreApplication::instance();
        if (QThread::currentThread() == application->thread()) {
            // Qt serves what it set on this thread, so nothing could be read back here.
            set();
            return std::nullopt;
        }
        QMetaObject::invokeMethod(application, set, Qt::BlockingQueuedConnection);
        return readBack(representations);
    }

private:
    /// Reads the item back from the X server, as another program would.
    static std::optional<std::string> readBack(const ClipboardRepresentations& representations) {
        return readBackMismatch(representations, [](const std::string& type, std::size_t limit) {
            return openX11Reader()->read(type, limit);
        });
    }

    bool m_focusOnly;
};

class QtFocusedClipboardWait final : public FocusedClipboardWait {
public:
    QtFocusedClipboardWait(std::chrono::milliseconds timeout,
                           std::function<void(std::optional<std::string>)> done)
        : m_timeout(timeout), m_done(std::move(done)) {
        // The compositor offers the clipboard together with the focus, before or after it: an
        // offer seen first counts once the focus is there too. An empty clipboard is offered
        // as nothing, which Qt reports the same way.
        QObject::connect(qGuiApp, &QGuiApplication::focusWindowChanged, &m_context,
                         [this](QWindow*) { check(); });
        QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, &m_context,
                         [this] {
                             m_offered = true;
                             check();
                         });
        m_timer.setSingleShot(true);
        QObject::connect(&m_timer, &QTimer::timeout, &m_context, [this] { giveUp(); });
        m_timer.start(timeout);
        // Told from the event loop, never from here.
        QMetaObject::invokeMethod(
            &m_context, [this] { check(); }, Qt::QueuedConnection);
    }

private:
    void check() {
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        const bool offered = m_offered || (data && !data->formats().isEmpty());
        if (QGuiApplication::focusWindow() && offered) finish(std::nullopt);
    }

    void giveUp() {
        const std::string seconds =
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(m_timeout).count());
        finish(QGuiApplication::focusWindow()
                   ? "the window became active, but the compositor offered it no clipboard "
                     "within " +
                         seconds + " seconds"
                   : "on Wayland without data-control only a focused window can read it, and "
                     "the window got no focus within " +
                         seconds + " seconds");
    }

    void finish(std::optional<std::string> failure) {
        if (!m_done) return;
        m_timer.stop();
        // `done` may end this wait.
        std::function<void(std::optional<std::string>)> done = std::move(m_done);
        m_done = nullptr;
        done(std::move(failure));
    }

    std::chrono::milliseconds m_timeout;
    std::function<void(std::optional<std::string>)> m_done;
    bool m_offered = false;
    /// The receiver of every connection, which end with it.
    QObject m_context;
    QTimer m_timer;
};

}  // namespace

std::unique_ptr<ClipboardReader> openQtClipboardReader() { return std::make_unique<QtReader>(); }

std::unique_ptr<ClipboardOwner> openQtClipboardOwner(bool focusOnly) {
    return std::make_unique<QtOwner>(focusOnly);
}

std::unique_ptr<FocusedClipboardWait> waitForFocusedClipboard(
    std::chrono::milliseconds timeout, std::function<void(std::optional<std::string>)> done) {
    return std::make_unique<QtFocusedClipboardWait>(timeout, std::move(done));
}

}  // namespace quintarrow
