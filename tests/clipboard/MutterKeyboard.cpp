// Gives a headless Mutter's seat a keyboard, without which Wayland clients such as wl-copy
// get no clipboard: a remote desktop session on Mutter's D-Bus interface, started and given
// one key (Shift, pressed and released). Mutter ends the session with the connection, so this
// program stays until it is ended; it prints "ready" once the keyboard is there.
//
//   mutter-keyboard BUS-ADDRESS

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QThread>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    QCoreApplication application(argc, argv);
    const QDBusConnection bus = QDBusConnection::connectToBus(QString(argv[1]), "mutter");
    const QString service = "org.gnome.Mutter.RemoteDesktop";
    // Mutter names its services on the bus a moment after XWayland is up.
    for (int attempt = 0; attempt < 400 && !bus.interface()->isServiceRegistered(service).value();
         ++attempt) {
        QThread::msleep(50);
    }
    QDBusInterface remoteDesktop(service, "/org/gnome/Mutter/RemoteDesktop", service, bus);
    const QDBusReply<QDBusObjectPath> session = remoteDesktop.call("CreateSession");
    if (!session.isValid()) {
        std::fprintf(stderr, "no remote desktop session: %s\n",
                     qPrintable(session.error().message()));
        return 1;
    }
    QDBusInterface control(service, session.value().path(), service + ".Session", bus);
    for (const QVariantList& arguments :
         {QVariantList{}, QVariantList{0xffe1u, true}, QVariantList{0xffe1u, false}}) {
        const QDBusMessage reply = control.callWithArgumentList(
            QDBus::Block, arguments.empty() ? "Start" : "NotifyKeyboardKeysym", arguments);
        if (reply.type() == QDBusMessage::ErrorMessage) {
            std::fprintf(stderr, "the remote desktop session refused: %s\n",
                         qPrintable(reply.errorMessage()));
            return 1;
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return QCoreApplication::exec();
}
