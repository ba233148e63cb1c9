/*
 * Stands in for each service the dictation controller drives, so tests can run it without a
 * microphone, speech model, desktop or real time. Most fakes append a short word to one shared
 * FakeLog, and a test compares that list with the events it expects; the others expose counters or
 * flags that the test reads or sets. The transcriber keeps every load and transcription callback
 * pending until the test calls finishLoad or finishTranscription. FakeClock runs its timers only
 * when the test calls advance. ControllerRig builds all the fakes, lets a test adjust them, and
 * then hands them to a DictationController that it owns.
 */
#pragma once

// Fakes of what the dictation controller drives, each keeping a log the tests read, and a clock
// the test turns by hand. The speech model's loads and transcriptions wait until the test
// finishes them, in any order.

#include <QString>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "DictationController.h"
#include "PrivateHome.h"
#include "quillora/input/HotkeyMonitor.h"
#include "quillora/settings/AppSettings.h"

// Readable failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace quillora::testing {

// Everything the fakes do, in order, as short words.
struct FakeLog {
    // Every fake of one rig writes to this one list, so the list keeps the order of calls across
    // services. For example, "mic on" before "overlay listening" means the recorder was started
    // before the overlay was shown.
    QStringList events;
    void add(const QString& event) { events.push_back(event); }
};

class FakeRecorder final : public DictationRecorder {
public:
    explicit FakeRecorder(FakeLog& log) : log_(log) {}
    // Throws before logging, so a failing start leaves no "mic on" in the log, and the text of
    // `failure` becomes the exception message.
    void start(bool avoidBluetooth) override {
        if (failure) {
            throw std::runtime_error(*failure);
        }
        log_.add(avoidBluetooth ? "mic on (no bluetooth)" : "mic on");
    }
    // Returns a copy and keeps `samples`, so every later stop gives the same recording until a
    // test assigns new samples.
    std::vector<float> stop() override {
        log_.add("mic off");
        return samples;
    }
    std::vector<float> samples;
    std::optional<std::string> failure;

private:
    FakeLog& log_;
};

class FakeTranscriber final : public DictationTranscriber {
public:
    explicit FakeTranscriber(FakeLog& log) : log_(log) {}
    // Nothing finishes here: the callback waits in `loads` under the model's name. Only the
    // endpoint and progress callback of the latest call are kept, so progress that a test sends
    // after a second load goes to that load's callback.
    void load(const ModelSource& source, const std::string& endpoint,
              std::function<void(const ModelProgress&)> progress,
              std::function<void(std::optional<LoadFailure>)> done) override {
        log_.add(QString::fromStdString("load " + source.name));
        this->endpoint = endpoint;
        this->progress = std::move(progress);
        loads.push_back({source.name, std::move(done)});
    }
    // Drops every pending load without calling its callback, so a cancelled load never reports
    // back, and a later finishLoad of it throws.
    void cancelLoad() override {
        log_.add(QStringLiteral("cancel load"));
        loads.clear();
    }
    // Logs the sample count, for example "transcribe 16000" for 16000 samples, and keeps the
    // callback until the test finishes it.
    void transcribe(std::vector<float> samples, std::function<void(Outcome)> done) override {
        log_.add(QStringLiteral("transcribe %1").arg(samples.size()));
        transcriptions.push_back(std::move(done));
    }
    // Finishes the pending load of that model (the oldest when there are more).
    void finishLoad(const std::string& modelName, std::optional<LoadFailure> failure = {}) {
        // Searches from the front, so of two pending loads with one name the older one ends.
        const auto found = std::find_if(loads.begin(), loads.end(),
                                        [&](const auto& load) { return load.first == modelName; });
        if (found == loads.end()) {
            throw std::logic_error("no load of " + modelName + " is pending");
        }
        // The callback is moved out and its entry erased before it runs. The callback may call
        // load or cancelLoad, which change `loads` and would otherwise leave `found` dangling.
        auto done = std::move(found->second);
        loads.erase(found);
        done(std::move(failure));
    }
    // Finishes a pending transcription: the oldest, or the one at `index` in the order they
    // were asked for.
    void finishTranscription(Outcome outcome, std::size_t index = 0) {
        // A slot already finished holds nullptr, so finishing it twice throws just as an index out
        // of range does.
        if (index >= transcriptions.size() || !transcriptions[index]) {
            throw std::logic_error("no such transcription is pending");
        }
        auto done = std::move(transcriptions[index]);
        // The slot is emptied rather than erased so that later transcriptions keep their indexes.
        // With [a, b], finishing index 1 leaves [a, null], and a stays at index 0.
        transcriptions[index] = nullptr;
        // Only empty slots at the front are removed. After finishing index 0 of [a, b], b moves to
        // index 0, and once both are done the vector is empty.
        while (!transcriptions.empty() && !transcriptions.front()) {
            transcriptions.erase(transcriptions.begin());
        }
        // Runs last, after the vector is settled, so a transcribe made from inside the callback is
        // appended after the pending ones.
        done(std::move(outcome));
    }

