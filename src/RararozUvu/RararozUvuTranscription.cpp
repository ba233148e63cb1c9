// The transcription entry points of the speech facade: single runs, files, language detection,
// and the chunked and batch paths that run transcriptions in parallel.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>

#include "rararozuvu/RararozUvu.h"
#include "rararozuvu/audio/AudioProcessor.h"
#include "rararozuvu/audio/EnergyVAD.h"
#include "rararozuvu/audio/VADAudioChunker.h"
#include "rararozuvu/decoding/GreedyTokenSampler.h"
#include "rararozuvu/results/WhisperError.h"
#include "vevidocore/CancellationError.h"
#include "vevidocore/Stopwatch.h"

namespace rararozuvu {

using vevidocore::Logging;
using vevidocore::ModelState;
using vevidocore::Stopwatch;

namespace {

// True for any shared log level other than none.
bool sharedLoggerIsOn() {
    return Logging::shared().logLevel() != Logging::LogLevel::none;
}

// Runs body(i) for every i below `count` on at most `workers` threads, and returns when all are
// done. The body must not throw.
template <class Body>
void runConcurrently(std::size_t count, std::size_t workers, Body&& body) {
    std::atomic<std::size_t> next{0};
    // Each jthread joins in its destructor, so leaving the function waits for every worker.
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
        threads.emplace_back([&] {
            // The atomic post-increment hands each index to exactly one thread; example: count 5
            // with 2 workers gives indices 0 to 4, each run once, in the order they were taken.
            for (std::size_t i = next++; i < count; i = next++)
                body(i);
        });
    }
}

// Threads for one batch: every array of it may be in flight, but a thread per array of a large
// unbounded batch would only contend for the same cores.
std::size_t workerThreadsFor(std::size_t batchSize) {
    // hardware_concurrency may report 0, so at least one core is assumed.
    const std::size_t cores = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
    // Example: a batch of 100 on 8 cores gets 8 threads, and on 2 cores gets 4; a batch of 3 gets
    // 3.
    return std::min(batchSize, std::max<std::size_t>(cores, 4));
}

// The chunker of the vad path: `detector`, else an energy detector of 0.1 s frames.
VADAudioChunker vadChunker(std::shared_ptr<const VoiceActivityDetector> detector) {
    if (!detector)
        detector = std::make_shared<EnergyVAD>(16000, 1600, 0, 0.02f);
    // The chunker reads 16 kHz audio, the same rate as the detector built above.
    return VADAudioChunker(16000, std::move(detector));
}

// Every piece is a unit of the facade's progress.
void countChunks(Progress& progress, std::size_t count) {
    Logging::debug(fmt::format("Found {} VAD chunks", count));
    // The total is only ever raised, never lowered, so each piece's child progress counts as one
    // unit of the parent.
    progress.setTotalUnitCount(
        std::max(static_cast<std::int64_t>(count), progress.totalUnitCount()));
}

void logResults(const std::optional<DecodingOptions>& decodeOptions,
                const TranscriptionResults& results) {
    // Nothing is logged unless options are given with verbose set; the segments of each result are
    // logged after its index.
    if (decodeOptions && decodeOptions->verbose) {
        Logging::info(fmt::format("Total Transcription Results: {}", results.size()));
        for (std::size_t i = 0; i < results.size(); ++i) {
            Logging::debug(fmt::format("[Result {}]", i));
            results[i]->logSegments();
        }
    }
}

}  // namespace

// The callback is read once into a local, and an empty one makes the report a no-op.
void RararozUvu::reportTranscriptionState(TranscriptionState state) {
    if (const TranscriptionStateCallback callback = transcriptionStateCallback())
        callback(state);
}

void RararozUvu::loadModelsIfNeeded() {
    // Parallel transcriptions that find the models unloaded wait for one load instead of each
    // loading the same stages at once.
    std::lock_guard lock(loadMutex_);
    // The state is checked again under the lock, so threads that waited behind a load find the
    // models loaded and skip loading.
    if (modelState() != ModelState::loaded)
        loadModels(false);
}

