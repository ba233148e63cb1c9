/*
 * Reads a Whisper checkpoint's config.json and optional generation_config.json into a
 * WhisperHyperParameters and checks them. fromCheckpoint reads each file through the bounded
 * reader and passes the text to fromJson. fromJson parses each file into a JSON object, takes the
 * required sizes, defaults the feed-forward widths to four times d_model, collects any alignment
 * heads, and ends with validate. Every failure surfaces as WhisperKernelError: a read, a parse, a
 * missing or ill-typed key, or a value out of range.
 */
#include "ml/whisper/WhisperHyperParameters.h"

#include <rapidjson/document.h>

#include "vevidocore/FileReading.h"
#include "vevidocore/JSONReading.h"

#include <fmt/format.h>
#include <optional>
#include <string>

namespace ml::whisper {

namespace {

// Iterative parsing keeps deeply nested input from exhausting the stack, and encoding validation
// rejects text that is not valid UTF-8.
constexpr unsigned kParseFlags = rapidjson::kParseNanAndInfFlag |
                                 rapidjson::kParseValidateEncodingFlag |
                                 rapidjson::kParseIterativeFlag;

// Only an object passes, so callers can use FindMember on the result directly; a valid document
// whose root is an array or a number is refused. `what` names the file in messages.
vevidocore::json::Document parse(std::string_view text, std::string_view what) {
    vevidocore::json::Document doc;
    const vevidocore::json::ParseResult parsed = vevidocore::json::parse<kParseFlags>(doc, text);
    if (parsed.IsError()) {
        throw WhisperKernelError(fmt::format("{} is not valid JSON: {} at offset {}", what,
                                             parsed.message(), parsed.Offset()));
    }
    if (!doc.IsObject())
        throw WhisperKernelError(fmt::format("{} is not a JSON object", what));
    return doc;
}

// Absent and null both count as unset. Any other value that is not a uint64 throws rather than
// being taken as absent: a negative number, a string, or a fractional literal such as 4.0, which
// parses as a double.
std::optional<std::size_t> optionalSize(const rapidjson::Value& obj, const char* key,
                                        std::string_view what) {
    const auto it = obj.FindMember(key);
    if (it == obj.MemberEnd() || it->value.IsNull())
        return std::nullopt;
    if (!it->value.IsUint64()) {
        throw WhisperKernelError(
            fmt::format("{}: \"{}\" is not a non-negative integer", what, key));
    }
    return static_cast<std::size_t>(it->value.GetUint64());
}

// A key set to null is reported as missing too.
std::size_t requiredSize(const rapidjson::Value& obj, const char* key, std::string_view what) {
    if (auto v = optionalSize(obj, key, what))
        return *v;
    throw WhisperKernelError(fmt::format("{}: \"{}\" is missing", what, key));
}

// Reading errors are turned into WhisperKernelError, so callers of this file catch one type.
std::string readFile(const std::filesystem::path& path) {
    try {
        return vevidocore::readBoundedFile(path);
    } catch (const vevidocore::FileReadingError& e) {
        throw WhisperKernelError(e.what());
    }
}

}  // namespace

WhisperHyperParameters WhisperHyperParameters::fromJson(std::string_view config,
                                                        std::string_view generationConfig) {
    constexpr std::string_view kConfig = "config.json";
    const auto doc = parse(config, kConfig);
    WhisperHyperParameters p;
    p.numMelBins = requiredSize(doc, "num_mel_bins", kConfig);
    p.dModel = requiredSize(doc, "d_model", kConfig);
    p.encoderLayers = requiredSize(doc, "encoder_layers", kConfig);
    p.encoderAttentionHeads = requiredSize(doc, "encoder_attention_heads", kConfig);
    p.decoderLayers = requiredSize(doc, "decoder_layers", kConfig);
    p.decoderAttentionHeads = requiredSize(doc, "decoder_attention_heads", kConfig);
    p.vocabSize = requiredSize(doc, "vocab_size", kConfig);
    p.maxSourcePositions = requiredSize(doc, "max_source_positions", kConfig);
    p.maxTargetPositions = requiredSize(doc, "max_target_positions", kConfig);
    // Example: d_model 384 with no encoder_ffn_dim gives 1536.
    p.encoderFfnDim = optionalSize(doc, "encoder_ffn_dim", kConfig).value_or(4 * p.dModel);
    p.decoderFfnDim = optionalSize(doc, "decoder_ffn_dim", kConfig).value_or(4 * p.dModel);

    // An empty text is skipped, which is how fromCheckpoint passes on a file that is absent or not
    // wanted.
    if (!generationConfig.empty()) {
        constexpr std::string_view kGeneration = "generation_config.json";
        const auto gen = parse(generationConfig, kGeneration);
        const auto it = gen.FindMember("alignment_heads");
        // A missing or null alignment_heads leaves the list empty. A malformed entry throws the
        // same message whatever is wrong with it.
        if (it != gen.MemberEnd() && !it->value.IsNull()) {
            const auto bad = [&] {
                return WhisperKernelError(fmt::format(
                    "{}: \"alignment_heads\" is not a list of [layer, head] pairs", kGeneration));
            };
            if (!it->value.IsArray())
                throw bad();
            for (const auto& pair : it->value.GetArray()) {
                if (!pair.IsArray() || pair.Size() != 2 || !pair[0].IsUint64() ||
                    !pair[1].IsUint64()) {
                    throw bad();
                }
                p.alignmentHeads.emplace_back(static_cast<std::size_t>(pair[0].GetUint64()),
                                              static_cast<std::size_t>(pair[1].GetUint64()));
            }
        }
    }
    // Checking here covers every value taken from JSON, including the alignment heads against the
    // decoder's layers and heads.
    p.validate();
    return p;
}

WhisperHyperParameters WhisperHyperParameters::fromCheckpoint(const std::filesystem::path& folder,
                                                              bool withGeneration) {
    const std::string config = readFile(folder / "config.json");
    std::string generation;
    // The generation file is optional. When it is absent, the text stays empty and fromJson skips
    // it.
    if (withGeneration && std::filesystem::exists(folder / "generation_config.json")) {
        generation = readFile(folder / "generation_config.json");
    }
    return fromJson(config, generation);
}

void WhisperHyperParameters::validate() const {
    const std::pair<const char*, std::size_t> sizes[] = {
        {"num_mel_bins", numMelBins},
        {"d_model", dModel},
        {"encoder_layers", encoderLayers},
        {"encoder_attention_heads", encoderAttentionHeads},
        {"encoder_ffn_dim", encoderFfnDim},
        {"decoder_layers", decoderLayers},
        {"decoder_attention_heads", decoderAttentionHeads},
        {"decoder_ffn_dim", decoderFfnDim},
        {"vocab_size", vocabSize},
        {"max_source_positions", maxSourcePositions},
        {"max_target_positions", maxTargetPositions},
    };
    // With each size at most 2^24 = 16,777,216, a product of two sizes is at most 2^48. Refusing
    // zero here also guards the division by the head counts below.
    for (const auto& [name, value] : sizes) {
        // The upper bound keeps every product of two sizes far from overflowing.
        if (value == 0 || value > (std::size_t{1} << 24)) {
            throw WhisperKernelError(
                fmt::format("hyper-parameter {} = {} is out of range", name, value));
        }
    }
    // The head counts are known to be nonzero here. Example: d_model 512 with 6 heads fails, since
    // 512 % 6 = 2.
    if (dModel % encoderAttentionHeads != 0 || dModel % decoderAttentionHeads != 0) {
        throw WhisperKernelError(fmt::format(
            "d_model {} is not divisible by the attention heads ({} encoder, {} decoder)", dModel,
            encoderAttentionHeads, decoderAttentionHeads));
    }
    // Indices are zero-based: with 4 decoder layers, layer 4 is already outside.
    for (const auto& [layer, head] : alignmentHeads) {
        if (layer >= decoderLayers || head >= decoderAttentionHeads) {
            throw WhisperKernelError(
                fmt::format("alignment head [{}, {}] is outside the decoder ({} layers, {} heads)",
                            layer, head, decoderLayers, decoderAttentionHeads));
        }
    }
}

}  // namespace ml::whisper
