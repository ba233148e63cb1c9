#include "text/AccessibleText.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QList>

#include <cstdint>
#include <mutex>
#include <vector>

namespace {

// An object on the accessibility bus: the bus name of its application and its path.
struct AccessibleRef {
    QString service;
    QDBusObjectPath path;
};

}  // namespace

Q_DECLARE_METATYPE(AccessibleRef)

namespace {

QDBusArgument& operator<<(QDBusArgument& argument, const AccessibleRef& ref) {
    argument.beginStructure();
    argument << ref.service << ref.path;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, AccessibleRef& ref) {
    argument.beginStructure();
    argument >> ref.service >> ref.path;
    argument.endStructure();
    return argument;
}

// Bits of the state set.
constexpr int kFocused = 12;
constexpr int kShowing = 25;
constexpr int kManagesDescendants = 31;
// Past this many objects the window is too large to search while the user waits.
constexpr int kMostObjects = 1000;

using Clock = std::chrono::steady_clock;

class Search {
public:
    Search(QDBusConnection bus, Clock::time_point deadline)
        : bus_(std::move(bus)), deadline_(deadline) {}

    // A call that fails or runs out of time answers nothing.
    QDBusMessage call(const AccessibleRef& ref, const QString& interface, const QString& method,
                      const QVariantList& arguments = {}) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        if (left.count() <= 0) {
            return {};
        }
        QDBusMessage message =
            QDBusMessage::createMethodCall(ref.service, ref.path.path(), interface, method);
        message.setArguments(arguments);
        QDBusMessage reply = bus_.call(message, QDBus::Block, static_cast<int>(left.count()));
        return reply.type() == QDBusMessage::ReplyMessage ? reply : QDBusMessage();
    }

    QList<AccessibleRef> children(const AccessibleRef& ref) {
        const QDBusMessage reply =
            call(ref, QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("GetChildren"));
        if (reply.arguments().isEmpty()) {
            return {};
        }
        return qdbus_cast<QList<AccessibleRef>>(reply.arguments().front());
    }

    uint64_t states(const AccessibleRef& ref) {
        const QDBusMessage reply =
            call(ref, QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("GetState"));
        if (reply.arguments().isEmpty()) {
            return 0;
        }
        const auto words = qdbus_cast<QList<uint>>(reply.arguments().front());
        return words.size() < 2 ? 0 : words[0] | (uint64_t{words[1]} << 32);
    }

    // Depth first through what shows on screen, the application's own object aside.
    std::optional<AccessibleRef> focused(const AccessibleRef& ref, bool root) {
        if (++visited_ > kMostObjects || Clock::now() >= deadline_) {
            return std::nullopt;
        }
        const uint64_t state = root ? 0 : states(ref);
        if (state & (uint64_t{1} << kFocused)) {
            return ref;
        }
        if (!root && (!(state & (uint64_t{1} << kShowing)) ||
                      (state & (uint64_t{1} << kManagesDescendants)))) {
            return std::nullopt;
        }
        for (const AccessibleRef& child : children(ref)) {
            if (auto found = focused(child, false)) {
                return found;
            }
        }
        return std::nullopt;
    }

    bool expired() const { return Clock::now() >= deadline_; }

private:
    QDBusConnection bus_;
    Clock::time_point deadline_;
    int visited_ = 0;
};

// A connection of our own to the bus at the address, kept under the name; another address
// (the bus was restarted) connects anew.
std::optional<QDBusConnection> connection(const QString& address, const QString& name,
                                          QString& connectedTo) {
    if (address != connectedTo) {
        QDBusConnection::disconnectFromBus(name);
        connectedTo = address;
    }
    QDBusConnection bus = QDBusConnection::connectToBus(connectedTo, name);
    if (!bus.isConnected()) {
        QDBusConnection::disconnectFromBus(name);
        connectedTo.clear();
        return std::nullopt;
    }
    return bus;
}

// The accessibility bus, as the session bus names it. The session bus is the one the
// environment names now: the bus library keeps the address it found first, which may be one it
// started itself before the session had one.
std::optional<QDBusConnection> accessibilityBus(Clock::time_point deadline) {
    static QString sessionAddress;
    static QString accessibilityAddress;
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (address.isEmpty()) {
        return std::nullopt;
    }
    std::optional<QDBusConnection> session =
        connection(address, QStringLiteral("quillora-session"), sessionAddress);
    if (!session) {
        return std::nullopt;
    }
    QDBusMessage ask = QDBusMessage::createMethodCall(
        QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
        QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress"));
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const QDBusReply<QString> reply =
        session->call(ask, QDBus::Block, static_cast<int>(std::max<long long>(1, left.count())));
    if (!reply.isValid() || reply.value().isEmpty()) {
        return std::nullopt;
    }
    return connection(reply.value(), QStringLiteral("quillora-accessibility"),
                      accessibilityAddress);
}

}  // namespace

namespace quillora::detail {

std::optional<QString> textBeforeCaret(long long processId, std::chrono::milliseconds budget) {
    // Our own windows would have to answer us while we wait for them.
    if (processId <= 0 || processId == QCoreApplication::applicationPid()) {
        return std::nullopt;
    }
    // One search at a time: they share the connections.
    static std::mutex searching;
    std::lock_guard lock(searching);
    static const bool registered = [] {
        qDBusRegisterMetaType<AccessibleRef>();
        qDBusRegisterMetaType<QList<AccessibleRef>>();
        return true;
    }();
    (void)registered;
    const Clock::time_point deadline = Clock::now() + budget;
    std::optional<QDBusConnection> bus = accessibilityBus(deadline);
    if (!bus) {
        return std::nullopt;
    }
    Search search(*bus, deadline);
    const AccessibleRef desktop{QStringLiteral("org.a11y.atspi.Registry"),
                                QDBusObjectPath(QStringLiteral("/org/a11y/atspi/accessible/root"))};
    const AccessibleRef busDaemon{QStringLiteral("org.freedesktop.DBus"),
                                  QDBusObjectPath(QStringLiteral("/org/freedesktop/DBus"))};
    for (const AccessibleRef& application : search.children(desktop)) {
        if (search.expired()) {
            return std::nullopt;
        }
        // Asked within the budget, as every other call of the search is.
        const QDBusMessage owner =
            search.call(busDaemon, QStringLiteral("org.freedesktop.DBus"),
                        QStringLiteral("GetConnectionUnixProcessID"), {application.service});
        if (owner.arguments().isEmpty() || owner.arguments().front().toUInt() != processId) {
            continue;
        }
        const std::optional<AccessibleRef> focus = search.focused(application, true);
        if (!focus) {
            return std::nullopt;
        }
        const QDBusMessage caret = search.call(
            *focus, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
            {QStringLiteral("org.a11y.atspi.Text"), QStringLiteral("CaretOffset")});
        if (caret.arguments().isEmpty()) {
            return std::nullopt;  // no text there
        }
        bool number = false;
        const int offset = caret.arguments().front().value<QDBusVariant>().variant().toInt(&number);
        if (!number || offset < 0) {
            return std::nullopt;
        }
        if (offset == 0) {
            return QString();
        }
        const QDBusMessage text = search.call(*focus, QStringLiteral("org.a11y.atspi.Text"),
                                              QStringLiteral("GetText"), {offset - 1, offset});
        if (text.arguments().isEmpty()) {
            return std::nullopt;
        }
        return text.arguments().front().toString();
    }
    return std::nullopt;
}

}  // namespace quillora::detail
