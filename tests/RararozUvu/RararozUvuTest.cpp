/*
 * Exercises the RararozUvu facade from end to end: building it from a configuration, the model
 * state changes it reports, transcription of arrays and files of many lengths, chunking long audio
 * at silences, cancellation, and the batch entry points. Most tests share the one loaded facade
 * from testing::loadedFacade(), so any callback a test sets there is cleared again before the test
 * ends. Tests about construction and loading build their own facades from tinyModelConfig with
 * load turned off. RecordingFacade overrides runTranscribeTask, so batch ordering, concurrency
 * bounds and callback routing can be checked without decoding anything. expectWellFormed holds the
 * rules that every result must keep, whatever the model produced.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "AudioFixtures.h"
#include "LogCapture.h"
#include "PipelineFixtures.h"
#include "rararozuvu/audio/AudioProcessor.h"
#include "rararozuvu/decoding/SuppressBlankFilter.h"
#include "rararozuvu/decoding/TextDecoder.h"
#include "vevidocore/CancellationError.h"

namespace rararozuvu {
namespace {

namespace fs = std::filesystem;
using testing::expectWhisperError;
using testing::quickOptions;
using vevidocore::ModelState;
using StateChange = std::pair<std::optional<ModelState>, ModelState>;

// Records every state change the facade reports.
struct StateLog {
    // The callback can run on whichever thread changes the state, so every access to changes goes
    // through this mutex.
    std::mutex mutex;
    std::vector<StateChange> changes;

    // The returned callback holds this log by pointer, and each call appends one (old, new) pair
    // under the lock.
    ModelStateCallback callback() {
        return [this](std::optional<ModelState> old, ModelState now) {
            std::lock_guard lock(mutex);
            changes.emplace_back(old, now);
        };
    }
    // Hands back the changes seen since the last take and leaves the log empty, so each comparison
    // covers only the step that was just run.
    std::vector<StateChange> take() {
        std::lock_guard lock(mutex);
        return std::exchange(changes, {});
    }
};

// What every result of a transcription must look like, whatever the model heard.
void expectWellFormed(const TranscriptionResult& result, std::int64_t sampleCount) {
    // The result text must come trimmed at both ends, and an empty text is allowed.
    const std::string text = result.text();
    if (!text.empty()) {
        EXPECT_NE(text.front(), ' ');
        EXPECT_NE(text.back(), ' ');
    }
    // Every facade checked with this helper has the English-only tiny model loaded, so "en" is the
    // only language expected.
    EXPECT_EQ(result.language(), "en");
    std::int64_t previousSeek = 0;
    std::int64_t expectedId = 0;
    // Segment ids count up from 0 with no gaps, and seeks never move backwards.
    for (const TranscriptionSegment& s : result.segments()) {
        EXPECT_EQ(s.id, expectedId++);
        EXPECT_GE(s.seek, previousSeek);
        // The max with 1 keeps the bound usable for empty audio: with 0 samples the limit becomes
        // 1, so any segment would need seek 0.
        EXPECT_LT(s.seek, std::max<std::int64_t>(sampleCount, 1));
        EXPECT_LE(s.start, s.end);
        // Seek is a sample index at 16000 samples per second. A segment at seek 480000 must start
        // no earlier than 30 s and end no later than 60 s, with 1 ms of slack for float rounding.
        EXPECT_GE(s.start, static_cast<float>(s.seek) / 16000.0f - 0.001f);
        EXPECT_LE(s.end, static_cast<float>(s.seek) / 16000.0f + 30.001f);
        // Each token carries exactly one log probability.
        EXPECT_EQ(s.tokenLogProbs.size(), s.tokens.size());
        previousSeek = s.seek;
    }
    const TranscriptionTimings timings = result.timings();
    // The input length is reported in seconds: 8000 samples give 0.5.
    EXPECT_DOUBLE_EQ(timings.inputAudioSeconds, static_cast<double>(sampleCount) / 16000.0);
    EXPECT_GE(timings.fullPipeline, 0.0);
}

TEST(RararozUvuFacade, ConstructionFollowsTheConfiguration) {
    // Given a folder, the models load before construction returns.
    RararozUvu& loaded = testing::loadedFacade();
    EXPECT_EQ(loaded.modelState(), ModelState::loaded);
    EXPECT_EQ(loaded.modelVariant(), ModelVariant::tinyEn);
    ASSERT_TRUE(loaded.tokenizer());
    EXPECT_EQ(loaded.textDecoder()->tokenizer(), loaded.tokenizer());
    EXPECT_FALSE(loaded.textDecoder()->isModelMultilingual());

    RararozUvuConfig config = testing::tinyModelConfig();
    // With load off, create returns with the models unloaded, so the rest of this block checks
    // configuration alone.
    config.load = false;
    // With no model loaded, downloadBase is what tokenizerFolder reports, as the check below
    // shows.
    config.downloadBase = "/base";
    auto decoder = std::make_shared<TextDecoder>();
    config.textDecoder = decoder;
    const std::vector<std::shared_ptr<LogitsFiltering>> filters{
        std::make_shared<SuppressBlankFilter>(testing::tinyTokenizer()->specialTokens(), 0)};
    // The filters given in the config end up on the supplied decoder, not on one the facade
    // builds.
    config.logitsFilters = filters;
    config.verbose = true;
    config.logLevel = vevidocore::Logging::LogLevel::debug;
    {
        // The scope ends idle before bare is created, because both of them write the process-wide
        // logging level.
        const auto idle = RararozUvu::create(config);
        EXPECT_EQ(idle->modelState(), ModelState::unloaded);
        EXPECT_FALSE(idle->tokenizer());
        EXPECT_EQ(idle->tokenizerFolder(), fs::path("/base"));
        EXPECT_EQ(idle->textDecoder(), decoder);
        EXPECT_EQ(decoder->logitsFilters(), filters);
        EXPECT_EQ(vevidocore::Logging::shared().logLevel(), vevidocore::Logging::LogLevel::debug);

        // setTokenizer passes the tokenizer on to the text decoder, and nullptr clears it there
        // too.
        idle->setTokenizer(testing::tinyTokenizer());
        EXPECT_EQ(decoder->tokenizer(), testing::tinyTokenizer());
        idle->setTokenizer(nullptr);
        EXPECT_FALSE(decoder->tokenizer());
    }

    // Not verbose: the shared level is none whatever level was asked for. No folder and no
    // download: nothing to load from.
    const auto bare = RararozUvu::create(RararozUvuConfig{
        .verbose = false, .logLevel = vevidocore::Logging::LogLevel::debug, .download = false});
    // The shared level is global, so this also shows that bare's create overwrote the debug level
    // that idle's config had set.
    EXPECT_EQ(vevidocore::Logging::shared().logLevel(), vevidocore::Logging::LogLevel::none);
    EXPECT_FALSE(bare->modelFolder());
    // With no folder and no download, loadModels throws instead of reporting a state change.
    expectWhisperError([&] { bare->loadModels(); }, WhisperError::Case::modelsUnavailable,
                       "Model folder is not set.");
}

TEST(RararozUvuFacade, StateCallbacksFollowPrewarmLoadAndUnload) {
    RararozUvuConfig config = testing::tinyModelConfig();
    config.load = false;
    const auto facade = RararozUvu::create(config);
    StateLog log;
    // The callback is set before the first call, so every transition is recorded.
    facade->setModelStateCallback(log.callback());

    // Unloading a facade that is already unloaded still reports both steps and ends where it
    // began.
    facade->unloadModels();
    EXPECT_EQ(log.take(),
              (std::vector<StateChange>{{ModelState::unloaded, ModelState::unloading},
                                        {ModelState::unloading, ModelState::unloaded}}));

    facade->prewarmModels();
    EXPECT_EQ(log.take(),
              (std::vector<StateChange>{{ModelState::unloaded, ModelState::prewarming},
                                        {ModelState::prewarming, ModelState::prewarmed}}));
    // Prewarming alone sets no tokenizer and keeps no encoder model.
    EXPECT_FALSE(facade->tokenizer());
    // A dynamic_cast to a reference throws std::bad_cast when the type does not match, so a wrong
    // type fails this test instead of dereferencing null.
    EXPECT_FALSE(dynamic_cast<WhisperMLModel&>(*facade->audioEncoder()).model());

    facade->loadModels();
    // The load starts from prewarmed, not from unloaded.
    EXPECT_EQ(log.take(), (std::vector<StateChange>{{ModelState::prewarmed, ModelState::loading},
                                                    {ModelState::loading, ModelState::loaded}}));
    const TranscriptionTimings timings = facade->currentTimings();
    EXPECT_GT(timings.decoderSpecializationTime, 0.0);
    EXPECT_GT(timings.encoderLoadTime, 0.0);
    // modelLoading includes the prewarm time, so it can never be smaller.
    EXPECT_GE(timings.modelLoading, timings.prewarmLoadTime);
    EXPECT_GT(timings.tokenizerLoadTime, 0.0);

    facade->unloadModels();
    EXPECT_EQ(log.take(),
              (std::vector<StateChange>{{ModelState::loaded, ModelState::unloading},
                                        {ModelState::unloading, ModelState::unloaded}}));
    // Unloading frees the decoder's model but keeps the tokenizer, which the next load then
    // reuses.
    EXPECT_FALSE(dynamic_cast<WhisperMLModel&>(*facade->textDecoder()).model());
    EXPECT_TRUE(facade->tokenizer());

    // A transcription finds the models unloaded and loads them; the tokenizer stays as it was.
    const auto tokenizer = facade->tokenizer();
    {
        // Debug lines are captured so that the skip message can be found.
        testing::LogCapture lines(vevidocore::Logging::LogLevel::debug);
        // 100 samples are far less than one window, so the run is mostly the implicit load.
        facade->transcribe(std::vector<float>(100), quickOptions());
        EXPECT_NE(std::find(lines.lines.begin(), lines.lines.end(),
                            "Tokenizer already exists on RararozUvu, skipping load"),
                  lines.lines.end());
    }
    // A transcription on an unloaded facade loads the models first, reporting unloaded, then
    // loading, then loaded.
    EXPECT_EQ(log.take(), (std::vector<StateChange>{{ModelState::unloaded, ModelState::loading},
                                                    {ModelState::loading, ModelState::loaded}}));
    EXPECT_EQ(facade->tokenizer(), tokenizer);

    // clearState resets the timings but leaves the models loaded.
    facade->clearState();
    EXPECT_EQ(facade->currentTimings().modelLoading, 0.0);
    // pipelineStart goes back to its default-constructed value.
    EXPECT_EQ(facade->currentTimings().pipelineStart, TranscriptionTimings{}.pipelineStart);
    EXPECT_EQ(facade->modelState(), ModelState::loaded);
}

TEST(RararozUvuFacade, FailedLoadsStayLoadingAndTryAgain) {
    const testing::ScratchFolder folder;
    const fs::path model = testing::tinyModelFolder();
    const fs::path withoutEncoder = folder.path() / "without-encoder";
    fs::create_directories(withoutEncoder);
    // This folder links the mel and decoder bundles but has no encoder bundle, so loading gets
    // past the first model and fails on the encoder.
    for (const char* bundle : {"MelSpectrogram.mlmodelc", "TextDecoder.mlmodelc"}) {
        fs::create_directory_symlink(model / bundle, withoutEncoder / bundle);
    }
    // The empty scratch folder fails at MelSpectrogram and withoutEncoder fails at AudioEncoder,
    // which shows the feature extractor is loaded before the encoder.
    const struct {
        fs::path folder;
        std::string message;
    } cases[] = {
        {folder.path(),
         "Model file not found at " + (folder.path() / "MelSpectrogram.mlmodelc").string()},
        {withoutEncoder,
         "Model file not found at " + (withoutEncoder / "AudioEncoder.mlmodelc").string()},
    };
    for (const auto& c : cases) {
        RararozUvuConfig config = testing::tinyModelConfig();
        config.modelFolder = c.folder.string();
        config.load = false;
        const auto facade = RararozUvu::create(config);
        StateLog log;
        facade->setModelStateCallback(log.callback());
        // The second attempt fails with the same message. Its change from loading to loading shows
        // that a failed load leaves the state at loading, so the next call tries again.
        for (int attempt = 0; attempt < 2; ++attempt) {
            expectWhisperError([&] { facade->transcribe(std::vector<float>(100)); },
                               WhisperError::Case::modelsUnavailable, c.message);
        }
        EXPECT_EQ(log.take(),
                  (std::vector<StateChange>{{ModelState::unloaded, ModelState::loading},
                                            {ModelState::loading, ModelState::loading}}));
        // No model is kept from the failed load: even where the mel bundle exists, the feature
        // extractor holds none.
        EXPECT_FALSE(dynamic_cast<WhisperMLModel&>(*facade->featureExtractor()).model());
    }
}

TEST(RararozUvuFacade, TranscribesArraysOfEveryLength) {
    RararozUvu& facade = testing::loadedFacade();
    // Up to 16000 samples (1 s) no window is encoded and the result is empty. 480000 samples fill
    // exactly one 30 s window, and 500000 spill into a second.
    const struct {
        std::int64_t samples;
        int minimumWindows;
        int maximumWindows;
    } cases[] = {
        {0, 0, 0}, {8000, 0, 0}, {16000, 0, 0}, {480000, 1, 1}, {500000, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        // The progress is kept from before the run to check that the run finished it and that the
        // facade then replaced it.
        const std::shared_ptr<Progress> before = facade.progress();
        const TranscriptionResults results =
            facade.transcribe(testing::quietNoise(c.samples), quickOptions());
        ASSERT_EQ(results.size(), 1u);
        expectWellFormed(*results[0], c.samples);
        const double windows = results[0]->timings().totalEncodingRuns;
        EXPECT_GE(windows, c.minimumWindows);
        EXPECT_LE(windows, c.maximumWindows);
        if (c.minimumWindows == 0) {
            EXPECT_EQ(results[0]->text(), "");
            EXPECT_TRUE(results[0]->segments().empty());
        }
        // The run finished the facade's progress, which is then replaced for the next one.
        EXPECT_TRUE(before->isFinished());
        EXPECT_NE(facade.progress(), before);
    }
}

TEST(RararozUvuFacade, TranscribesFilesOfEveryLength) {
    RararozUvu& facade = testing::loadedFacade();
    const testing::ScratchFolder folder;
    const std::vector<std::int64_t> lengths{0, 8000, 480000, 500000};
    std::vector<std::string> paths;
    for (std::int64_t length : lengths) {
        paths.push_back(folder.file("audio-" + std::to_string(length) + ".wav"));
        testing::writeWav(paths.back(), 16000, {testing::quietNoise(length)});
    }
    // The missing file sits at index 1, so outcomes[1] is the failure and the lengths skip that
    // index.
    paths.insert(paths.begin() + 1, folder.file("missing.wav"));

    std::vector<TranscriptionState> states;
    // This is the shared facade, so the callback is cleared again at the end of the test.
    facade.setTranscriptionStateCallback([&](TranscriptionState s) { states.push_back(s); });
    // Each file is handed on as it finishes, the one that does not load too.
    std::mutex finishedMutex;
    std::map<std::size_t, bool> finished;
    const std::vector<TranscriptionOutcome> outcomes = facade.transcribeWithResults(
        paths, quickOptions(), {}, [&](std::size_t i, const TranscriptionOutcome& outcome) {
            std::lock_guard lock(finishedMutex);
            EXPECT_TRUE(finished.emplace(i, outcome.isSuccess()).second) << i;
        });
    ASSERT_EQ(outcomes.size(), paths.size());
    ASSERT_EQ(finished.size(), paths.size());
    for (const auto& [i, success] : finished) {
        EXPECT_EQ(success, outcomes[i].isSuccess()) << i;
    }
    // States are reported once for the whole batch, not once for each file.
    EXPECT_EQ(states, (std::vector<TranscriptionState>{TranscriptionState::convertingAudio,
                                                       TranscriptionState::transcribing,
                                                       TranscriptionState::finished}));
    EXPECT_TRUE(outcomes[1].isFailure());
    EXPECT_NE(outcomes[1].errorDescription().find("missing.wav"), std::string::npos);
    // length counts only successful outcomes, so outcomes[2] pairs with lengths[1] = 8000.
    for (std::size_t i = 0, length = 0; i < outcomes.size(); ++i) {
        if (i == 1)
            continue;
        ASSERT_TRUE(outcomes[i].isSuccess()) << outcomes[i].errorDescription();
        ASSERT_EQ(outcomes[i].get().size(), 1u);
        expectWellFormed(*outcomes[i].get()[0], lengths[length++]);
    }

    // One file: the state reports end with finished; a file that does not load ends them after
    // the first.
    states.clear();
    // paths[0] holds 0 samples, so the text is empty, yet all three states are still reported.
    const auto first = facade.transcribeFirst(paths[0], quickOptions());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text(), "");
    EXPECT_EQ(states.size(), 3u);
    states.clear();
    // The missing file throws after convertingAudio and before any other state.
    EXPECT_THROW(facade.transcribe(paths[1], quickOptions()), WhisperError);
    EXPECT_EQ(states, std::vector<TranscriptionState>{TranscriptionState::convertingAudio});
    facade.setTranscriptionStateCallback({});
}

TEST(RararozUvuFacade, ChunksLongAudioAtSilences) {
    RararozUvu& facade = testing::loadedFacade();
    // Speech-like tone with one silence around sample 400000.
    std::vector<float> audio = testing::tone(600000);
    // The silence spans 23.75 s to 26.25 s. The 600000 samples are more than one 30 s window, so
    // the cut has to fall inside this silence.
    std::fill(audio.begin() + 380000, audio.begin() + 420000, 0.0f);
    std::vector<std::int64_t> seeks;
    std::mutex mutex;
    // Segments may arrive from chunk workers on other threads, hence the lock.
    facade.setSegmentDiscoveryCallback([&](const std::vector<TranscriptionSegment>& segments) {
        std::lock_guard lock(mutex);
        for (const TranscriptionSegment& s : segments)
            seeks.push_back(s.seek);
    });

    DecodingOptions::Parameters chunked;
    chunked.chunkingStrategy = ChunkingStrategy::vad;
    const TranscriptionResults results = facade.transcribe(audio, quickOptions(chunked));
    facade.setSegmentDiscoveryCallback({});
    ASSERT_EQ(results.size(), 2u);
    // The first chunk starts at 0 s, and the second carries its cut in seconds as its seekTime.
    EXPECT_EQ(results[0]->seekTime(), 0.0f);
    ASSERT_TRUE(results[1]->seekTime());
    const float cut = *results[1]->seekTime();
    EXPECT_GT(cut, 380000 / 16000.0f);
    EXPECT_LT(cut, 420000 / 16000.0f);
    // Segments of the second chunk are moved onto the whole audio's timeline: their seeks and
    // starts are at or past the cut.
    for (const TranscriptionSegment& s : results[1]->segments()) {
        EXPECT_GE(s.seek, static_cast<std::int64_t>(cut * 16000.0f));
        EXPECT_GE(s.start, cut);
    }
    // The callback heard the segments on the whole audio's timeline too.
    std::sort(seeks.begin(), seeks.end());
    // A second chunk with no segments adds no seeks, so the check would have nothing to look at.
    if (!results[1]->segments().empty()) {
        EXPECT_GE(seeks.back(), 380000);
    }

    // One window exactly is not chunked.
    const TranscriptionResults whole =
        facade.transcribe(testing::quietNoise(480000), quickOptions(chunked));
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_FALSE(whole[0]->seekTime());
}

// A file is cut on the stream and each piece read as it is transcribed, several at once: the
// results are those of its samples chunked in memory.
TEST(RararozUvuFacade, ChunksAFileAsItsSamples) {
    RararozUvu& facade = testing::loadedFacade();
    std::vector<float> audio = testing::tone(1300000);
    // Two pauses of 40000 samples each give three pieces.
    for (const std::ptrdiff_t pause : {380000, 830000})
        std::fill(audio.begin() + pause, audio.begin() + pause + 40000, 0.0f);
    const testing::ScratchFolder folder;
    const std::string path = folder.file("long.wav");
    testing::writeWav(path, 16000, {audio});

    DecodingOptions::Parameters chunked;
    chunked.chunkingStrategy = ChunkingStrategy::vad;
    const TranscriptionResults fromFile = facade.transcribe(path, quickOptions(chunked));
    const TranscriptionResults fromSamples =
        facade.transcribe(AudioProcessor::loadAudioAsFloatArray(path), quickOptions(chunked));
    ASSERT_EQ(fromFile.size(), 3u);
    ASSERT_EQ(fromFile.size(), fromSamples.size());
    // Whole segments are compared with exact float equality, so the timestamps from the file must
    // match those from the samples bit for bit.
    const auto segmentsOf = [](const TranscriptionResult& result) {
        std::vector<std::tuple<std::int64_t, float, float, std::string>> segments;
        for (const TranscriptionSegment& s : result.segments())
            segments.emplace_back(s.seek, s.start, s.end, s.text);
        return segments;
    };
    for (std::size_t i = 0; i < fromFile.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fromFile[i]->seekTime(), fromSamples[i]->seekTime());
        EXPECT_EQ(fromFile[i]->text(), fromSamples[i]->text());
        EXPECT_EQ(segmentsOf(*fromFile[i]), segmentsOf(*fromSamples[i]));
    }

    // Cut short after its samples were counted, the file fails whole: the pieces past the cut are
    // not passed over as pieces that failed.
    facade.setTranscriptionStateCallback([&](TranscriptionState state) {
        // By the time transcribing is reported the file has been measured. Shrinking it then
        // leaves later pieces reading past its new end.
        if (state == TranscriptionState::transcribing)
            fs::resize_file(path, 44 + 2 * 1000000);
    });
    std::string message;
    // If no WhisperError is thrown, message stays empty and the find check below fails.
    try {
        facade.transcribe(path, quickOptions(chunked));
    } catch (const WhisperError& error) {
        message = error.message();
    }
    facade.setTranscriptionStateCallback({});
    EXPECT_NE(message.find("ended early"), std::string::npos) << message;
}

// A stop reaches every piece of a chunked transcription: asked for before, nothing runs; asked for
// while the first piece decodes, no later piece starts, and the run fails instead of returning
// the pieces that finished.
TEST(RararozUvuFacade, CancellationReachesEveryChunk) {
    RararozUvu& facade = testing::loadedFacade();
    std::vector<float> audio = testing::tone(600000);
    std::fill(audio.begin() + 380000, audio.begin() + 420000, 0.0f);
    DecodingOptions::Parameters chunked;
    chunked.chunkingStrategy = ChunkingStrategy::vad;
    // With one worker the pieces run one after another, so no second piece can have started when
    // the first one reports.
    chunked.concurrentWorkerCount = 1;

    std::stop_source early;
    // The stop is requested before the call, so the run throws without transcribing any piece.
    early.request_stop();
    EXPECT_THROW(facade.transcribe(audio, quickOptions(chunked), {}, {}, early.get_token()),
                 vevidocore::CancellationError);

    std::stop_source stop;
    std::mutex mutex;
    std::set<std::int64_t> piecesHeard;
    const TranscriptionCallback callback =
        [&](const TranscriptionProgress& progress) -> std::optional<bool> {
        std::lock_guard lock(mutex);
        piecesHeard.insert(progress.windowId);
        stop.request_stop();
        // nullopt leaves the stopping to the token rather than to the callback's return value.
        return std::nullopt;
    };
    EXPECT_THROW(facade.transcribe(audio, quickOptions(chunked), callback, {}, stop.get_token()),
                 vevidocore::CancellationError);
    // Only piece 0 ever reported, so no later piece started after the stop.
    EXPECT_EQ(piecesHeard, std::set<std::int64_t>{0});
}

TEST(RararozUvuFacade, StopsBeforeTheRunWhenCancelled) {
    RararozUvu& facade = testing::loadedFacade();
    const std::shared_ptr<Progress> before = facade.progress();
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(
        facade.transcribe(testing::quietNoise(20000), quickOptions(), {}, {}, stop.get_token()),
        vevidocore::CancellationError);
    // Even a run cancelled before it starts replaces the facade's progress.
    EXPECT_NE(facade.progress(), before);
}

TEST(RararozUvuFacade, LanguageDetectionNeedsAMultilingualModel) {
    RararozUvu& facade = testing::loadedFacade();
    // The English-only tiny model cannot detect a language, so the call fails as a decoding error.
    expectWhisperError([&] { facade.detectLangauge(testing::quietNoise(16000)); },
                       WhisperError::Case::decodingFailed,
                       "Language detection not supported for this model");
    // A path that does not exist fails as an audio load error instead.
    expectWhisperError([&] { facade.detectLanguage("/no/such.wav"); },
                       WhisperError::Case::loadAudioFailed,
                       "Resource path does not exist /no/such.wav");
}

// A facade whose transcription task is replaced: the batch forms' ordering, bounds and callbacks,
// without decoding anything.
class RecordingFacade : public RararozUvu {
public:
    using RararozUvu::RararozUvu;

    TranscriptionResults runTranscribeTask(const std::vector<float>& audioArray,
                                           const std::optional<DecodingOptions>&,
                                           const TranscriptionCallback& callback,
                                           const SegmentDiscoveryCallback& segmentCallback,
                                           std::stop_token) override {
        // Tracks the highest number of overlapping calls. On failure compare_exchange_weak reloads
        // seen, so the loop retries only while now is still the larger value.
        const int now = ++inFlight;
        for (int seen = maxInFlight.load();
             now > seen && !maxInFlight.compare_exchange_weak(seen, now);) {
        }
        // The sleep keeps the slot taken long enough for parallel calls to really overlap.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --inFlight;
        // The array of size 3, the third input in the batch test, fails before any callback runs.
        if (audioArray.size() == 3)
            throw WhisperError::transcriptionFailed("three");
        if (callback) {
            TranscriptionProgress progress;
            // The batch test sees each input's index as windowId, not 99, so the facade overwrites
            // this value.
            progress.windowId = 99;
            progress.text = std::to_string(audioArray.size());
            callback(progress);
        }
        TranscriptionSegment segment;
        // The batch adds each input's seek offset to this 10, giving 110 for offset 100.
        segment.seek = 10;
        if (segmentCallback)
            segmentCallback({segment});
        // The text is the array's size, so each outcome shows which input it came from.
        return {std::make_shared<TranscriptionResult>(std::to_string(audioArray.size()),
                                                      std::vector<TranscriptionSegment>{segment},
                                                      "en", TranscriptionTimings{}, std::nullopt)};
    }

    std::atomic<int> inFlight{0};
    std::atomic<int> maxInFlight{0};
};

TEST(RararozUvuFacade, BatchesRunBoundedAndAnswerInOrder) {
    const auto facade =
        RararozUvu::create<RecordingFacade>(RararozUvuConfig{.verbose = false, .download = false});
    std::vector<std::vector<float>> arrays;
    // Zero-filled arrays of sizes 1 to 5; a size stands for the input's position plus one.
    for (std::size_t n = 1; n <= 5; ++n)
        arrays.emplace_back(n);

    DecodingOptions::Parameters two;
    two.concurrentWorkerCount = 2;
    std::mutex mutex;
    std::set<std::pair<std::string, std::int64_t>> reports;
    const TranscriptionCallback callback =
        [&](const TranscriptionProgress& p) -> std::optional<bool> {
        std::lock_guard lock(mutex);
        reports.emplace(p.text, p.windowId);
        return std::nullopt;
    };
    std::vector<std::int64_t> seeks;
    facade->setSegmentDiscoveryCallback([&](const std::vector<TranscriptionSegment>& s) {
        std::lock_guard lock(mutex);
        seeks.push_back(s[0].seek);
    });
    // Offsets 100 to 500 are added to the segment seeks of the matching input.
    const std::vector<TranscriptionOutcome> outcomes = facade->transcribeWithOptions(
        arrays, std::vector<std::optional<DecodingOptions>>(5, DecodingOptions(two)),
        std::vector<std::int64_t>{100, 200, 300, 400, 500}, callback);
    ASSERT_EQ(outcomes.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        // Index 2 is the array of size 3, whose thrown message becomes the outcome's description.
        if (i == 2) {
            EXPECT_EQ(outcomes[i].errorDescription(), "three");
            continue;
        }
        ASSERT_TRUE(outcomes[i].isSuccess());
        EXPECT_EQ(outcomes[i].get()[0]->text(), std::to_string(i + 1));
    }
    // With two workers, no more than two calls ever overlapped.
    EXPECT_LE(facade->maxInFlight.load(), 2);
    EXPECT_EQ(reports, (std::set<std::pair<std::string, std::int64_t>>{
                           {"1", 0}, {"2", 1}, {"4", 3}, {"5", 4}}));
    std::sort(seeks.begin(), seeks.end());
    EXPECT_EQ(seeks, (std::vector<std::int64_t>{110, 210, 410, 510}));

    // Worker counts 0 and 1 give one at a time; no arrays, or a negative count, give nothing.
    facade->maxInFlight = 0;
    DecodingOptions::Parameters one;
    one.concurrentWorkerCount = 1;
    DecodingOptions::Parameters unbounded;
    unbounded.concurrentWorkerCount = 0;
    // With options giving 0 and 1 workers, the calls never overlapped.
    EXPECT_EQ(facade
                  ->transcribeWithOptions({arrays[0], arrays[1]},
                                          {DecodingOptions(unbounded), DecodingOptions(one)})
                  .size(),
              2u);
    EXPECT_EQ(facade->maxInFlight.load(), 1);
    DecodingOptions::Parameters negative;
    negative.concurrentWorkerCount = -1;
    // A negative worker count gives an empty result, not failed outcomes.
    EXPECT_TRUE(facade
                    ->transcribeWithOptions(arrays, std::vector<std::optional<DecodingOptions>>(
                                                        5, DecodingOptions(negative)))
                    .empty());
    EXPECT_TRUE(facade->transcribeWithResults(std::vector<std::vector<float>>{}).empty());

    // Unbalanced counts give one failure outcome carrying the message, not an exception.
    const struct {
        std::size_t options;
        std::optional<std::vector<std::int64_t>> offsets;
        const char* message;
    } unbalanced[] = {
        {2, std::nullopt, "The number of audio arrays and decoding options must be balanced."},
        {5, std::vector<std::int64_t>{1},
         "The number of audio arrays and seek offset indexes must be balanced."},
    };
    for (const auto& c : unbalanced) {
        const auto failed = facade->transcribeWithOptions(
            arrays, std::vector<std::optional<DecodingOptions>>(c.options), c.offsets);
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].errorDescription(), c.message);
    }
    // transcribe keeps one entry per array and leaves the failed one null.
    EXPECT_EQ(facade->transcribe(arrays).size(), 5u);
    EXPECT_FALSE(facade->transcribe(arrays)[2]);
}

TEST(RararozUvuFacade, SegmentCallbackArgumentWinsOverTheFacades) {
    const auto facade =
        RararozUvu::create<RecordingFacade>(RararozUvuConfig{.verbose = false, .download = false});
    int facadeCalls = 0;
    int argumentCalls = 0;
    facade->setSegmentDiscoveryCallback(
        [&](const std::vector<TranscriptionSegment>&) { ++facadeCalls; });
    // A segment callback passed as an argument is used in place of the facade's own. Without one,
    // as in the next call, the facade's callback is used.
    facade->transcribe(std::vector<float>(1), std::nullopt, {},
                       [&](const std::vector<TranscriptionSegment>&) { ++argumentCalls; });
    EXPECT_EQ(argumentCalls, 1);
    EXPECT_EQ(facadeCalls, 0);
    facade->transcribe(std::vector<float>(1));
    EXPECT_EQ(facadeCalls, 1);
}

}  // namespace
}  // namespace rararozuvu
