// The real pieces behind the dictation controller.

#include <QMetaObject>
#include <QObject>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "DictationController.h"
#include "audio/AudioRecorder.h"
#include "hub/NetworkMonitor.h"
#include "quillora/text/CleanupClient.h"
#include "quillora/text/Keychain.h"
#include "quillora/text/Permissions.h"
#include "quillora/text/TextInserter.h"
#include "quillora/text/Transcriber.h"
#include "ui/DesktopNotifications.h"
#include "ui/RecordingOverlay.h"
#include "ui/Sounds.h"
#include "vevidocore/CancellationError.h"

namespace quillora {

namespace {

class Recorder final : public DictationRecorder {
public:
    Recorder() {
        recorder_.onLevel = [this](float level) {
            if (onLevel) {
                onLevel(level);
            }
        };
        recorder_.onLost = [this](const std::string& reason) {
            if (onLost) {
                onLost(reason);
            }
        };
    }
    void start(bool avoidBluetooth) override { recorder_.start(avoidBluetooth); }
    std::vector<float> stop() override { return recorder_.stop(); }

private:
    AudioRecorder recorder_;
};

// Worker threads whose results come back to the main thread. Destroying it stops the work that
// still runs, waits for it, and drops what it would have reported.
class Workers {
public:
    ~Workers() {
        for (Worker& worker : workers_) {
            worker.thread.request_stop();
        }
        workers_.clear();
    }

    // Runs `action` on the main thread, unless the workers are gone by then.
    void post(std::function<void()> action) {
        QMetaObject::invokeMethod(&context_, std::move(action), Qt::QueuedConnection);
    }

    // Runs `work` on a thread of its own; the function it returns then runs on the main thread.
    // Returns the thread's stop source.
    std::stop_source run(std::function<std::function<void()>(std::stop_token)> work) {
        workers_.remove_if([](const Worker& worker) { return worker.done->load(); });
        auto done = std::make_shared<std::atomic<bool>>(false);
        QObject* context = &context_;
        std::jthread thread([work = std::move(work), done, context](std::stop_token stop) {
            std::function<void()> report = work(stop);
            if (!stop.stop_requested() && report) {
                QMetaObject::invokeMethod(context, std::move(report), Qt::QueuedConnection);
            }
            done->store(true);
        });
        std::stop_source source = thread.get_stop_source();
        workers_.push_back({done, std::move(thread)});
        return source;
    }

private:
    struct Worker {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    // Declared first, so it outlives the threads: a queued report to it is dropped with it.
    QObject context_;
    std::list<Worker> workers_;
};

// Tells apart the reports of a download that are worth showing: a new stage, another whole
// percent, or another megabyte while the total is not known.
bool worthReporting(const std::optional<ModelProgress>& last, const ModelProgress& next) {
    if (!last || last->stage != next.stage || last->bytesTotal != next.bytesTotal) {
        return true;
    }
    if (next.bytesTotal > 0) {
        return last->bytesDone * 100 / next.bytesTotal != next.bytesDone * 100 / next.bytesTotal;
    }
    return last->bytesDone / 1'000'000 != next.bytesDone / 1'000'000;
}

class SpeechModel final : public DictationTranscriber {
public:
    void load(const ModelSource& source, const std::string& endpoint,
              std::function<void(const ModelProgress&)> progress,
              std::function<void(std::optional<LoadFailure>)> done) override {
        // The load that is no longer wanted gives way as soon as it can.
        load_.request_stop();
        load_ = workers_.run([this, source, endpoint, progress = std::move(progress),
                              done = std::move(done)](std::stop_token stop) {
            std::optional<LoadFailure> failure;
            std::optional<ModelProgress> last;
            const auto report = [&](const ModelProgress& state) {
                if (!worthReporting(last, state) || stop.stop_requested()) {
                    return;
                }
                last = state;
                workers_.post([progress, state] { progress(state); });
            };
            try {
                transcriber_.load(source, endpoint, report, stop);
            } catch (const vevidocore::CancellationError&) {
                return std::function<void()>();
            } catch (const ModelFetchError& e) {
                failure =
                    LoadFailure{e.what(), e.errorCase() == ModelFetchError::Case::hubUnreachable};
            } catch (const std::exception& e) {
                failure = LoadFailure{e.what(), false};
            }
            return std::function<void()>([done, failure] { done(failure); });
        });
    }

    void cancelLoad() override { load_.request_stop(); }

