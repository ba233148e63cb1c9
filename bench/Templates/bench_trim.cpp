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

BENCHMARK_CAPTURE(renderTrim, TrimAscii, filter, asciiMessage);
BENCHMARK_CAPTURE(renderTrim, TrimAccented, filter, accentedMessage);
BENCHMARK_CAPTURE(renderTrim, TrimEndingInEmoji, filter, emojiMessage);
BENCHMARK_CAPTURE(renderTrim, TrimLong, filter, longText());
BENCHMARK_CAPTURE(renderTrim, StripAscii, method, asciiMessage);
BENCHMARK_CAPTURE(renderTrim, StripAccented, method, accentedMessage);
BENCHMARK_CAPTURE(renderTrim, StripEndingInEmoji, method, emojiMessage);
BENCHMARK_CAPTURE(renderTrim, StripLong, method, longText());

}  // namespace

BENCHMARK_MAIN();
