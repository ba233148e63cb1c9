// The tray icon on a private display, where a tray host (trayer) starts after the program, as a
// panel often does at login.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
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

// "Copy Dictations Not Typed" puts every dictation kept so far on the clipboard, once: the item
// goes, and the status line and the icon's tooltip are back to ready. A dictation kept later starts
// a new list, copied alone.
TEST(Tray, DictationsNotTypedAreCopiedOnce) {
    testing::ControllerRig rig;
    TrayMenu tray(*rig.controller);
    tray.showIcon();
    rig.controller->start();
    rig.transcriber->finishLoad("small.en");
    const std::string ready = "Ready — hold Right Alt and speak";
    ASSERT_EQ(rig.controller->statusText().toStdString(), ready);
    const auto copy = [&] {
        for (QAction* action : tray.menu().actions()) {
            if (action->text() == QLatin1String("Copy Dictations Not Typed")) {
                action->trigger();
                return true;
            }
        }
        return false;
    };

    rig.paster->onKept(QStringLiteral("Red blue Saturday."));
    rig.paster->onKept(QStringLiteral("Two two eight."));
    EXPECT_NE(rig.controller->statusText().toStdString(), ready);
    ASSERT_TRUE(copy());
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "Red blue Saturday. Two two eight.");
    EXPECT_FALSE(copy());
    EXPECT_EQ(rig.controller->statusText().toStdString(), ready);
    EXPECT_EQ(tray.trayIcon()->toolTip().toStdString(), "Quillora — " + ready);

    rig.paster->onKept(QStringLiteral("Seven."));
    ASSERT_TRUE(copy());
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "Seven.");
}

}  // namespace
}  // namespace quillora
