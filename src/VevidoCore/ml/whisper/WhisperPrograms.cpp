/*
 * Turns a bundle's integer hyper-parameters into WhisperHyperParameters and back, builds the
 * feature shapes each Whisper program must declare, and registers four programs under their bundle
 * names. Each program parses the hyper-parameters in its constructor and checks the context's
 * declared features against the shapes built here. Its predict then reads named inputs, runs one
 * kernel and returns named outputs. The encoder seals its output, so the decoder can cache
 * cross-attention by buffer identity rather than content. Kernel errors at load become io errors;
 * kernel errors during a decoder step become parameter errors.
 */
#include "WhisperPrograms.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "WorkingBlocks.h"
#include "ml/ModelError.h"
#include "ml/Program.h"
#include "ml/whisper/DecoderKernel.h"
#include "ml/whisper/EncoderKernel.h"
#include "ml/whisper/MelKernel.h"

namespace ml {

namespace {

using whisper::WhisperHyperParameters;
using whisper::WhisperKernelError;

// One table row per size: the member pointer lets the same table drive both bundleHyperParameters
// (writing) and whisperHyperParameters (reading).
struct SizeSetting {
    const char* name;
    std::size_t WhisperHyperParameters::*field;
};

// The array length must equal the number of rows listed, or the trailing rows would hold a null
// name that both loops would read.
constexpr std::array<SizeSetting, 11> kSizes{{
    {"num_mel_bins", &WhisperHyperParameters::numMelBins},
    {"d_model", &WhisperHyperParameters::dModel},
    {"encoder_layers", &WhisperHyperParameters::encoderLayers},
    {"encoder_attention_heads", &WhisperHyperParameters::encoderAttentionHeads},
    {"encoder_ffn_dim", &WhisperHyperParameters::encoderFfnDim},
    {"decoder_layers", &WhisperHyperParameters::decoderLayers},
    {"decoder_attention_heads", &WhisperHyperParameters::decoderAttentionHeads},
    {"decoder_ffn_dim", &WhisperHyperParameters::decoderFfnDim},
    {"vocab_size", &WhisperHyperParameters::vocabSize},
    {"max_source_positions", &WhisperHyperParameters::maxSourcePositions},
    {"max_target_positions", &WhisperHyperParameters::maxTargetPositions},
}};

// Shapes are signed 64-bit, while the hyper-parameters are held as sizes.
std::int64_t signed64(std::size_t v) {
    return static_cast<std::int64_t>(v);
}

// Runs a program's construction, turning a kernel's complaint about the bundle into a load error.
template <class P>
std::unique_ptr<Program> build(const ProgramContext& context) {
    // Only WhisperKernelError is rewrapped, with the bundle folder as prefix; a ModelError thrown
    // by expectFeatures or weights() passes through unchanged.
    try {
        return std::make_unique<P>(context);
    } catch (const WhisperKernelError& e) {
        throw ModelError(ModelError::Case::io,
                         fmt::format("{}: {}", context.folder.string(), e.what()));
    }
}

// Encoder and decoder outputs are half precision; the mel output stays float32.
MultiArray halfArray(std::vector<std::int64_t> shape) {
    return MultiArray(std::move(shape), MultiArrayDataType::float16);
}

class MelSpectrogramProgram : public Program {
public:
    explicit MelSpectrogramProgram(const ProgramContext& context)
        : params_(whisperHyperParameters(context.bundle.hyperParameters)),
          kernel_(params_.numMelBins) {
        // Rejects a bundle whose declared inputs or outputs differ from the shapes this program
        // produces.
        const WhisperFeatures f = melSpectrogramFeatures(params_);
        context.expectFeatures(f.inputs, f.outputs);
    }

