// Loading the largest tokenizer description of the shared data into a Config; a config.json of
// 120 000 names chosen to collide under the fixed hashes the name tables had before they were
// keyed, against as many ordinary names, through the configuration reader and through the JSON
// reader of the model files (its name table), which should read both alike.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "../support/CollidingKeys.h"
#include "../support/SharedData.h"
#include "hub/YYJSONParser.h"
#include "ml/whisper/WhisperHyperParameters.h"

namespace {

std::filesystem::path largestTokenizerFile() {
    const std::filesystem::path data = bench::sharedFolder() / "data";
    std::filesystem::path largest;
    std::uintmax_t largestSize = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
        if (entry.is_regular_file() && entry.path().filename() == "tokenizer.json" &&
            entry.file_size() > largestSize) {
            largest = entry.path();
            largestSize = entry.file_size();
        }
    }
    return largest;
}

void BM_LoadTokenizerJSON(benchmark::State& state) {
    const std::filesystem::path path = largestTokenizerFile();
    if (path.empty()) {
        state.SkipWithError("no tokenizer.json under the shared data folder");
        return;
    }
    const std::string bytes = bench::readWhole(path);
    state.SetLabel(path.parent_path().filename().string());
    for (auto _ : state) {
        hub::Config config = hub::YYJSONParser::parseToConfig(bytes);
        benchmark::DoNotOptimize(config);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_LoadTokenizerJSON)->Unit(benchmark::kMillisecond);

constexpr std::size_t chosenNames = 120000;

// A checkpoint's config.json with `names` beside its own keys.
std::string configWithNames(const std::vector<std::string>& names) {
    std::string out =
        R"({"num_mel_bins":80,"d_model":384,"encoder_layers":4,"encoder_attention_heads":6,)"
        R"("decoder_layers":4,"decoder_attention_heads":6,"vocab_size":51864,)"
        R"("max_source_positions":1500,"max_target_positions":448)";
    for (const std::string& name : names) {
        out += "," + bench::jsonString(name) + ":0";
    }
    return out + "}";
}

// Reads a config.json of `names` with `read`, which says whether every name was read.
template <class Read>
void readNames(benchmark::State& state, const std::vector<std::string>& names, Read read) {
    const std::string text = configWithNames(names);
    for (auto _ : state) {
        if (!read(text, names.size())) {
            state.SkipWithError("the names were not all read");
            return;
        }
    }
    state.counters["file_MB"] = static_cast<double>(text.size()) / 1e6;
}

bool readConfiguration(const std::string& text, std::size_t names) {
    const hub::Config config = hub::YYJSONParser::parseToConfig(text);
    return config.dictionary() != nullptr && config.dictionary()->size() == names + 9;
}

bool readCheckpointConfig(const std::string& text, std::size_t) {
    const auto parameters = ml::whisper::WhisperHyperParameters::fromJson(text);
    benchmark::DoNotOptimize(parameters);
    return true;
}

void BM_ConfigurationOfChosenCollidingNames(benchmark::State& state) {
    readNames(state, bench::codeUnitCollisions(chosenNames), readConfiguration);
}
BENCHMARK(BM_ConfigurationOfChosenCollidingNames)->Unit(benchmark::kMillisecond);

void BM_ConfigurationOfOrdinaryNames(benchmark::State& state) {
    readNames(state, bench::ordinaryCodeUnitNames(chosenNames), readConfiguration);
}
BENCHMARK(BM_ConfigurationOfOrdinaryNames)->Unit(benchmark::kMillisecond);

void BM_CheckpointConfigOfChosenCollidingNames(benchmark::State& state) {
    readNames(state, bench::standardHashCollisions(chosenNames), readCheckpointConfig);
}
BENCHMARK(BM_CheckpointConfigOfChosenCollidingNames)->Unit(benchmark::kMillisecond);

void BM_CheckpointConfigOfOrdinaryNames(benchmark::State& state) {
    readNames(state, bench::ordinaryKeys(chosenNames), readCheckpointConfig);
}
BENCHMARK(BM_CheckpointConfigOfOrdinaryNames)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
