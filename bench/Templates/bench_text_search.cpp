// Substring searches of a short template over long texts, with a needle that nearly matches
// everywhere: 'a' repeated, searched for a run of 'a' ended (or begun) by one 'b', a thirty-second
// of the text long. A search that compares the needle afresh at each position costs the text's
// length times the needle's; these cost their sum, so the times double with the sizes.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>

#include "templates/Template.h"

namespace {

using templates::Template;
using templates::Value;

// The texts come with the context, made once: the rendering searches h for k and prints a
// number or a truth value.
void renderSearch(benchmark::State& state, const char* search, bool bFirst) {
    const auto bytes = static_cast<std::size_t>(state.range(0)) << 20;
    const std::string run(bytes / 32, 'a');
    const Template compiled(search, {});
    const Template::Context context{{"h", Value(std::string(bytes, 'a'))},
                                    {"k", Value(bFirst ? "b" + run : run + "b")}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(compiled.render(context));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

constexpr bool endsInB = false;
constexpr bool beginsWithB = true;

void BM_Contains(benchmark::State& state) {
    renderSearch(state, "{{ k in h }}", endsInB);
}
void BM_ContainsBeginningWithB(benchmark::State& state) {
    renderSearch(state, "{{ k in h }}", beginsWithB);
}
void BM_ReplaceMethod(benchmark::State& state) {
    renderSearch(state, "{{ h.replace(k, '-') | length }}", endsInB);
}
void BM_ReplaceFilter(benchmark::State& state) {
    renderSearch(state, "{{ h | replace(k, '-') | length }}", beginsWithB);
}
void BM_SplitMethod(benchmark::State& state) {
    renderSearch(state, "{{ h.split(k) | length }}", endsInB);
}

// Texts beyond ASCII with a word that occurs in every sentence, each occurrence checked to be a
// run of whole characters: 'in' looks for the one word that occurs only at the end.
void renderWordSearch(benchmark::State& state, const char* search) {
    const auto bytes = static_cast<std::size_t>(state.range(0)) << 20;
    std::string text;
    while (text.size() < bytes) {
        text += "Wir verschieben das Treffen auf Freitag früh, schön. ";
    }
    const Template compiled(search, {});
    const Template::Context context{{"h", Value(text + "Grüße")}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(compiled.render(context));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ContainsInGermanText(benchmark::State& state) {
    renderWordSearch(state, "{{ 'Grüße' in h }}");
}
void BM_ReplaceInGermanText(benchmark::State& state) {
    renderWordSearch(state, "{% set r = h.replace('früh', 'spät') %}");
}

// Haystacks of 1 to 32 MB.
#define SEARCH_SIZES RangeMultiplier(2)->Range(1, 32)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_Contains)->SEARCH_SIZES;
BENCHMARK(BM_ContainsBeginningWithB)->SEARCH_SIZES;
BENCHMARK(BM_ReplaceMethod)->SEARCH_SIZES;
BENCHMARK(BM_ReplaceFilter)->SEARCH_SIZES;
BENCHMARK(BM_SplitMethod)->SEARCH_SIZES;
BENCHMARK(BM_ContainsInGermanText)->SEARCH_SIZES;
BENCHMARK(BM_ReplaceInGermanText)->SEARCH_SIZES;

}  // namespace

int main(int argc, char** argv) {
    // Large blocks come from the heap and stay there: otherwise each text a replacement builds is
    // fresh memory from the system, and its first touches cost more than the search.
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
