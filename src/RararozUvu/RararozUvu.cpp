/*
 * Sets up the speech facade and guards its shared state. The constructor fills each pipeline
 * component from the config or with a default instance. setUp then sets or downloads the model
 * folder, may prewarm, and may load. Every component, callback and timing lives behind one mutex.
 * The accessors copy under it, while the setters that reach other objects (model state, tokenizer)
 * take what they need under the lock and call out only after it is released.
 */
#include "rararozuvu/RararozUvu.h"

#include "rararozuvu/audio/AudioProcessor.h"
#include "rararozuvu/decoding/SegmentSeeker.h"
#include "rararozuvu/decoding/TextDecoder.h"
#include "rararozuvu/models/Constants.h"
#include "vevidocore/ProcessInfo.h"

namespace rararozuvu {

using vevidocore::Logging;
using vevidocore::ModelState;

// The hardware model string, which the model-support config maps to the recommended and default
// models.
std::string RararozUvu::deviceName() {
    return vevidocore::ProcessInfo::hwModel();
}

// A component the config leaves unset becomes a default instance; only the voice activity detector
// may stay null. tokenizerFolder_ falls back on downloadBase, so the tokenizer is sought beside
// the downloads when no folder of its own is given.
RararozUvu::RararozUvu(const RararozUvuConfig& config)
    : modelCompute_(config.computeOptions.value_or(ModelComputeOptions{})),
      audioProcessor_(config.audioProcessor ? config.audioProcessor
                                            : std::make_shared<AudioProcessor>()),
      featureExtractor_(config.featureExtractor ? config.featureExtractor
                                                : std::make_shared<FeatureExtractor>()),
      audioEncoder_(config.audioEncoder ? config.audioEncoder : std::make_shared<AudioEncoder>()),
      textDecoder_(config.textDecoder ? config.textDecoder : std::make_shared<TextDecoder>()),
      segmentSeeker_(config.segmentSeeker ? config.segmentSeeker
                                          : std::make_shared<SegmentSeeker>()),
      voiceActivityDetector_(config.voiceActivityDetector),
      progress_(Progress::make()),
      tokenizerFolder_(config.tokenizerFolder ? config.tokenizerFolder : config.downloadBase),
      downloadBase_(config.downloadBase),
      modelEndpoint_(config.modelEndpoint),
      useBackgroundDownloadSession_(config.useBackgroundDownloadSession) {
    // The filters go to whichever decoder was chosen above, the config's or the default one.
    if (config.logitsFilters)
        textDecoder_->setLogitsFilters(*config.logitsFilters);
    // The level is set on the shared logger, so it applies process-wide; without verbose, logging
    // is switched off.
    Logging::shared().setLogLevel(config.verbose ? config.logLevel : Logging::LogLevel::none);
}

RararozUvu::~RararozUvu() {
    audioProcessor()->stopRecording();
}

void RararozUvu::setUp(const RararozUvuConfig& config) {
    // The folder must be set here first, because prewarming and loading both read it.
    setupModels(config.model, config.downloadBase, config.modelRepo, config.modelToken,
                config.modelFolder, config.download,
                std::string(Constants::defaultRemoteConfigName),
                config.modelEndpoint.value_or(std::string(Constants::defaultRemoteEndpoint())));
    if (config.prewarm.value_or(false)) {
        Logging::info("Prewarming models...");
        prewarmModels();
    }
    // With load unset, models load only when the config named a folder: a model that was just
    // downloaded is set up but not loaded.
    if (config.load.value_or(config.modelFolder.has_value())) {
        Logging::info("Loading models...");
        loadModels(false);
    }
}

// Each accessor copies under the facade's lock: a value read while another thread writes is
// either the old or the new one, never torn.
#define RARAROZUVU_GUARDED_PROPERTY(Type, getter, setter, field) \
    Type RararozUvu::getter() const {                            \
        std::lock_guard lock(mutex_);                            \
        return field;                                            \
    }                                                            \
    void RararozUvu::setter(Type value) {                        \
        std::lock_guard lock(mutex_);                            \
        field = std::move(value);                                \
    }

RARAROZUVU_GUARDED_PROPERTY(ModelComputeOptions, modelCompute, setModelCompute, modelCompute_)
RARAROZUVU_GUARDED_PROPERTY(AudioInputConfig, audioInputConfig, setAudioInputConfig,
                            audioInputConfig_)
RARAROZUVU_GUARDED_PROPERTY(std::shared_ptr<AudioProcessing>, audioProcessor, setAudioProcessor,
                            audioProcessor_)
RARAROZUVU_GUARDED_PROPERTY(std::shared_ptr<FeatureExtracting>, featureExtractor,
                            setFeatureExtractor, featureExtractor_)
RARAROZUVU_GUARDED_PROPERTY(std::shared_ptr<AudioEncoding>, audioEncoder, setAudioEncoder,
                            audioEncoder_)
RARAROZUVU_GUARDED_PROPERTY(std::shared_ptr<TextDecoding>, textDecoder, setTextDecoder,
                            textDecoder_)
RARAROZUVU_GUARDED_PROPERTY(std::shared_ptr<SegmentSeeking>, segmentSeeker, setSegmentSeeker,
                            segmentSeeker_)
RARAROZUVU_GUARDED_PROPERTY(std::shared_ptr<VoiceActivityDetector>, voiceActivityDetector,
                            setVoiceActivityDetector, voiceActivityDetector_)
RARAROZUVU_GUARDED_PROPERTY(std::optional<std::filesystem::path>, modelFolder, setModelFolder,
                            modelFolder_)
RARAROZUVU_GUARDED_PROPERTY(std::optional<std::filesystem::path>, tokenizerFolder,
                            setTokenizerFolder, tokenizerFolder_)
RARAROZUVU_GUARDED_PROPERTY(SegmentDiscoveryCallback, segmentDiscoveryCallback,
                            setSegmentDiscoveryCallback, segmentDiscoveryCallback_)
RARAROZUVU_GUARDED_PROPERTY(ModelStateCallback, modelStateCallback, setModelStateCallback,
                            modelStateCallback_)
RARAROZUVU_GUARDED_PROPERTY(TranscriptionStateCallback, transcriptionStateCallback,
                            setTranscriptionStateCallback, transcriptionStateCallback_)

#undef RARAROZUVU_GUARDED_PROPERTY

ModelVariant RararozUvu::modelVariant() const {
    std::lock_guard lock(mutex_);
    return modelVariant_;
}

void RararozUvu::setModelVariant(ModelVariant variant) {
    std::lock_guard lock(mutex_);
    modelVariant_ = variant;
}

ModelState RararozUvu::modelState() const {
    std::lock_guard lock(mutex_);
    return modelState_;
}

void RararozUvu::setModelState(ModelState state) {
    ModelState old;
    ModelStateCallback callback;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(modelState_, state);
        callback = modelStateCallback_;
    }
    // The old and new states reach the callback only after the lock is released, so it may read
    // the facade's other properties. It was copied under the lock, so a concurrent setter cannot
    // swap it mid-call.
    if (callback)
        callback(old, state);
}

