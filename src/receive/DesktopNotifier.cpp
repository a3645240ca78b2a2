/*
 * Sends each notification as an asynchronous D-Bus call and reports the first failure only.
 * notify() returns once the call is handed over; the reply reaches the watcher's handler later, in
 * the Qt event loop. A missing bus and an error reply both end in fail(), whose flag silences
 * later reports but does not stop later attempts.
 */
#include "receive/DesktopNotifier.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <utility>

namespace quintarrow {

DesktopNotifier::DesktopNotifier(std::function<void(const std::string&)> onFailure)
    : m_onFailure(std::move(onFailure)) {}

void DesktopNotifier::fail(const std::string& reason) {
    if (m_failed) return;
    // Set before the callback runs, so that a failure raised from within it is not reported again.
    m_failed = true;
    if (m_onFailure) m_onFailure(reason);
}

void DesktopNotifier::notify(const std::string& summary, const std::string& body) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        fail("Notifications cannot be shown: there is no D-Bus session bus.");
        return;
    }
    auto message = QDBusMessage::createMethodCall("org.freedesktop.Notifications",
                                                  "/org/freedesktop/Notifications",
                                                  "org.freedesktop.Notifications", "Notify");
    // The body may hold markup for the notification server; what arrived is shown as text.
    const QString escapedBody = QString::fromStdString(body).toHtmlEscaped();
    // The service checks argument types, hence the explicit uint and int: 0 replaces no earlier
    // notification, and -1 leaves the display time to the server.
    message << QString("Quintarrow") << uint(0) << QString("edit-paste")
            << QString::fromStdString(summary) << escapedBody << QStringList() << QVariantMap()
            << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message));
    QObject::connect(
        watcher, &QDBusPendingCallWatcher::finished, [this](QDBusPendingCallWatcher* finished) {
            if (finished->isError()) {
                fail("Notifications cannot be shown: " + finished->error().message().toStdString());
            }
            // The watcher has no parent and is still emitting its signal here, so it is deleted
            // later, from the event loop.
            finished->deleteLater();
        });
}

}  // namespace quintarrow