// Every run gets a task of its own, built from the facade's current stages, timings and the given
// child progress.
std::unique_ptr<TranscribeTask> RararozUvu::setupTranscribeTask(
    TranscriptionTimings currentTimings, std::shared_ptr<Progress> progress,
    std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<AudioEncoding> audioEncoder,
    std::shared_ptr<FeatureExtracting> featureExtractor,
    std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder,
    std::shared_ptr<const WhisperTokenizer> tokenizer) {
    return std::make_unique<TranscribeTask>(currentTimings, std::move(progress),
                                            std::move(audioProcessor), std::move(audioEncoder),
                                            std::move(featureExtractor), std::move(segmentSeeker),
                                            std::move(textDecoder), std::move(tokenizer));
}

TranscriptionResults RararozUvu::runTranscribeTask(
    const std::vector<float>& audioArray, const std::optional<DecodingOptions>& decodeOptions,
    const TranscriptionCallback& callback, const SegmentDiscoveryCallback& segmentCallback,
    std::stop_token stop) {
    // Arrays go through the same source-based path as files.
    ArrayAudioSource audio(audioArray);
    return runTranscribeTaskOn(audio, decodeOptions, callback, segmentCallback, std::move(stop));
}

TranscriptionResults RararozUvu::runTranscribeTaskOn(
    AudioSource& audio, const std::optional<DecodingOptions>& decodeOptions,
    const TranscriptionCallback& callback, const SegmentDiscoveryCallback& segmentCallback,
    std::stop_token stop) {
    // Models are loaded before the tokenizer is read, so a first call on an unloaded facade does
    // not fail here before any load.
    loadModelsIfNeeded();
    std::shared_ptr<const WhisperTokenizer> currentTokenizer = tokenizer();
    if (!currentTokenizer)
        throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");

    // The progress is replaced only if it is still the one this run used, so a newer progress set
    // by a parallel run is left alone.
    const auto replaceProgress = [this](const std::shared_ptr<Progress>& finished) {
        std::lock_guard lock(mutex_);
        if (progress_ == finished)
            progress_ = Progress::make();
    };
    // The parent is captured once so that the finish check and the replacement refer to the same
    // object.
    const std::shared_ptr<Progress> parent = progress();
    try {
        // Checked before any child is attached, so a run cancelled up front adds nothing to the
        // progress.
        if (stop.stop_requested())
            throw vevidocore::CancellationError();
        const std::shared_ptr<Progress> child = Progress::make();
        // Example: a fresh parent with total 0 is raised to 1; a parent already counting 5 chunks
        // keeps 5.
        parent->setTotalUnitCount(std::max<std::int64_t>(1, parent->totalUnitCount()));
        parent->addChild(child, 1);

        std::unique_ptr<TranscribeTask> task = setupTranscribeTask(
            currentTimings(), child, audioProcessor(), audioEncoder(), featureExtractor(),
            segmentSeeker(), textDecoder(), std::move(currentTokenizer));
        task->setSegmentDiscoveryCallback(segmentCallback);
        std::shared_ptr<TranscriptionResult> result =
            task->run(audio, decodeOptions, callback, stop);

        if (decodeOptions && decodeOptions->verbose)
            result->logTimings();
        // The facade progress is swapped for a fresh one only once all units are done, so the next
        // call starts from zero.
        if (parent->isFinished())
            replaceProgress(parent);
        return {std::move(result)};
    } catch (const vevidocore::CancellationError&) {
        // A cancelled run always resets the progress, finished or not, and the cancellation still
        // reaches the caller.
        replaceProgress(parent);
        throw;
    }
}

