#pragma once

// The application as the `quillora` program puts it together (settings, X11 key monitor, the
// controller over the real desktop services, the settings window bound to it), but inside the
// test process, so that a test reads its status, presses its buttons and photographs its window;
// and the private desktop session it runs in.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPushButton>
#include <QString>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DictationController.h"
#include "KeyboardDevice.h"
#include "NotificationServer.h"
#include "PrivateHome.h"
#include "PulseServer.h"
#include "Receiver.h"
#include "SessionBus.h"
#include "WaitFor.h"
#include "quillora/input/X11HotkeyMonitor.h"
#include "quillora/settings/AppSettings.h"
#include "quillora/settings/KeyTable.h"
#include "quillora/ui/SettingsWindow.h"
#include "rararozuvu/audio/AudioProcessor.h"
#include "ui/SettingsBinding.h"

namespace quillora::testing {

// The real speech model, whose results a test can hold back for as long as it likes, as a slow
// computer would: the model still transcribes each recording at once with the model of its time,
// but the application hears of it only when the test lets go. What a test needs to act while
// dictations wait, however fast this computer is.
class HeldTranscriber final : public DictationTranscriber {
public:
    explicit HeldTranscriber(std::unique_ptr<DictationTranscriber> model)
        : model_(std::move(model)) {}

    void load(const ModelSource& source, const std::string& endpoint,
              std::function<void(const ModelProgress&)> progress,
              std::function<void(std::optional<LoadFailure>)> done) override {
        model_->load(source, endpoint, std::move(progress), std::move(done));
    }
    void cancelLoad() override { model_->cancelLoad(); }
    void transcribe(std::vector<float> samples, std::function<void(Outcome)> done) override {
        model_->transcribe(std::move(samples), [this, done = std::move(done)](Outcome outcome) {
            if (held_) {
                waiting_.emplace_back(done, std::move(outcome));
            } else {
                done(std::move(outcome));
            }
        });
    }

    void hold() { held_ = true; }
    // Hands on what was held back, in order, and holds nothing more.
    void letGo() {
        held_ = false;
        for (auto& [done, outcome] : std::exchange(waiting_, {})) {
            done(std::move(outcome));
        }
    }
    // Hands on the oldest result held back; the others stay held.
    void letGoOne() {
        if (!waiting_.empty()) {
            auto [done, outcome] = std::move(waiting_.front());
            waiting_.erase(waiting_.begin());
            done(std::move(outcome));
        }
    }
    std::size_t heldBack() const { return waiting_.size(); }

private:
    bool held_ = false;
    std::vector<std::pair<std::function<void(Outcome)>, Outcome>> waiting_;
    // Declared last: its threads are gone before what they report to.
    std::unique_ptr<DictationTranscriber> model_;
};

class InProcessApplication {
public:
    using Kind = DictationController::Phase::Kind;

    InProcessApplication() {
        controller.setSettingsWindowFactory([this] {
            auto* window = new SettingsWindow(settings, hotkeys);
            bindSettingsWindow(*window, controller);
            return window;
        });
        QObject::connect(&controller, &DictationController::changed, &controller, [this] {
            statuses.push_back(controller.statusText());
            if (controller.loadProgress()) {
                progress.push_back(*controller.loadProgress());
            }
            if (pasted.empty() || pasted.back() != controller.lastTranscript()) {
                if (!controller.lastTranscript().isEmpty()) {
                    pasted.push_back(controller.lastTranscript());
                }
            }
        });
    }

    SettingsWindow* window() const {
        return qobject_cast<SettingsWindow*>(controller.settingsWindow());
    }
    template <typename T>
    T* windowChild(const char* name) const {
        return window() ? window()->findChild<T*>(QLatin1String(name)) : nullptr;
    }

    bool waitFor(const std::function<bool()>& condition,
                 std::chrono::milliseconds timeout = std::chrono::seconds(120)) const {
        return testing::waitFor(condition, timeout, processEvents);
    }
    bool waitForPhase(Kind kind, std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
        return waitFor([&] { return controller.phase().kind == kind; }, timeout);
    }

    AppSettings settings;
    X11HotkeyMonitor hotkeys;
    HeldTranscriber* transcriptions = nullptr;
    DictationController controller{settings, hotkeys, services()};
    // Every status line, model progress and pasted text the controller published, in order.
    std::vector<QString> statuses;
    std::vector<ModelProgress> progress;
    std::vector<QString> pasted;

private:
    DictationServices services() {
        DictationServices real = makeDesktopServices();
        auto held = std::make_unique<HeldTranscriber>(std::move(real.transcriber));
        transcriptions = held.get();
        real.transcriber = std::move(held);
        return real;
    }
};

// One private desktop session on the test's X server, as an X11 login gives it: a sound server
// whose default input is the pipe, a session bus with a keyring and a notification server, the
// receiver window in front, and the keyboard to hold the dictation key on. Make the application
// once the session is set up.
class DesktopSession : public ::testing::Test {
protected:
    using Kind = InProcessApplication::Kind;

    void SetUp() override {
        home.setEnvironment("XDG_SESSION_TYPE", "x11");
        home.setEnvironment("WAYLAND_DISPLAY", "");
        home.setEnvironment("CI_DISABLE_NETWORK_MONITOR", "1");
        startSoundServer();
        notifications.emplace();
    }

    // A fresh sound server (the previous one, if any, goes first).
    void startSoundServer() {
        sound.emplace();
        ASSERT_EQ(sound->pactl({"set-default-source", "pipe"}).exitCode, 0);
    }

    // Holds the dictation key down; true once the application records.
    bool press(InProcessApplication& app) {
        keyboard.press(key);
        return app.waitForPhase(Kind::recording, std::chrono::seconds(10));
    }
    void release() { keyboard.release(key); }

    // A recording of the synthetic voice: ../shared/data/audio-synth/sample_<number>.wav.
    static std::vector<float> sample(int number) {
        const std::string name =
            "sample_" + std::string(number < 10 ? "00" : "0") + std::to_string(number) + ".wav";
        return rararozuvu::AudioProcessor::loadAudioAsFloatArray(
            (std::filesystem::path(QUILLORA_SHARED_DIR) / "data/audio-synth" / name).string(),
            rararozuvu::AudioProcessor::ChannelMode::sumChannels());
    }

    PrivateHome home;
    std::optional<PulseServer> sound;
    SessionBus bus{home};
    std::optional<NotificationServer> notifications;
    Receiver receiver;
    KeyboardDevice keyboard;
    const unsigned key = keys::x11KeyCode(Hotkey::defaultKey().keyCode).value();
};

}  // namespace quillora::testing
