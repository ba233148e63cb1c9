// What a model folder's tokenizer.json at the size bound of model files (128 MiB) costs through
// the hub's language-model configuration when it is made of the tiniest values (zeros, empty
// arrays, an object of distinct short keys), which the configuration reader refuses as more than
// it may hold, against an ordinary file of the same size (long strings), which it reads.
//
// Each reading runs in a child process of its own, three times; a row reports the median:
// cpu_s, the reading thread's processor time (the row's time), wall_s, its wall-clock time, and
// peak_MB, how far the child's resident memory rose above where it stood before the reading (the
// file's text among it). time_vs_ordinary and memory_vs_ordinary set the row beside the ordinary
// file's figures; the label gives the reader's verdict.
//
// The files are written into a temporary folder on first use and removed at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "../support/ReadingInChild.h"
#include "hub/HubApi.h"
#include "hub/LanguageModelConfigurationFromHub.h"
#include "vevidocore/FileReading.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t fileBytes = vevidocore::maximumModelFileBytes;

bench::ScratchFolder& scratch() {
    static bench::ScratchFolder folder("quillora-config-refusal");
    return folder;
}

// "[" + `unit` repeated + "]" (or braces), exactly fileBytes long: blanks fill what a last whole
// unit leaves. `unit(i)` is the i-th element with its separator.
void writeDocument(const fs::path& file, char open, char close,
                   const std::function<std::string(std::size_t)>& unit) {
    std::ofstream out(file, std::ios::binary);
    std::string chunk;
    std::size_t written = 1;
    out.put(open);
    bool first = true;
    for (std::size_t i = 0;; ++i) {
        std::string next = unit(i);
        if (first) {
            next.erase(0, 1);  // no separator before the first element
        }
        if (written + next.size() + 1 > fileBytes) {
            break;
        }
        chunk += next;
        written += next.size();
        first = false;
        if (chunk.size() >= (1 << 20)) {
            out << chunk;
            chunk.clear();
        }
    }
    chunk.append(fileBytes - written - 1, ' ');
    out << chunk << close;
}

std::string base36(std::size_t n) {
    std::string digits;
    do {
        digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
        n /= 36;
    } while (n != 0);
    return digits;
}

struct Shape {
    const char* name;
    char open, close;
    std::string (*unit)(std::size_t);
};
const Shape ordinary{"LongStrings", '[', ']',
                     [](std::size_t) { return ",\"" + std::string(1000, 'x') + "\""; }};
const Shape hostile[] = {
    {"Zeros", '[', ']', [](std::size_t) { return std::string(",0"); }},
    {"EmptyArrays", '[', ']', [](std::size_t) { return std::string(",[]"); }},
    {"DistinctShortKeys", '{', '}', [](std::size_t i) { return ",\"" + base36(i) + "\":0"; }},
};

// A model folder whose tokenizer.json has the shape, made on first use.
fs::path folderOf(const Shape& shape) {
    const fs::path folder = scratch().root() / shape.name;
    if (!fs::exists(folder / "tokenizer.json")) {
        fs::create_directories(folder);
        writeDocument(folder / "tokenizer.json", shape.open, shape.close, shape.unit);
    }
    return folder;
}

// The median of three readings of the folder's configuration, figure by figure.
bench::ChildReading measured(const Shape& shape) {
    static std::map<std::string, bench::ChildReading> known;
    if (const auto found = known.find(shape.name); found != known.end()) {
        return found->second;
    }
    const fs::path folder = folderOf(shape);
    std::array<bench::ChildReading, 3> readings;
    for (bench::ChildReading& reading : readings) {
        reading = bench::readInChild([&] {
            const hub::HubApi client(
                {.downloadBase = folder, .hubToken = "", .useOfflineMode = true});
            (void)hub::LanguageModelConfigurationFromHub::loadConfig(folder, client);
        });
    }
    const auto median = [&](double bench::ChildReading::*figure) {
        std::array<double, 3> values{};
        for (std::size_t i = 0; i < 3; ++i) {
            values[i] = readings[i].*figure;
        }
        std::sort(values.begin(), values.end());
        return values[1];
    };
    bench::ChildReading result = readings[0];
    result.cpuSeconds = median(&bench::ChildReading::cpuSeconds);
    result.wallSeconds = median(&bench::ChildReading::wallSeconds);
    result.riseMB = median(&bench::ChildReading::riseMB);
    return known.emplace(shape.name, result).first->second;
}

void report(benchmark::State& state, const Shape& shape) {
    bench::ChildReading reading;
    for (auto _ : state) {
        reading = measured(shape);
        state.SetIterationTime(reading.cpuSeconds);
    }
    const bench::ChildReading base = measured(ordinary);
    state.counters["cpu_s"] = reading.cpuSeconds;
    state.counters["wall_s"] = reading.wallSeconds;
    state.counters["peak_MB"] = reading.riseMB;
    state.counters["time_vs_ordinary"] = reading.cpuSeconds / base.cpuSeconds;
    state.counters["memory_vs_ordinary"] = reading.riseMB / base.riseMB;
    state.SetLabel(reading.said);
}

void registerRows() {
    benchmark::RegisterBenchmark("BM_ConfigurationOf128MiB/Ordinary/LongStrings",
                                 [](benchmark::State& state) { report(state, ordinary); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    for (const Shape& shape : hostile) {
        benchmark::RegisterBenchmark(
            (std::string("BM_ConfigurationOf128MiB/Refused/") + shape.name).c_str(),
            [&shape](benchmark::State& state) { report(state, shape); })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    registerRows();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
