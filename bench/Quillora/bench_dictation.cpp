// From the end of a recording to its words in the window in front, on a private Xvfb with the
// real speech model wrapper (the tiny model trained on synthetic speech, already warm), the real
// paste into a text field of another process (as the user's window is) and a 5 s utterance: what
// the user waits for once the key is up, beside the controller's 0.35 s tail after the release,
// which comes before it by design (it keeps the last words).
//
// Two utterances: one the model decodes at the first temperature, and one whose first decoding
// fails the average log-probability threshold and is decoded again at the next temperature (the
// weak test model does that with some recordings), so that the cost of a fallback shows apart.
//
// "Balanced" times the same with the shapes of the application's default model (small.en).
//
// Counters, medians in milliseconds: tail_ms (the release tail), end_to_text_ms (end of the
// recording to the text in the window), release_to_text_ms (the two together), transcribed_ms
// (end of the recording to the transcript at the paste), library_ms (the speech library's
// own warm path over the same samples with the application's options, called directly),
// paste_ms (transcript to text in the window), and fallbacks (per transcription).
//
// Then the same dictations on a busy desktop: half the processors this process may run on each
// kept busy by a separate process, as a build or a browser does. busy_end_to_text_ms beside
// end_to_text_ms, and busy_ratio (the first over the second); busy_library_ms, the library's own
// warm path on that desktop, and busy_paste_ms.
//
// Then, for the synthetic-speech model, the same dictations each with the clipboard held by Xfce's
// clipboard manager (its settings daemon), which takes a copy over from the program that made it
// when that program quits (here Mousepad, before each dictation): manager_end_to_text_ms, and
// manager_delay_ms, its difference to end_to_text_ms (the paste reads the clipboard from the
// key press on; a manager that never answers some targets must not keep the text waiting).

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QClipboard>
#include <QEventLoop>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/BusyProcessors.h"
#include "../support/RandomCheckpoints.h"
#include "ChildProcess.h"
#include "DictationController.h"
#include "PrivateHome.h"
#include "ProgramWindow.h"
#include "Receiver.h"
#include "SessionBus.h"
#include "TextEditor.h"
#include "WaitFor.h"
#include "XvfbServer.h"
#include "ml/whisper/WhisperConverter.h"
#include "quillora/input/HotkeyMonitor.h"
#include "quillora/settings/AppSettings.h"
#include "quillora/text/Transcriber.h"
#include "rararozuvu/RararozUvu.h"
#include "rararozuvu/audio/AudioProcessor.h"
#include "text/XDisplay.h"

namespace {

namespace fs = std::filesystem;
using namespace quillora;
using Clock = std::chrono::steady_clock;

using bench::BusyProcessors;
using bench::halfTheProcessors;
using bench::kShared;

class Utterance final : public DictationRecorder {
public:
    void start(bool) override {}
    std::vector<float> stop() override { return samples; }
    std::vector<float> samples;
};

class Granted final : public DictationPermissions {
public:
    bool hasAccessibility() override { return true; }
    bool hasMicrophone() override { return true; }
    void requestMicrophone() override {}
    void requestAccessibility() override {}
};

class Quiet final : public DictationSounds {
public:
    void play(DictationSound) override {}
};

// Real timers; time jumps on by the length of the utterance while the key is "held".
class HeldClock final : public DictationClock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now() + skipped; }
    void singleShot(std::chrono::milliseconds delay, std::function<void()> action) override {
        QTimer::singleShot(delay, &context_, std::move(action));
    }
    std::chrono::steady_clock::duration skipped{};

private:
    QObject context_;
};

// The real paste, noting when the transcript reaches it.
class TimedPaster final : public DictationPaster {
public:
    explicit TimedPaster(std::unique_ptr<DictationPaster> paster) : paster_(std::move(paster)) {}
    void insert(const QString& text) override {
        reachedAt = Clock::now();
        paster_->insert(text);
    }
    std::optional<Clock::time_point> reachedAt;

private:
    std::unique_ptr<DictationPaster> paster_;
};

class NoKeys final : public HotkeyMonitor {
public:
    Hotkey hotkey() const override { return key_; }
    void setHotkey(const Hotkey& hotkey) override { key_ = hotkey; }
    bool start() override { return true; }
    void stop() override {}
    bool isRunning() const override { return true; }
    QString problem() const override { return {}; }
    void startCapture(CaptureHandler) override {}
    void cancelCapture() override {}
    bool isCapturing() const override { return false; }

private:
    Hotkey key_ = Hotkey::defaultKey();
};

