// The key monitor on a private X server: keys typed on the server's own keyboard device, as a
// person types them, and synthetic keys through XTEST: our own paste's, and another program's
// (xdotool).

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "KeyboardDevice.h"
#include "PrivateHome.h"
#include "Receiver.h"
#include "WaitFor.h"
#include "XvfbServer.h"
#include "quillora/input/X11HotkeyMonitor.h"
#include "quillora/settings/KeyTable.h"
#include "quillora/text/TextInserter.h"

namespace quillora {
namespace {

bool keyboardGrabbedByAnotherClient();

constexpr uint16_t kA = 0;
constexpr uint16_t kB = 11;
constexpr uint16_t kQ = 12;
constexpr uint16_t kF8 = 100;
constexpr uint16_t kLeftControl = 59;
constexpr uint16_t kRightOption = 61;

unsigned x11(uint16_t keyCode) {
    return keys::x11KeyCode(keyCode).value();
}

class HotkeyMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests may run inside a Wayland desktop; the private display is X11.
        session_.setEnvironment("XDG_SESSION_TYPE", "x11");
        session_.setEnvironment("WAYLAND_DISPLAY", "");
        monitor_.onPress = [this] { reports_.push_back("press"); };
        monitor_.onRelease = [this] { reports_.push_back("release"); };
        monitor_.onInterrupt = [this] { reports_.push_back("interrupt"); };
    }

    // Set before start(), the key is watched (and grabbed) once start() returns.
    void watch(uint16_t keyCode) {
        monitor_.stop();
        monitor_.setHotkey(Hotkey::make(keyCode, {}));
        ASSERT_TRUE(monitor_.start()) << monitor_.problem().toStdString();
    }

    bool waitForReports(size_t count) {
        return testing::waitFor([&] { return reports_.size() >= count; }, std::chrono::seconds(10),
                                testing::processEvents);
    }

    testing::PrivateHome session_;
    X11HotkeyMonitor monitor_;
    testing::KeyboardDevice keyboard_;
    std::vector<std::string> reports_;
};

TEST_F(HotkeyMonitorTest, KeyDownAndUpGivePressAndReleaseInOrder) {
    for (uint16_t key : {kRightOption, kLeftControl, kF8, kQ}) {
        SCOPED_TRACE(key);
        reports_.clear();
        watch(key);
        keyboard_.press(x11(key));
        ASSERT_TRUE(waitForReports(1));
        keyboard_.release(x11(key));
        ASSERT_TRUE(waitForReports(2));
        testing::processEvents();
        EXPECT_EQ(reports_, (std::vector<std::string>{"press", "release"}));
    }
}

TEST_F(HotkeyMonitorTest, OrdinaryDictationKeyIsSwallowedWhileOtherKeysPass) {
    testing::Receiver receiver;
    ASSERT_TRUE(receiver.takeFocus());
    watch(kF8);
    keyboard_.tap(x11(kF8));
    keyboard_.tap(x11(kA));
    // Keys reach the window in the order typed: once "a" is there, F8 would have been too.
    ASSERT_TRUE(receiver.waitForText(QStringLiteral("a")));
    ASSERT_TRUE(waitForReports(2));
    EXPECT_EQ(reports_, (std::vector<std::string>{"press", "release"}));
    EXPECT_EQ(receiver.keyPresses(), 1);
    EXPECT_EQ(receiver.text(), QStringLiteral("a"));
}

TEST_F(HotkeyMonitorTest, KeyPressedDuringAHoldInterruptsAndReachesTheWindow) {
    testing::Receiver receiver;
    ASSERT_TRUE(receiver.takeFocus());
    watch(kF8);
    keyboard_.press(x11(kF8));
    ASSERT_TRUE(waitForReports(1));
    keyboard_.tap(x11(kA));
    ASSERT_TRUE(waitForReports(2));
    // The monitor sends "a" on once it has let go of the keyboard: typed before that, "b" would
    // reach the window first.
    ASSERT_TRUE(receiver.waitForText(QStringLiteral("a"))) << receiver.text().toStdString();
    keyboard_.release(x11(kF8));
    keyboard_.tap(x11(kB));
    ASSERT_TRUE(receiver.waitForText(QStringLiteral("ab"))) << receiver.text().toStdString();
    testing::processEvents();
    EXPECT_EQ(reports_, (std::vector<std::string>{"press", "interrupt"}));
    EXPECT_EQ(receiver.keyPresses(), 2);
}

