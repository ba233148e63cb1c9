// The streaming transcriber on live capture from a private PulseAudio server, with the model
// trained on synthetic speech: what it hears through the pipe source must read as the file does.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "../PipelineFixtures.h"
#include "../WordErrorRate.h"
#include "PulseServer.h"
#include "WaitFor.h"
#include "ml/whisper/WhisperConverter.h"
#include "rararozuvu/audio/AudioProcessor.h"
#include "rararozuvu/decoding/TextUtilities.h"
#include "rararozuvu/transcription/AudioStreamTranscriber.h"
#include "vevidocore/Logging.h"

namespace rararozuvu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillora::testing::PulseServer;
using quillora::testing::waitFor;
using State = AudioStreamTranscriber::State;

// One pass of the transcriber over the capture: how many samples it took, where it began, and
// the segments it confirmed and left unconfirmed.
struct Pass {
    std::int64_t samples = 0;
    float start = 0;
    std::vector<TranscriptionSegment> confirmed;
    std::vector<TranscriptionSegment> unconfirmed;
};

// The latest state the transcriber reported, and its passes as the changes of state show them:
// a pass begins by taking its samples and ends by setting the unconfirmed segments.
class StateLog {
public:
    AudioStreamTranscriber::StateChangeCallback callback() {
        return [this](const State& before, const State& now) {
            std::lock_guard lock(mutex_);
            latest_ = now;
            if (now.lastBufferSize != before.lastBufferSize) {
                inPass_ = now.lastBufferSize > 0;
                if (inPass_) {
                    passes_.push_back({now.lastBufferSize, now.lastConfirmedSegmentEndSeconds});
                    confirmedBefore_ = now.confirmedSegments.size();
                }
            } else if (inPass_) {
                passes_.back().confirmed.assign(
                    now.confirmedSegments.begin() +
                        static_cast<std::ptrdiff_t>(
                            std::min(confirmedBefore_, now.confirmedSegments.size())),
                    now.confirmedSegments.end());
                passes_.back().unconfirmed = now.unconfirmedSegments;
            }
        };
    }
    State latest() const {
        std::lock_guard lock(mutex_);
        return latest_;
    }
    std::vector<Pass> passes() const {
        std::lock_guard lock(mutex_);
        return passes_;
    }

private:
    mutable std::mutex mutex_;
    State latest_;
    std::vector<Pass> passes_;
    bool inPass_ = false;
    std::size_t confirmedBefore_ = 0;
};

// The words of the segments, without their special tokens.
std::vector<std::string> wordsOf(const std::vector<TranscriptionSegment>& segments) {
    std::string text;
    for (const TranscriptionSegment& segment : segments) {
        for (std::size_t at = 0; at < segment.text.size();) {
            const std::size_t open = segment.text.find("<|", at);
            text += segment.text.substr(at, open - at) + " ";
            const std::size_t close =
                open == std::string::npos ? open : segment.text.find("|>", open);
            at = close == std::string::npos ? segment.text.size() : close + 2;
        }
    }
    return testing::wordsOf(text);
}

// Greedy decoding without the log-probability verdict, so the file and the stream are decoded
// alike: that verdict would make the file fall back to sampling and cut the stream's windows
// short (the early stop), and this test model is rarely confident.
DecodingOptions plainOptions() {
    DecodingOptions::Parameters parameters;
    parameters.temperatureFallbackCount = 0;
    parameters.logProbThreshold = std::nullopt;
    return DecodingOptions(parameters);
}