    void transcribe(std::vector<float> samples, std::function<void(Outcome)> done) override {
        // One pipeline transcribes one recording at a time; the tickets keep the order in which
        // the recordings ended. Each keeps the model it was recorded for: a model change while
        // it waits does not take that model from it.
        const std::uint64_t ticket = issued_++;
        workers_.run([this, ticket, pipe = transcriber_.current(), samples = std::move(samples),
                      done = std::move(done)](std::stop_token stop) mutable {
            {
                std::unique_lock lock(turnMutex_);
                if (!turn_.wait(lock, stop, [&] { return serving_ == ticket; })) {
                    return std::function<void()>();
                }
            }
            Outcome outcome;
            try {
                outcome.text = Transcriber::transcribe(pipe, samples, stop);
            } catch (const std::exception& e) {
                outcome.failure = e.what();
            }
            pipe.reset();  // the last transcription of a model that was replaced lets it go
            {
                std::lock_guard lock(turnMutex_);
                ++serving_;
            }
            turn_.notify_all();
            return std::function<void()>([done, outcome] { done(outcome); });
        });
    }

private:
    Transcriber transcriber_;
    std::stop_source load_{std::nostopstate};
    std::uint64_t issued_ = 0;  // main thread only
    std::mutex turnMutex_;
    std::condition_variable_any turn_;
    std::uint64_t serving_ = 0;
    // Declared last: its threads are joined before the transcriber goes.
    Workers workers_;
};

class Cleaner final : public DictationCleaner {
public:
    void clean(std::string transcript,
               std::function<void(std::string, std::optional<std::string>)> done) override {
        workers_.run(
            [transcript = std::move(transcript), done = std::move(done)](std::stop_token stop) {
                std::string key;
                std::optional<std::string> failure;
                try {
                    key = Keychain::get(std::string(Keychain::apiKeyAccount)).value_or("");
                } catch (const std::exception& e) {
                    const std::string line =
                        std::string("Quillora: cannot read the clean-up key: ") + e.what();
                    qWarning("%s", line.c_str());
                    failure = std::string("cannot read the API key from the keyring: ") + e.what();
                }
                std::string text = transcript;
                if (!key.empty()) {
                    CleanupClient::Outcome outcome =
                        CleanupClient::cleanOrKeep(transcript, key, {}, stop);
                    text = std::move(outcome.text);
                    failure = std::move(outcome.failure);
                }
                return std::function<void()>([done, text, failure] { done(text, failure); });
            });
    }

private:
    Workers workers_;
};

class Paster final : public DictationPaster {
public:
    Paster() {
        QObject::connect(&inserter_, &TextInserter::keystrokeUnavailable, [] {
            DesktopNotifications::send(
                QStringLiteral("Quillora couldn't paste the text"),
                QStringLiteral("No key of the keyboard layout could paste it. It is on the "
                               "clipboard: paste it where you want it."));
        });
        QObject::connect(&inserter_, &TextInserter::textKept, [this](const QString& text) {
            if (onKept) {
                onKept(text);
            }
        });
    }
    void prepare() override { inserter_.prepare(); }
    void standDown() override { inserter_.standDown(); }
    void aim() override { inserter_.aim(); }
    void insert(const QString& text) override { inserter_.insert(text); }

private:
    TextInserter inserter_;
};

class DesktopPermissions final : public DictationPermissions {
public:
    bool hasAccessibility() override { return Permissions::hasAccessibility(); }
    bool hasMicrophone() override { return Permissions::hasMicrophone(); }
    void requestMicrophone() override {
        Permissions::openPrivacyPane(Permissions::Pane::microphone);
    }
    void requestAccessibility() override {
        Permissions::openPrivacyPane(Permissions::Pane::accessibility);
    }
};

class Notifier final : public DictationNotifier {
public:
    void notify(const QString& summary, const QString& body) override {
        DesktopNotifications::send(summary, body);
    }
};

class Network final : public DictationNetwork {
public:
    bool isOnline() override { return hub::NetworkMonitor::shared()->state().isConnected(); }
};

class QtClock final : public DictationClock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    void singleShot(std::chrono::milliseconds delay, std::function<void()> action) override {
        QTimer::singleShot(delay, &context_, std::move(action));
    }

private:
    QObject context_;
};

}  // namespace

DictationServices makeDesktopServices() {
    DictationServices services;
    services.recorder = std::make_unique<Recorder>();
    services.transcriber = std::make_unique<SpeechModel>();
    services.cleaner = std::make_unique<Cleaner>();
    services.paster = std::make_unique<Paster>();
    services.overlay = std::make_unique<RecordingOverlay>();
    services.sounds = std::make_unique<PulseSounds>();
    services.permissions = std::make_unique<DesktopPermissions>();
    services.clock = std::make_unique<QtClock>();
    services.notifier = std::make_unique<Notifier>();
    services.network = std::make_unique<Network>();
    return services;
}

}  // namespace quillora