TranscriptionResults RararozUvu::transcribe(const std::vector<float>& audioArray,
                                            const std::optional<DecodingOptions>& decodeOptions,
                                            const TranscriptionCallback& callback,
                                            const SegmentDiscoveryCallback& segmentCallback,
                                            std::stop_token stop) {
    const std::int64_t samplesPerWindow = windowSamples();
    TranscriptionResults results;
    // The vad path is taken only for audio longer than one window; anything shorter, or any other
    // strategy, runs as one task.
    if (decodeOptions && decodeOptions->chunkingStrategy == ChunkingStrategy::vad &&
        static_cast<std::int64_t>(audioArray.size()) > samplesPerWindow) {
        ArrayAudioSource source(audioArray);
        results = transcribeChunked(source, *decodeOptions, callback, samplesPerWindow, stop);
    } else {
        results =
            runTranscribeTask(audioArray, decodeOptions, callback,
                              segmentCallback ? segmentCallback : segmentDiscoveryCallback(), stop);
    }
    logResults(decodeOptions, results);
    return results;
}

TranscriptionResults RararozUvu::transcribeFile(FileAudioSource& audio,
                                                const std::optional<DecodingOptions>& decodeOptions,
                                                const TranscriptionCallback& callback,
                                                const SegmentDiscoveryCallback& segmentCallback,
                                                std::stop_token stop) {
    const std::int64_t samplesPerWindow = windowSamples();
    TranscriptionResults results;
    if (decodeOptions && decodeOptions->chunkingStrategy == ChunkingStrategy::vad &&
        audio.sampleCount() > samplesPerWindow) {
        // Files use the same chunking rule as arrays, but read their pieces from the source
        // instead of holding all samples.
        results = transcribeChunked(audio, *decodeOptions, callback, samplesPerWindow, stop);
    } else {
        results = runTranscribeTaskOn(
            audio, decodeOptions, callback,
            segmentCallback ? segmentCallback : segmentDiscoveryCallback(), stop);
    }
    logResults(decodeOptions, results);
    return results;
}

std::shared_ptr<TranscriptionResult> RararozUvu::transcribeFirst(
    const std::vector<float>& audioArray, const std::optional<DecodingOptions>& decodeOptions,
    const TranscriptionCallback& callback, std::stop_token stop) {
    TranscriptionResults results = transcribe(audioArray, decodeOptions, callback, {}, stop);
    // An empty result list gives nullptr, not an error.
    return results.empty() ? nullptr : results.front();
}

