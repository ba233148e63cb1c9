// The dictation key against the keyboard layout on a private X server: where Right Alt is AltGr,
// the default key is another, also after a layout switch while the application runs, and typing
// AltGr characters never starts a dictation.

#include <gtest/gtest.h>

#include <QLabel>

#include <memory>
#include <optional>

#include "../ControllerFakes.h"
#include "ChildProcess.h"
#include "KeyboardDevice.h"
#include "Receiver.h"
#include "WaitFor.h"
#include "input/KeyboardLayout.h"
#include "quillora/input/X11HotkeyMonitor.h"
#include "quillora/settings/KeyTable.h"
#include "quillora/ui/SettingsWindow.h"
#include "ui/SettingsBinding.h"

namespace quillora {
namespace {

using namespace std::chrono_literals;

void useLayout(const std::string& layout) {
    ASSERT_EQ(testing::runProgram({"setxkbmap", layout}).exitCode, 0) << layout;
}

TEST(KeyboardLayout, RightAltIsTheDefaultKeyOnlyWhereItIsNotAltGr) {
    const struct {
        const char* layout;
        Hotkey key;
    } cases[] = {
        {"us", Hotkey::defaultKey()},
        {"de", Hotkey::altGrDefaultKey()},
        {"fr", Hotkey::altGrDefaultKey()},
        {"us(altgr-intl)", Hotkey::altGrDefaultKey()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        useLayout(c.layout);
        EXPECT_EQ(detail::defaultHotkeyForKeyboard(), c.key);
    }
}

// The program's own start on the current layout: the settings with the keyboard's default key,
// the real key monitor and settings window; what the controller then shows and plays goes into
// the log. Ready to dictate, with the receiver in front.
struct RunningApplication {
    RunningApplication() {
        home.setEnvironment("XDG_SESSION_TYPE", "x11");
        home.setEnvironment("WAYLAND_DISPLAY", "");
        auto transcriber = std::make_unique<testing::FakeTranscriber>(log);
        testing::FakeTranscriber& model = *transcriber;
        DictationServices services{std::make_unique<testing::FakeRecorder>(log),
                                   std::move(transcriber),
                                   std::make_unique<testing::FakeCleaner>(log),
                                   std::make_unique<testing::FakePaster>(log),
                                   std::make_unique<testing::FakeOverlay>(log),
                                   std::make_unique<testing::FakeSounds>(log),
                                   std::make_unique<testing::FakePermissions>(log),
                                   std::make_unique<testing::FakeClock>(),
                                   std::make_unique<testing::FakeNotifier>(log),
                                   std::make_unique<testing::FakeNetwork>()};
        controller.emplace(settings, monitor, std::move(services));
        window.emplace(settings, monitor);
        bindSettingsWindow(*window, *controller);
        controller->start();
        model.finishLoad("small.en");
    }

    // Holds AltGr (Right Alt) and types Q and E with it, then holds the dictation key: true once
    // the start sound of that dictation is in the log.
    bool typeAltGrThenDictate(const QString& typed) {
        const unsigned altGr = keys::x11KeyCode(61).value();
        keyboard.press(altGr);
        keyboard.tap(keys::x11KeyCode(12).value());  // Q
        keyboard.tap(keys::x11KeyCode(14).value());  // E
        keyboard.release(altGr);
        if (!receiver.waitForText(typed)) {
            ADD_FAILURE() << receiver.text().toStdString();
        }
        // The monitor reports in order, so anything the AltGr keys had started would be in the
        // log before this.
        const unsigned key = keys::x11KeyCode(settings.hotkey().keyCode).value();
        keyboard.press(key);
        const bool started = testing::waitFor([&] { return log.events.contains("sound start"); },
                                              10s, testing::processEvents);
        keyboard.release(key);
        return started;
    }

    QString shortcutHint() const {
        return window->findChild<QLabel*>(QStringLiteral("shortcutHint"))->text();
    }

    testing::PrivateHome home;
    AppSettings settings{detail::defaultHotkeyForKeyboard()};
    testing::FakeLog log;
    X11HotkeyMonitor monitor;
    std::optional<DictationController> controller;
    std::optional<SettingsWindow> window;
    testing::Receiver receiver;
    testing::KeyboardDevice keyboard;
};

const QStringList dictationStarted{"mic on (no bluetooth)", "overlay listening", "sound start"};

TEST(KeyboardLayout, TypingAltGrCharactersStartsNoDictation) {
    useLayout("de");
    RunningApplication app;
    ASSERT_EQ(app.settings.hotkey(), Hotkey::altGrDefaultKey());
    ASSERT_TRUE(app.monitor.isRunning()) << app.monitor.problem().toStdString();
    ASSERT_TRUE(app.controller->modelReady());
    ASSERT_TRUE(app.receiver.takeFocus());
    app.log.events.clear();
    EXPECT_TRUE(app.typeAltGrThenDictate(QStringLiteral("@€")));
    EXPECT_EQ(app.log.events, dictationStarted);
}

TEST(KeyboardLayout, ALayoutSwitchWhileRunningMovesTheDefaultKey) {
    useLayout("us");
    RunningApplication app;
    ASSERT_EQ(app.settings.hotkey(), Hotkey::defaultKey());
    ASSERT_TRUE(app.monitor.isRunning()) << app.monitor.problem().toStdString();
    ASSERT_FALSE(app.shortcutHint().contains(QStringLiteral("AltGr")));

    useLayout("de");
    EXPECT_TRUE(testing::waitFor([&] { return app.settings.hotkey() == Hotkey::altGrDefaultKey(); },
                                 10s, testing::processEvents))
        << app.settings.hotkey().name.toStdString();
    EXPECT_TRUE(app.shortcutHint().startsWith(QStringLiteral(
        "Right Alt is AltGr in your keyboard layout, so Quillora uses Right Control")))
        << app.shortcutHint().toStdString();
    ASSERT_TRUE(app.receiver.takeFocus());
    app.log.events.clear();
    EXPECT_TRUE(app.typeAltGrThenDictate(QStringLiteral("@€")));
    EXPECT_EQ(app.log.events, dictationStarted);

    // Back again: Right Alt is the key once more, and nothing is stored of either.
    useLayout("us");
    EXPECT_TRUE(testing::waitFor([&] { return app.settings.hotkey() == Hotkey::defaultKey(); }, 10s,
                                 testing::processEvents));
    EXPECT_FALSE(app.settings.defaults().contains(QStringLiteral("hotkeyCode")));
}

}  // namespace
}  // namespace quillora
