// What compiling a very long template costs in time and at most in memory, against its size:
// plain text (ASCII, text beyond ASCII with CR LF line ends, which the lexer cuts into
// characters, and text with ill-formed bytes, which repair lengthens) up to 127 MiB, under the
// model-file cap, and sources made mostly of tags ("{{ x }}", the same beyond ASCII, a real chat
// template, repeated), whose syntax tree costs far more than their text and which are refused
// past a size. The peak counts the memory the process held at once while compiling, above what
// it held before (the source among it), per byte of the source; `refused` is 1 where compiling
// stopped at its memory limit, and the time is then the time to refuse.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../support/SharedData.h"
#include "templates/Template.h"
#include "templates/TemplateError.h"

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

// Memory the rows before left free in the heap is given back first: reused, it would not count.
void resetPeak() {
    malloc_trim(0);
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

void compileSource(benchmark::State& state, const std::string& source) {
    double peak = 0;
    bool refused = false;
    for (auto _ : state) {
        resetPeak();
        const std::size_t before = residentBytes("VmRSS:");
        try {
            const Template compiled(source, {});
            benchmark::DoNotOptimize(compiled.nodes().size());
        } catch (const templates::TemplateError& error) {
            refused = true;
            state.SetLabel(error.message());
        }
        const std::size_t highest = residentBytes("VmHWM:");
        peak = static_cast<double>(highest > before ? highest - before : 0);
    }
    state.counters["peak_per_source_byte"] = peak / static_cast<double>(source.size());
    state.counters["refused"] = refused ? 1 : 0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

void compile(benchmark::State& state, const std::string& unit) {
    compileSource(state, repeated(unit, static_cast<std::size_t>(state.range(0)) << 20));
}

void BM_CompileAsciiText(benchmark::State& state) {
    compile(state, "Answer the user's question in the language they write in. ");
}
void BM_CompileTextBeyondAscii(benchmark::State& state) {
    compile(state, "R\xC3\xA9ponds dans la langue de l'utilisateur \xE4\xB8\xAD\xE6\x96\x87\r\n");
}
void BM_CompileIllFormedText(benchmark::State& state) {
    // Each stray byte becomes U+FFFD, three bytes.
    compile(state, "Answer \xFF\xFE\xFF\xFE in the language they write in. ");
}
void BM_CompileExpressions(benchmark::State& state) {
    compile(state, "{{ x }}");
}
void BM_CompileExpressionsBeyondAscii(benchmark::State& state) {
    compile(state, "{{ \u00e9 }}\r\n");
}
void BM_CompileChatTemplate(benchmark::State& state) {
    compile(state,
            bench::readWhole(bench::sharedFolder() / "data" / "chat-templates" / "qwen3.jinja"));
}

// A macro of a hundred thousand parameters and more, a name for each of them in the scope a call
// binds: laid out in time linear in their count.
void BM_CompileMacroOfManyParameters(benchmark::State& state) {
    std::string source = "{% macro m(";
    for (std::size_t i = 0; source.size() < static_cast<std::size_t>(state.range(0)) << 20; ++i) {
        source += "p" + std::to_string(i) + ", ";
    }
    compileSource(state, source + "q) %}{{ q }}{% endmacro %}");
}

BENCHMARK(BM_CompileAsciiText)->Arg(16)->Arg(127)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompileTextBeyondAscii)
    ->Arg(16)
    ->Arg(127)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompileIllFormedText)->Arg(127)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompileExpressions)
    ->Arg(1)
    ->Arg(16)
    ->Arg(127)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompileExpressionsBeyondAscii)->Arg(127)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompileChatTemplate)
    ->Arg(1)
    ->Arg(16)
    ->Arg(127)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompileMacroOfManyParameters)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
