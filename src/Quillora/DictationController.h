#pragma once

// The one object that runs the application: it turns a held dictation key into a recording and a
// recording into pasted text, keeps the permission state current, loads the chosen speech model
// and publishes the state the tray menu and the settings window show.
//
// Everything it drives sits behind a small interface (DictationServices), so its phases, gates
// and timers run with fakes and a clock of the test's own; makeDesktopServices() gives the real
// pieces. Main thread only: every service reports back on the main thread.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillora/settings/Hotkey.h"
#include "quillora/settings/ModelChoice.h"
#include "quillora/text/ModelFetcher.h"

namespace quillora {

class AppSettings;
class HotkeyMonitor;

// The microphone for the length of one dictation.
class DictationRecorder {
public:
    virtual ~DictationRecorder() = default;
    // Each buffer's level (root mean square, full scale 1), on the main thread.
    std::function<void(float)> onLevel;
    // Throws std::exception, whose what() the user sees, when recording cannot start.
    virtual void start(bool avoidBluetooth) = 0;
    // The 16 kHz mono samples since the start; stops the recording.
    virtual std::vector<float> stop() = 0;
    // The microphone went away during a recording (the sound server stopped, say), with the
    // reason; on the main thread. What was recorded until then is still there for stop().
    std::function<void(const std::string&)> onLost;
};

// The speech model. Work runs elsewhere; the callbacks run on the main thread.
class DictationTranscriber {
public:
    // The text, or the reason there is none.
    struct Outcome {
        std::string text;
        std::optional<std::string> failure;
    };
    struct LoadFailure {
        std::string message;
        // The hub could not be reached: worth another try once the network is back.
        bool hubUnreachable = false;
    };
    virtual ~DictationTranscriber() = default;
    // Fetches the model from the hub at `endpoint` when it is not on this computer yet, then
    // loads it. A later load supersedes an earlier one, which may then finish with a failure, or
    // not at all. `progress` may be called often while a download runs.
    virtual void load(const ModelSource& source, const std::string& endpoint,
                      std::function<void(const ModelProgress&)> progress,
                      std::function<void(std::optional<LoadFailure>)> done) = 0;
    // Stops the load in flight, which then reports nothing more.
    virtual void cancelLoad() = 0;
    // One at a time, in the order asked for.
    virtual void transcribe(std::vector<float> samples, std::function<void(Outcome)> done) = 0;
};

// The hosted clean-up of a transcript: the cleaned text, or the raw one with the reason when the
// service fails (nothing when there is just no API key). `done` runs on the main thread.
class DictationCleaner {
public:
    virtual ~DictationCleaner() = default;
    virtual void clean(
        std::string transcript,
        std::function<void(std::string text, std::optional<std::string> failure)> done) = 0;
};

// Desktop notifications, for what goes wrong while the user looks elsewhere. Silently nothing
// where the desktop shows none.
class DictationNotifier {
public:
    virtual ~DictationNotifier() = default;
    virtual void notify(const QString& summary, const QString& body) = 0;
};

// Whether the computer has a network, as the hub client's monitor sees it.
class DictationNetwork {
public:
    virtual ~DictationNetwork() = default;
    virtual bool isOnline() = 0;
};

// Types text into the application in front.
class DictationPaster {
public:
    virtual ~DictationPaster() = default;
    // The dictation key went down: a text is likely to follow. What the paste needs to know of
    // the clipboard is found out now, while the user speaks, so that it never keeps them waiting.
    virtual void prepare() {}
    // No text follows the dictations so far (a tap, silence, a failed transcription): what
    // prepare() set going may stop.
    virtual void standDown() {}
    // The key went up: the text is likely to go to the window in front, whose caret is looked
    // at now, while the model transcribes.
    virtual void aim() {}
    virtual void insert(const QString& text) = 0;
    // A text that was typed nowhere: the window it came for was no longer in front by the time it
    // could go, or never took it. On the main thread.
    std::function<void(const QString&)> onKept;
};

enum class OverlayMode { listening, working };

// The floating capsule that shows a dictation in progress.
class DictationOverlay {
public:
    virtual ~DictationOverlay() = default;
    virtual void show(OverlayMode mode) = 0;
    virtual void hide() = 0;
    virtual void setLevel(float level) = 0;
};

enum class DictationSound { start, end };

class DictationSounds {
public:
    virtual ~DictationSounds() = default;
    virtual void play(DictationSound sound) = 0;
};

// What the desktop grants: reading the dictation key and typing ("accessibility"), and a
// microphone to record from.
class DictationPermissions {
public:
    virtual ~DictationPermissions() = default;
    virtual bool hasAccessibility() = 0;
    virtual bool hasMicrophone() = 0;
    // Tell the user how to get it.
    virtual void requestMicrophone() = 0;
    virtual void requestAccessibility() = 0;
};

// Time as the controller sees it: QTimer in the program, a hand-turned clock in tests.
class DictationClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~DictationClock() = default;
    virtual TimePoint now() const = 0;
    // Runs `action` once, `delay` from now, on the main thread; never after the clock is gone.
    virtual void singleShot(std::chrono::milliseconds delay, std::function<void()> action) = 0;
};