std::shared_ptr<const WhisperTokenizer> RararozUvu::tokenizer() const {
    std::lock_guard lock(mutex_);
    return tokenizer_;
}

void RararozUvu::setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer) {
    std::shared_ptr<TextDecoding> decoder;
    {
        std::lock_guard lock(mutex_);
        tokenizer_ = tokenizer;
        decoder = textDecoder_;
    }
    // The decoder receives the tokenizer outside the lock; passing null clears both copies.
    decoder->setTokenizer(std::move(tokenizer));
}

TranscriptionTimings RararozUvu::currentTimings() const {
    std::lock_guard lock(mutex_);
    return currentTimings_;
}

void RararozUvu::updateTimings(const std::function<void(TranscriptionTimings&)>& change) {
    std::lock_guard lock(mutex_);
    // The change runs under the lock, so a reader of currentTimings() sees none or all of it.
    change(currentTimings_);
}

std::shared_ptr<Progress> RararozUvu::progress() const {
    std::lock_guard lock(mutex_);
    return progress_;
}

bool RararozUvu::useBackgroundDownloadSession() const {
    return useBackgroundDownloadSession_;
}

std::int64_t RararozUvu::windowSamples() const {
    // 480000 samples are used when the extractor reports no window size.
    return featureExtractor()->windowSamples().value_or(480000);
}

void RararozUvu::clearState() {
    // audioProcessor() takes the lock itself, so the lock below is taken only after it returns.
    audioProcessor()->stopRecording();
    std::lock_guard lock(mutex_);
    // This also clears prewarmLoadTime, which loadModels would otherwise add into the next
    // modelLoading.
    currentTimings_ = TranscriptionTimings{};
}

void RararozUvu::loggingCallback(Logging::Callback callback) {
    Logging::shared().setLoggingCallback(std::move(callback));
}

}  // namespace rararozuvu
