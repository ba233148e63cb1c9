#pragma once

// A stand-in for the desktop's notification server on the test's private session bus: it owns
// org.freedesktop.Notifications while it lives and records every Notify call. Calls are answered
// on the thread that made it, whenever its event loop runs (waitFor with processEvents).

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <vector>

namespace quillora::testing {

class NotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Notification {
        QString appName;
        QString summary;
        QString body;
    };

    // Connects to the bus that DBUS_SESSION_BUS_ADDRESS names; throws when it cannot take the
    // name.
    NotificationServer();
    ~NotificationServer() override;

    const std::vector<Notification>& received() const { return received_; }
    // Whether a notification's summary or body contains the text.
    bool received(const QString& text) const;

public Q_SLOTS:
    uint Notify(const QString& appName, uint replacesId, const QString& appIcon,
                const QString& summary, const QString& body, const QStringList& actions,
                const QVariantMap& hints, int expireTimeout);
    QStringList GetCapabilities();
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion);
    void CloseNotification(uint id);

private:
    QString connectionName_;
    std::vector<Notification> received_;
};

}  // namespace quillora::testing
