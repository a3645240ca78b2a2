#include "clipboard/ClipboardOwner.h"

#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QString>

namespace quintarrow {

void ClipboardOwner::offer(
    const std::vector<std::pair<std::string, std::string>>& representations) {
    if (representations.empty()) return;
    auto* data = new QMimeData;
    for (const auto& [type, bytes] : representations) {
        // Exact bytes under each type: Qt converts nothing it is given this way.
        data->setData(QString::fromStdString(type),
                      QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
    }
    // The clipboard takes ownership of the data.
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
}

}  // namespace quintarrow
