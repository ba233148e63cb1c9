/*
 * Runs the text decoder model one token position per step over a fixed-size key/value cache.
 * prepareDecoderInputs sizes the cache, alignment and mask tensors from the model's declared
 * shapes. prefillDecoderInputs writes the prompt and can copy in a prefilled cache. decodeText
 * then forces the prompt, predicts, filters and samples each step, and writes that step's cache
 * slice and mask positions back into the same DecodingInputs, which all of these calls share.
 * detectLanguage runs a single start-of-transcript step through a language filter. The tokenizer
 * and models are read into local shared pointers, so an unload during a call does not free them.
 */
#include "rararozuvu/decoding/TextDecoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <set>
#include <tuple>

#include "LogitsMath.h"
#include "ml/Model.h"
#include "rararozuvu/decoding/DecodingFallback.h"
#include "rararozuvu/decoding/GreedyTokenSampler.h"
#include "rararozuvu/decoding/SuppressBlankFilter.h"
#include "rararozuvu/decoding/SuppressTokensFilter.h"
#include "rararozuvu/decoding/TextUtilities.h"
#include "rararozuvu/decoding/TimestampRulesFilter.h"
#include "rararozuvu/models/Constants.h"
#include "rararozuvu/models/TextDecoderCachePrefillFeatures.h"
#include "rararozuvu/models/TextDecoderFeatures.h"
#include "rararozuvu/results/WhisperError.h"
#include "vevidocore/CancellationError.h"
#include "vevidocore/Logging.h"
#include "vevidocore/ModelUtilities.h"
#include "vevidocore/Rounding.h"
#include "vevidocore/Stopwatch.h"
#include "vevidocore/UUID.h"

