#pragma once

// Checkpoints of the larger models' shapes with random weights, for the benchmarks that time
// what those shapes cost (only the tiny checkpoints are shared), and the temporary folder they and
// their converted models live in.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "SharedData.h"
#include "ml/Float16.h"
#include "ml/Safetensors.h"
#include "ml/whisper/WhisperConverter.h"

namespace bench {

namespace fs = std::filesystem;

constexpr std::int64_t kTinyVocabulary = 51864;

inline const fs::path kShared = bench::sharedFolder();
inline const fs::path kCheckpoint = kShared / "models" / "tiny-en-synth";

// A path in the temporary folder, kept between runs.
inline fs::path scratch(const std::string& name) {
    return fs::temp_directory_path() / ("quillora-bench-" + name);
}

struct Shape {
    const char* name;
    std::int64_t width, layers, heads, ffn;
    std::int64_t vocabulary = kTinyVocabulary;
};
constexpr Shape kTiny{"tiny", 384, 4, 6, 1536};
constexpr Shape kBase{"base", 512, 6, 8, 2048};
constexpr Shape kSmall{"small", 768, 12, 12, 3072};

// A checkpoint of the tiny one's tensors scaled to `shape`: every layer follows layer 0, a
// dimension of the tiny width, feed-forward size or vocabulary takes the new one, the values are
// random half-precision numbers of a weight's usual size, drawn from `seed`. Tokenizer and
// generation settings are the tiny ones.
inline void makeCheckpoint(const Shape& shape, const fs::path& folder,
                           std::uint64_t seed = 0x9E3779B97F4A7C15ull) {
    fs::create_directories(folder);
    const ml::SafetensorsFile tiny(kCheckpoint / "model.safetensors");
    ml::SafetensorsWriter writer;
    std::uint64_t state = seed;
    const auto scaled = [&](std::vector<std::int64_t> dims) {
        for (std::int64_t& d : dims) {
            if (d == kTiny.width)
                d = shape.width;
            else if (d == kTiny.ffn)
                d = shape.ffn;
            else if (d == kTinyVocabulary)
                d = shape.vocabulary;
        }
        return dims;
    };
    const auto add = [&](const std::string& name, const std::vector<std::int64_t>& dims) {
        std::size_t n = 1;
        for (std::int64_t d : dims)
            n *= static_cast<std::size_t>(d);
        std::vector<float> values(n);
        for (float& v : values) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            v = (static_cast<float>(state >> 40) / static_cast<float>(1 << 24) - 0.5f) * 0.1f;
        }
        std::vector<ml::Float16> halves(n);
        ml::convertToFloat16(values.data(), halves.data(), n);
        const auto bytes = std::as_bytes(std::span(halves));
        writer.add(name, ml::SafetensorsDType::F16, dims,
                   std::vector<std::byte>(bytes.begin(), bytes.end()));
    };
    for (const ml::SafetensorsTensor& t : tiny.tensors()) {
        const std::size_t at = t.name.find(".layers.");
        if (at == std::string::npos) {
            add(t.name, scaled(t.shape));
            continue;
        }
        const std::size_t rest = t.name.find('.', at + 8);
        if (t.name.compare(at + 8, rest - at - 8, "0") != 0)
            continue;
        for (std::int64_t l = 0; l < shape.layers; ++l) {
            add(t.name.substr(0, at + 8) + std::to_string(l) + t.name.substr(rest),
                scaled(t.shape));
        }
    }
    writer.write(folder / "model.safetensors");

    std::string config = readWhole(kCheckpoint / "config.json");
    const auto set = [&](const std::string& key, std::int64_t value) {
        const std::string quoted = "\"" + key + "\"";
        std::size_t at = config.find(quoted);
        if (at == std::string::npos)
            throw std::runtime_error("config.json has no " + key);
        at = config.find(':', at) + 1;
        const std::size_t end = config.find_first_of(",}", at);
        config.replace(at, end - at, " " + std::to_string(value));
    };
    set("d_model", shape.width);
    set("encoder_layers", shape.layers);
    set("decoder_layers", shape.layers);
    set("num_hidden_layers", shape.layers);
    set("encoder_attention_heads", shape.heads);
    set("decoder_attention_heads", shape.heads);
    set("encoder_ffn_dim", shape.ffn);
    set("decoder_ffn_dim", shape.ffn);
    set("vocab_size", shape.vocabulary);
    std::ofstream(folder / "config.json", std::ios::binary) << config;
    for (const char* name : {"generation_config.json", "preprocessor_config.json", "tokenizer.json",
                             "tokenizer_config.json"}) {
        fs::copy_file(kCheckpoint / name, folder / name, fs::copy_options::overwrite_existing);
    }
}

// The converted model of a shape, made on first use and kept between runs.
inline fs::path modelFolder(const Shape& shape) {
    const fs::path model = scratch(std::string("model-") + shape.name);
    if (fs::exists(model / "TextDecoder.mlmodelc"))
        return model;
    fs::path checkpoint = kCheckpoint;
    if (shape.width != kTiny.width) {
        checkpoint = scratch(std::string("checkpoint-") + shape.name);
        makeCheckpoint(shape, checkpoint);
    }
    ml::WhisperConverter::convert(checkpoint, model);
    if (checkpoint != kCheckpoint)
        fs::remove_all(checkpoint);
    return model;
}

}  // namespace bench