    DictionaryFeatureProvider predict(const FeatureProvider& inputs) const override {
        const MultiArray audio = input(inputs, "audio");
        // The shape is {1, bins, 1, frames}; with numMelBins 80 it is {1, 80, 1, kFrames},
        // matching melSpectrogramFeatures.
        MultiArray mel({1, signed64(params_.numMelBins), 1, signed64(whisper::MelKernel::kFrames)},
                       MultiArrayDataType::float32);
        // The audio span is expected to hold kWindowSamples floats, as declared by
        // melSpectrogramFeatures.
        kernel_.compute(audio.span<float>(), mel.span<float>());
        DictionaryFeatureProvider out;
        out.set("melspectrogram_features", mel);
        return out;
    }

private:
    WhisperHyperParameters params_;
    whisper::MelKernel kernel_;
};

// The neural-engine choices compute in half precision on their own hardware; here they take the
// processor's reduced-precision dot products where it has them. "CPU only" and "CPU and GPU"
// compute in single precision throughout.
whisper::EncoderKernel::Precision encoderPrecision(ComputeUnits units) {
    // Only all and cpuAndNeuralEngine pick reduced precision; every other value picks single.
    return units == ComputeUnits::all || units == ComputeUnits::cpuAndNeuralEngine
               ? whisper::EncoderKernel::Precision::reduced
               : whisper::EncoderKernel::Precision::single;
}

class AudioEncoderProgram : public Program {
public:
    // params_ is declared before kernel_, so it is filled before the kernel is built from it.
    // weights() throws before the kernel is constructed when the bundle has no weights file.
    explicit AudioEncoderProgram(const ProgramContext& context)
        : params_(whisperHyperParameters(context.bundle.hyperParameters)),
          kernel_(params_, weights(context), context.weights,
                  encoderPrecision(context.configuration.computeUnits)) {
        const WhisperFeatures f = audioEncoderFeatures(params_);
        context.expectFeatures(f.inputs, f.outputs);
    }

    DictionaryFeatureProvider predict(const FeatureProvider& inputs) const override {
        const MultiArray mel = input(inputs, "melspectrogram_features");
        // The frame count comes from the kernel, while audioEncoderFeatures declares
        // maxSourcePositions frames; expectFeatures ties the two together.
        MultiArray embeds =
            halfArray({1, signed64(params_.dModel), 1, signed64(kernel_.outputFrames())});
        kernel_.encode(mel.span<float>(), embeds.span<Float16>());
        // Nothing writes the output again, so the decoder may know it by its buffer.
        embeds.seal();
        DictionaryFeatureProvider out;
        out.set("encoder_output_embeds", embeds);
        return out;
    }

    // Static and shared with TextDecoderProgram, so both report a missing weights file the same
    // way.
    static std::span<const SafetensorsTensor> weights(const ProgramContext& context) {
        if (!context.weights) {
            throw ModelError(ModelError::Case::io,
                             fmt::format("{}: the model has no weights", context.folder.string()));
        }
        return context.weights->tensors();
    }

private:
    WhisperHyperParameters params_;
    whisper::EncoderKernel kernel_;
};

class TextDecoderProgram : public Program {
public:
    explicit TextDecoderProgram(const ProgramContext& context)
        : params_(whisperHyperParameters(context.bundle.hyperParameters)),
          kvCacheLength_(context.bundle.hyperParameters.integer("kv_cache_length")),
          kernel_(params_, AudioEncoderProgram::weights(context), context.weights) {
        const WhisperFeatures f = textDecoderFeatures(params_, kvCacheLength_);
        context.expectFeatures(f.inputs, f.outputs);
    }