TranscriptionResults RararozUvu::transcribeChunked(AudioSource& audio,
                                                   const DecodingOptions& decodeOptions,
                                                   const TranscriptionCallback& callback,
                                                   std::int64_t samplesPerWindow,
                                                   std::stop_token stop) {
    // A stop already requested aborts before the chunker reads any audio.
    if (stop.stop_requested())
        throw vevidocore::CancellationError();
    const std::vector<IndexRange> ranges =
        vadChunker(voiceActivityDetector()).findChunks(audio, samplesPerWindow, decodeOptions);
    countChunks(*progress(), ranges.size());

    // The merge needs only the pieces' offsets.
    std::vector<AudioChunk> chunks;
    std::vector<std::int64_t> offsets;
    for (const IndexRange& range : ranges) {
        // Chunks carry only the start index; their sample vectors stay empty.
        chunks.push_back({range.startIndex, {}});
        offsets.push_back(range.startIndex);
    }

    // Each piece is read by the worker that transcribes it, when the pieces before it have been
    // read: the source only moves forward, and holds no more than the pieces in flight. Workers
    // take their pieces in order, so the one whose turn it is never waits for a later one.
    std::mutex reading;
    std::condition_variable turn;
    std::size_t nextRead = 0;
    // A file that can no longer be read fails as a whole, as it does unchunked: it is not the
    // failure of one piece, which the merge would pass over.
    std::exception_ptr readFailure;
    std::vector<TranscriptionOutcome> outcomes = transcribeEach(
        ranges.size(), std::vector<std::optional<DecodingOptions>>(ranges.size(), decodeOptions),
        offsets, callback,
        [&](std::size_t i, const TranscriptionCallback& numbered,
            const SegmentDiscoveryCallback& segments) {
            std::vector<float> samples;
            bool abandoned = false;
            {
                std::unique_lock lock(reading);
                // Across batches nextRead keeps counting, so the first piece of a later batch
                // waits only for the last read of the batch before.
                turn.wait(lock, [&] { return nextRead == i; });
                // After a failed read or a stop, later pieces skip reading but still advance the
                // turn, so no worker is left waiting.
                if (!readFailure && !stop.stop_requested()) {
                    try {
                        audio.read(ranges[i].startIndex, ranges[i].endIndex - ranges[i].startIndex,
                                   samples);
                    } catch (...) {
                        readFailure = std::current_exception();
                    }
                }
                abandoned = readFailure || stop.stop_requested();
                ++nextRead;
            }
            // Every waiter is woken because only the one whose index equals nextRead can proceed,
            // and which thread that is is not known.
            turn.notify_all();
            if (abandoned)
                throw vevidocore::CancellationError();
            // A piece no longer than one window takes the single-task branch of transcribe, since
            // the vad branch needs more than a window.
            return transcribe(samples, decodeOptions, numbered, segments, stop);
        });
    // Cancellation is checked before the read failure, so a stop wins when both occurred.
    if (stop.stop_requested())
        throw vevidocore::CancellationError();
    if (readFailure)
        std::rethrow_exception(readFailure);
    // Failed pieces are dropped here; the rest are shifted by their start offsets.
    return AudioChunking::updateSeekOffsetsForResults(outcomes, chunks);
}

std::vector<TranscriptionOutcome> RararozUvu::transcribeWithOptions(
    const std::vector<std::vector<float>>& audioArrays,
    const std::vector<std::optional<DecodingOptions>>& decodeOptionsArray,
    const std::optional<std::vector<std::int64_t>>& seekOffsets,
    const TranscriptionCallback& callback, std::stop_token stop) {
    const auto unbalanced = [](const char* message) {
        // Mismatched inputs give a single failure outcome instead of throwing, whatever the number
        // of arrays.
        return std::vector<TranscriptionOutcome>{TranscriptionOutcome::failure(
            std::make_exception_ptr(WhisperError::transcriptionFailed(message)))};
    };
    if (audioArrays.size() != decodeOptionsArray.size()) {
        return unbalanced("The number of audio arrays and decoding options must be balanced.");
    }
    if (seekOffsets && seekOffsets->size() != audioArrays.size()) {
        return unbalanced("The number of audio arrays and seek offset indexes must be balanced.");
    }

    // Each array is transcribed with its own options; seek offsets, when given, shift the seek of
    // discovered segments.
    return transcribeEach(audioArrays.size(), decodeOptionsArray, seekOffsets, callback,
                          [&](std::size_t i, const TranscriptionCallback& numbered,
                              const SegmentDiscoveryCallback& segments) {
                              return transcribe(audioArrays[i], decodeOptionsArray[i], numbered,
                                                segments, stop);
                          });
}