class StreamingTranscriber : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const fs::path checkpoint = testing::kShared / "models/tiny-en-synth";
        if (!fs::exists(checkpoint))
            return;
        model_ = std::make_unique<testing::ScratchFolder>();
        ml::WhisperConverter::convert(checkpoint, model_->path());
        facade_ = RararozUvu::create(
            RararozUvuConfig{.modelFolder = model_->path().string(), .verbose = false});
    }
    static void TearDownTestSuite() {
        facade_.reset();
        model_.reset();
    }
    void SetUp() override {
        if (!facade_)
            GTEST_SKIP() << "models/tiny-en-synth is not on this machine";
    }

    std::unique_ptr<AudioStreamTranscriber> transcriber(std::shared_ptr<AudioProcessing> processor,
                                                        bool useVAD, StateLog& log,
                                                        int requiredSegmentsForConfirmation = 2) {
        return std::make_unique<AudioStreamTranscriber>(
            facade_->audioEncoder(), facade_->featureExtractor(), facade_->segmentSeeker(),
            facade_->textDecoder(), facade_->tokenizer(), std::move(processor), plainOptions(),
            requiredSegmentsForConfirmation, /*silenceThreshold=*/0.3f,
            /*compressionCheckWindow=*/60, useVAD, log.callback());
    }

    // One session: `speech` and a second of silence after it go into the pipe source (the
    // default input); the session ends once a pass has started with all of the speech in.
    // Without the voice check, a pass starts whenever more than a second is new, so one starts
    // within the silence at the latest.
    static State session(PulseServer& server, AudioStreamTranscriber& transcriber,
                         const AudioProcessor& processor, const StateLog& log,
                         const std::vector<float>& speech, bool paced) {
        std::vector<float> audio = speech;
        audio.resize(speech.size() + 16000 + 1600, 0.0f);
        std::jthread running([&] { transcriber.startStreamTranscription(); });
        EXPECT_TRUE(waitFor([&] { return processor.hasAudioEngine(); }));
        server.writePipe(audio, paced);
        const bool heard = waitFor(
            [&] { return log.latest().lastBufferSize >= std::int64_t(speech.size()); }, 300s);
        EXPECT_TRUE(heard) << "passes took in " << log.latest().lastBufferSize << " of "
                           << speech.size() << " samples";
        transcriber.stopStreamTranscription();
        running.join();
        return log.latest();
    }

    // Which samples each pass took depends on when the capture thread and the passes ran; what
    // each pass made of them does not: the segments it confirmed and left read as the captured
    // samples it took, decoded from where it began.
    static void expectPassesReadAsTheCapture(std::span<const Pass> passes,
                                             const std::vector<float>& captured) {
        for (const Pass& pass : passes) {
            SCOPED_TRACE(::testing::Message() << pass.samples << " samples from " << pass.start);
            ASSERT_LE(pass.samples, std::int64_t(captured.size()));
            DecodingOptions fromStart = plainOptions();
            fromStart.clipTimestamps = {pass.start};
            const TranscriptionResults read = facade_->transcribe(
                std::vector<float>(captured.begin(), captured.begin() + pass.samples), fromStart,
                [&](const TranscriptionProgress& progress) {
                    return AudioStreamTranscriber::shouldStopEarly(progress, fromStart, 60);
                });
            ASSERT_FALSE(read.empty());
            std::vector<std::string> made = wordsOf(pass.confirmed);
            const std::vector<std::string> left = wordsOf(pass.unconfirmed);
            made.insert(made.end(), left.begin(), left.end());
            EXPECT_EQ(made, wordsOf(read.front()->segments()));
        }
    }

    static inline std::unique_ptr<testing::ScratchFolder> model_;
    static inline std::unique_ptr<RararozUvu> facade_;
};