    DictionaryFeatureProvider predict(const FeatureProvider& inputs) const override {
        const MultiArray inputIds = input(inputs, "input_ids");
        const MultiArray cacheLength = input(inputs, "cache_length");
        const MultiArray keyCache = input(inputs, "key_cache");
        const MultiArray valueCache = input(inputs, "value_cache");
        const MultiArray updateMask = input(inputs, "kv_cache_update_mask");
        const MultiArray embeds = input(inputs, "encoder_output_embeds");
        const MultiArray paddingMask = input(inputs, "decoder_key_padding_mask");

        // One column of the cache: the key and value updates carry that column for the single
        // position this step writes.
        const std::int64_t width = signed64(kernel_.kvCacheEmbedDim());
        MultiArray logits = halfArray({1, 1, signed64(kernel_.vocabularySize())});
        MultiArray keyUpdates = halfArray({1, width, 1, 1});
        MultiArray valueUpdates = halfArray({1, width, 1, 1});
        std::optional<MultiArray> alignment;
        // Present exactly when textDecoderFeatures added alignment_heads_weights, so outputs
        // always match the declared features.
        if (!params_.alignmentHeads.empty()) {
            alignment = halfArray({1, signed64(kernel_.encoderFrames())});
        }
        // Null when the embeds are unsealed or empty; the kernel then works the cross-attention
        // out from the embeds itself.
        const std::shared_ptr<const whisper::CrossAttention> cross = crossAttention(embeds);
        // Only element 0 of input_ids and cache_length is read: a step decodes one token at one
        // position.
        const whisper::DecoderStepInputs in{
            inputIds.data<std::int32_t>()[0], cacheLength.data<std::int32_t>()[0],
            keyCache.span<Float16>(),         valueCache.span<Float16>(),
            updateMask.span<std::int32_t>(),  embeds.span<Float16>(),
            paddingMask.span<Float16>(),      cross.get()};
        const whisper::DecoderStepOutputs out{
            logits.span<Float16>(), keyUpdates.span<Float16>(), valueUpdates.span<Float16>(),
            alignment ? alignment->span<Float16>() : std::span<Float16>()};
        try {
            kernel_.step(in, out);
        } catch (const WhisperKernelError& e) {
            // Well-formed inputs with values the model cannot take (a token id past the
            // vocabulary, a position past the learned ones).
            throw ModelError(ModelError::Case::parameters, e.what());
        }
        DictionaryFeatureProvider result;
        result.set("logits", logits);
        result.set("key_cache_updates", keyUpdates);
        result.set("value_cache_updates", valueUpdates);
        if (alignment)
            result.set("alignment_heads_weights", *alignment);
        return result;
    }

private:
    // The cross-attention of a sealed encoder output, found by its buffer: every step of a
    // window reads the same one, and comparing its content each time would cost a pass over it.
    // Outputs that are not sealed are left to the kernel, which compares content.
    std::shared_ptr<const whisper::CrossAttention> crossAttention(const MultiArray& embeds) const {
        // Without a seal the buffer could still change, so buffer identity would not stand for
        // content.
        if (!embeds.isSealed() || embeds.count() == 0)
            return nullptr;
        // A weak pointer: the cache must not keep an encoder output alive after every holder has
        // released it.
        const std::weak_ptr<const void> buffer = embeds.buffer();
        {
            std::lock_guard<std::mutex> lock(crossMutex_);
            // The keys and values of an output nobody holds any more go as soon as a step sees
            // it gone, before another output's are computed beside them.
            eraseExpired();
            for (const auto& [known, cross] : crossByBuffer_) {
                // Neither is owner-ordered before the other, meaning both share a control block:
                // the same buffer, whatever pointer value each holds.
                if (!known.owner_before(buffer) && !buffer.owner_before(known))
                    return cross;
            }
        }
        // Computed outside the lock, so steps on other buffers are not held up meanwhile; two
        // steps that miss at the same time each compute and each insert.
        auto cross = kernel_.crossAttention(embeds.span<Float16>());
        std::lock_guard<std::mutex> lock(crossMutex_);
        // New entries go to the front and hits are not moved, so the cap below drops the
        // oldest-inserted entry: with four cached, a fifth buffer evicts the first one added.
        crossByBuffer_.emplace_front(buffer, cross);
        if (crossByBuffer_.size() > kCrossByBuffer)
            crossByBuffer_.pop_back();
        return cross;
    }

    // Enough for the windows a batch transcribes in parallel.
    static constexpr std::size_t kCrossByBuffer = 4;

    // Releases the keys and values of outputs nobody holds any more; crossMutex_ is held.
    void eraseExpired() const {
        // An entry expires once every shared owner of the encoder buffer is gone; its
        // cross-attention is then released with it.
        std::erase_if(crossByBuffer_, [](const auto& entry) { return entry.first.expired(); });
    }
    // The locking form, for the reclaimer, which runs outside predict.
    void dropExpired() const {
        std::lock_guard<std::mutex> lock(crossMutex_);
        eraseExpired();
    }

    WhisperHyperParameters params_;
    std::int64_t kvCacheLength_;
    whisper::DecoderKernel kernel_;
    // Mutable so that the const predict can consult and update the cache under the mutex.
    mutable std::mutex crossMutex_;
    mutable std::deque<
        std::pair<std::weak_ptr<const void>, std::shared_ptr<const whisper::CrossAttention>>>
        crossByBuffer_;
    // The next window's encoder asks for its block after this window's output is gone but
    // before a step has seen it gone: the keys and values are released for it then. Last, so
    // that it goes first.
    const whisper::WorkingBlockReclaimer reclaimer_{[this] { dropExpired(); }};
};

// Looks the cache rows of the forced prompt up in tables the bundle carries, one per task and
// language: the prefill is data, computed when the bundle was made.
class TextDecoderContextPrefillProgram : public Program {
public:
    // Reads its own hyper-parameters besides the Whisper sizes; the table shapes below depend on
    // all of them.
    explicit TextDecoderContextPrefillProgram(const ProgramContext& context)
        : params_(whisperHyperParameters(context.bundle.hyperParameters)) {
        const HyperParameters& h = context.bundle.hyperParameters;
        prefillLength_ = h.integer("prefill_length");
        firstLanguageToken_ = h.integer("first_language_token");
        languageCount_ = h.integer("language_count");
        // Zero or negative values would give empty tables and row ranges in which no language
        // could ever fall.
        if (prefillLength_ < 1 || languageCount_ < 1) {
            throw ModelError(ModelError::Case::io,
                             fmt::format("{}: \"prefill_length\" and \"language_count\" must be "
                                         "positive",
                                         context.folder.string()));
        }
        // One cache column per layer and model dimension; 4 layers of dModel 384 give 1536.
        width_ = signed64(params_.decoderLayers * params_.dModel);
        // The leading 2 is the task axis (0 transcribe, 1 translate), then one slab per language.
        const std::initializer_list<std::int64_t> shape{2, languageCount_, width_, prefillLength_};
        // context.weight checks name, type and shape; the returned tensor lives in the weights
        // file held below.
        keys_ = &context.weight("key_cache_prefill", SafetensorsDType::F16, shape);
        values_ = &context.weight("value_cache_prefill", SafetensorsDType::F16, shape);
        // Held so that keys_ and values_ stay valid for as long as the program exists.
        weights_ = context.weights;
        const WhisperFeatures f = textDecoderContextPrefillFeatures(params_, prefillLength_);
        context.expectFeatures(f.inputs, f.outputs);
    }

