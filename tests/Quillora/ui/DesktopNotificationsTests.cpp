// Desktop notifications on a private session bus: the stand-in server records what is sent;
// without a server nothing is sent and nothing waits.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <optional>

#include "NotificationServer.h"
#include "PrivateHome.h"
#include "SessionBus.h"
#include "WaitFor.h"
#include "ui/DesktopNotifications.h"

namespace quillora {
namespace {

TEST(DesktopNotifications, ReachTheServerThatRunsAndNoOneElse) {
    testing::PrivateHome home;
    testing::SessionBus bus(home, testing::SessionBus::Options{.keyring = false});
    const auto processEvents = [] { QCoreApplication::processEvents(); };

    // No server yet: nothing to show it, nothing started for it.
    DesktopNotifications::send(QStringLiteral("Unseen"), QStringLiteral("nobody listens"));

    std::optional<testing::NotificationServer> server(std::in_place);
    DesktopNotifications::send(QStringLiteral("Microphone lost"),
                               QStringLiteral("The recording stopped."));
    ASSERT_TRUE(testing::waitFor([&] { return !server->received().empty(); },
                                 std::chrono::seconds(10), processEvents));
    ASSERT_EQ(server->received().size(), 1u);
    EXPECT_EQ(server->received().front().appName, "Quillora");
    EXPECT_EQ(server->received().front().summary, "Microphone lost");
    EXPECT_EQ(server->received().front().body, "The recording stopped.");

    server.reset();
    DesktopNotifications::send(QStringLiteral("Gone"), QStringLiteral("the server left"));
}

}  // namespace
}  // namespace quillora