TEST_F(StreamingTranscriber, SpeechWrittenInRealTimeReadsAsItsCaptureDoes) {
    const std::string file = (testing::kShared / "data/audio-synth/sample_000.wav").string();
    PulseServer server;
    ASSERT_EQ(server.pactl({"set-default-source", "pipe"}).exitCode, 0);
    auto processor = std::make_shared<AudioProcessor>();
    StateLog log;
    // Without the voice check: it may leave the end of the capture to no pass, and this test
    // waits for the pass that takes all of it in. The model hears two segments in it: with one
    // segment required behind it, the first is confirmed on the way.
    const auto streaming =
        transcriber(processor, /*useVAD=*/false, log, /*requiredSegmentsForConfirmation=*/1);
    const std::vector<float> speech = AudioProcessor::loadAudioAsFloatArray(file);
    const State state = session(server, *streaming, *processor, log, speech, /*paced=*/true);

    EXPECT_FALSE(state.isRecording);
    // The last pass may have ended before the stop, and the next turn is then waiting for more.
    EXPECT_TRUE(state.currentText.empty() || state.currentText == "Waiting for speech...")
        << state.currentText;
    // One energy per 0.1 s buffer: all of the speech is in, and the capture may have gone on a
    // buffer or two after the last one reached the state.
    EXPECT_GE(state.bufferEnergy.size(), speech.size() / 1600);
    EXPECT_LE(state.bufferEnergy.size(), processor->relativeEnergy().size());
    ASSERT_FALSE(state.confirmedSegments.empty());
    EXPECT_EQ(state.lastConfirmedSegmentEndSeconds, state.confirmedSegments.back().end);
    EXPECT_LE(state.unconfirmedSegments.size(), 1u);
    const std::vector<Pass> passes = log.passes();
    ASSERT_FALSE(passes.empty());
    expectPassesReadAsTheCapture(passes, processor->audioSamples());
    // The last pass took all of the speech in.
    EXPECT_GE(passes.back().samples, std::int64_t(speech.size()));
}

TEST_F(StreamingTranscriber, ARestartedSessionTranscribesItsNewCaptureFromTheStart) {
    const std::string file = (testing::kShared / "data/audio-synth/sample_001.wav").string();
    const std::vector<float> audio = AudioProcessor::loadAudioAsFloatArray(file);

    PulseServer server;
    ASSERT_EQ(server.pactl({"set-default-source", "pipe"}).exitCode, 0);
    auto processor = std::make_shared<AudioProcessor>();
    StateLog log;
    const auto streaming = transcriber(processor, /*useVAD=*/false, log);
    std::vector<float> longer = audio;
    longer.resize(audio.size() + 48000, 0.0f);
    longer.insert(longer.end(), audio.begin(), audio.end());
    session(server, *streaming, *processor, log, longer, /*paced=*/false);
    ASSERT_GE(log.latest().lastBufferSize, std::int64_t(longer.size()));
    const std::size_t earlierPasses = log.passes().size();

    // The new capture is shorter than the last: the pass bookkeeping must start again with it,
    // its first pass at its start.
    const State second = session(server, *streaming, *processor, log, audio, /*paced=*/false);
    EXPECT_GE(second.lastBufferSize, std::int64_t(audio.size()));
    EXPECT_LE(second.lastBufferSize, std::int64_t(audio.size()) + 16000 + 1600);
    EXPECT_LE(second.lastConfirmedSegmentEndSeconds, float(second.lastBufferSize) / 16000.0f);
    EXPECT_FALSE(wordsOf(second.unconfirmedSegments).empty());
    const std::vector<Pass> passes = log.passes();
    ASSERT_GT(passes.size(), earlierPasses);
    EXPECT_EQ(passes[earlierPasses].start, 0.0f);
    expectPassesReadAsTheCapture(std::span(passes).subspan(earlierPasses),
                                 processor->audioSamples());
}

// Counts the checks of the transcriber that found more than a second of new samples and no voice
// in them, from the shared log.
class SilentChecks {
public:
    SilentChecks() {
        vevidocore::Logging::shared().setLogLevel(vevidocore::Logging::LogLevel::debug);
        vevidocore::Logging::shared().setLoggingCallback([this](const std::string& line) {
            if (line == "No voice detected, skipping transcribe")
                ++count_;
        });
    }
    ~SilentChecks() {
        vevidocore::Logging::shared().setLoggingCallback({});
        vevidocore::Logging::shared().setLogLevel(vevidocore::Logging::LogLevel::none);
    }
    SilentChecks(const SilentChecks&) = delete;
    SilentChecks& operator=(const SilentChecks&) = delete;

