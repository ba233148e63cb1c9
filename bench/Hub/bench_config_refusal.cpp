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
#include <malloc.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "hub/HubApi.h"
#include "hub/LanguageModelConfigurationFromHub.h"
#include "vevidocore/FileReading.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t fileBytes = vevidocore::maximumModelFileBytes;

class Scratch {
public:
    Scratch() {
        char pattern[] = "/tmp/quillora-config-refusal-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        root_ = pattern;
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() {
        std::error_code error;
        fs::remove_all(root_, error);
    }
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
};

Scratch& scratch() {
    static Scratch folder;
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

std::size_t statusBytes(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field)) {
            return std::stoull(line.substr(std::string_view(field).size())) * 1024;
        }
    }
    return 0;
}

double threadSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Reading {
    double cpuSeconds = 0, wallSeconds = 0, peakMB = 0;
    std::string said;  // "read", or what refused it
};

// One reading of the folder's configuration in a child process.
Reading readInChild(const fs::path& folder) {
    int channel[2];
    if (::pipe(channel) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        ::malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
        const std::size_t start = statusBytes("VmRSS:");
        const hub::HubApi client({.downloadBase = folder, .hubToken = "", .useOfflineMode = true});
        std::string said = "read";
        const double cpuStart = threadSeconds();
        const auto wallStart = std::chrono::steady_clock::now();
        try {
            (void)hub::LanguageModelConfigurationFromHub::loadConfig(folder, client);
        } catch (const std::exception& e) {
            said = e.what();
        }
        const double cpu = threadSeconds() - cpuStart;
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        const double peak = static_cast<double>(statusBytes("VmHWM:") - start) / 1e6;
        const std::string message = std::to_string(cpu) + " " + std::to_string(wall) + " " +
                                    std::to_string(peak) + "\n" + said.substr(0, 400);
        [[maybe_unused]] const auto written = ::write(channel[1], message.data(), message.size());
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string message;
    char buffer[512];
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) {
        message.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(channel[0]);
    ::waitpid(child, nullptr, 0);
    Reading reading;
    if (std::sscanf(message.c_str(), "%lf %lf %lf", &reading.cpuSeconds, &reading.wallSeconds,
                    &reading.peakMB) != 3) {
        reading.said = "the reading died";
        return reading;
    }
    reading.said = message.substr(message.find('\n') + 1);
    return reading;
}

// The median of three readings, figure by figure.
Reading measured(const Shape& shape) {
    static std::map<std::string, Reading> known;
    if (const auto found = known.find(shape.name); found != known.end()) {
        return found->second;
    }
    const fs::path folder = folderOf(shape);
    std::array<Reading, 3> readings;
    for (Reading& reading : readings) {
        reading = readInChild(folder);
    }
    const auto median = [&](double Reading::*figure) {
        std::array<double, 3> values{};
        for (std::size_t i = 0; i < 3; ++i) {
            values[i] = readings[i].*figure;
        }
        std::sort(values.begin(), values.end());
        return values[1];
    };
    Reading result{median(&Reading::cpuSeconds), median(&Reading::wallSeconds),
                   median(&Reading::peakMB), readings[0].said};
    return known.emplace(shape.name, result).first->second;
}

void report(benchmark::State& state, const Shape& shape) {
    Reading reading;
    for (auto _ : state) {
        reading = measured(shape);
        state.SetIterationTime(reading.cpuSeconds);
    }
    const Reading base = measured(ordinary);
    state.counters["cpu_s"] = reading.cpuSeconds;
    state.counters["wall_s"] = reading.wallSeconds;
    state.counters["peak_MB"] = reading.peakMB;
    state.counters["time_vs_ordinary"] = reading.cpuSeconds / base.cpuSeconds;
    state.counters["memory_vs_ordinary"] = reading.peakMB / base.peakMB;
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