// Xfce's settings daemon on a session bus of its own, whose clipboard manager takes the clipboard
// over each time a program that copied into it quits.
class ClipboardManager {
public:
    explicit ClipboardManager(const quillora::testing::PrivateHome& home)
        : bus_(home, {.keyring = false}),
          daemon_({"xfsettingsd", "-D"}),
          copied_(home.path() / "copied.txt") {
        std::ofstream(copied_) << "A line copied in Mousepad.";
        started_ = quillora::testing::waitFor([] { return owned("CLIPBOARD_MANAGER"); },
                                              std::chrono::seconds(20));
    }
    bool started() const { return started_; }

    // Mousepad copies a line and quits: the manager holds the clipboard after it. False when it
    // did not take the copy over.
    bool takeOver() {
        using quillora::testing::runProgram;
        {
            quillora::testing::TextEditor editor(copied_);
            if (!editor.takeFocus() ||
                runProgram({"xdotool", "key", "ctrl+a", "ctrl+c"}).exitCode ||
                !quillora::testing::waitFor(
                    [] { return !QApplication::clipboard()->ownsClipboard(); },
                    std::chrono::seconds(10), quillora::testing::processEvents) ||
                runProgram({"xdotool", "key", "ctrl+q"}).exitCode ||
                !editor.process().wait(std::chrono::seconds(10))) {
                return false;
            }
        }
        return quillora::testing::waitFor([] { return owned("CLIPBOARD"); },
                                          std::chrono::seconds(10));
    }

private:
    static bool owned(const char* selection) {
        return quillora::detail::selectionOwner(quillora::detail::openDisplay().get(), selection) !=
               0;
    }

    quillora::testing::SessionBus bus_;
    quillora::testing::ChildProcess daemon_;
    fs::path copied_;
    bool started_ = false;
};

// The argument that starts the benchmark program as the receiving process.
constexpr const char* kReceiverFlag = "--receive-texts";

// The receiving process: a window with a text field, which takes the focus and then tells its
// window's number, and for each text that reaches the field its time of arrival on the steady
// clock (which every process of the machine shares) and the text; then empties the field.
int receiveTexts(int argc, char** argv) {
    QApplication app(argc, argv);
    quillora::testing::Receiver receiver;
    if (!receiver.takeFocus()) {
        return 1;
    }
    auto* field = receiver.findChild<QPlainTextEdit*>();
    QObject::connect(field, &QPlainTextEdit::textChanged, [field] {
        const Clock::time_point now = Clock::now();
        const QString text = field->toPlainText();
        if (text.isEmpty()) {
            return;
        }
        std::printf("%lld %s\n", static_cast<long long>(now.time_since_epoch().count()),
                    text.simplified().toUtf8().constData());
        std::fflush(stdout);
        QTimer::singleShot(0, field, &QPlainTextEdit::clear);
    });
    std::printf("%lu\n", receiver.windowId());
    std::fflush(stdout);
    return QApplication::exec();
}

// The window of the receiving process, the user's window in front.
class ReceivingProcess {
public:
    struct Arrival {
        Clock::time_point at;
        std::string text;
    };

    ReceivingProcess()
        : process_({"/proc/self/exe", kReceiverFlag},
                   quillora::testing::ChildProcess::Options{.captureStandardOutput = true}) {
        if (const auto line = process_.readLine(std::chrono::seconds(20))) {
            window_ = std::strtoul(line->c_str(), nullptr, 10);
        }
    }
    bool takeFocus() { return window_ != 0 && quillora::testing::focusWindow(window_); }

