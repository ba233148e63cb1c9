#include "ui/DesktopNotifications.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QStringList>
#include <QVariantMap>

namespace quillora {

namespace {

// The session bus; a connection of our own when the default one is gone (the bus it went to was
// restarted) or was never made (no bus when the program started).
QDBusConnection sessionBus() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        return bus;
    }
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    const QString name = QStringLiteral("quillora-notifications");
    if (QDBusConnection own(name); own.isConnected()) {
        return own;
    }
    QDBusConnection::disconnectFromBus(name);
    return address.isEmpty() ? bus : QDBusConnection::connectToBus(address, name);
}

}  // namespace

void DesktopNotifications::send(const QString& summary, const QString& body) {
    QDBusConnection bus = sessionBus();
    if (!bus.isConnected()) {
        return;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(QString::fromLatin1(service), QString::fromLatin1(path),
                                       QString::fromLatin1(service), QStringLiteral("Notify"));
    // Only a server that runs already shows it: the bus does not start one for us.
    call.setAutoStartService(false);
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("quillora"));
    call << QStringLiteral("Quillora") << 0u << QStringLiteral("audio-input-microphone") << summary
         << body << QStringList() << hints << -1;
    // The answer (the notification's number, or an error without a server) is of no use here.
    bus.asyncCall(call);
}

}  // namespace quillora
