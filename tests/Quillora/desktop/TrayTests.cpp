// The tray icon on a private display, where a tray host (trayer) starts after the program, as a
// panel often does at login.

#include <gtest/gtest.h>

#include <QSystemTrayIcon>

#include <vector>

#include "../ControllerFakes.h"
#include "ChildProcess.h"
#include "Receiver.h"
#include "SessionBus.h"
#include "WaitFor.h"
#include "ui/TrayMenu.h"

namespace quillora {
namespace {

using namespace std::chrono_literals;

TEST(Tray, TheIconGoesIntoATrayThatStartsLater) {
    testing::ControllerRig rig;
    // A bus of the test's own, where no desktop offers its tray over D-Bus: the icon goes to the
    // X tray the host manages.
    testing::SessionBus bus(*rig.home, {.keyring = false});
    TrayMenu tray(*rig.controller);
    std::vector<bool> changes;
    QObject::connect(&tray, &TrayMenu::trayAvailableChanged,
                     [&](bool available) { changes.push_back(available); });
    tray.showIcon();
    ASSERT_FALSE(tray.trayAvailable());
    EXPECT_TRUE(tray.trayIcon()->geometry().isEmpty());

    testing::ChildProcess::Options options;
    options.environment = {{"NO_AT_BRIDGE", "1"}};
    testing::ChildProcess host({"trayer", "--edge", "top", "--align", "right", "--widthtype",
                                "pixel", "--width", "96", "--height", "24"},
                               options);
    ASSERT_TRUE(
        testing::waitFor([&] { return tray.trayAvailable(); }, 20s, testing::processEvents));
    EXPECT_EQ(changes, std::vector<bool>{true});
    // Sitting in the host's strip at the top right of the screen.
    EXPECT_TRUE(testing::waitFor(
        [&] {
            const QRect place = tray.trayIcon()->geometry();
            return !place.isEmpty() && place.top() < 24 && place.left() >= 1280 - 96;
        },
        20s, testing::processEvents))
        << tray.trayIcon()->geometry().x() << "," << tray.trayIcon()->geometry().y();
}

}  // namespace
}  // namespace quillora