    // Pending loads in the order they were asked for, each paired with the model name that
    // finishLoad matches.
    std::vector<std::pair<std::string, std::function<void(std::optional<LoadFailure>)>>> loads;
    // Pending callbacks in request order; finished ones stay as nullptr while an older one is
    // still pending.
    std::vector<std::function<void(Outcome)>> transcriptions;
    // Of the latest load.
    std::string endpoint;
    // Tests call this directly to feed load progress to the controller.
    std::function<void(const ModelProgress&)> progress;

private:
    FakeLog& log_;
};

class FakeCleaner final : public DictationCleaner {
public:
    explicit FakeCleaner(FakeLog& log) : log_(log) {}
    void clean(std::string transcript,
               std::function<void(std::string, std::optional<std::string>)> done) override {
        log_.add(QString::fromStdString("clean " + transcript));
        // Calls back at once, before clean returns. On failure the raw transcript comes back with
        // the message; otherwise the text gains the "Cleaned: " prefix that the tests look for.
        if (failure) {
            done(transcript, failure);
        } else {
            done("Cleaned: " + transcript, std::nullopt);
        }
    }
    std::optional<std::string> failure;

private:
    FakeLog& log_;
};

class FakeNotifier final : public DictationNotifier {
public:
    explicit FakeNotifier(FakeLog& log) : log_(log) {}
    void notify(const QString& summary, const QString& body) override {
        log_.add("notify " + summary);
        // Bodies are kept apart from the log, so tests can compare the full text while the log
        // holds only the summary.
        bodies.push_back(body);
    }
    QStringList bodies;

private:
    FakeLog& log_;
};

class FakeNetwork final : public DictationNetwork {
public:
    // Logs nothing; tests set `online` to decide what the controller sees at its next check.
    bool isOnline() override { return online; }
    bool online = true;
};

class FakePaster final : public DictationPaster {
public:
    explicit FakePaster(FakeLog& log) : log_(log) {}
    // These three calls are counted rather than logged, so the event lists in the tests leave them
    // out; only insert appears there, as "paste TEXT".
    void prepare() override { ++prepared; }
    void standDown() override { ++stoodDown; }
    void aim() override { ++aimed; }
    void insert(const QString& text) override { log_.add("paste " + text); }
    int prepared = 0;
    int stoodDown = 0;
    int aimed = 0;

private:
    FakeLog& log_;
};

class FakeOverlay final : public DictationOverlay {
public:
    explicit FakeOverlay(FakeLog& log) : log_(log) {}
    void show(OverlayMode mode) override {
        // Any mode other than listening logs as "overlay working".
        log_.add(mode == OverlayMode::listening ? "overlay listening" : "overlay working");
    }
    void hide() override { log_.add("overlay off"); }
    // Keeps only the latest level, for the test to read.
    void setLevel(float value) override { level = value; }
    float level = 0;

private:
    FakeLog& log_;
};

class FakeSounds final : public DictationSounds {
public:
    explicit FakeSounds(FakeLog& log) : log_(log) {}
    void play(DictationSound sound) override {
        // Any sound other than start logs as "sound end".
        log_.add(sound == DictationSound::start ? "sound start" : "sound end");
    }

private:
    FakeLog& log_;
};

class FakePermissions final : public DictationPermissions {
public:
    explicit FakePermissions(FakeLog& log) : log_(log) {}
    bool hasAccessibility() override { return accessibility; }
    bool hasMicrophone() override { return microphone; }
    // The requests only log; they never change the flags, so a test grants access by setting
    // `accessibility` or `microphone` itself.
    void requestMicrophone() override { log_.add("ask microphone"); }
    void requestAccessibility() override { log_.add("ask accessibility"); }
    bool accessibility = true;
    bool microphone = true;

private:
    FakeLog& log_;
};

class FakeClock final : public DictationClock {
public:
    TimePoint now() const override { return now_; }
    // Nothing runs here; the action waits until advance passes its due time, which is counted from
    // the fake's current time.
    void singleShot(std::chrono::milliseconds delay, std::function<void()> action) override {
        timers_.push_back({now_ + delay, std::move(action)});
    }
    // Moves time on, running every timer that falls due on the way, in the order they are due.
    void advance(std::chrono::milliseconds step) {
        const TimePoint end = now_ + step;
        for (;;) {
            // The earliest timer is looked up again on every pass because an action may add
            // timers, and one that falls due before `end` must still run within this step. Of
            // equal due times min_element takes the first, so such timers run in the order they
            // were added.
            auto next =
                std::min_element(timers_.begin(), timers_.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; });
            // A timer due exactly at `end` runs: with a 350 ms timer, advance(349) leaves it
            // pending and a further advance(1) runs it.
            if (next == timers_.end() || next->first > end) {
                break;
            }
            // A call to now() inside the action returns the timer's own due time, not the end of
            // the step.
            now_ = next->first;
            // The action is moved out and its entry erased before it runs, since the action may
            // add timers and so invalidate `next`.
            auto action = std::move(next->second);
            timers_.erase(next);
            action();
        }
        // Time still reaches `end` when no timer falls due.
        now_ = end;
    }