struct DictationServices {
    std::unique_ptr<DictationRecorder> recorder;
    std::unique_ptr<DictationTranscriber> transcriber;
    std::unique_ptr<DictationCleaner> cleaner;
    std::unique_ptr<DictationPaster> paster;
    std::unique_ptr<DictationOverlay> overlay;
    std::unique_ptr<DictationSounds> sounds;
    std::unique_ptr<DictationPermissions> permissions;
    std::unique_ptr<DictationClock> clock;
    std::unique_ptr<DictationNotifier> notifier;
    std::unique_ptr<DictationNetwork> network;
};

// The real pieces: PulseAudio recorder and sounds, the speech library on worker threads, the
// clean-up service with the key from the Secret Service, X11 paste, the overlay window, QTimer,
// notifications over D-Bus and the hub client's network monitor.
DictationServices makeDesktopServices();

class DictationController : public QObject {
    Q_OBJECT
public:
    struct Phase {
        enum class Kind { loading, error, ready, recording, transcribing };
        Kind kind = Kind::loading;
        QString message;  // loading and error only
        // What `message`, a short line of a failure, leaves out of it (error only).
        QString details;

        friend bool operator==(const Phase&, const Phase&) = default;
    };

    static constexpr std::chrono::milliseconds releaseTail{350};
    static constexpr std::chrono::milliseconds permissionInterval{2000};
    static constexpr std::chrono::milliseconds minimumDuration{300};
    static constexpr std::size_t minimumSamples = 4800;
    static constexpr float silenceLevel = 0.002f;
    // The stretch of a recording whose level the silence test hears: about one second (at
    // 16 kHz), the loudest one, so that a pause before or after the words does not dilute them.
    static constexpr std::size_t silenceWindow = 16000;
    // Speech also stays above the silence level for a while within that second, where a click of
    // a key or a knock on the desk does for no more than about 0.1 s: the time above it is told
    // in pieces of 10 ms (at 16 kHz), and a recording above it for less than shortestSpeech in
    // every second is silent whatever its level.
    static constexpr std::size_t silenceFrame = 160;
    static constexpr std::chrono::milliseconds shortestSpeech{150};

    // Reads the permissions once and wires the key monitor and the settings; start() does the
    // rest. `settings` and `hotkeys` must outlive the controller.
    DictationController(AppSettings& settings, HotkeyMonitor& hotkeys, DictationServices services,
                        QObject* parent = nullptr);
    ~DictationController() override;
    DictationController(const DictationController&) = delete;
    DictationController& operator=(const DictationController&) = delete;

    // Makes the settings window the first time showSettings() needs it; the controller keeps
    // it (and deletes it) from then on. Without a factory showSettings() does nothing.
    void setSettingsWindowFactory(std::function<QWidget*()> factory);

    const Phase& phase() const { return phase_; }
    const QString& lastTranscript() const { return lastTranscript_; }
    // Every dictation that was typed nowhere, oldest first, kept for the user to paste by hand.
    const QStringList& notTyped() const { return notTyped_; }
    // All of them as one text, set apart as pastes into one window are, for the user to paste by
    // hand: the list starts afresh, and the status no longer tells of them.
    QString takeNotTyped();
    bool hasAccessibility() const { return hasAccessibility_; }
    bool hasMicrophone() const { return hasMicrophone_; }
    bool permissionsOK() const { return hasAccessibility_ && hasMicrophone_; }
    // A model serves dictations: the one loaded last, also while another loads or after
    // another failed to load.
    bool modelReady() const { return modelLoaded_.has_value(); }
    // The status line of the menu.
    QString statusText() const;
    // What the status line leaves out of a failure; empty when it says it all.
    const QString& statusDetails() const { return phase_.details; }
    AppSettings& settings() { return settings_; }
    QWidget* settingsWindow() const { return settingsWindow_; }

    // The model the settings ask for: the user's folder when one is set, else the choice.
    ModelSource wantedModel() const;
    // How far the model in preparation is; nothing when no load runs or it has not said yet.
    const std::optional<ModelProgress>& loadProgress() const { return loadProgress_; }
    // A load runs that the user may stop.
    bool canCancelLoad() const { return loadInFlight_; }
    // The last load failed or was stopped, and none runs now.
    bool canRetryLoad() const { return loadStopped_ && !loadInFlight_; }

