#include "clipboard/QtClipboard.h"

#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QMetaObject>
#include <QMimeData>
#include <QString>
#include <QThread>
#include <algorithm>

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

}  // namespace

std::unique_ptr<ClipboardReader> openQtClipboardReader() { return std::make_unique<QtReader>(); }

std::unique_ptr<ClipboardOwner> openQtClipboardOwner(bool focusOnly) {
    return std::make_unique<QtOwner>(focusOnly);
}

}  // namespace quintarrow