// Our own paste never fires the dictation key; keys that another program sends through XTEST
// (keyboard sharing, a VNC server, xdotool here) are a user's and drive it.
TEST_F(HotkeyMonitorTest, OnlyOurOwnSyntheticKeysAreIgnored) {
    testing::Receiver receiver;
    ASSERT_TRUE(receiver.takeFocus());
    watch(kLeftControl);
    TextInserter inserter;
    inserter.insert(QStringLiteral("pasted"));
    ASSERT_TRUE(receiver.waitForText(QStringLiteral("pasted")));
    // Had our Control+V counted, its press and the interrupt by V would come first.
    ASSERT_EQ(testing::runProgram({"xdotool", "key", "--delay", "1", "Control_L"}).exitCode, 0);
    ASSERT_TRUE(waitForReports(2));
    testing::processEvents();
    EXPECT_EQ(reports_, (std::vector<std::string>{"press", "release"}));

    reports_.clear();
    watch(kF8);
    ASSERT_EQ(testing::runProgram({"xdotool", "keydown", "F8", "key", "a", "keyup", "F8"}).exitCode,
              0);
    ASSERT_TRUE(waitForReports(2));
    ASSERT_TRUE(receiver.waitForText(QStringLiteral("pasteda")));
    testing::processEvents();
    EXPECT_EQ(reports_, (std::vector<std::string>{"press", "interrupt"}));
}

// Capture takes modifiers and keys that type nothing; a key that types text, or AltGr, is refused
// with its reason and capture goes on. Names and AltGr follow the layout the server has now.
TEST_F(HotkeyMonitorTest, CaptureTakesTheRightKeysWithoutTheWindowSeeingAny) {
    testing::Receiver receiver;
    ASSERT_TRUE(receiver.takeFocus());
    watch(kF8);
    std::optional<std::optional<Hotkey>> captured;
    QString refused;
    monitor_.onCaptureRefused = [&](const QString& reason) { refused = reason; };

    constexpr uint16_t kOne = 18;
    constexpr uint16_t kSpace = 49;
    constexpr uint16_t kY = 16;  // Z on a German keyboard
    const struct {
        const char* layout;
        uint16_t key;
        QString outcome;  // the captured key's name, or the reason it was refused
    } cases[] = {
        {"us", kLeftControl, "Left Control"},
        {"us", kRightOption, "Right Alt"},
        {"us", kF8, "F8"},
        {"us", kQ, "Q types text, so it can't be the dictation key."},
        {"us", kOne, "1 types text, so it can't be the dictation key."},
        {"us", kSpace, "Space types text, so it can't be the dictation key."},
        {"de", kRightOption,
         "Right Alt is AltGr in your keyboard layout, so it can't be the "
         "dictation key."},
        {"de", kLeftControl, "Left Control"},
        {"de", kF8, "F8"},
        {"de", kY, "Z types text, so it can't be the dictation key."},
        {"de", kOne, "1 types text, so it can't be the dictation key."},
    };
    std::string layout;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " " + c.outcome.toStdString());
        if (layout != c.layout) {
            layout = c.layout;
            ASSERT_EQ(testing::runProgram({"setxkbmap", layout}).exitCode, 0);
        }
        captured.reset();
        refused.clear();
        // The grab of the last capture lasts until its key is released: only a grab that follows
        // a free keyboard is this capture's.
        ASSERT_TRUE(testing::waitFor([] { return !keyboardGrabbedByAnotherClient(); }));
        monitor_.startCapture([&](std::optional<Hotkey> key) { captured = key; });
        ASSERT_TRUE(testing::waitFor(keyboardGrabbedByAnotherClient));
        keyboard_.tap(x11(c.key));
        ASSERT_TRUE(testing::waitFor([&] { return captured || !refused.isEmpty(); },
                                     std::chrono::seconds(10), testing::processEvents));
        if (captured) {
            ASSERT_TRUE(*captured);
            EXPECT_EQ(**captured, (Hotkey{c.key, c.outcome}));
            EXPECT_FALSE(monitor_.isCapturing());
        } else {
            EXPECT_EQ(refused, c.outcome);
            EXPECT_TRUE(monitor_.isCapturing());
            monitor_.cancelCapture();
        }
    }

    // Capture over, the keyboard is the window's again, and it saw none of the keys above.
    ASSERT_TRUE(testing::waitFor([] { return !keyboardGrabbedByAnotherClient(); }));
    keyboard_.tap(x11(kA));
    ASSERT_TRUE(receiver.waitForText(QStringLiteral("a")));
    EXPECT_EQ(receiver.keyPresses(), 1);
    EXPECT_TRUE(reports_.empty());
}

TEST_F(HotkeyMonitorTest, ReportsAServerWithoutXTest) {
    testing::XvfbServer withoutXTest({"-extension", "XTEST"});
    X11HotkeyMonitor monitor;
    EXPECT_FALSE(monitor.start());
    EXPECT_TRUE(monitor.problem().contains(QStringLiteral("lacks the XTEST extension")))
        << monitor.problem().toStdString();
}

}  // namespace
}  // namespace quillora

// Xlib's macros clash with Qt's names: it comes last.
#include <X11/Xlib.h>

namespace quillora {
namespace {

// Whether some client holds the keyboard: then our own attempt to grab it fails.
bool keyboardGrabbedByAnotherClient() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        return false;
    }
    const int status = XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync,
                                     GrabModeAsync, CurrentTime);
    if (status == GrabSuccess) {
        XUngrabKeyboard(display, CurrentTime);
    }
    XCloseDisplay(display);
    return status == AlreadyGrabbed;
}

}  // namespace
}  // namespace quillora