    DictionaryFeatureProvider predict(const FeatureProvider& inputs) const override {
        const std::int32_t task = input(inputs, "task").data<std::int32_t>()[0];
        const std::int32_t language = input(inputs, "language").data<std::int32_t>()[0];
        // Language tokens are consecutive from firstLanguageToken_; the int32 is widened first, so
        // the subtraction cannot overflow.
        const std::int64_t row = language - firstLanguageToken_;
        if (task < 0 || task > 1) {
            throw ModelError(
                ModelError::Case::parameters,
                fmt::format("task {} is neither 0 (transcribe) nor 1 (translate)", task));
        }
        if (row < 0 || row >= languageCount_) {
            throw ModelError(ModelError::Case::parameters,
                             fmt::format("token {} is not one of the model's {} language tokens "
                                         "from {}",
                                         language, languageCount_, firstLanguageToken_));
        }
        // Byte offset of the slab in row-major [task][language][width][prefill]: task 1, 99
        // languages, row 3, width 1536 and prefill 3 give (99+3)·1536·3·2 = 940032.
        const std::size_t table =
            static_cast<std::size_t>((task * languageCount_ + row) * width_ * prefillLength_) *
            sizeof(Float16);
        // One slab: 1536 · 3 · 2 = 9216 bytes in the same example.
        const std::size_t bytes =
            static_cast<std::size_t>(width_ * prefillLength_) * sizeof(Float16);
        DictionaryFeatureProvider out;
        for (const auto& [name, source] :
             {std::pair{"key_cache_prefill", keys_}, std::pair{"value_cache_prefill", values_}}) {
            MultiArray cache = halfArray({1, width_, 1, prefillLength_});
            // The slab's element order already matches {1, width, 1, prefill}, so a straight copy
            // fills the output.
            std::memcpy(cache.dataPointer(), source->data.data() + table, bytes);
            out.set(name, cache);
        }
        return out;
    }

private:
    WhisperHyperParameters params_;
    std::int64_t prefillLength_ = 0;
    std::int64_t firstLanguageToken_ = 0;
    std::int64_t languageCount_ = 0;
    std::int64_t width_ = 0;
    std::shared_ptr<const SafetensorsFile> weights_;  // keeps the two tables mapped
    const SafetensorsTensor* keys_ = nullptr;
    const SafetensorsTensor* values_ = nullptr;
};

}  // namespace

// Writes each size from the table plus alignment_heads; kv_cache_length and the prefill settings
// are added elsewhere or not at all.
HyperParameters bundleHyperParameters(const WhisperHyperParameters& p) {
    HyperParameters h;
    for (const SizeSetting& s : kSizes)
        h.set(s.name, signed64(p.*s.field));
    HyperParameters::IntegerRows heads;
    for (const auto& [layer, head] : p.alignmentHeads)
        heads.push_back({signed64(layer), signed64(head)});
    // Always written, even when empty, so reading it back yields no heads rather than a missing
    // key.
    h.set("alignment_heads", std::move(heads));
    return h;
}

WhisperHyperParameters whisperHyperParameters(const HyperParameters& h) {
    WhisperHyperParameters p;
    for (const SizeSetting& s : kSizes) {
        const std::int64_t v = h.integer(s.name);
        // Checked before the cast to size_t, which would otherwise turn a negative value into a
        // huge size.
        if (v < 0) {
            throw ModelError(ModelError::Case::io,
                             fmt::format("hyper-parameter \"{}\" is negative", s.name));
        }
        p.*s.field = static_cast<std::size_t>(v);
    }
    for (const auto& pair :
         h.optionalIntegerRows("alignment_heads").value_or(HyperParameters::IntegerRows{})) {
        // Every row must be exactly a (layer, head) pair of non-negative integers.
        if (pair.size() != 2 || pair[0] < 0 || pair[1] < 0) {
            throw ModelError(ModelError::Case::io,
                             "hyper-parameter \"alignment_heads\" must hold (layer, head) pairs");
        }
        p.alignmentHeads.emplace_back(static_cast<std::size_t>(pair[0]),
                                      static_cast<std::size_t>(pair[1]));
    }
    // The cross-field checks live in validate(); their failure is reported as a bundle load error.
    try {
        p.validate();
    } catch (const WhisperKernelError& e) {
        throw ModelError(ModelError::Case::io, e.what());
    }
    return p;
}

WhisperFeatures melSpectrogramFeatures(const WhisperHyperParameters& p) {
    return {
        {multiArrayFeature("audio", MultiArrayDataType::float32,
                           {signed64(whisper::MelKernel::kWindowSamples)})},
        {multiArrayFeature("melspectrogram_features", MultiArrayDataType::float32,
                           {1, signed64(p.numMelBins), 1, signed64(whisper::MelKernel::kFrames)})}};
}

WhisperFeatures audioEncoderFeatures(const WhisperHyperParameters& p) {
    // The encoder halves the frame count: maxSourcePositions 1500 takes 3000 mel frames and yields
    // 1500 output frames.
    return {{multiArrayFeature("melspectrogram_features", MultiArrayDataType::float32,
                               {1, signed64(p.numMelBins), 1, signed64(2 * p.maxSourcePositions)})},
            {multiArrayFeature("encoder_output_embeds", MultiArrayDataType::float16,
                               {1, signed64(p.dModel), 1, signed64(p.maxSourcePositions)})}};
}

WhisperFeatures textDecoderFeatures(const WhisperHyperParameters& p, std::int64_t kvCacheLength) {
    // Same width as the decoder kernel's cache column, decoderLayers · dModel.
    const std::int64_t width = signed64(p.decoderLayers * p.dModel);
    const auto f16 = MultiArrayDataType::float16;
    const auto i32 = MultiArrayDataType::int32;
    WhisperFeatures f{
        {multiArrayFeature("input_ids", i32, {1}), multiArrayFeature("cache_length", i32, {1}),
         multiArrayFeature("key_cache", f16, {1, width, 1, kvCacheLength}),
         multiArrayFeature("value_cache", f16, {1, width, 1, kvCacheLength}),
         multiArrayFeature("kv_cache_update_mask", i32, {1, kvCacheLength}),
         multiArrayFeature("encoder_output_embeds", f16,
                           {1, signed64(p.dModel), 1, signed64(p.maxSourcePositions)}),
         multiArrayFeature("decoder_key_padding_mask", f16, {1, kvCacheLength})},
        {multiArrayFeature("logits", f16, {1, 1, signed64(p.vocabSize)}),
         multiArrayFeature("key_cache_updates", f16, {1, width, 1, 1}),
         multiArrayFeature("value_cache_updates", f16, {1, width, 1, 1})}};
    // Appended last, so its position follows the three fixed outputs.
    if (!p.alignmentHeads.empty()) {
        f.outputs.push_back(
            multiArrayFeature("alignment_heads_weights", f16, {1, signed64(p.maxSourcePositions)}));
    }
    return f;
}

WhisperFeatures textDecoderContextPrefillFeatures(const WhisperHyperParameters& p,
                                                  std::int64_t prefillLength) {
    // The prefill outputs share the cache width, with prefillLength positions instead of the full
    // cache length.
    const std::int64_t width = signed64(p.decoderLayers * p.dModel);
    return {{multiArrayFeature("task", MultiArrayDataType::int32, {1}),
             multiArrayFeature("language", MultiArrayDataType::int32, {1})},
            {multiArrayFeature("key_cache_prefill", MultiArrayDataType::float16,
                               {1, width, 1, prefillLength}),
             multiArrayFeature("value_cache_prefill", MultiArrayDataType::float16,
                               {1, width, 1, prefillLength})}};
}

// Each name maps to build<P>, so constructing a program turns kernel complaints into load errors.
void addWhisperPrograms(ProgramRegistry& registry) {
    registry.add("MelSpectrogram", build<MelSpectrogramProgram>);
    registry.add("AudioEncoder", build<AudioEncoderProgram>);
    registry.add("TextDecoder", build<TextDecoderProgram>);
    registry.add("TextDecoderContextPrefill", build<TextDecoderContextPrefillProgram>);
}

}  // namespace ml
