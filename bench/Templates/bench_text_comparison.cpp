// Comparing texts made of long runs of combining marks out of order, the costliest texts to
// compare for their size: each must be put in canonical form once, in time proportional to its
// size. The sizes double from one run to the next, and so should the times.
#include <benchmark/benchmark.h>

#include <string>

#include "templates/Unicode.h"
#include "templates/Value.h"

namespace {

using templates::Value;

// 'a' and `count` marks of each of two classes, the higher class first when `reversed`: two such
// texts of one count are canonically equivalent.
std::string marked(std::size_t count, bool reversed) {
    const std::string acute = "\u0301";
    const std::string graveBelow = "\u0316";
    std::string text = "a";
    text.reserve(1 + 4 * count);
    for (std::size_t i = 0; i < count; ++i) {
        text += reversed ? acute : graveBelow;
    }
    for (std::size_t i = 0; i < count; ++i) {
        text += reversed ? graveBelow : acute;
    }
    return text;
}

// Two new values each time, so that each comparison normalises both. The texts start above
// the size whose forms a thread keeps for literals (16 KB).
void BM_CompareMarkedTexts(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::string left = marked(count, true);
    const std::string right = marked(count, false);
    for (auto _ : state) {
        const Value a(left);
        const Value b(right);
        benchmark::DoNotOptimize(a == b);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(left.size() + right.size()));
}
BENCHMARK(BM_CompareMarkedTexts)
    ->RangeMultiplier(2)
    ->Range(1 << 12, 1 << 20)
    ->Unit(benchmark::kMillisecond);

// The same texts compared again: the forms are kept with the values.
void BM_CompareMarkedTextsAgain(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const Value a(marked(count, true));
    const Value b(marked(count, false));
    benchmark::DoNotOptimize(a == b);
    for (auto _ : state) {
        benchmark::DoNotOptimize(a == b);
    }
}
BENCHMARK(BM_CompareMarkedTextsAgain)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 20)
    ->Unit(benchmark::kMicrosecond);

// Ordinary text for contrast: words of Latin letters with accents, already in canonical form.
void BM_NormaliseAccentedWords(benchmark::State& state) {
    std::string text;
    while (text.size() < static_cast<std::size_t>(state.range(0))) {
        text += "caf\u00e9 na\u00efve r\u00e9sum\u00e9 ";
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(templates::unicode::normalized(text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_NormaliseAccentedWords)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