std::vector<TranscriptionOutcome> RararozUvu::transcribeEach(
    std::size_t count, const std::vector<std::optional<DecodingOptions>>& decodeOptionsArray,
    const std::optional<std::vector<std::int64_t>>& seekOffsets,
    const TranscriptionCallback& callback, const TranscribeOne& one,
    const FileFinishedCallback& finished) {
    std::optional<std::int64_t> largest;
    for (const std::optional<DecodingOptions>& options : decodeOptionsArray) {
        // Items without options count as asking for 0 workers.
        const std::int64_t asked = options ? options->concurrentWorkerCount : 0;
        // The largest request among all items decides the batch size for the whole list.
        largest = std::max(largest.value_or(asked), asked);
    }
    const std::int64_t workers = largest.value_or(0);
    // A negative request runs nothing and returns an empty list, which callers must expect.
    if (workers < 0)
        return {};
    // Example: 10 items with a largest request of 4 run in batches of 4, 4 and 2; a request of 0
    // runs all 10 in one batch.
    const std::size_t batchSize = workers == 0 ? count : static_cast<std::size_t>(workers);

    std::vector<TranscriptionOutcome> outcomes;
    outcomes.reserve(count);
    // Batches run one after another, each waiting for all its items before the next starts.
    for (std::size_t batchStart = 0; batchStart < count; batchStart += batchSize) {
        const std::size_t batchEnd = std::min(count, batchStart + batchSize);
        // Slots are written by index, so outcomes keep input order whatever order the threads
        // finish in.
        std::vector<std::optional<TranscriptionOutcome>> batch(batchEnd - batchStart);
        runConcurrently(batch.size(), workerThreadsFor(batch.size()), [&](std::size_t i) {
            const std::size_t position = batchStart + i;
            TranscriptionCallback numbered;
            if (callback) {
                // The window id reported to the caller is replaced by the item's position in the
                // whole list, so progress from parallel items can be told apart.
                numbered = [&callback, position](const TranscriptionProgress& progress) {
                    TranscriptionProgress copy = progress;
                    copy.windowId = static_cast<std::int64_t>(position);
                    return callback(copy);
                };
            }
            // Without seek offsets, the facade's segment callback is taken as it stands when the
            // item starts.
            SegmentDiscoveryCallback segments = segmentDiscoveryCallback();
            if (seekOffsets) {
                // The facade callback is looked up on every call, and segments are shifted by the
                // item's offset before it sees them.
                segments = [this, offset = (*seekOffsets)[position]](
                               const std::vector<TranscriptionSegment>& found) {
                    std::vector<TranscriptionSegment> shifted = found;
                    for (TranscriptionSegment& segment : shifted)
                        segment.seek += offset;
                    if (const SegmentDiscoveryCallback facadeCallback =
                            segmentDiscoveryCallback()) {
                        facadeCallback(shifted);
                    }
                };
            }
            try {
                // Any exception, cancellation included, becomes a failure outcome for that item
                // alone, which keeps the body from throwing into runConcurrently.
                batch[i] = TranscriptionOutcome::success(one(position, numbered, segments));
            } catch (...) {
                batch[i] = TranscriptionOutcome::currentFailure();
            }
            // The finished callback runs on the worker thread as soon as that item is done, before
            // the rest of the batch.
            if (finished)
                finished(position, *batch[i]);
        });
        // Every slot has been filled once the batch's threads have joined.
        for (std::optional<TranscriptionOutcome>& outcome : batch)
            outcomes.push_back(std::move(*outcome));
    }
    return outcomes;
}

std::vector<TranscriptionOutcome> RararozUvu::transcribeWithResults(
    const std::vector<std::vector<float>>& audioArrays,
    const std::optional<DecodingOptions>& decodeOptions, const TranscriptionCallback& callback) {
    return transcribeWithOptions(
        audioArrays, std::vector<std::optional<DecodingOptions>>(audioArrays.size(), decodeOptions),
        std::nullopt, callback);
}

std::vector<std::optional<TranscriptionResults>> RararozUvu::transcribe(
    const std::vector<std::vector<float>>& audioArrays,
    const std::optional<DecodingOptions>& decodeOptions, const TranscriptionCallback& callback) {
    // Failures become empty optionals; their errors are not passed on.
    return toOptionalArrays(transcribeWithResults(audioArrays, decodeOptions, callback));
}