private:
    // Starts one hour past the clock's epoch rather than at zero.
    TimePoint now_{std::chrono::hours(1)};
    std::vector<std::pair<TimePoint, std::function<void()>>> timers_;
};

class FakeHotkeyMonitor final : public HotkeyMonitor {
public:
    explicit FakeHotkeyMonitor(FakeLog& log) : log_(log) {}
    Hotkey hotkey() const override { return hotkey_; }
    void setHotkey(const Hotkey& hotkey) override { hotkey_ = hotkey; }
    // Always succeeds and logs each start, so a test can count how often the controller turns the
    // monitor on.
    bool start() override {
        log_.add("keys on");
        running_ = true;
        return true;
    }
    void stop() override { running_ = false; }
    bool isRunning() const override { return running_; }
    QString problem() const override { return {}; }
    // The handler is only stored here, and isCapturing simply reports whether one is stored.
    void startCapture(CaptureHandler handler) override { capture = std::move(handler); }
    void cancelCapture() override { capture = nullptr; }
    bool isCapturing() const override { return static_cast<bool>(capture); }
    CaptureHandler capture;

private:
    FakeLog& log_;
    Hotkey hotkey_ = Hotkey::defaultKey();
    bool running_ = false;
};

// A controller over fakes, with its settings in a private home.
struct ControllerRig {
    // `before` sees the fakes and the settings before the controller is made. Without
    // `keepHome` the rig has a private home of its own.
    explicit ControllerRig(const std::function<void(ControllerRig&)>& before = {},
                           bool keepHome = false) {
        // With keepHome the test supplies its own PrivateHome, made before the rig, so that
        // several rigs share one settings store.
        if (!keepHome) {
            home.emplace();
        }
        // Each fake writes to this rig's `log`, which is declared before `controller` and so
        // outlives the controller that owns the fakes.
        auto services = DictationServices{
            std::make_unique<FakeRecorder>(log),    std::make_unique<FakeTranscriber>(log),
            std::make_unique<FakeCleaner>(log),     std::make_unique<FakePaster>(log),
            std::make_unique<FakeOverlay>(log),     std::make_unique<FakeSounds>(log),
            std::make_unique<FakePermissions>(log), std::make_unique<FakeClock>(),
            std::make_unique<FakeNotifier>(log),    std::make_unique<FakeNetwork>()};
        // Raw pointers are taken before the services move into the controller. Moving a unique_ptr
        // does not move its object, so the pointers stay valid as long as the controller lives.
        // The static_casts hold because the rig made these very types just above.
        recorder = static_cast<FakeRecorder*>(services.recorder.get());
        transcriber = static_cast<FakeTranscriber*>(services.transcriber.get());
        cleaner = static_cast<FakeCleaner*>(services.cleaner.get());
        paster = static_cast<FakePaster*>(services.paster.get());
        notifier = static_cast<FakeNotifier*>(services.notifier.get());
        network = static_cast<FakeNetwork*>(services.network.get());
        overlay = static_cast<FakeOverlay*>(services.overlay.get());
        permissions = static_cast<FakePermissions*>(services.permissions.get());
        clock = static_cast<FakeClock*>(services.clock.get());
        settings = std::make_unique<AppSettings>();
        // Set before the controller reads them.
        if (before) {
            // Runs on a rig that is complete except for `controller`, which is still null, so
            // `before` must not touch it.
            before(*this);
        }
        controller = std::make_unique<DictationController>(*settings, hotkeys, std::move(services));
    }

    // Declared first, so it is made before every other member and destroyed after all of them.
    std::optional<PrivateHome> home;
    FakeLog log;
    FakeHotkeyMonitor hotkeys{log};
    std::unique_ptr<AppSettings> settings;
    FakeRecorder* recorder = nullptr;
    FakeTranscriber* transcriber = nullptr;
    FakeCleaner* cleaner = nullptr;
    FakePaster* paster = nullptr;
    FakeNotifier* notifier = nullptr;
    FakeNetwork* network = nullptr;
    FakeOverlay* overlay = nullptr;
    FakePermissions* permissions = nullptr;
    FakeClock* clock = nullptr;
    // Declared last, so it is destroyed first, while the log, hotkey monitor and settings it was
    // given still exist.
    std::unique_ptr<DictationController> controller;
};

}  // namespace quillora::testing
