#include "app/ShareDesktop.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <iostream>

#include "share/ShareViewController.h"
#include "ui/qt/DisplayProbe.h"
#include "ui/qt/QtMainThreadExecutor.h"
#include "ui/qt/QtSheetView.h"

namespace quintarrow::share_desktop {

bool displayIsReachable(char**) { return quintarrow::displayIsReachable(); }

std::shared_ptr<void> startQt(bool window, char* programName) {
    // Qt keeps references to these for the application's lifetime.
    static int argc = 1;
    static char* argv[] = {programName, nullptr};
    if (window) return std::make_shared<QApplication>(argc, argv);
    return std::make_shared<QGuiApplication>(argc, argv);
}

std::vector<ClipboardFormat> clipboardFormats() {
    std::vector<ClipboardFormat> formats;
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    if (!data) return formats;
    for (const QString& format : data->formats()) {
        std::string mimeType = format.toStdString();
        if (!isClipboardContent(mimeType)) continue;  // never fetched, never shared
        const QByteArray bytes = data->data(format);
        formats.push_back({std::move(mimeType), ByteBuffer(bytes.begin(), bytes.end())});
    }
    return formats;
}

int runWindow(
    const ShareOptions& options, std::shared_ptr<ItemProvider> attachment,
    const std::function<void(boost::asio::any_io_executor, std::weak_ptr<ShareSession>)>& started) {
    QtMainThreadContext context;
    const boost::asio::any_io_executor main = context.get_executor();
    std::unique_ptr<QtSheetView> view;
    const auto session = std::make_shared<ShareSession>(main, sessionOptions(options), std::cout,
                                                        std::cerr, [&view](int status) {
                                                            if (view) view->dismiss();
                                                            QCoreApplication::exit(status);
                                                        });
    started(main, session);
    session->create(shareRequest(std::move(attachment)));
    view = std::make_unique<QtSheetView>(session->controller()->sheet());
    session->start();
    view->show();
    const int status = QCoreApplication::exec();
    view.reset();
    return status;
}

}  // namespace quintarrow::share_desktop