    // The next text to reach the field, the event loop running meanwhile; nothing at the deadline.
    // Woken by the text itself: polling would take a core from the transcription.
    std::optional<Arrival> next(std::chrono::milliseconds timeout) {
        std::optional<Arrival> arrival;
        QEventLoop waiting;
        const auto read = [&] {
            // Written whole: the rest of a line is on its way.
            if (const auto line = process_.readLine(std::chrono::milliseconds(100))) {
                char* text = nullptr;
                const long long ticks = std::strtoll(line->c_str(), &text, 10);
                arrival = Arrival{Clock::time_point(Clock::duration(ticks)),
                                  *text != 0 ? std::string(text + 1) : std::string()};
                waiting.quit();
            } else if (process_.standardOutput() < 0) {
                waiting.quit();  // the process ended
            }
        };
        if (process_.standardOutput() < 0) {
            return std::nullopt;
        }
        QSocketNotifier readable(process_.standardOutput(), QSocketNotifier::Read);
        QObject::connect(&readable, &QSocketNotifier::activated, &waiting, read);
        QTimer::singleShot(timeout, &waiting, &QEventLoop::quit);
        waiting.exec();
        return arrival;
    }

private:
    quillora::testing::ChildProcess process_;
    unsigned long window_ = 0;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Five seconds of a recording: its start, or all of it padded with silence.
std::vector<float> utterance(const char* file) {
    std::vector<float> samples = rararozuvu::AudioProcessor::loadAudioAsFloatArray(
        (kShared / "data/audio-synth" / file).string(),
        rararozuvu::AudioProcessor::ChannelMode::sumChannels());
    samples.resize(5 * 16000, 0.0f);
    return samples;
}

// The speech library alone over the samples, warm, with the application's options: its time per
// transcription and its fallbacks.
struct LibraryFigures {
    double milliseconds = 0;
    double fallbacks = 0;
};
LibraryFigures libraryPath(const fs::path& modelFolder, const std::vector<float>& samples,
                           const rararozuvu::DecodingOptions& options, int runs) {
    const auto pipe = rararozuvu::RararozUvu::create(
        rararozuvu::RararozUvuConfig{.modelFolder = modelFolder.string(), .verbose = false});
    pipe->transcribe(samples, options);  // loads the models
    std::vector<double> times;
    double fallbacks = 0;
    for (int i = 0; i < runs; ++i) {
        const Clock::time_point start = Clock::now();
        const rararozuvu::TranscriptionResults results = pipe->transcribe(samples, options);
        times.push_back(millisecondsSince(start));
        fallbacks += results.front()->timings().totalDecodingFallbacks;
    }
    return {median(times), fallbacks / runs};
}

// Dictations of `samples` through `services`, each from the end of the recording to its text in
// a receiver window, after a warm-up one; then the library alone over the model in `modelFolder`
// with the options the services' transcriber uses.
void timeDictations(benchmark::State& state, DictationServices services,
                    const std::vector<float>& samples, const fs::path& modelFolder,
                    const rararozuvu::DecodingOptions& options,
                    ClipboardManager* manager = nullptr) {
    auto recording = std::make_unique<Utterance>();
    recording->samples = samples;
    services.recorder = std::move(recording);
    services.permissions = std::make_unique<Granted>();
    services.sounds = std::make_unique<Quiet>();
    auto clock = std::make_unique<HeldClock>();
    HeldClock& held = *clock;
    services.clock = std::move(clock);
    auto paster = std::make_unique<TimedPaster>(std::move(services.paster));
    TimedPaster& pasted = *paster;
    services.paster = std::move(paster);
    AppSettings settings;
    NoKeys keys;
    DictationController controller(settings, keys, std::move(services));
    controller.start();
    if (!quillora::testing::waitFor([&] { return controller.modelReady(); },
                                    std::chrono::minutes(2), quillora::testing::processEvents)) {
        state.SkipWithError("the model did not load");
        return;
    }

    ReceivingProcess receiver;
    if (!receiver.takeFocus()) {
        state.SkipWithError("the receiving window did not get the focus");
        return;
    }
    std::string lastText;
    struct Times {
        double endToText;
        double transcribed;
    };
    // One dictation from the end of the recording to its text; nothing when none arrives.
    const auto dictate = [&]() -> std::optional<Times> {
        pasted.reachedAt.reset();
        controller.beginRecording();
        held.skipped += std::chrono::seconds(5);
        const Clock::time_point start = Clock::now();
        controller.endRecording();
        const std::optional<ReceivingProcess::Arrival> arrived =
            receiver.next(std::chrono::seconds(30));
        if (!arrived) {
            return std::nullopt;
        }
        lastText = arrived->text;
        const Times times{
            std::chrono::duration<double, std::milli>(arrived->at - start).count(),
            std::chrono::duration<double, std::milli>(pasted.reachedAt.value_or(start) - start)
                .count()};
        quillora::testing::waitFor(
            [&] { return controller.phase().kind == DictationController::Phase::Kind::ready; },
            std::chrono::seconds(10), quillora::testing::processEvents);
        return times;
    };
    if (!dictate()) {  // the first one after the warm-up is not counted either
        state.SkipWithError("no text arrived");
        return;
    }
    std::vector<double> endToText;
    std::vector<double> transcribed;
    for (auto _ : state) {
        const std::optional<Times> times = dictate();
        if (!times) {
            state.SkipWithError("no text arrived");
            return;
        }
        state.SetIterationTime(times->endToText / 1000.0);
        endToText.push_back(times->endToText);
        transcribed.push_back(times->transcribed);
    }
    if (endToText.empty()) {
        return;
    }
    // The same dictations with half the processors busy. The first is not counted: a desktop
    // was busy before its user spoke.
    std::vector<double> busyEndToText;
    std::vector<double> busyPaste;
    LibraryFigures busyLibrary;
    {
        const BusyProcessors busy(halfTheProcessors());
        if (busy.size() != halfTheProcessors()) {
            state.SkipWithError("could not start the busy processes");
            return;
        }
        for (std::size_t i = 0; i <= endToText.size(); ++i) {
            const std::optional<Times> times = dictate();
            if (!times) {
                state.SkipWithError("no text arrived on the busy desktop");
                return;
            }
            if (i > 0) {
                busyEndToText.push_back(times->endToText);
                busyPaste.push_back(times->endToText - times->transcribed);
            }
        }
        busyLibrary = libraryPath(modelFolder, samples, options, 10);
    }
    // Each with the clipboard the manager's, as after every start of the program.
    std::vector<double> managerEndToText;
    for (std::size_t i = 0; manager && i < endToText.size(); ++i) {
        if (!manager->takeOver() || !receiver.takeFocus()) {
            state.SkipWithError("Xfce's clipboard manager did not take the clipboard over");
            return;
        }
        const std::optional<Times> times = dictate();
        if (!times) {
            state.SkipWithError("no text arrived with the clipboard manager's clipboard");
            return;
        }
        managerEndToText.push_back(times->endToText);
    }
    const LibraryFigures library = libraryPath(modelFolder, samples, options, 10);
    const double tail =
        std::chrono::duration<double, std::milli>(DictationController::releaseTail).count();
    std::vector<double> paste;
    for (std::size_t i = 0; i < endToText.size(); ++i) {
        paste.push_back(endToText[i] - transcribed[i]);
    }
    state.counters["tail_ms"] = tail;
    state.counters["end_to_text_ms"] = median(endToText);
    state.counters["release_to_text_ms"] = tail + median(endToText);
    state.counters["max_end_to_text_ms"] = *std::max_element(endToText.begin(), endToText.end());
    state.counters["transcribed_ms"] = median(transcribed);
    state.counters["library_ms"] = library.milliseconds;
    state.counters["paste_ms"] = median(paste);
    state.counters["fallbacks"] = library.fallbacks;
    state.counters["busy_end_to_text_ms"] = median(busyEndToText);
    state.counters["busy_ratio"] = median(busyEndToText) / median(endToText);
    state.counters["busy_library_ms"] = busyLibrary.milliseconds;
    state.counters["busy_paste_ms"] = median(busyPaste);
    if (manager) {
        state.counters["manager_end_to_text_ms"] = median(managerEndToText);
        state.counters["manager_delay_ms"] = median(managerEndToText) - median(endToText);
    }
    state.SetLabel(lastText);
}

void BM_RecordingEndToText(benchmark::State& state, const char* file) {
    const fs::path checkpoint = kShared / "models/tiny-en-synth";
    if (!fs::exists(checkpoint)) {
        state.SkipWithError("the synthetic-speech model is not on this machine");
        return;
    }
    quillora::testing::PrivateHome home;
    // The model of the default choice, as a download made before; the hub is out of reach.
    home.setEnvironment("HUB_ENDPOINT", "http://127.0.0.1:9");
    const fs::path modelFolder = home.dataHome() / "Quillora/Models/models" /
                                 "vevidoinc/rararozuvu-coreml" / "openai_whisper-small.en";
    ml::WhisperConverter::convert(checkpoint, modelFolder);
    ClipboardManager manager(home);
    if (!manager.started()) {
        state.SkipWithError("Xfce's settings daemon did not start its clipboard manager");
        return;
    }
    timeDictations(state, makeDesktopServices(), utterance(file), modelFolder,
                   Transcriber::decodingOptions(), &manager);
}
// sample_000 is decoded a second time at the next temperature; sample_009, a recording of 4.3 s
// padded to 5 s (the library's own warm-path figure), is not.
BENCHMARK_CAPTURE(BM_RecordingEndToText, withFallback, "sample_000.wav")
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RecordingEndToText, withoutFallback, "sample_009.wav")
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The speech model of the "Balanced" choice as its shapes cost: a checkpoint of small.en's shapes
// with random weights, converted once, loaded from its folder whatever the choice names. Random
// weights neither end a window where the speech ends nor pass any quality threshold (every
// window would be decoded again at five temperatures), so each dictation takes the
// application's options with the window's tokens capped at what a 5 s utterance needs and the
// thresholds off: one decode of an utterance's length, as a real model gives on real speech.
// Results come back to the main thread, as the application's own model does it.
class BalancedModel final : public DictationTranscriber {
public:
    // A 5 s utterance: about 15 words at a brisk 3 words a second, 20 tokens with their
    // punctuation, the two timestamps of its segment and the end, after the prompt.
    static constexpr std::int64_t kUtteranceTokens = 28;

