#include "DictationController.h"

#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QWidget>
#include <QWindow>

#include <cmath>
#include <utility>

#include "audio/AudioRecorder.h"
#include "quillora/input/HotkeyMonitor.h"
#include "quillora/settings/AppSettings.h"
#include "quillora/text/TextInserter.h"
#include "text/FailureText.h"

namespace quillora {

namespace {

const char* const kHasLaunchedBefore = "hasLaunchedBefore";

QString preparing() {
    return QStringLiteral("Preparing speech model… the first time takes a few minutes");
}

// Relative to full scale, as sound programs show levels: a root mean square of 1 is 0 dBFS.
double decibels(float rms) {
    return 20.0 * std::log10(static_cast<double>(rms));
}

QString megabytes(std::int64_t bytes) {
    return QString::number((bytes + 500'000) / 1'000'000);
}

QString progressText(const QString& name, const ModelProgress& progress) {
    switch (progress.stage) {
        case ModelProgress::Stage::downloading:
            if (progress.bytesTotal > 0) {
                const int percent =
                    static_cast<int>(100.0 * static_cast<double>(progress.bytesDone) /
                                     static_cast<double>(progress.bytesTotal));
                return QStringLiteral("Downloading %1… %2% (%3 of %4 MB)")
                    .arg(name)
                    .arg(percent)
                    .arg(megabytes(progress.bytesDone), megabytes(progress.bytesTotal));
            }
            return QStringLiteral("Downloading %1… %2 MB").arg(name, megabytes(progress.bytesDone));
        case ModelProgress::Stage::converting:
            return QStringLiteral("Converting %1…").arg(name);
        case ModelProgress::Stage::loading:
            return QStringLiteral("Loading %1…").arg(name);
    }
    return {};
}

// Where `window` opens: centred in `area`, at its own size or less, title bar and frame inside
// `area` too. Until the window manager has framed the window its frame is a guess: the style's
// title bar above, and its frame width round the rest.
void placeIn(QWidget& window, const QRect& area, QMargins frame) {
    const QSize size = window.size().boundedTo(area.size().shrunkBy(frame));
    window.setMinimumSize(window.minimumSize().boundedTo(size));
    const QRect outside =
        QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size.grownBy(frame), area);
    window.setGeometry(QRect(outside.topLeft() + QPoint(frame.left(), frame.top()), size));
}

// Looks at the frame the window manager really gave the window once it shows (it has framed
// the window by then) and places the window again where the guess was wrong. Once.
class FrameCheck : public QObject {
public:
    explicit FrameCheck(QWidget& window) : QObject(&window), window_(window) {
        window.windowHandle()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Expose || !window_.windowHandle()->isExposed()) {
            return QObject::eventFilter(watched, event);
        }
        watched->removeEventFilter(this);
        const QScreen* screen = window_.screen();
        const QRect frame = window_.frameGeometry();
        const QRect inside = window_.geometry();
        if (screen && !screen->availableGeometry().contains(frame)) {
            placeIn(window_, screen->availableGeometry(),
                    QMargins(inside.left() - frame.left(), inside.top() - frame.top(),
                             frame.right() - inside.right(), frame.bottom() - inside.bottom()));
        }
        deleteLater();
        return false;
    }

private:
    QWidget& window_;
};

}  // namespace

DictationController::DictationController(AppSettings& settings, HotkeyMonitor& hotkeys,
                                         DictationServices services, QObject* parent)
    : QObject(parent), settings_(settings), hotkeys_(hotkeys), services_(std::move(services)) {
    phase_ = {Phase::Kind::loading, QStringLiteral("Starting…")};
    hasAccessibility_ = services_.permissions->hasAccessibility();
    hasMicrophone_ = services_.permissions->hasMicrophone();
    recordingStartedAt_ = services_.clock->now();

    services_.recorder->onLevel = [this](float level) { services_.overlay->setLevel(level); };
    services_.recorder->onLost = [this](const std::string& reason) { microphoneLost(reason); };
    services_.paster->onKept = [this](const QString& text) { dictationKept(text); };
    // A paste while the dictation key is down would be typed with it (Right Alt and Control+V
    // are not a paste): what is ready waits for the key to come up.
    hotkeys_.onPress = [this] {
        keyHeld_ = true;
        beginRecording();
    };
    hotkeys_.onRelease = [this] {
        keyHeld_ = false;
        releaseKey();
        pasteFinished();
    };
    hotkeys_.onInterrupt = [this] {
        keyHeld_ = false;
        cancelRecording();
        pasteFinished();
    };
    // The default key follows the layout: Right Control where Right Alt has become AltGr.
    hotkeys_.onLayoutChanged = [this](const Hotkey& keyboardDefault) {
        settings_.setDefaultHotkey(keyboardDefault);
    };
    hotkeys_.setHotkey(settings_.hotkey());

    // Views that watch only the controller show the settings too.
    connect(&settings_, &AppSettings::hotkeyChanged, this, [this](const Hotkey& hotkey) {
        hotkeys_.setHotkey(hotkey);
        Q_EMIT changed();
    });
    // Every assignment is announced, also of the same value: only a new model loads.
    connect(&settings_, &AppSettings::modelChanged, this, [this] {
        followModelSettings();
        Q_EMIT changed();
    });
    connect(&settings_, &AppSettings::modelFolderChanged, this, [this] {
        followModelSettings();
        Q_EMIT changed();
    });
    // Another hub matters only to a model that could not be had from the last one.
    connect(&settings_, &AppSettings::hubEndpointChanged, this, [this] {
        if (canRetryLoad()) {
            retryLoad();
        }
        Q_EMIT changed();
    });
    for (auto signal : {&AppSettings::cleanupEnabledChanged, &AppSettings::soundsEnabledChanged,
                        &AppSettings::avoidBluetoothMicChanged}) {
        connect(&settings_, signal, this, &DictationController::changed);
    }
}

DictationController::~DictationController() {
    hotkeys_.onPress = nullptr;
    hotkeys_.onRelease = nullptr;
    hotkeys_.onInterrupt = nullptr;
    hotkeys_.onLayoutChanged = nullptr;
    if (hotkeys_.isCapturing()) {
        hotkeys_.cancelCapture();
    }
    // Work still running ends here and reports nothing.
    services_ = {};
    delete settingsWindow_.data();
}

void DictationController::setSettingsWindowFactory(std::function<QWidget*()> factory) {
    settingsWindowFactory_ = std::move(factory);
}

QString DictationController::statusText() const {
    switch (phase_.kind) {
        case Phase::Kind::loading:
        case Phase::Kind::error:
            return phase_.message;
        case Phase::Kind::recording:
            return QStringLiteral("Listening…");
        case Phase::Kind::transcribing:
            return QStringLiteral("Transcribing…");
        case Phase::Kind::ready:
            break;
    }
    if (!hasMicrophone_ && hasAccessibility_) {
        return QStringLiteral("No microphone — check the sound settings");
    }
    // Keyboard access is what this session lets a program do with keys: read the dictation key
    // and type into other windows (an X11 session with XInput2 and XTest).
    if (!hasAccessibility_) {
        return hasMicrophone_ ? QStringLiteral("No keyboard access — Quillora needs an X11 session")
                              : QStringLiteral("No microphone and no keyboard access");
    }
    if (keptLately_) {
        return QStringLiteral("A dictation was not typed — copy it from the menu");
    }
    if (nothingHeard_) {
        return QStringLiteral("Nothing was heard — hold ") + settings_.hotkey().name +
               QStringLiteral(" and speak again");
    }
    return QStringLiteral("Ready — hold ") + settings_.hotkey().name + QStringLiteral(" and speak");
}

ModelSource DictationController::wantedModel() const {
    if (!settings_.modelFolder().isEmpty()) {
        return folderModelSource(settings_.modelFolder().toStdString());
    }
    return modelSource(settings_.model());
}

void DictationController::start() {
    if (started_) {
        return;
    }
    started_ = true;
    // Without the input extensions the monitor stays off; the refresh starts it once they are
    // there.
    hotkeys_.start();
    requestPermissions();
    online_ = services_.network->isOnline();
    schedulePermissionRefresh();
    load(wantedModel());
    if (const QString& aside = settings_.unreadableFileKeptAs(); !aside.isEmpty()) {
        services_.notifier->notify(
            QStringLiteral("Quillora's settings were reset"),
            QStringLiteral("The settings file could not be read. It was kept as %1, and "
                           "Quillora starts with its defaults.")
                .arg(aside));
    }
    QSettings& defaults = settings_.defaults();
    if (permissionsOK() && defaults.value(kHasLaunchedBefore).toBool()) {
        return;
    }
    defaults.setValue(kHasLaunchedBefore, true);
    defaults.sync();
    showSettings();
}

void DictationController::schedulePermissionRefresh() {
    services_.clock->singleShot(permissionInterval, [this] {
        refreshPermissions();
        // A hub that could not be reached may be there now.
        const bool online = services_.network->isOnline();
        if (online && !online_ && retryWhenOnline_ && canRetryLoad()) {
            retryLoad();
        }
        online_ = online;
        schedulePermissionRefresh();
    });
}

void DictationController::requestPermissions() {
    if (!services_.permissions->hasMicrophone()) {
        services_.permissions->requestMicrophone();
    }
    if (!services_.permissions->hasAccessibility()) {
        services_.permissions->requestAccessibility();
    }
}

void DictationController::refreshPermissions() {
    const bool accessibility = services_.permissions->hasAccessibility();
    if (accessibility && !hasAccessibility_) {
        hotkeys_.start();
    }
    bool announce = false;
    if (accessibility != hasAccessibility_) {
        hasAccessibility_ = accessibility;
        announce = true;
    }
    const bool microphone = services_.permissions->hasMicrophone();
    if (microphone != hasMicrophone_) {
        hasMicrophone_ = microphone;
        announce = true;
    }
    if (announce) {
        Q_EMIT changed();
    }
}

void DictationController::loadModel(ModelChoice choice) {
    load(modelSource(choice));
}

void DictationController::followModelSettings() {
    if (!modelRequested_) {
        return;  // start() loads what the settings say then
    }
    // The same model chosen again after it failed is another try.
    const ModelSource wanted = wantedModel();
    if (*modelRequested_ != wanted || canRetryLoad()) {
        load(wanted);
    }
}

void DictationController::retryLoad() {
    load(modelRequested_.value_or(wantedModel()));
}

void DictationController::load(const ModelSource& source) {
    modelRequested_ = source;
    // A recording in progress ends here and goes to the model it was made for, which stays
    // with the transcriptions asked of it until they are done.
    if (phase_.kind == Phase::Kind::recording) {
        finishRecording();
    }
    loadAskedInWindow_ = settingsWindowInFront();
    loadInFlight_ = true;
    loadStopped_ = false;
    loadFailure_.reset();
    retryWhenOnline_ = false;
    loadProgress_.reset();
    setPhase(Phase::Kind::loading, preparing());
    const std::uint64_t generation = ++loadGeneration_;
    services_.transcriber->load(
        source, hubEndpoint(settings_.hubEndpoint()),
        [this, generation](const ModelProgress& progress) {
            if (generation == loadGeneration_) {
                loadProgressed(progress);
            }
        },
        [this, generation, source](std::optional<DictationTranscriber::LoadFailure> failure) {
            if (generation != loadGeneration_) {
                return;  // the user chose another model since: the last choice wins
            }
            loadInFlight_ = false;
            loadProgress_.reset();
            if (failure) {
                loadFailed(*failure);
                return;
            }
            modelLoaded_ = source;
            notifiedLoadFailure_.clear();
            if (phase_.kind == Phase::Kind::loading) {
                setPhase(Phase::Kind::ready);
            }
            settlePhase();
            Q_EMIT changed();
        });
}

void DictationController::loadProgressed(const ModelProgress& progress) {
    loadProgress_ = progress;
    // A dictation made with the model that serves meanwhile shows until it is pasted.
    if (phase_.kind == Phase::Kind::loading) {
        setPhase(loadingPhase());
    }
    // The percentage may be the same while the bytes move on.
    Q_EMIT changed();
}

DictationController::Phase DictationController::loadingPhase() const {
    if (!loadProgress_) {
        return {Phase::Kind::loading, preparing()};
    }
    const QString name = QString::fromStdString(modelRequested_ ? modelRequested_->name : "");
    return {Phase::Kind::loading, progressText(name, *loadProgress_)};
}

void DictationController::loadFailed(const DictationTranscriber::LoadFailure& failure) {
    loadStopped_ = true;
    retryWhenOnline_ = failure.hubUnreachable;
    Phase phase = failed(QStringLiteral("Couldn't load speech model: "), failure.message);
    if (modelReady()) {
        phase.message += stillDictating();
    }
    stopLoadWith(phase);
    // The failure of a load the user asked for in the settings window shows there, where they
    // look, while that window is still in front.
    if (!(loadAskedInWindow_ && settingsWindowInFront())) {
        notifyOnce(modelReady() ? QStringLiteral("Quillora keeps its speech model")
                                : QStringLiteral("Quillora cannot dictate yet"),
                   phase.message, notifiedLoadFailure_);
    }
    Q_EMIT changed();
}

QString DictationController::stillDictating() const {
    return QStringLiteral(" — still dictating with ") +
           QString::fromStdString(modelLoaded_ ? modelLoaded_->name : "");
}

void DictationController::stopLoadWith(const Phase& phase) {
    loadFailure_ = phase;
    // A dictation under way keeps the phase; the failure shows once it is over.
    if (phase_.kind != Phase::Kind::recording && phase_.kind != Phase::Kind::transcribing) {
        setPhase(phase);
    }
}

DictationController::Phase DictationController::failed(const QString& what,
                                                       const std::string& reason) {
    const QString whole = QString::fromStdString(reason).trimmed();
    const QString line = detail::shortFailure(whole);
    return {Phase::Kind::error, what + line, detail::failureDetails(whole, line)};
}

void DictationController::cancelLoad() {
    if (!loadInFlight_) {
        return;
    }
    ++loadGeneration_;  // whatever it still reports is dropped
    services_.transcriber->cancelLoad();
    loadInFlight_ = false;
    loadStopped_ = true;
    retryWhenOnline_ = false;
    loadProgress_.reset();
    stopLoadWith({Phase::Kind::error, modelReady()
                                          ? QStringLiteral("Download stopped") + stillDictating()
                                          : QStringLiteral("Download stopped — the "
                                                           "speech model is not loaded")});
    Q_EMIT changed();
}

void DictationController::notifyOnce(const QString& summary, const QString& body,
                                     QString& lastNotified) {
    if (lastNotified == body) {
        return;
    }
    lastNotified = body;
    services_.notifier->notify(summary, body);
}

void DictationController::dictationKept(const QString& text) {
    notTyped_.push_back(text);
    keptLately_ = true;
    services_.notifier->notify(
        QStringLiteral("A dictation was not typed"),
        QStringLiteral("The window it was made for was no longer in front, or did not take it. "
                       "Choose “Copy Dictations Not Typed” in Quillora's menu to paste it where "
                       "you want it."));
    Q_EMIT changed();
}

QString DictationController::takeNotTyped() {
    QString all;
    for (const QString& text : std::exchange(notTyped_, {})) {
        all += TextInserter::separator(all, text) + text;
    }
    keptLately_ = false;
    Q_EMIT changed();
    return all;
}

bool DictationController::settingsWindowInFront() const {
    return settingsWindow_ && settingsWindow_->isVisible() && settingsWindow_->isActiveWindow();
}

void DictationController::beginRecording() {
    if (!modelReady()) {
        // Nothing to transcribe with: the user learns why, rather than nothing at all.
        services_.notifier->notify(QStringLiteral("Quillora cannot dictate yet"), statusText());
        return;
    }
    // A press while earlier dictations are still being transcribed records the next one: they
    // are pasted first, in the order they were spoken.
    if (phase_.kind == Phase::Kind::recording) {
        // Pressed again before the release tail ran out: the user goes on speaking, so the
        // recording goes on, and the next release starts a tail of its own.
        if (isFinishing_) {
            isFinishing_ = false;
            ++releaseGeneration_;
        }
        return;
    }
    if (!hasMicrophone_) {
        requestPermissions();
        return;
    }
    try {
        services_.recorder->start(settings_.avoidBluetoothMic());
    } catch (const std::exception& e) {
        setPhase(failed(QStringLiteral("Microphone error: "), e.what()));
        return;
    }
    recordingStartedAt_ = services_.clock->now();
    isFinishing_ = false;
    setPhase(Phase::Kind::recording);
    services_.overlay->show(OverlayMode::listening);
    if (settings_.soundsEnabled()) {
        services_.sounds->play(DictationSound::start);
    }
    services_.paster->prepare();
}

void DictationController::releaseKey() {
    if (phase_.kind != Phase::Kind::recording || isFinishing_) {
        return;
    }
    isFinishing_ = true;
    services_.paster->aim();
    // The last words are often still being spoken as the key goes up. The generation keeps the
    // end of an earlier, cancelled recording from cutting a later one short.
    const std::uint64_t generation = ++releaseGeneration_;
    services_.clock->singleShot(releaseTail, [this, generation] {
        if (isFinishing_ && generation == releaseGeneration_) {
            isFinishing_ = false;
            endRecording();
        }
    });
}

void DictationController::cancelRecording() {
    isFinishing_ = false;
    ++releaseGeneration_;
    if (phase_.kind == Phase::Kind::recording) {
        discardRecording();
    }
}

void DictationController::discardRecording() {
    isFinishing_ = false;
    ++releaseGeneration_;
    services_.recorder->stop();
    if (dictations_.empty()) {
        services_.overlay->hide();
        services_.paster->standDown();
    } else {
        services_.overlay->show(OverlayMode::working);
    }
    if (phase_.kind == Phase::Kind::recording) {
        setPhase(Phase::Kind::ready);
        settlePhase();
        pasteFinished();
    }
}

void DictationController::endRecording() {
    if (phase_.kind != Phase::Kind::recording) {
        return;
    }
    finishRecording();
}

void DictationController::microphoneLost(const std::string& reason) {
    if (phase_.kind != Phase::Kind::recording) {
        return;
    }
    qWarning("Quillora: the microphone went away during a recording: %s", reason.c_str());
    services_.notifier->notify(
        QStringLiteral("Microphone lost"),
        QStringLiteral("The recording stopped when the microphone went away; what was heard "
                       "until then is pasted."));
    finishRecording();
    // Whether there is a microphone at all now: the status says so at once.
    refreshPermissions();
}

void DictationController::finishRecording() {
    isFinishing_ = false;
    ++releaseGeneration_;
    std::vector<float> samples = services_.recorder->stop();
    const auto duration = services_.clock->now() - recordingStartedAt_;
    if (settings_.soundsEnabled()) {
        services_.sounds->play(DictationSound::end);
    }
    // A tap of the key, or a recording of nothing, must never type anything.
    const bool tooShort = duration < minimumDuration || samples.size() < minimumSamples;
    const float level = AudioRecorder::loudestRms(samples, silenceWindow);
    const bool loud = level > silenceLevel;
    const auto held = std::chrono::milliseconds(
        AudioRecorder::framesAbove(samples, silenceLevel, silenceFrame, silenceWindow) *
        silenceFrame / 16);  // 16 samples a millisecond
    if (tooShort || !loud || held < shortestSpeech) {
        if (!tooShort) {
            // A quiet microphone is told apart from a fault only by its level, and a click of
            // the keyboard from words by how long that level lasts.
            if (!loud) {
                qInfo(
                    "Quillora: nothing was heard, so nothing was typed: the loudest second of the "
                    "recording was at %.1f dBFS (RMS %.5f), not above the %.1f dBFS (RMS %.3f) "
                    "that speech must reach",
                    decibels(level), static_cast<double>(level), decibels(silenceLevel),
                    static_cast<double>(silenceLevel));
            } else {
                qInfo(
                    "Quillora: nothing was heard, so nothing was typed: the loudest second of the "
                    "recording was at %.1f dBFS (RMS %.5f), but it was above the %.1f dBFS (RMS "
                    "%.3f) that speech must reach for only %lld ms in any second, where speech "
                    "stays there for %lld ms or more: a click or a knock, not words",
                    decibels(level), static_cast<double>(level), decibels(silenceLevel),
                    static_cast<double>(silenceLevel), static_cast<long long>(held.count()),
                    static_cast<long long>(shortestSpeech.count()));
            }
            nothingHeard_ = true;
        }
        if (dictations_.empty()) {
            services_.overlay->hide();
            services_.paster->standDown();
        } else {
            services_.overlay->show(OverlayMode::working);
        }
        setPhase(Phase::Kind::ready);
        settlePhase();
        pasteFinished();
        return;
    }
    const std::uint64_t id = nextDictation_++;
    dictations_.push_back({id, false, {}});
    setPhase(Phase::Kind::transcribing);
    services_.overlay->show(OverlayMode::working);
    services_.transcriber->transcribe(
        std::move(samples),
        [this, id](DictationTranscriber::Outcome outcome) { transcribed(id, std::move(outcome)); });
    pasteFinished();
}

void DictationController::transcribed(std::uint64_t id, DictationTranscriber::Outcome outcome) {
    if (outcome.failure) {
        const QString reason = QString::fromStdString(*outcome.failure);
        // While another model loads, the phase tells about that load; the user hears of the
        // lost dictation all the same.
        if (!loadInFlight_) {
            transcriptionFailure_ =
                failed(QStringLiteral("Transcription failed: "), *outcome.failure);
        }
        services_.notifier->notify(
            QStringLiteral("A dictation was not transcribed"),
            QStringLiteral("Nothing was pasted for it: ") + detail::shortFailure(reason));
        finish(id, {});
        return;
    }
    if (!outcome.text.empty() && settings_.cleanupEnabled()) {
        services_.cleaner->clean(std::move(outcome.text),
                                 [this, id](std::string text, std::optional<std::string> failure) {
                                     if (failure) {
                                         notifyOnce(
                                             QStringLiteral("AI cleanup failed"),
                                             QStringLiteral("The raw transcript was pasted: ") +
                                                 QString::fromStdString(*failure),
                                             notifiedCleanupFailure_);
                                     } else {
                                         notifiedCleanupFailure_.clear();
                                     }
                                     finish(id, std::move(text));
                                 });
        return;
    }
    finish(id, std::move(outcome.text));
}

void DictationController::finish(std::uint64_t id, std::string text) {
    for (Dictation& dictation : dictations_) {
        if (dictation.id == id) {
            dictation.finished = true;
            dictation.text = std::move(text);
        }
    }
    pasteFinished();
}

void DictationController::pasteFinished() {
    if (phase_.kind == Phase::Kind::recording || keyHeld_) {
        return;
    }
    bool pasted = false;
    bool ended = false;
    while (!dictations_.empty() && dictations_.front().finished) {
        const std::string text = std::move(dictations_.front().text);
        dictations_.pop_front();
        ended = true;
        if (dictations_.empty()) {
            services_.overlay->hide();
        }
        if (!text.empty()) {
            lastTranscript_ = QString::fromStdString(text);
            services_.paster->insert(lastTranscript_);
            pasted = true;
        }
    }
    if (ended && !pasted && dictations_.empty()) {
        services_.paster->standDown();
    }
    settlePhase();
    if (pasted) {
        Q_EMIT changed();
    }
}

void DictationController::settlePhase() {
    if (!modelReady() || phase_.kind == Phase::Kind::recording) {
        return;
    }
    if (!dictations_.empty()) {
        // Those recorded before a load began leave the phase to it.
        if (phase_.kind != Phase::Kind::loading) {
            setPhase(Phase::Kind::transcribing);
        }
    } else if (transcriptionFailure_) {
        setPhase(*std::exchange(transcriptionFailure_, std::nullopt));
    } else if (loadInFlight_) {
        setPhase(loadingPhase());
    } else if (loadFailure_) {
        // The model that serves is not the one chosen: the status line goes on saying so.
        setPhase(*loadFailure_);
    } else if (phase_.kind == Phase::Kind::transcribing) {
        setPhase(Phase::Kind::ready);
    }
}

void DictationController::showSettings() {
    if (!settingsWindow_) {
        if (!settingsWindowFactory_) {
            return;
        }
        QWidget* window = settingsWindowFactory_();
        if (!window) {
            return;
        }
        window->setParent(nullptr, Qt::Window);
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        window->setWindowTitle(QStringLiteral("Quillora Settings"));
        // As large as its content asks (the factory has filled it in by now).
        if (const QSize hint = window->sizeHint(); hint.isValid()) {
            window->resize(hint);
        }
        // Whole, title bar and frame included, in the part of the screen the panels leave:
        // where that is smaller than the window's own size, the window opens smaller (its
        // content scrolls).
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            const int border = window->style()->pixelMetric(QStyle::PM_DefaultFrameWidth);
            const int titleBar = window->style()->pixelMetric(QStyle::PM_TitleBarHeight);
            placeIn(*window, screen->availableGeometry(),
                    QMargins(border, titleBar + border, border, border));
            window->winId();  // the native window, to watch its first expose
            new FrameCheck(*window);
        }
        settingsWindow_ = window;
    }
    settingsWindow_->show();
    settingsWindow_->raise();
    settingsWindow_->activateWindow();
}

void DictationController::recordShortcut(std::function<void(std::optional<Hotkey>)> completion) {
    hotkeys_.startCapture([this, completion = std::move(completion)](std::optional<Hotkey> key) {
        if (key) {
            settings_.setHotkey(*key);
        }
        if (completion) {
            completion(key);
        }
    });
}

void DictationController::setPhase(Phase phase) {
    if (phase == phase_) {
        return;
    }
    if (phase.kind != Phase::Kind::ready && phase.kind != Phase::Kind::transcribing) {
        nothingHeard_ = false;
        keptLately_ = false;
    }
    phase_ = std::move(phase);
    Q_EMIT changed();
}

void DictationController::setPhase(Phase::Kind kind, const QString& message) {
    setPhase(Phase{kind, message});
}

}  // namespace quillora