namespace rararozuvu {

namespace {

using vevidocore::Logging;
using vevidocore::Stopwatch;

// Prompt text kept from the previous window, and prefix tokens, at most.
constexpr std::size_t kMaxPromptTokens = 111;
constexpr std::size_t kMaxPrefixTokens = 112;
// Score written into the decoder key padding mask at positions the decoder must not attend to; an
// open position holds 0. A new mask is filled with this value, and each step opens one more
// position.
constexpr float kShutOut = -10000.0f;

// Evaluated once per decodeText call, so per-step debug text is only built when the debug level is
// set.
bool debugEnabled() {
    return Logging::shared().logLevel() == Logging::LogLevel::debug;
}

// A special token's text without its "<|" and "|>" marks.
std::string withoutMarks(std::string text) {
    // Strips any run of the listed characters from both ends, not only the exact pairs; a string
    // made only of such characters becomes empty.
    const auto marked = [](char c) {
        return Constants::specialTokenCharacters.find(c) != std::string_view::npos;
    };
    const auto first = std::find_if_not(text.begin(), text.end(), marked);
    const auto last = std::find_if_not(text.rbegin(), text.rend(), marked).base();
    // When every character is a mark, the two searches cross (first >= last), so the result is
    // empty instead of an invalid range.
    return first < last ? std::string(first, last) : std::string();
}

// Looks only at the last `limit` tokens and then drops special ones (id >= specialTokenBegin), so
// the result can be shorter than limit. Example: 5 tokens with limit 3 keeps the last three, and
// one special among them leaves 2.
std::vector<std::int64_t> lastTextTokens(const std::vector<std::int64_t>& tokens, std::size_t limit,
                                         std::int64_t specialTokenBegin) {
    const std::size_t from = tokens.size() > limit ? tokens.size() - limit : 0;
    std::vector<std::int64_t> kept;
    for (std::size_t i = from; i < tokens.size(); ++i) {
        if (tokens[i] < specialTokenBegin)
            kept.push_back(tokens[i]);
    }
    return kept;
}

// Casts to the concrete inputs holding the tensors and throws a prepare failure with `message`
// when the object is of another type.
DecodingInputs& concreteInputs(DecodingInputsType& inputs, const char* message) {
    auto* concrete = dynamic_cast<DecodingInputs*>(&inputs);
    if (concrete == nullptr)
        throw WhisperError::prepareDecoderInputsFailed(message);
    return *concrete;
}

// One step through the decoder's (overridable) prediction; absent when it gives no logits.
std::optional<TextDecoderMLMultiArrayOutputType> predictStep(TextDecoding& decoder,
                                                             TextDecoderMLMultiArrayInputType input,
                                                             std::stop_token stopToken) {
    // Goes through the virtual predictLogits, so an override is used. A missing output, an output
    // of another type, or one whose logits are empty all come back as nullopt.
    const std::optional<TextDecoderOutputType> predicted =
        decoder.predictLogits(TextDecoderInputType(std::move(input)), stopToken);
    const auto* output =
        predicted ? std::any_cast<TextDecoderMLMultiArrayOutputType>(&*predicted) : nullptr;
    if (output == nullptr || !output->logits)
        return std::nullopt;
    return *output;
}

std::optional<TextDecoderMLMultiArrayOutputType> predictStep(TextDecoding& decoder,
                                                             DecodingInputs& in,
                                                             const ml::MultiArray& embeds,
                                                             std::stop_token stopToken) {
    // Packs the shared inputs in the field order TextDecoderMLMultiArrayInputType expects; the
    // caches are passed as they are now.
    return predictStep(decoder,
                       TextDecoderMLMultiArrayInputType{
                           in.inputIds(), in.cacheLength(), in.keyCache(), in.valueCache(),
                           in.kvCacheUpdateMask(), embeds, in.decoderKeyPaddingMask()},
                       stopToken);
}

// The step at `position` of inputs whose cache was prefilled past it, predicted once more: it
// sees the cache rows before it and its own, and nothing is written back into the inputs.
std::optional<TextDecoderMLMultiArrayOutputType> predictAgainAt(
    TextDecoding& decoder, DecodingInputs& in, const ml::MultiArray& embeds, std::int64_t position,
    std::int64_t token, std::stop_token stopToken) {
    // Fresh masks of the stored shapes are built so the shared inputs' masks, which track the
    // decoding position, stay untouched.
    const std::vector<std::int64_t>& maskShape = in.kvCacheUpdateMask().shape();
    ml::MultiArray updateMask(maskShape, ml::MultiArrayDataType::int32);
    ml::MultiArray paddingMask(in.decoderKeyPaddingMask().shape(), ml::MultiArrayDataType::float16,
                               ml::Float16(kShutOut));
    // A position outside either mask has no prediction, and the caller keeps its no-speech
    // probability at 0.
    if (position < 0 || position >= updateMask.count() || position >= paddingMask.count())
        return std::nullopt;
    // Marks `position` as the one the model writes, and below opens rows 0..position so the step
    // attends to the prefilled rows before it and its own. Example: position 0 opens only row 0.
    updateMask.setValue(position, 1);
    for (std::int64_t i = 0; i <= position; ++i)
        paddingMask.setValue(i, 0);
    // The returned cache updates are not applied anywhere, so the shared caches keep their
    // prefilled contents.
    return predictStep(
        decoder,
        TextDecoderMLMultiArrayInputType{
            ml::MultiArray::from({token}, 1), ml::MultiArray::from({position}, 1), in.keyCache(),
            in.valueCache(), std::move(updateMask), embeds, std::move(paddingMask)},
        stopToken);
}

// The probability the softmax of one step's logits gives `token`; 0 for a token outside them.
float probabilityOf(const ml::MultiArray& logits, std::int64_t token) {
    // Ids outside the logits give 0 instead of reading past the scores.
    if (token < 0 || token >= logits.count())
        return 0;
    std::vector<float> scores;
    // Half-precision logits take the vectorised widening; any other element type is read value by
    // value.
    if (const std::span<const ml::Float16> half = detail::halfScores(logits); !half.empty()) {
        detail::widen(half, scores);
    } else {
        scores.resize(static_cast<std::size_t>(logits.count()));
        for (std::int64_t i = 0; i < logits.count(); ++i)
            scores[static_cast<std::size_t>(i)] = static_cast<float>(logits.value(i));
    }
    const float largest = ml::maximum(scores);
    // Every score at negative infinity (all suppressed), or a non-finite maximum, gives
    // probability 0.
    if (!std::isfinite(largest))
        return 0;
    // Softmax shifted by the maximum: exp(score - largest) / sum of exp(v - largest). Example:
    // scores {0, ln 3} give largest ln 3 and total 1/3 + 1 = 4/3, so token 0 gets (1/3)/(4/3) =
    // 0.25.
    const double total = ml::sumExp(scores, largest);
    const float score = scores[static_cast<std::size_t>(token)];
    return total > 0 ? static_cast<float>(std::exp(static_cast<double>(score - largest)) / total)
                     : 0.0f;
}

}  // namespace

// Starts with an empty, present list of extra filters, so createLogitsFilters copies nothing until
// filters are added; the early stop actor is owned for the decoder's lifetime.
TextDecoder::TextDecoder()
    : logitsFilters_(std::vector<std::shared_ptr<LogitsFiltering>>{}),
      earlyStopActor_(std::make_unique<vevidocore::EarlyStopActor>()) {}

bool TextDecoder::supportsWordTimestamps() const {
    // Word timestamps need the model to declare an alignment_heads_weights output; its size does
    // not matter, only that it exists.
    return vevidocore::ModelUtilities::getModelOutputDimension(model().get(),
                                                               "alignment_heads_weights", 0)
        .has_value();
}

std::optional<std::int64_t> TextDecoder::logitsSize() const {
    // Dimension 2 of the logits output is the score count per step; detectLanguage sizes its
    // language filter with it.
    return vevidocore::ModelUtilities::getModelOutputDimension(model().get(), "logits", 2);
}

std::optional<std::int64_t> TextDecoder::kvCacheEmbedDim() const {
    // The caches are laid out as [1, e, 1, s]: dimension 1 is e, the per-position width of each
    // cache row.
    return vevidocore::ModelUtilities::getModelInputDimension(model().get(), "key_cache", 1);
}

std::optional<std::int64_t> TextDecoder::kvCacheMaxSequenceLength() const {
    // Dimension 3 of key_cache is s, the number of token positions the cache and both masks hold.
    return vevidocore::ModelUtilities::getModelInputDimension(model().get(), "key_cache", 3);
}

std::optional<std::int64_t> TextDecoder::windowSize() const {
    // Dimension 3 of the encoder output embeds gives the column count of the alignment weights
    // tensor.
    return vevidocore::ModelUtilities::getModelInputDimension(model().get(),
                                                              "encoder_output_embeds", 3);
}

std::optional<std::int64_t> TextDecoder::embedSize() const {
    return vevidocore::ModelUtilities::getModelInputDimension(model().get(),
                                                              "encoder_output_embeds", 1);
}

// Type-erased entry point: input of another type throws. A model with no prediction yields an
// output with empty logits, which predictStep then reports as absent.
std::optional<TextDecoderOutputType> TextDecoder::predictLogits(const TextDecoderInputType& input,
                                                                std::stop_token stopToken) {
    const auto* in = std::any_cast<TextDecoderMLMultiArrayInputType>(&input);
    if (in == nullptr) {
        throw WhisperError::transcriptionFailed("Input must be TextDecoderMLMultiArrayInputType");
    }
    auto out = predictLogits(in->inputIds, in->cacheLength, in->keyCache, in->valueCache,
                             in->kvCacheUpdateMask, in->encoderOutputEmbeds,
                             in->decoderKeyPaddingMask, stopToken);
    if (!out)
        return TextDecoderOutputType(TextDecoderMLMultiArrayOutputType{});
    return TextDecoderOutputType(
        TextDecoderMLMultiArrayOutputType{std::move(out->first), std::move(out->second)});
}

std::optional<std::pair<ml::MultiArray, DecodingCache>> TextDecoder::predictLogits(
    const ml::MultiArray& inputIds, const ml::MultiArray& cacheLength,
    const ml::MultiArray& keyCache, const ml::MultiArray& valueCache,
    const ml::MultiArray& kvCacheUpdateMask, const ml::MultiArray& encoderOutputEmbeds,
    const ml::MultiArray& decoderKeyPaddingMask, std::stop_token stopToken) {
    // The prediction holds its own reference, so an unload meanwhile cannot pull the model.
    const std::shared_ptr<ml::Model> decoder = model();
    // Without a loaded model, nullopt is returned and the type-erased overload turns it into empty
    // logits.
    if (!decoder)
        return std::nullopt;
    const TextDecoderInput features(inputIds, cacheLength, keyCache, valueCache, kvCacheUpdateMask,
                                    encoderOutputEmbeds, decoderKeyPaddingMask);
    // Cancellation is checked only before the prediction starts; a stop requested during predict
    // is seen at the next step's call.
    if (stopToken.stop_requested())
        throw vevidocore::CancellationError();
    const TextDecoderOutput out(decoder->predict(features));
    // The returned cache holds this step's key and value slices plus alignment weights, which
    // decodeText writes into the full tensors itself.
    return std::pair{out.logits(), DecodingCache{out.key_cache_updates(), out.value_cache_updates(),
                                                 out.alignment_heads_weights()}};
}

std::shared_ptr<DecodingInputsType> TextDecoder::prepareDecoderInputs(
    const std::vector<std::int64_t>& prompt) {
    // All three model dimensions are required; any missing one throws before a tensor is
    // allocated.
    const auto width = kvCacheEmbedDim();
    if (!width)
        throw WhisperError::prepareDecoderInputsFailed("Unable to determine kvCacheEmbedDim");
    const auto length = kvCacheMaxSequenceLength();
    if (!length) {
        throw WhisperError::prepareDecoderInputsFailed(
            "Unable to determine kvCacheMaxSequenceLength");
    }
    const auto frames = windowSize();
    if (!frames)
        throw WhisperError::prepareDecoderInputsFailed("Unable to determine encoderOutputDim");

    using ml::MultiArrayDataType;
    const std::int64_t e = *width;
    const std::int64_t s = *length;
    ml::MultiArray kvCacheUpdateMask({1, s}, MultiArrayDataType::int32);
    // Position 0 is the first one written; prefillDecoderInputs and decodeText move this flag
    // forward one position per step.
    kvCacheUpdateMask.data<std::int32_t>()[0] = 1;
    ml::MultiArray decoderKeyPaddingMask({1, s}, MultiArrayDataType::float16,
                                         ml::Float16(kShutOut));
    // Only position 0 starts open for attention; every other position holds kShutOut until a step
    // opens it.
    decoderKeyPaddingMask.data<ml::Float16>()[0] = ml::Float16(0.0f);
    // The cache and prefill tensors share the [1, e, 1, s] layout, so updateKVCache can copy
    // between them position by position. The [s, frames] tensor holds one alignment row per token
    // position.
    return std::make_shared<DecodingInputs>(
        prompt, ml::MultiArray({1}, MultiArrayDataType::int32),
        ml::MultiArray({1}, MultiArrayDataType::int32),
        ml::MultiArray({1, e, 1, s}, MultiArrayDataType::float16),
        ml::MultiArray({1, e, 1, s}, MultiArrayDataType::float16),
        ml::MultiArray({s, *frames}, MultiArrayDataType::float16), std::move(kvCacheUpdateMask),
        std::move(decoderKeyPaddingMask), ml::MultiArray({1, e, 1, s}, MultiArrayDataType::float16),
        ml::MultiArray({1, e, 1, s}, MultiArrayDataType::float16));
}

std::shared_ptr<DecodingInputsType> TextDecoder::prefillDecoderInputs(
    std::shared_ptr<DecodingInputsType> decoderInputs,
    const std::optional<DecodingOptions>& options, std::stop_token stopToken) {
    // Copied into a local shared pointer so the tokenizer stays alive for the whole call even if
    // the member is replaced.
    const std::shared_ptr<const WhisperTokenizer> tokenizer = tokenizer_;
    if (!tokenizer)
        throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
    auto* inputs = dynamic_cast<DecodingInputs*>(decoderInputs.get());
    if (inputs == nullptr) {
        throw WhisperError::prepareDecoderInputsFailed(
            "Unable to cast decoderInputs to DecodingInputs");
    }
    const SpecialTokens& special = tokenizer->specialTokens();

    // Without options, the prompt is only the start-of-transcript token. With options, the order
    // is [start-of-previous, prior text..., start-of-transcript, language, task, no-timestamps or
    // first time token, prefix...]. Example, multilingual English transcription with timestamps:
    // [SOT, en, transcribe, timeTokenBegin].
    std::vector<std::int64_t> prompt{special.startOfTranscriptToken};
    std::int64_t languageToken = special.englishToken;
    std::int64_t taskToken = special.transcribeToken;
    if (options) {
        // Language and task tokens are written only for multilingual models; an unknown language
        // code or task token falls back to the English or transcribe token.
        if (isModelMultilingual_) {
            const std::string code = options->language.value_or("en");
            languageToken =
                tokenizer->convertTokenToId("<|" + code + "|>").value_or(special.englishToken);
            prompt.push_back(languageToken);
            const bool translate = options->task == DecodingTask::translate;
            taskToken = tokenizer->convertTokenToId(translate ? "<|translate|>" : "<|transcribe|>")
                            .value_or(special.transcribeToken);
            prompt.push_back(taskToken);
        }
        prompt.push_back(options->withoutTimestamps ? special.noTimestampsToken
                                                    : special.timeTokenBegin);
        // Earlier window text goes in front of the start-of-transcript token, so that token moves
        // to index 1 + the number of kept text tokens.
        if (options->promptTokens) {
            std::vector<std::int64_t> previous{special.startOfPreviousToken};
            const auto text =
                lastTextTokens(*options->promptTokens, kMaxPromptTokens, special.specialTokenBegin);
            previous.insert(previous.end(), text.begin(), text.end());
            prompt.insert(prompt.begin(), previous.begin(), previous.end());
        }
        if (options->prefixTokens) {
            const auto prefix =
                lastTextTokens(*options->prefixTokens, kMaxPrefixTokens, special.specialTokenBegin);
            prompt.insert(prompt.end(), prefix.begin(), prefix.end());
        }
    }
    inputs->initialPrompt() = prompt;

    ml::MultiArray& updateMask = inputs->kvCacheUpdateMask();
    ml::MultiArray& paddingMask = inputs->decoderKeyPaddingMask();
    // A prefilled cache is used only when there are no prompt tokens, a prefill model is loaded
    // and the options request it.
    const bool usePrefill =
        options && options->usePrefillCache && prefillData_ && !options->promptTokens;
    if (usePrefill) {
        // The prefill model takes a flag that is 1 for any task token other than transcribe, and
        // the language token chosen above.
        const std::int64_t taskFlag = taskToken != special.transcribeToken ? 1 : 0;
        const std::optional<DecodingCache> cache =
            prefillKVCache(ml::MultiArray::from({taskFlag}, 1),
                           ml::MultiArray::from({languageToken}, 1), stopToken);
        // On failure, the inputs keep the new prompt and the masks from prepareDecoderInputs,
        // which leave position 0 open and marked.
        if (!cache) {
            Logging::error("Unable to prefill cache");
            return decoderInputs;
        }
        // The prefill caches are kept on the inputs and also copied into the main caches starting
        // at the start-of-transcript index.
        inputs->prefillKeyCache() = *cache->keyCache;
        inputs->prefillValueCache() = *cache->valueCache;
        const auto start = std::find(prompt.begin(), prompt.end(), special.startOfTranscriptToken);
        const std::int64_t insertAt = start == prompt.end() ? 0 : start - prompt.begin();
        updateKVCache(inputs->keyCache(), inputs->prefillKeyCache(), inputs->valueCache(),
                      inputs->prefillValueCache(), insertAt);
        // The prefill length becomes cacheLength, which decodeText reads as the first step to run,
        // so the prefilled positions are never predicted.
        const std::int64_t prefilled = inputs->prefillKeyCache().shape()[3];
        inputs->cacheLength().setValue(0, static_cast<double>(prefilled));
        // Opens positions 0..prefilled and clears their update flags, clamped to the mask.
        // Example: prefilled 3 with a 224-position mask opens 0..3 and marks only 3 as the next
        // one written; when the clamp cuts last short, no position is marked.
        const std::int64_t last = std::min(prefilled, updateMask.count() - 1);
        for (std::int64_t i = 0; i <= last; ++i) {
            updateMask.setValue(i, 0);
            paddingMask.setValue(i, 0);
        }
        if (prefilled == last)
            updateMask.setValue(prefilled, 1);
    } else {
        // Without a prefill, only position 0 is open and marked as the next write, the same state
        // prepareDecoderInputs leaves.
        updateMask.setValue(0, 0);
        paddingMask.setValue(0, 0);
        updateMask.setValue(0, 1);
    }
    return decoderInputs;
}

// Runs the separate prefill model. A missing model gives nullopt, and the result carries no
// alignment weights.
std::optional<DecodingCache> TextDecoder::prefillKVCache(const ml::MultiArray& task,
                                                         const ml::MultiArray& language,
                                                         std::stop_token stopToken) {
    const TextDecoderCachePrefillInput features(task, language);
    const std::shared_ptr<WhisperMLModel> stage = prefillData_;
    const std::shared_ptr<ml::Model> prefill = stage ? stage->model() : nullptr;
    if (!prefill)
        return std::nullopt;
    if (stopToken.stop_requested())
        throw vevidocore::CancellationError();
    const TextDecoderCachePrefillOutput out(prefill->predict(features));
    return DecodingCache{out.key_cache_prefill(), out.value_cache_prefill(), std::nullopt};
}

// Extra filters come first, then blank suppression, token suppression and timestamp rules.
// decodeText applies them in this order, each to the previous one's output, so a later filter sees
// scores earlier ones already suppressed.
std::vector<std::shared_ptr<LogitsFiltering>> TextDecoder::createLogitsFilters(
    const DecodingOptions& options, std::int64_t /*prefilledIndex*/,
    std::int64_t initialPromptIndex, const WhisperTokenizer& tokenizer) const {
    std::vector<std::shared_ptr<LogitsFiltering>> filters;
    if (logitsFilters_)
        filters = *logitsFilters_;
    const SpecialTokens& special = tokenizer.specialTokens();
    if (options.suppressBlank) {
        // The first sampled position is the end of the prompt; a prefilled cache only saves
        // the steps before it.
        filters.push_back(std::make_shared<SuppressBlankFilter>(special, initialPromptIndex));
    }
    // Only ids below specialTokenBegin are passed on; the filter is still added when every listed
    // id was special, with an empty list.
    if (!options.supressTokens.empty()) {
        std::vector<std::int64_t> text;
        for (std::int64_t t : options.supressTokens) {
            if (t < special.specialTokenBegin)
                text.push_back(t);
        }
        filters.push_back(std::make_shared<SuppressTokensFilter>(std::move(text)));
    }
    // Timestamp rules are applied only when timestamps are wanted; the prompt then ends with a
    // time token instead of the no-timestamps token.
    if (!options.withoutTimestamps) {
        filters.push_back(std::make_shared<TimestampRulesFilter>(special, initialPromptIndex,
                                                                 isModelMultilingual_));
    }
    return filters;
}

void TextDecoder::debugCaches(const DecodingInputs& inputs, std::int64_t /*tokenIndex*/,
                              std::int64_t prefillSize) const {
    if (!debugEnabled())
        return;
    Logging::debug("--------------- DECODER INPUTS DEBUG ---------------");
    Logging::debug(fmt::format("Cache Length: {:2.0f} Input Token: {:4.0f}",
                               inputs.cacheLength().value(0), inputs.inputIds().value(0)));
    Logging::debug("Key Cache | Val Cache | Align Cache | Update Mask | Decoder Mask | Position");
    // Prints the first prefillSize + 4 positions, capped at the model's token context.
    const std::int64_t positions =
        std::min<std::int64_t>(prefillSize + 4, Constants::maxTokenContext);
    // Indexes each tensor as a flat array, and indexes past its end print as 0 instead of reading
    // out of bounds.
    const auto at = [](const ml::MultiArray& a, std::int64_t i) {
        return i < a.count() ? a.value(i) : 0.0;
    };
    for (std::int64_t i = 0; i < positions; ++i) {
        Logging::debug(fmt::format(
            "{:9.6f} | {:9.6f} | {:9.6f} | {:11.0f} | {:12.0f} | {}", at(inputs.keyCache(), i),
            at(inputs.valueCache(), i), at(inputs.alignmentWeights(), i * 1500),
            at(inputs.kvCacheUpdateMask(), i), at(inputs.decoderKeyPaddingMask(), i), i));
    }
}

// Copies positions [0, positions) of the slices into positions insertAtIndex onward of the full
// caches, for every row both have. The value slice is read with the key slice's strides, and all
// four tensors are read as half precision, so both slices must share one half-precision layout.
// Example: a one-position step slice at index 5 writes position 5.
void TextDecoder::updateKVCache(ml::MultiArray& keyTensor, const ml::MultiArray& keySlice,
                                ml::MultiArray& valueTensor, const ml::MultiArray& valueSlice,
                                std::int64_t insertAtIndex) {
    const std::vector<std::int64_t>& tensorShape = keyTensor.shape();
    const std::vector<std::int64_t>& sliceShape = keySlice.shape();
    // Tensors that are not four-dimensional, or a negative index, leave the caches unchanged.
    if (tensorShape.size() != 4 || sliceShape.size() != 4 || insertAtIndex < 0)
        return;
    const std::int64_t rows = std::min(tensorShape[1], sliceShape[1]);
    // Clipped to the room left after insertAtIndex; an index at or past the end gives zero or
    // fewer positions, and nothing is copied.
    const std::int64_t positions = std::min(sliceShape[3], tensorShape[3] - insertAtIndex);
    const std::vector<std::int64_t>& sliceStrides = keySlice.strides();
    const std::vector<std::int64_t>& keyStrides = keyTensor.strides();
    const std::vector<std::int64_t>& valueStrides = valueTensor.strides();
    ml::Float16* keys = keyTensor.data<ml::Float16>();
    ml::Float16* values = valueTensor.data<ml::Float16>();
    const ml::Float16* newKeys = keySlice.data<ml::Float16>();
    const ml::Float16* newValues = valueSlice.data<ml::Float16>();
    // One position per row and step: a copy far too small to be worth spreading over threads.
    for (std::int64_t e = 0; e < rows; ++e) {
        for (std::int64_t j = 0; j < positions; ++j) {
            const std::int64_t from = e * sliceStrides[1] + j * sliceStrides[3];
            keys[e * keyStrides[1] + (insertAtIndex + j) * keyStrides[3]] = newKeys[from];
            values[e * valueStrides[1] + (insertAtIndex + j) * valueStrides[3]] = newValues[from];
        }
    }
}

// Copies the slice's first row into row insertAtIndex + 1 of the [positions, columns] tensor. The
// step at tokenIndex writes the row of the token it predicts: tokenIndex 4 fills row 5.
void TextDecoder::updateAlignmentWeights(ml::MultiArray& alignmentTensor,
                                         const ml::MultiArray& alignmentSlice,
                                         std::int64_t insertAtIndex) {
    const std::vector<std::int64_t>& shape = alignmentTensor.shape();
    if (shape.size() != 2 || alignmentSlice.shape().size() != 2)
        return;
    const std::int64_t row = insertAtIndex + 1;
    // A row outside the tensor leaves it unchanged; this happens at the last position when
    // insertAtIndex + 1 reaches the row count.
    if (row < 0 || row >= shape[0])
        return;
    // Copies only as many columns as both tensors have.
    const std::int64_t columns = std::min(alignmentSlice.shape()[1], shape[1]);
    const std::int64_t sliceStride = alignmentSlice.strides()[1];
    const std::vector<std::int64_t>& strides = alignmentTensor.strides();
    ml::Float16* target = alignmentTensor.data<ml::Float16>();
    const ml::Float16* source = alignmentSlice.data<ml::Float16>();
    for (std::int64_t k = 0; k < columns; ++k) {
        target[row * strides[0] + k * strides[1]] = source[k * sliceStride];
    }
}

DecodingResult TextDecoder::decodeText(const AudioEncoderOutputType& encoderOutput,
                                       DecodingInputsType& decoderInputs, TokenSampling& sampler,
                                       const DecodingOptions& options,
                                       const TranscriptionCallback& callback,
                                       std::stop_token stopToken) {
    const std::shared_ptr<const WhisperTokenizer> tokenizer = tokenizer_;
    if (!tokenizer)
        throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
    const SpecialTokens& special = tokenizer->specialTokens();
    // The first input token is the prompt's last element, so an empty prompt throws here instead
    // of reading past the vector.
    if (decoderInputs.initialPrompt().empty()) {
        throw WhisperError::prepareDecoderInputsFailed("The decoder inputs hold no prompt");
    }

    // The loop starts where prefillDecoderInputs left cacheLength: 0 without a prefill, the
    // prefill length with one.
    const auto prefilledIndex = static_cast<std::int64_t>(decoderInputs.cacheLength().value(0));
    const auto initialPromptIndex = static_cast<std::int64_t>(decoderInputs.initialPrompt().size());
    std::vector<std::int64_t> currentTokens = decoderInputs.initialPrompt();
    // One zero log probability per prompt token keeps logProbs index-aligned with currentTokens.
    std::vector<float> logProbs(currentTokens.size(), 0.0f);
    // Starts as the last prompt token; the prompt-forcing branch compares it with the final prompt
    // token.
    std::int64_t nextToken = currentTokens.back();
    const std::vector<std::shared_ptr<LogitsFiltering>> filters =
        createLogitsFilters(options, prefilledIndex, initialPromptIndex, *tokenizer);
    // tokenIndex stays below the sample length and below the context size minus one. The mask cap
    // keeps tokenIndex + 1, which each step opens, inside the masks: with a 64-position mask,
    // tokenIndex stops at 62.
    std::int64_t loopCount = std::min(options.sampleLength, Constants::maxTokenContext - 1);
    auto* inputs = dynamic_cast<DecodingInputs*>(&decoderInputs);
    if (inputs != nullptr && inputs->kvCacheUpdateMask().count() > 0) {
        // Every step writes its position and opens the next one: keep both inside the masks.
        loopCount = std::min(loopCount, inputs->kvCacheUpdateMask().count() - 1);
    }
    // Reserved so appending sampled tokens in the loop does not reallocate; logProbs gets the same
    // capacity.
    currentTokens.reserve(currentTokens.size() +
                          static_cast<std::size_t>(std::max<std::int64_t>(loopCount, 0)) + 1);
    logProbs.reserve(currentTokens.capacity());

    Logging::debug("Running main loop for a maximum of " + std::to_string(loopCount) +
                   " iterations, starting at index " + std::to_string(prefilledIndex));
    const vevidocore::UUID windowId = vevidocore::UUID::random();
    // Registers a clear stop flag under this window's random id; the callback can set it, and it
    // is removed after the loop.
    earlyStopActor_->set(false, windowId);

    // The first position whose prediction is kept: the end of the prompt, which a prefilled cache
    // reaches at once and plain decoding only after forcing the prompt through.
    const std::int64_t firstPredictedIndex = std::max(prefilledIndex, initialPromptIndex - 1);
    // A greedy sampler takes a path that returns only the next token and its log probability,
    // without going through update.
    auto* greedy = dynamic_cast<GreedyTokenSampler*>(&sampler);
    const auto* embeds = std::any_cast<ml::MultiArray>(&encoderOutput);
    const bool debug = debugEnabled();
    // The loop's running totals: a record in which only the decoding fields move.
    TranscriptionTimings totals;
    bool hasAlignment = false;
    bool isFirstTokenLogProbTooLow = false;

    // How sure the model is that the window holds no speech: the no-speech token's probability
    // at the start-of-transcript position, before any filter. A cache prefilled past that
    // position skips its step, so the step is then predicted on its own.
    const std::vector<std::int64_t>& prompt = decoderInputs.initialPrompt();
    // Example: prompt [SOT, en, transcribe, time] prefilled to 3 gives startIndex 0 < 3, so the
    // start-of-transcript step is predicted here on its own. Without a prefill, the loop's step 0
    // supplies it.
    const auto startOfTranscript =
        std::find(prompt.begin(), prompt.end(), special.startOfTranscriptToken);
    const std::int64_t startIndex =
        startOfTranscript == prompt.end()
            ? -1
            : static_cast<std::int64_t>(startOfTranscript - prompt.begin());
    float noSpeechProb = 0;
    if (startIndex >= 0 && startIndex < prefilledIndex && inputs != nullptr && embeds != nullptr) {
        const Stopwatch prediction;
        if (const auto output = predictAgainAt(*this, *inputs, *embeds, startIndex,
                                               special.startOfTranscriptToken, stopToken)) {
            noSpeechProb = probabilityOf(*output->logits, special.noSpeechToken);
        }
        // The extra prediction's time counts toward the loop's prediction total.
        totals.decodingPredictions += prediction.seconds();
    }

    for (std::int64_t tokenIndex = prefilledIndex; tokenIndex < loopCount; ++tokenIndex) {
        const Stopwatch step;
        // Prompt positions are teacher-forced: the token fed is the prompt's, not the last sampled
        // one.
        if (tokenIndex < initialPromptIndex) {
            std::int64_t& promptToken = currentTokens[static_cast<std::size_t>(tokenIndex)];
            // When the prompt ends with a time token and the previous step sampled one, the
            // sampled time token replaces the prompt's last token, both in the input and in
            // currentTokens.
            if (tokenIndex == initialPromptIndex - 1 && promptToken >= special.timeTokenBegin &&
                nextToken >= special.timeTokenBegin) {
                promptToken = nextToken;
                if (debug) {
                    Logging::debug(
                        "Skipping prompt tokenIndex: " + std::to_string(initialPromptIndex - 1) +
                        ", token: " + std::to_string(nextToken) +
                        ", text: " + tokenizer->decode({nextToken}));
                }
            } else {
                nextToken = promptToken;
                if (debug) {
                    Logging::debug("Forcing prompt tokenIndex: " + std::to_string(tokenIndex) +
                                   ", token: " + std::to_string(nextToken) +
                                   ", text: " + tokenizer->decode({nextToken}));
                }
            }
        }

        if (inputs == nullptr) {
            throw WhisperError::prepareDecoderInputsFailed(
                "DecodingInputsType must be DecodingInputs");
        }
        DecodingInputs& in = *inputs;
        // Each step feeds one token at position tokenIndex; the masks set by the previous step
        // decide which row is written and which are seen.
        in.inputIds().setValue(0, static_cast<double>(nextToken));
        in.cacheLength().setValue(0, static_cast<double>(tokenIndex));
        // Dumps the caches only for the first four steps from the start.
        if (tokenIndex <= prefilledIndex + 3)
            debugCaches(in, tokenIndex, prefilledIndex);

        const Stopwatch prediction;
        if (embeds == nullptr)
            throw WhisperError::prepareDecoderInputsFailed("Input must be MLMultiArray");
        const std::optional<TextDecoderMLMultiArrayOutputType> output =
            predictStep(*this, in, *embeds, stopToken);
        if (!output)
            throw WhisperError::decodingLogitsFailed("Unable to decode logits");
        const double predictionTime = prediction.seconds();
        const Stopwatch nonPrediction;
        // Read from the raw logits, before any filter suppresses the no-speech token.
        if (tokenIndex == startIndex)
            noSpeechProb = probabilityOf(*output->logits, special.noSpeechToken);

        // Each filter gets the previous filter's output and the tokens so far, which do not yet
        // include this step's token.
        ml::MultiArray logits = *output->logits;
        for (const auto& filter : filters)
            logits = filter->filterLogits(logits, currentTokens);
        const double filteringTime = nonPrediction.seconds();

        const Stopwatch sampling;
        float nextLogprob = 0;
        bool completed = false;
        if (greedy != nullptr) {
            // Greedy completion means the end-of-text token; for other samplers, update reports
            // completion and returns the full token list, whose last entry is taken.
            std::tie(nextToken, nextLogprob) = greedy->sample(logits);
            completed = nextToken == greedy->eotToken;
        } else {
            const SamplingResult sampled = sampler.update(currentTokens, logits, logProbs);
            nextToken = sampled.tokens.back();
            nextLogprob = sampled.logProbs.back();
            completed = sampled.completed;
        }
        if (debug) {
            Logging::debug("Predicted next tokenIndex: " + std::to_string(tokenIndex + 1) +
                           ", token: " + std::to_string(nextToken) +
                           ", text: " + tokenizer->decode({nextToken}));
        }
        const double samplingTime = sampling.seconds();

        // The threshold is checked only on the first kept prediction. A low value ends the window
        // here and is passed to the fallback verdict.
        if (tokenIndex == firstPredictedIndex && options.firstTokenLogProbThreshold &&
            nextLogprob < *options.firstTokenLogProbThreshold) {
            isFirstTokenLogProbTooLow = true;
        }
        // The window ends when sampling completes, the token context is full, or the first token
        // was too unlikely. The token sampled on this step is then not appended, and its cache
        // slice is not written.
        const bool windowComplete =
            completed ||
            static_cast<std::int64_t>(currentTokens.size()) >= Constants::maxTokenContext - 1 ||
            isFirstTokenLogProbTooLow;
        if (windowComplete) {
            // The final step's times are still added to the totals, without cache time, since the
            // cache is not written.
            totals.decodingPredictions += predictionTime;
            totals.decodingFiltering += filteringTime;
            totals.decodingSampling += samplingTime;
            totals.decodingNonPrediction += nonPrediction.seconds();
            totals.decodingLoop += step.seconds();
            totals.totalDecodingLoops += 1;
            break;
        }

        // Predictions made at prompt positions before the last one are dropped. Example: a 4-token
        // prompt without prefill discards steps 0–2 and appends from step 3 on.
        if (tokenIndex >= initialPromptIndex - 1) {
            currentTokens.push_back(nextToken);
            logProbs.push_back(nextLogprob);
        }

        const Stopwatch caching;
        // This step's key/value slice is written at position tokenIndex, the row the model
        // computed for the token fed.
        if (output->cache && output->cache->keyCache && output->cache->valueCache) {
            updateKVCache(in.keyCache(), *output->cache->keyCache, in.valueCache(),
                          *output->cache->valueCache, tokenIndex);
        }
        // Opens the next position for attention and moves the write flag from tokenIndex to
        // tokenIndex + 1; loopCount keeps tokenIndex + 1 inside both masks.
        in.decoderKeyPaddingMask().setValue(tokenIndex + 1, 0);
        in.kvCacheUpdateMask().setValue(tokenIndex, 0);
        in.kvCacheUpdateMask().setValue(tokenIndex + 1, 1);
        // hasAlignment records whether any step wrote alignment weights; only then does the
        // result's cache include them.
        if (output->cache && output->cache->alignmentWeights) {
            updateAlignmentWeights(in.alignmentWeights(), *output->cache->alignmentWeights,
                                   tokenIndex);
            hasAlignment = true;
        }
        const double cacheTime = caching.seconds();

        if (callback) {
            std::vector<std::int64_t> textTokens;
            // With skipSpecialTokens, the progress text is decoded from text tokens only;
            // progress.tokens still holds every token.
            if (options.skipSpecialTokens) {
                for (std::int64_t t : currentTokens) {
                    if (t < special.specialTokenBegin)
                        textTokens.push_back(t);
                }
            }
            TranscriptionProgress progress;
            progress.text =
                tokenizer->decode(options.skipSpecialTokens ? textTokens : currentTokens);
            progress.tokens = currentTokens;
            // Averaged over all logProbs, including the prompt's zeros; the list is never empty
            // because the prompt is not.
            progress.avgLogprob = std::accumulate(logProbs.begin(), logProbs.end(), 0.0f) /
                                  static_cast<float>(logProbs.size());
            progress.compressionRatio = TextUtilities::compressionRatio(currentTokens);
            // The callback sees the totals so far plus this step, while the loop's own totals are
            // only updated below.
            TranscriptionTimings running = totals;
            running.decodingPredictions += predictionTime;
            running.decodingFiltering += filteringTime;
            running.decodingSampling += samplingTime;
            running.decodingKvCaching += cacheTime;
            running.totalKVUpdateRuns += 1;
            progress.timings = running;
            progress.windowId = 0;
            const bool isPrefill = tokenIndex < initialPromptIndex - 1;
            // Only an explicit false stops the window, and never during prompt forcing. The flag
            // is read after this step's timings are counted, so the step still counts.
            if (callback(progress) == std::optional<bool>(false) && !isPrefill) {
                Logging::debug("Early stopping");
                earlyStopActor_->set(true, windowId);
            }
        }

        const double nonPredictionTime = nonPrediction.seconds();
        const double stepTime = step.seconds();
        // Records when the first step from the start finished, prompt step or not.
        if (tokenIndex == prefilledIndex) {
            if (debug)
                Logging::debug(fmt::format("Found first token at: {:.3f}",
                                           TranscriptionTimings::absoluteTime()));
            totals.firstTokenTime = TranscriptionTimings::absoluteTime();
        }
        const bool stop = earlyStopActor_->get(windowId);
        totals.decodingPredictions += predictionTime;
        totals.decodingFiltering += filteringTime;
        totals.decodingSampling += samplingTime;
        totals.decodingKvCaching += cacheTime;
        totals.decodingNonPrediction += nonPredictionTime;
        totals.decodingLoop += stepTime;
        totals.totalKVUpdateRuns += 1;
        totals.totalDecodingLoops += 1;
        if (stop)
            break;
    }

    // The flag is removed in every case; a missing flag is only logged.
    if (!earlyStopActor_->remove(windowId)) {
        Logging::error("Early stop flag not found for window: " + windowId.uuidString());
    }
    // The result carries the caches as they stand after the last written step, for a later window
    // to reuse.
    std::optional<DecodingCache> cache;
    if (inputs != nullptr) {
        cache =
            DecodingCache{inputs->keyCache(), inputs->valueCache(),
                          hasAlignment ? std::optional(inputs->alignmentWeights()) : std::nullopt};
    }

    // The sampler finalizes the tokens and log probabilities; it adds an end of text when one is
    // missing.
    const SamplingResult finalized = sampler.finalize(currentTokens, logProbs);
    const auto firstStart =
        std::find(finalized.tokens.begin(), finalized.tokens.end(), special.startOfTranscriptToken);
    // Keeps the tokens from the first start-of-transcript through the first end of text after it,
    // inclusive. Example: [prev, a, SOT, en, x, y, eot] gives start 2 and end 7, so [SOT, en, x,
    // y, eot]. Without a start token it begins at 0; without an end it runs to the last token.
    const std::size_t start = firstStart == finalized.tokens.end()
                                  ? 0
                                  : static_cast<std::size_t>(firstStart - finalized.tokens.begin());
    // The end of text that closes the window: the first one from the start of the transcript on
    // (the sampler ends the list with one when it is missing).
    const auto firstEnd = std::find(finalized.tokens.begin() + static_cast<std::ptrdiff_t>(start),
                                    finalized.tokens.end(), special.endToken);
    const std::size_t end = firstEnd == finalized.tokens.end()
                                ? finalized.tokens.size()
                                : static_cast<std::size_t>(firstEnd - finalized.tokens.begin()) + 1;

    DecodingResult result;
    result.tokens.assign(finalized.tokens.begin() + static_cast<std::ptrdiff_t>(start),
                         finalized.tokens.begin() + static_cast<std::ptrdiff_t>(end));
    std::vector<float> keptLogProbs;
    for (std::size_t i = start; i < end; ++i) {
        // Log probabilities are sliced with the same bounds; an index the sampler gave none for
        // gets 0.
        keptLogProbs.push_back(i < finalized.logProbs.size() ? finalized.logProbs[i] : 0.0f);
    }
    for (std::size_t i = 0; i < result.tokens.size(); ++i) {
        result.tokenLogProbs.push_back({{result.tokens[i], keptLogProbs[i]}});
    }
    std::vector<std::int64_t> textTokens;
    for (std::int64_t t : result.tokens) {
        if (t < special.specialTokenBegin)
            textTokens.push_back(t);
    }
    // The ratio covers only text tokens, unlike the progress ratio, which counts every token.
    result.compressionRatio = TextUtilities::compressionRatio(textTokens);
    // A greedy sampler's own temperature is reported, rounded to 3 decimals; other samplers report
    // the options' temperature.
    result.temperature = greedy != nullptr
                             ? vevidocore::rounded(static_cast<float>(greedy->temperature), 3)
                             : options.temperature;

    // A given language is reported with log probability 0. Otherwise the first language token in
    // the kept tokens gives the code and its log probability, and with none, the default code is
    // used with 0.
    if (options.language) {
        result.language = *options.language;
        result.languageProbs = {{*options.language, 0.0f}};
    } else {
        const std::set<std::int64_t>& languages = tokenizer->allLanguageTokens();
        const auto found = std::find_if(result.tokens.begin(), result.tokens.end(),
                                        [&](std::int64_t t) { return languages.contains(t); });
        if (found != result.tokens.end()) {
            const auto i = static_cast<std::size_t>(found - result.tokens.begin());
            result.language = withoutMarks(tokenizer->decode({*found}));
            result.languageProbs = {{result.language, keptLogProbs[i]}};
        } else {
            result.language = std::string(Constants::defaultLanguageCode);
            result.languageProbs = {{result.language, 0.0f}};
        }
    }
    // Averages over every kept token, including forced prompt tokens with log probability 0.
    result.avgLogProb = std::accumulate(keptLogProbs.begin(), keptLogProbs.end(), 0.0f) /
                        static_cast<float>(keptLogProbs.size());
    result.text = tokenizer->decode(result.tokens);
    Logging::debug("Completed window: " + result.text);
    result.noSpeechProb = noSpeechProb;
    result.cache = std::move(cache);
    result.timings = totals;
    // The fallback decision combines the first-token flag, no-speech probability, compression
    // ratio and average log probability with the options' thresholds.
    result.fallback = DecodingFallback::verdict(options, isFirstTokenLogProbTooLow, noSpeechProb,
                                                result.compressionRatio, result.avgLogProb);
    return result;
}

std::vector<DecodingResult> TextDecoder::decodeText(const ml::MultiArray& encoderOutput,
                                                    DecodingInputs& decoderInputs,
                                                    TokenSampling& sampler,
                                                    const DecodingOptions& options,
                                                    const TranscriptionCallback& callback,
                                                    std::stop_token stopToken) {
    // Wraps the single result in a one-element list.
    return {decodeText(AudioEncoderOutputType(encoderOutput),
                       static_cast<DecodingInputsType&>(decoderInputs), sampler, options, callback,
                       stopToken)};
}

std::shared_ptr<LanguageLogitsFilter> TextDecoder::languageLogitsFilter() const {
    // Read under the same lock detectLanguage uses to create the filter and unloadModel uses to
    // drop it.
    std::lock_guard lock(languageFilterMutex_);
    return languageLogitsFilter_;
}

// Besides the base model, drops the prefill model and the language filter, so the next
// detectLanguage rebuilds the filter with the next model's logits size.
void TextDecoder::unloadModel() {
    WhisperMLModel::unloadModel();
    prefillData_.reset();
    std::lock_guard lock(languageFilterMutex_);
    languageLogitsFilter_.reset();
}

// Runs one step at position 0 with the start-of-transcript token and the caller's masks. The cache
// slices it returns are not written back, so the inputs' caches stay as they were. The options and
// temperature are not used.
DecodingResult TextDecoder::detectLanguage(const AudioEncoderOutputType& encoderOutput,
                                           DecodingInputsType& decoderInputs,
                                           TokenSampling& sampler,
                                           const DecodingOptions& /*options*/,
                                           ml::Float16 /*temperature*/, std::stop_token stopToken) {
    const std::shared_ptr<const WhisperTokenizer> tokenizer = tokenizer_;
    if (!tokenizer)
        throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
    const std::optional<std::int64_t> size = logitsSize();
    if (!size)
        throw WhisperError::modelsUnavailable("Failed to read logits size from model");
    const SpecialTokens& special = tokenizer->specialTokens();
    const std::vector<std::int64_t> tokens{special.startOfTranscriptToken};
    const std::vector<float> logProbs{0.0f};

    std::shared_ptr<LanguageLogitsFilter> filter;
    {
        std::lock_guard lock(languageFilterMutex_);
        // The filter is built once, from the tokenizer's language tokens and the model's logits
        // size, and is shared by later calls until unload.
        if (!languageLogitsFilter_) {
            languageLogitsFilter_ =
                std::make_shared<LanguageLogitsFilter>(tokenizer->allLanguageTokens(), *size, 0);
        }
        filter = languageLogitsFilter_;
    }

    decoderInputs.inputIds().setValue(0, static_cast<double>(special.startOfTranscriptToken));
    decoderInputs.cacheLength().setValue(0, 0);
    const Stopwatch prediction;
    Logging::debug("Detecting language...");
    const auto* embeds = std::any_cast<ml::MultiArray>(&encoderOutput);
    if (embeds == nullptr)
        throw WhisperError::prepareDecoderInputsFailed("Input must be MLMultiArray");
    DecodingInputs& in = concreteInputs(decoderInputs, "DecodingInputsType must be DecodingInputs");

    const std::optional<TextDecoderMLMultiArrayOutputType> output =
        predictStep(*this, in, *embeds, stopToken);
    if (!output) {
        Logging::error("Unable to decode logits");
        throw WhisperError::decodingLogitsFailed("Unable to decode logits from the model output");
    }
    const double predictionTime = prediction.seconds();

    const ml::MultiArray logits = filter->filterLogits(*output->logits, tokens);
    const Stopwatch sampling;
    // The sampler starts from the single start-of-transcript token with log probability 0.
    const SamplingResult sampled = sampler.update(tokens, logits, logProbs);
    const double samplingTime = sampling.seconds();

    DecodingResult result;
    const std::set<std::int64_t>& languages = tokenizer->allLanguageTokens();
    // Every language token in the sampled list is recorded, keyed by its code with the marks
    // stripped, together with its log probability.
    for (std::size_t i = 0; i < sampled.tokens.size(); ++i) {
        if (!languages.contains(sampled.tokens[i]))
            continue;
        const float logProb = i < sampled.logProbs.size() ? sampled.logProbs[i] : 0.0f;
        result.languageProbs[withoutMarks(tokenizer->decode({sampled.tokens[i]}))] = logProb;
    }
    // The last sampled token decides the language; an empty sample gives an empty code, which
    // falls to the default below.
    const std::string detected = sampled.tokens.empty()
                                     ? std::string()
                                     : withoutMarks(tokenizer->decode({sampled.tokens.back()}));
    // A code outside the supported list is logged and replaced by the default code.
    if (Constants::languageCodes().contains(detected)) {
        Logging::debug("Detected language: " + detected);
        result.language = detected;
    } else {
        Logging::error("Detected language " + detected + " is not supported, defaulting to en");
        result.language = std::string(Constants::defaultLanguageCode);
    }
    // Only prediction and sampling time are reported; the other timings stay at their defaults.
    TranscriptionTimings timings;
    timings.decodingPredictions = predictionTime;
    timings.decodingSampling = samplingTime;
    result.timings = timings;
    return result;
}

std::vector<DecodingResult> TextDecoder::detectLanguage(
    const ml::MultiArray& encoderOutput, DecodingInputs& decoderInputs, TokenSampling& sampler,
    const DecodingOptions& options, ml::Float16 temperature, std::stop_token stopToken) {
    // Wraps the single detection result in a one-element list.
    return {detectLanguage(AudioEncoderOutputType(encoderOutput),
                           static_cast<DecodingInputsType&>(decoderInputs), sampler, options,
                           temperature, stopToken)};
}

}  // namespace rararozuvu
