#pragma once

// Desktop notifications through the freedesktop.org notification service on the session bus
// (org.freedesktop.Notifications), for what goes wrong while the user looks at another window.

#include <QString>

namespace quillora {

class DesktopNotifications {
public:
    static constexpr const char* service = "org.freedesktop.Notifications";
    static constexpr const char* path = "/org/freedesktop/Notifications";

    // Shows a notification when a notification server runs on the session bus; nothing happens
    // when there is no bus or no server, and nothing waits for an answer. Main thread.
    static void send(const QString& summary, const QString& body);
};

}  // namespace quillora