    static rararozuvu::DecodingOptions options() {
        rararozuvu::DecodingOptions options = Transcriber::decodingOptions();
        options.sampleLength = kUtteranceTokens;
        options.compressionRatioThreshold.reset();
        options.logProbThreshold.reset();
        options.firstTokenLogProbThreshold.reset();
        return options;
    }

    void load(const ModelSource&, const std::string&, std::function<void(const ModelProgress&)>,
              std::function<void(std::optional<LoadFailure>)> done) override {
        work(
            [this]() -> std::optional<LoadFailure> {
                try {
                    pipe_ = rararozuvu::RararozUvu::create(rararozuvu::RararozUvuConfig{
                        .modelFolder = bench::modelFolder(bench::kSmall).string(),
                        .verbose = false});
                    pipe_->transcribe(std::vector<float>(16000, 0.0f), options());
                } catch (const std::exception& e) {
                    return LoadFailure{e.what()};
                }
                return std::nullopt;
            },
            std::move(done));
    }
    void cancelLoad() override {}

    void transcribe(std::vector<float> samples, std::function<void(Outcome)> done) override {
        work(
            [this, samples = std::move(samples)] {
                Outcome outcome;
                try {
                    std::string joined;
                    for (const auto& result : pipe_->transcribe(samples, options()))
                        joined += Transcriber::spokenText(*result) + " ";
                    outcome.text = Transcriber::tidy(joined);
                } catch (const std::exception& e) {
                    outcome.failure = e.what();
                }
                return outcome;
            },
            std::move(done));
    }

private:
    // Runs `task` on a thread of its own and hands its result to `done` on the main thread.
    template <typename Task, typename Done>
    void work(Task task, Done done) {
        threads_.emplace_back([this, task = std::move(task), done = std::move(done)]() mutable {
            QMetaObject::invokeMethod(
                &context_, [done = std::move(done), result = task()] { done(result); },
                Qt::QueuedConnection);
        });
    }

    std::shared_ptr<rararozuvu::RararozUvu> pipe_;
    QObject context_;
    // Last, so that the threads are joined before what they use goes.
    std::vector<std::jthread> threads_;
};

void BM_BalancedRecordingEndToText(benchmark::State& state) {
    quillora::testing::PrivateHome home;
    DictationServices services = makeDesktopServices();
    services.transcriber = std::make_unique<BalancedModel>();
    timeDictations(state, std::move(services), utterance("sample_000.wav"),
                   bench::modelFolder(bench::kSmall), BalancedModel::options());
}
BENCHMARK(BM_BalancedRecordingEndToText)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], kReceiverFlag) == 0) {
        return receiveTexts(argc, argv);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    quillora::testing::XvfbServer display;
    setenv("XDG_SESSION_TYPE", "x11", 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    QApplication app(argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