    int count() const { return count_; }

private:
    std::atomic<int> count_{0};
};

TEST_F(StreamingTranscriber, SilenceWaitsForSpeech) {
    PulseServer server;
    ASSERT_EQ(server.pactl({"set-default-source", "pipe"}).exitCode, 0);
    auto processor = std::make_shared<AudioProcessor>();
    StateLog log;
    const SilentChecks checks;
    const auto streaming = transcriber(processor, /*useVAD=*/true, log);
    std::jthread running([&] { streaming->startStreamTranscription(); });
    ASSERT_TRUE(waitFor([&] { return processor->hasAudioEngine(); }));
    server.writePipe(std::vector<float>(3 * 16000, 0.0f), false);
    ASSERT_TRUE(waitFor([&] { return log.latest().bufferEnergy.size() == 30; }));
    // A few checks after the last buffer, none of which may start a pass on silence.
    const int before = checks.count();
    EXPECT_TRUE(waitFor([&] { return checks.count() >= before + 3; }));
    streaming->stopStreamTranscription();
    running.join();
    const State state = log.latest();
    EXPECT_EQ(state.currentText, "Waiting for speech...");
    EXPECT_EQ(state.lastBufferSize, 0);
    EXPECT_TRUE(state.unconfirmedSegments.empty());

    // Without a microphone a start only says so.
    setenv("PULSE_SERVER", "unix:/nonexistent/quillora", 1);
    streaming->startStreamTranscription();
    EXPECT_FALSE(log.latest().isRecording);
}

TEST(StreamingEarlyStop, CompressionAndLogProbabilityDecide) {
    DecodingOptions options;
    options.compressionRatioThreshold = 2.4f;
    options.logProbThreshold = -1.0f;
    const std::vector<std::int64_t> repeated(80, 440);
    std::vector<std::int64_t> varied;
    for (std::int64_t i = 0; i < 80; ++i)
        varied.push_back(1000 + i * 37);
    ASSERT_GT(TextUtilities::compressionRatio(std::span(repeated).last(60)), 2.4f);
    ASSERT_LT(TextUtilities::compressionRatio(std::span(varied).last(60)), 2.4f);

    struct Case {
        std::vector<std::int64_t> tokens;
        std::optional<float> avgLogprob;
        std::optional<float> compressionThreshold;
        std::optional<float> logProbThreshold;
        std::optional<bool> answer;
    };
    const Case cases[] = {
        {repeated, -0.1f, 2.4f, -1.0f, false},       // compresses too well
        {varied, -0.1f, 2.4f, -1.0f, std::nullopt},  // fine
        {varied, -2.0f, 2.4f, -1.0f, false},         // too unlikely
        {varied, -2.0f, 2.4f, std::nullopt, std::nullopt},
        {varied, std::nullopt, 2.4f, -1.0f, std::nullopt},
        {varied, -0.1f, std::nullopt, -1.0f, false},  // no threshold: any long window stops
        {std::vector<std::int64_t>(repeated.begin(), repeated.begin() + 60), -0.1f, 2.4f, -1.0f,
         std::nullopt},  // not more tokens than the window: not measured
    };
    for (const Case& c : cases) {
        options.compressionRatioThreshold = c.compressionThreshold;
        options.logProbThreshold = c.logProbThreshold;
        TranscriptionProgress progress;
        progress.tokens = c.tokens;
        progress.avgLogprob = c.avgLogprob;
        EXPECT_EQ(AudioStreamTranscriber::shouldStopEarly(progress, options, 60), c.answer)
            << c.tokens.size() << " tokens";
    }
}

}  // namespace
}  // namespace rararozuvu