std::vector<TranscriptionOutcome> RararozUvu::transcribeWithResults(
    const std::vector<std::string>& audioPaths, const std::optional<DecodingOptions>& decodeOptions,
    const TranscriptionCallback& callback, const FileFinishedCallback& fileFinished) {
    const auto report = [this](TranscriptionState state) { reportTranscriptionState(state); };
    report(TranscriptionState::convertingAudio);
    const Stopwatch loading;
    // Every path is opened up front; each entry holds either a source or the error that prevented
    // opening it.
    std::vector<AudioProcessor::OpenResult> opened =
        AudioProcessor::openAudioFiles(audioPaths, audioInputConfig().channelMode);
    std::vector<FileAudioSource*> sources;
    std::vector<std::size_t> positions;  // of each source among the files
    for (std::size_t i = 0; i < opened.size(); ++i) {
        if (auto* source = std::get_if<std::unique_ptr<FileAudioSource>>(&opened[i])) {
            sources.push_back(source->get());
            positions.push_back(i);
        } else if (fileFinished) {
            fileFinished(i, TranscriptionOutcome::failure(
                                std::make_exception_ptr(std::get<WhisperError>(opened[i]))));
        }
    }
    const double seconds = loading.seconds();
    updateTimings([seconds](TranscriptionTimings& t) { t.audioLoading = seconds; });
    Logging::debug(fmt::format("Total Audio Loading and Converting Time: {}", seconds));

    report(TranscriptionState::transcribing);
    // Only the opened files are transcribed, all with the same options.
    std::vector<TranscriptionOutcome> transcribed = transcribeEach(
        sources.size(), std::vector<std::optional<DecodingOptions>>(sources.size(), decodeOptions),
        std::nullopt, callback,
        [&](std::size_t i, const TranscriptionCallback& numbered,
            const SegmentDiscoveryCallback& segments) {
            // No stop token is passed, so file batches cannot be cancelled midway.
            return transcribeFile(*sources[i], decodeOptions, numbered, segments, {});
        },
        [&](std::size_t i, const TranscriptionOutcome& outcome) {
            if (fileFinished)
                fileFinished(positions[i], outcome);
        });

    std::vector<TranscriptionOutcome> answer;
    answer.reserve(opened.size());
    std::size_t next = 0;
    // Results are laid back into path order: open errors where the file failed, transcriptions in
    // order for the rest.
    for (const AudioProcessor::OpenResult& open : opened) {
        if (const auto* error = std::get_if<WhisperError>(&open)) {
            answer.push_back(TranscriptionOutcome::failure(std::make_exception_ptr(*error)));
        } else if (next < transcribed.size()) {
            answer.push_back(std::move(transcribed[next++]));
        } else {
            // A negative worker count runs no transcription at all.
            answer.push_back(TranscriptionOutcome::failure(std::make_exception_ptr(
                WhisperError::transcriptionFailed("No transcription was run for this audio"))));
            // These files are reported here, since transcribeEach never ran them.
            if (fileFinished)
                fileFinished(answer.size() - 1, answer.back());
        }
    }
    // Finished is reported once the merged list is built, on both success and failure outcomes.
    report(TranscriptionState::finished);
    return answer;
}

std::vector<std::optional<TranscriptionResults>> RararozUvu::transcribe(
    const std::vector<std::string>& audioPaths, const std::optional<DecodingOptions>& decodeOptions,
    const TranscriptionCallback& callback) {
    return toOptionalArrays(transcribeWithResults(audioPaths, decodeOptions, callback));
}

