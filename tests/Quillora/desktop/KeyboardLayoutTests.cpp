// The dictation key against the keyboard layout on a private X server: where Right Alt is AltGr,
// the default key is another, and typing AltGr characters never starts a dictation.

#include <gtest/gtest.h>

#include <memory>

#include "../ControllerFakes.h"
#include "ChildProcess.h"
#include "KeyboardDevice.h"
#include "Receiver.h"
#include "WaitFor.h"
#include "input/KeyboardLayout.h"
#include "quillora/input/X11HotkeyMonitor.h"
#include "quillora/settings/KeyTable.h"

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

TEST(KeyboardLayout, TypingAltGrCharactersStartsNoDictation) {
    testing::PrivateHome home;
    home.setEnvironment("XDG_SESSION_TYPE", "x11");
    home.setEnvironment("WAYLAND_DISPLAY", "");
    useLayout("de");

    // The program's own start: the settings with the keyboard's default key, the real key
    // monitor; what the controller then shows and plays goes into the log.
    AppSettings settings(detail::defaultHotkeyForKeyboard());
    ASSERT_EQ(settings.hotkey(), Hotkey::altGrDefaultKey());
    testing::FakeLog log;
    auto transcriber = std::make_unique<testing::FakeTranscriber>(log);
    testing::FakeTranscriber& model = *transcriber;
    DictationServices services{
        std::make_unique<testing::FakeRecorder>(log),    std::move(transcriber),
        std::make_unique<testing::FakeCleaner>(log),     std::make_unique<testing::FakePaster>(log),
        std::make_unique<testing::FakeOverlay>(log),     std::make_unique<testing::FakeSounds>(log),
        std::make_unique<testing::FakePermissions>(log), std::make_unique<testing::FakeClock>(),
        std::make_unique<testing::FakeNotifier>(log),    std::make_unique<testing::FakeNetwork>()};
    X11HotkeyMonitor monitor;
    DictationController controller(settings, monitor, std::move(services));
    controller.start();
    ASSERT_TRUE(monitor.isRunning()) << monitor.problem().toStdString();
    model.finishLoad("small.en");
    ASSERT_TRUE(controller.modelReady());

    testing::Receiver receiver;
    ASSERT_TRUE(receiver.takeFocus());
    log.events.clear();
    testing::KeyboardDevice keyboard;
    const unsigned altGr = keys::x11KeyCode(61).value();
    keyboard.press(altGr);
    keyboard.tap(keys::x11KeyCode(12).value());  // Q: @
    keyboard.tap(keys::x11KeyCode(14).value());  // E: €
    keyboard.release(altGr);
    ASSERT_TRUE(receiver.waitForText(QStringLiteral("@€"))) << receiver.text().toStdString();

    // The dictation key after them: the monitor reports in order, so anything the AltGr keys
    // had started would be in the log before this.
    const unsigned rightControl = keys::x11KeyCode(Hotkey::altGrDefaultKey().keyCode).value();
    keyboard.press(rightControl);
    EXPECT_TRUE(testing::waitFor([&] { return log.events.contains("sound start"); }, 10s,
                                 testing::processEvents));
    keyboard.release(rightControl);
    EXPECT_EQ(log.events,
              (QStringList{"mic on (no bluetooth)", "overlay listening", "sound start"}));
}

}  // namespace
}  // namespace quillora
