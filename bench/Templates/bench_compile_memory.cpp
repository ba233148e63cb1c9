// What compiling a very long template costs in time and at most in memory, against its size:
// plain text (ASCII, and text beyond ASCII with CR LF line ends, which the lexer cuts into
// characters) up to 127 MiB, under the model-file cap, and a real chat template repeated, whose
// syntax tree costs far more than its text. The peak counts the memory the process held at once
// while compiling, above what it held before (the source among it), per byte of the source.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "templates/Template.h"

namespace {

using templates::Template;

// The resident set, or its peak since the last reset, in bytes, as Linux reports them.
std::size_t residentBytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::strtoull(line.c_str() + std::string_view(field).size(), nullptr, 10) * 1024;
        }
    }
    return 0;
}

void resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

std::string repeated(const std::string& unit, std::size_t bytes) {
    std::string text;
    text.reserve(bytes);
    while (text.size() + unit.size() <= bytes) {
        text += unit;
    }
    return text;
}

void compile(benchmark::State& state, const std::string& unit) {
    const std::string source = repeated(unit, static_cast<std::size_t>(state.range(0)) << 20);
    double peak = 0;
    for (auto _ : state) {
        resetPeak();
        const std::size_t before = residentBytes("VmRSS:");
        {
            const Template compiled(source, {});
            benchmark::DoNotOptimize(compiled.nodes().size());
        }
        peak = static_cast<double>(residentBytes("VmHWM:") - before);
    }
    state.counters["peak_per_source_byte"] = peak / static_cast<double>(source.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

void BM_CompileAsciiText(benchmark::State& state) {
    compile(state, "Answer the user's question in the language they write in. ");
}
void BM_CompileTextBeyondAscii(benchmark::State& state) {
    compile(state, "R\xC3\xA9ponds dans la langue de l'utilisateur \xE4\xB8\xAD\xE6\x96\x87\r\n");
}
void BM_CompileChatTemplate(benchmark::State& state) {
    const char* env = std::getenv("QUILLORA_SHARED_DIR");
    std::ifstream file(std::filesystem::path(env != nullptr ? env : QUILLORA_SHARED_DIR) / "data" /
                       "chat-templates" / "qwen3.jinja");
    std::stringstream text;
    text << file.rdbuf();
    compile(state, text.str());
}

BENCHMARK(BM_CompileAsciiText)->Arg(16)->Arg(127)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompileTextBeyondAscii)
    ->Arg(16)
    ->Arg(127)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompileChatTemplate)->Arg(4)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
