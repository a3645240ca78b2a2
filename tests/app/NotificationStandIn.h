#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QList>
#include <QString>
#include <QVariant>
#include <stdexcept>
#include <vector>

#include "support/ReadyProgram.h"
#include "support/ScopedEnvironmentVariable.h"

namespace quintarrow::test {

/// Stands in for the desktop's notification service: records each Notify call.
class NotificationStandIn final : public QDBusVirtualObject {
public:
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != "org.freedesktop.Notifications" ||
            message.member() != "Notify") {
            return false;
        }
        calls.push_back(message.arguments());
        connection.send(message.createReply(QVariant::fromValue(uint(calls.size()))));
        return true;
    }
    QString introspect(const QString&) const override { return {}; }

    std::vector<QList<QVariant>> calls;
};

/// A session bus of its own, in DBUS_SESSION_BUS_ADDRESS while this lives, with `standIn` as
/// its notification service. Create it after the QCoreApplication; the calls are answered from
/// the event loop of the creating thread.
class NotificationBus {
public:
    NotificationBus()
        : m_bus({"dbus-daemon", "--session", "--nofork", "--print-address={fd}"}),
          m_address("DBUS_SESSION_BUS_ADDRESS", m_bus.firstLine()) {
        auto connection =
            QDBusConnection::connectToBus(QString::fromStdString(m_bus.firstLine()), "stand-in");
        if (!connection.registerVirtualObject("/org/freedesktop/Notifications", &standIn) ||
            !connection.registerService("org.freedesktop.Notifications")) {
            throw std::runtime_error("cannot stand in for the notification service");
        }
    }
    ~NotificationBus() { QDBusConnection::disconnectFromBus("stand-in"); }
    NotificationBus(const NotificationBus&) = delete;
    NotificationBus& operator=(const NotificationBus&) = delete;

    NotificationStandIn standIn;

private:
    ReadyProgram m_bus;
    ScopedEnvironmentVariable m_address;
};

}  // namespace quintarrow::test