TranscriptionResults RararozUvu::transcribe(const std::string& audioPath,
                                            const std::optional<DecodingOptions>& decodeOptions,
                                            const TranscriptionCallback& callback,
                                            std::stop_token stop) {
    const auto report = [this](TranscriptionState state) { reportTranscriptionState(state); };
    report(TranscriptionState::convertingAudio);
    const Stopwatch loading;
    // The loading time is recorded and logged whether or not the file opens.
    const auto recordLoading = [&] {
        const double seconds = loading.seconds();
        updateTimings([seconds](TranscriptionTimings& t) { t.audioLoading = seconds; });
        Logging::debug(fmt::format("Audio loading and convert time: {}", seconds));
        vevidocore::logCurrentMemoryUsage("Audio Loading and Convert");
    };
    std::unique_ptr<FileAudioSource> audio;
    try {
        // Opening failures propagate to the caller after the timing is recorded.
        audio = std::make_unique<FileAudioSource>(audioPath, audioInputConfig().channelMode);
    } catch (...) {
        recordLoading();
        throw;
    }
    recordLoading();

    report(TranscriptionState::transcribing);
    try {
        TranscriptionResults results = transcribeFile(*audio, decodeOptions, callback, {}, stop);
        report(TranscriptionState::finished);
        return results;
    } catch (...) {
        // Finished is reported even when transcription throws, so listeners always see the end
        // state.
        report(TranscriptionState::finished);
        throw;
    }
}

std::shared_ptr<TranscriptionResult> RararozUvu::transcribeFirst(
    const std::string& audioPath, const std::optional<DecodingOptions>& decodeOptions,
    const TranscriptionCallback& callback, std::stop_token stop) {
    TranscriptionResults results = transcribe(audioPath, decodeOptions, callback, stop);
    // An empty result list gives nullptr.
    return results.empty() ? nullptr : results.front();
}

RararozUvu::DetectedLanguage RararozUvu::detectLangauge(const std::vector<float>& audioArray) {
    // Unlike transcription, this path needs a multilingual decoder and raises decodingFailed
    // otherwise.
    loadModelsIfNeeded();
    const std::shared_ptr<TextDecoding> decoder = textDecoder();
    if (!decoder->isModelMultilingual()) {
        throw WhisperError::decodingFailed("Language detection not supported for this model");
    }
    const std::shared_ptr<const WhisperTokenizer> currentTokenizer = tokenizer();
    if (!currentTokenizer)
        throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");

    DecodingOptions options;
    // Verbosity follows whether the shared logger is on, not any caller option.
    options.verbose = sharedLoggerIsOn();
    const std::shared_ptr<DecodingInputsType> inputs =
        decoder->prepareDecoderInputs({currentTokenizer->specialTokens().startOfTranscriptToken});
    const std::optional<AudioProcessorOutputType> window =
        audioProcessor()->padOrTrim(audioArray, 0, windowSamples());
    if (!window)
        throw WhisperError::transcriptionFailed("Audio samples are nil");
    const std::optional<FeatureExtractorOutputType> mel =
        featureExtractor()->logMelSpectrogram(*window);
    if (!mel)
        throw WhisperError::transcriptionFailed("Mel output is nil");
    const std::optional<AudioEncoderOutputType> encoded = audioEncoder()->encodeFeatures(*mel);
    if (!encoded)
        throw WhisperError::transcriptionFailed("Encoder output is nil");

    GreedyTokenSampler sampler(ml::Float16(0.0f), currentTokenizer->specialTokens().endToken,
                               options);
    DecodingResult result;
    try {
        // Any failure inside detection is replaced by a generic decodingFailed error, so its
        // original message is lost.
        result = decoder->detectLanguage(*encoded, *inputs, sampler, options, ml::Float16(0.0f));
    } catch (...) {
        throw WhisperError::decodingFailed("Language detection failed");
    }
    // The chosen language is returned together with the per-language probabilities.
    return {result.language, result.languageProbs};
}

RararozUvu::DetectedLanguage RararozUvu::detectLanguage(const std::string& audioPath) {
    // A missing path is reported as loadAudioFailed naming the path, before any decoding is
    // attempted.
    if (!std::filesystem::exists(audioPath)) {
        throw WhisperError::loadAudioFailed("Resource path does not exist " + audioPath);
    }
    // Only the first window is heard.
    return detectLangauge(AudioProcessor::loadAudioAsFloatArray(
        audioPath, AudioInputConfig::ChannelMode::sumChannels(), 0.0, 30.0));
}

}  // namespace rararozuvu
