// Trimming white space off texts with the trim filter and the strip method, as chat templates do
// with every message: short messages of ASCII only, with a letter beyond ASCII inside, and ending
// in a character beyond ASCII (an emoji), each framed by spaces and a line break; and a long text
// beyond ASCII throughout. The rendering prints the trimmed text.
#include <benchmark/benchmark.h>

#include <string>

#include "templates/Template.h"

namespace {

using templates::Template;
using templates::Value;

const std::string asciiMessage = "  I think we should move the meeting to Friday morning.\n";
const std::string accentedMessage = "  Ich möchte das Treffen auf Freitag früh verschieben.\n";
const std::string emojiMessage = "  Let us move the meeting to Friday morning 👋\n";

std::string longText() {
    std::string text = "\n ";
    while (text.size() < (std::size_t{64} << 10)) {
        text += "größere Äpfel — ";
    }
    return text + "Grüße 👋 \n";
}

void renderTrim(benchmark::State& state, const char* source, const std::string& text) {
    const Template compiled(source, {});
    const Template::Context context{{"t", Value(text)}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(compiled.render(context));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

constexpr const char* filter = "{{ t | trim }}";
constexpr const char* method = "{{ t.strip() }}";

void BM_TrimAscii(benchmark::State& state) {
    renderTrim(state, filter, asciiMessage);
}
void BM_TrimAccented(benchmark::State& state) {
    renderTrim(state, filter, accentedMessage);
}
void BM_TrimEndingInEmoji(benchmark::State& state) {
    renderTrim(state, filter, emojiMessage);
}
void BM_TrimLong(benchmark::State& state) {
    renderTrim(state, filter, longText());
}
void BM_StripAscii(benchmark::State& state) {
    renderTrim(state, method, asciiMessage);
}
void BM_StripAccented(benchmark::State& state) {
    renderTrim(state, method, accentedMessage);
}
void BM_StripEndingInEmoji(benchmark::State& state) {
    renderTrim(state, method, emojiMessage);
}
void BM_StripLong(benchmark::State& state) {
    renderTrim(state, method, longText());
}

BENCHMARK(BM_TrimAscii);
BENCHMARK(BM_TrimAccented);
BENCHMARK(BM_TrimEndingInEmoji);
BENCHMARK(BM_TrimLong);
BENCHMARK(BM_StripAscii);
BENCHMARK(BM_StripAccented);
BENCHMARK(BM_StripEndingInEmoji);
BENCHMARK(BM_StripLong);

}  // namespace

BENCHMARK_MAIN();