    // Starts the key monitor, the permission refresh and the model load; opens the settings
    // window on a first launch and whenever a permission is missing.
    void start();
    void requestPermissions();
    void refreshPermissions();
    void loadModel(ModelChoice choice);
    // Loads the wanted model again after a failure (also when the network comes back after the
    // hub could not be reached).
    void retryLoad();
    // Stops the load in flight; the status says so and offers another try.
    void cancelLoad();
    void beginRecording();
    void releaseKey();
    void cancelRecording();
    void endRecording();
    // The microphone went away during the recording: it ends as if the key had gone up, and the
    // user is told.
    void microphoneLost(const std::string& reason);
    void showSettings();
    // Captures the next key as the dictation key (stored in the settings); `completion` gets it,
    // or nothing when the user pressed Escape.
    void recordShortcut(std::function<void(std::optional<Hotkey>)> completion);

Q_SIGNALS:
    // Any published value changed: phase, last transcript, permissions, load progress, or a
    // setting.
    void changed();

private:
    // A dictation between the end of its recording and its paste.
    struct Dictation {
        std::uint64_t id = 0;
        bool finished = false;
        std::string text;
    };

    void load(const ModelSource& source);
    // Loads the wanted model when it is not the one asked for last.
    void followModelSettings();
    void loadProgressed(const ModelProgress& progress);
    // The phase of the load in flight, with how far it is.
    Phase loadingPhase() const;
    void loadFailed(const DictationTranscriber::LoadFailure& failure);
    // What a failed or stopped load adds while the model loaded before serves on.
    QString stillDictating() const;
    // The load ended without its model: the phase says so now, or once the dictation under way
    // is over, and again after every dictation until the next load.
    void stopLoadWith(const Phase& phase);
    // The error phase of a failure: `what` and the reason's short line, with what the line
    // leaves out in the details.
    static Phase failed(const QString& what, const std::string& reason);
    void setPhase(Phase phase);
    void setPhase(Phase::Kind kind, const QString& message = {});
    // The recording goes, unheard: microphone and overlay off.
    void discardRecording();
    // Stops the microphone and hands what it heard on to be transcribed, unless it is too short
    // or too quiet.
    void finishRecording();
    void transcribed(std::uint64_t id, DictationTranscriber::Outcome outcome);
    void finish(std::uint64_t id, std::string text);
    // Pastes the finished dictations at the front of the queue, in the order they were spoken;
    // not while a recording runs or the dictation key is down.
    void pasteFinished();
    // The phase once nothing records: transcribing while dictations wait, else ready (or the
    // last transcription's failure), unless a model load owns the phase.
    void settlePhase();
    void notifyOnce(const QString& summary, const QString& body, QString& lastNotified);
    void dictationKept(const QString& text);
    bool settingsWindowInFront() const;
    void schedulePermissionRefresh();

    AppSettings& settings_;
    HotkeyMonitor& hotkeys_;
    DictationServices services_;
    std::function<QWidget*()> settingsWindowFactory_;
    QPointer<QWidget> settingsWindow_;

    Phase phase_;
    QString lastTranscript_;
    bool hasAccessibility_ = false;
    bool hasMicrophone_ = false;
    DictationClock::TimePoint recordingStartedAt_;
    bool isFinishing_ = false;
    bool keyHeld_ = false;
    std::deque<Dictation> dictations_;
    std::uint64_t nextDictation_ = 0;
    std::optional<Phase> transcriptionFailure_;
    // The last recording was dropped as silent: the status says so until the next one starts.
    bool nothingHeard_ = false;
    QStringList notTyped_;
    // A dictation was typed nowhere: the status says so until the next recording starts.
    bool keptLately_ = false;
    // Told apart so that only the latest of each acts when it reports back.
    std::uint64_t releaseGeneration_ = 0;
    std::uint64_t loadGeneration_ = 0;
    std::optional<ModelSource> modelRequested_;
    // The model that serves dictations (modelReady()), which a later load replaces only once it
    // has loaded.
    std::optional<ModelSource> modelLoaded_;
    std::optional<Phase> loadFailure_;
    std::optional<ModelProgress> loadProgress_;
    bool loadInFlight_ = false;
    // The load in flight (or last) began while the settings window was in front.
    bool loadAskedInWindow_ = false;
    bool loadStopped_ = false;
    bool retryWhenOnline_ = false;
    bool online_ = true;
    // What the user was last told, so that the same failure is not announced again and again.
    QString notifiedLoadFailure_;
    QString notifiedCleanupFailure_;
    bool started_ = false;
};

}  // namespace quillora
