/*
 * Answers the desktop notification interface on a connection of its own to the session bus in
 * DBUS_SESSION_BUS_ADDRESS, recording what the program under test sends. The constructor connects,
 * exports the slots at the fixed path and claims the service name. The destructor undoes these
 * under the same connection name. Notify appends each call to received_, which received(text)
 * searches by substring.
 */
#include "NotificationServer.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include <cstdlib>
#include <stdexcept>

namespace quillora::testing {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

}  // namespace

NotificationServer::NotificationServer()
    : connectionName_(QStringLiteral("quillora-test-notifications")) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) {
        throw std::runtime_error("NotificationServer: no session bus (start a SessionBus first)");
    }
    // A connection of its own: the program under test keeps the default session connection.
    QDBusConnection bus =
        QDBusConnection::connectToBus(QString::fromUtf8(address), connectionName_);
    // The checks short-circuit in order, so a failed connection skips registration. Any failure
    // closes the named connection before throwing, so no half-registered connection stays behind
    // under that name.
    if (!bus.isConnected() || !bus.registerObject(kPath, this, QDBusConnection::ExportAllSlots) ||
        !bus.registerService(kService)) {
        QDBusConnection::disconnectFromBus(connectionName_);
        throw std::runtime_error("NotificationServer: cannot serve " + kService.toStdString() +
                                 " on the session bus");
    }
}

NotificationServer::~NotificationServer() {
    QDBusConnection bus(connectionName_);
    bus.unregisterService(kService);
    bus.unregisterObject(kPath);
    QDBusConnection::disconnectFromBus(connectionName_);
}

bool NotificationServer::received(const QString& text) const {
    for (const Notification& notification : received_) {
        if (notification.summary.contains(text) || notification.body.contains(text)) {
            return true;
        }
    }
    return false;
}

uint NotificationServer::Notify(const QString& appName, uint, const QString&,
                                const QString& summary, const QString& body, const QStringList&,
                                const QVariantMap&, int) {
    received_.push_back({appName, summary, body});
    // The id is the count after appending, so ids run 1, 2, 3 in call order. replacesId is
    // ignored, so a replacing call still gets a new id and a new entry.
    return static_cast<uint>(received_.size());
}

QStringList NotificationServer::GetCapabilities() {
    return {QStringLiteral("body")};
}

QString NotificationServer::GetServerInformation(QString& vendor, QString& version,
                                                 QString& specVersion) {
    vendor = QStringLiteral("Quillora tests");
    version = QStringLiteral("1");
    specVersion = QStringLiteral("1.2");
    return QStringLiteral("quillora-test-notifications");
}

void NotificationServer::CloseNotification(uint) {}

}  // namespace quillora::testing
