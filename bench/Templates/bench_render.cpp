// Rendering real chat templates of the shared data, compiled once, for a conversation of 20
// turns with and without tool definitions, and in a language beyond ASCII: the cost the tokenizer
// pays each time it builds a prompt. Also the one-time cost of compiling each stored template,
// and a template of many variables whose names were chosen against the scopes' hash of names.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/CollidingKeys.h"
#include "../support/SharedData.h"
#include "templates/Template.h"

namespace {

using templates::Template;
using templates::Value;

std::filesystem::path templatesFolder() {
    return bench::sharedFolder() / "data" / "chat-templates";
}

std::string chatTemplate(const std::string& name) {
    return bench::readWhole(templatesFolder() / (name + ".jinja"));
}

// Eight function tools of the usual shape: a name, a description and a JSON schema with two
// parameters, one of them required.
Value tools() {
    std::vector<Value> list;
    for (int i = 0; i < 8; ++i) {
        const std::string name = "tool_" + std::to_string(i);
        Value properties = Value::dictionaryLiteral(
            {{"text", Value::dictionaryLiteral(
                          {{"type", "string"}, {"description", "The text to work on."}})},
             {"count", Value::dictionaryLiteral(
                           {{"type", "integer"}, {"description", "How many times."}})}});
        Value parameters =
            Value::dictionaryLiteral({{"type", "object"},
                                      {"properties", properties},
                                      {"required", Value(std::vector<Value>{"text"})}});
        list.push_back(Value::dictionaryLiteral(
            {{"type", "function"},
             {"function", Value::dictionaryLiteral({{"name", name},
                                                    {"description", "Does step " + name + "."},
                                                    {"parameters", parameters}})}}));
    }
    return Value(std::move(list));
}

// The same turns in English (ASCII only) or in German, whose letters go beyond ASCII (and whose
// spoken turns trail off with an ellipsis, so that they end beyond ASCII too).
enum class Language { english, german };

Template::Context conversation(Language language = Language::english) {
    const bool english = language == Language::english;
    std::vector<Value> messages{Value::dictionaryLiteral(
        {{"role", "system"},
         {"content", english ? "You turn dictated speech into clean text."
                             : "Du machst aus diktierter Sprache sauberen Text."}})};
    for (int turn = 0; turn < 20; ++turn) {
        const bool user = turn % 2 == 0;
        const char* said = english ? "so um I think we should uh move the meeting to Thursday "
                                     "afternoon no wait Friday morning"
                                   : "also ähm ich glaube wir sollten äh das Treffen auf "
                                     "Donnerstag Nachmittag verschieben nein warte Freitag früh…";
        const char* clean = english ? "I think we should move the meeting to Friday morning."
                                    : "Ich glaube, wir sollten das Treffen auf Freitag früh "
                                      "verschieben.";
        messages.push_back(Value::dictionaryLiteral(
            {{"role", user ? "user" : "assistant"}, {"content", user ? said : clean}}));
    }
    return {{"messages", Value(std::move(messages))},
            {"add_generation_prompt", true},
            {"bos_token", "<s>"},
            {"eos_token", "</s>"}};
}

void renderTemplate(benchmark::State& state, const std::string& name, bool withTools = false,
                    Language language = Language::english) {
    const Template compiled(chatTemplate(name), {});
    Template::Context context = conversation(language);
    if (withTools) {
        context["tools"] = tools();
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = compiled.render(context);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

// Renders take microseconds, so a busy machine shows in their times: repeated runs also report
// their fastest, the figure least disturbed by other work.
double fastest(const std::vector<double>& times) {
    return *std::min_element(times.begin(), times.end());
}

void BM_RenderQwen25(benchmark::State& state) {
    renderTemplate(state, "qwen2.5-instruct");
}
BENCHMARK(BM_RenderQwen25)->ComputeStatistics("min", fastest);

void BM_RenderQwen25Tools(benchmark::State& state) {
    renderTemplate(state, "qwen2.5-instruct", true);
}
BENCHMARK(BM_RenderQwen25Tools)->ComputeStatistics("min", fastest);

void BM_RenderLlama32(benchmark::State& state) {
    renderTemplate(state, "llama-3.2-instruct");
}
BENCHMARK(BM_RenderLlama32)->ComputeStatistics("min", fastest);

void BM_RenderLlama32Tools(benchmark::State& state) {
    renderTemplate(state, "llama-3.2-instruct", true);
}
BENCHMARK(BM_RenderLlama32Tools)->ComputeStatistics("min", fastest);

void BM_RenderLlama32German(benchmark::State& state) {
    renderTemplate(state, "llama-3.2-instruct", false, Language::german);
}
BENCHMARK(BM_RenderLlama32German)->ComputeStatistics("min", fastest);

void BM_RenderTinyLlama(benchmark::State& state) {
    renderTemplate(state, "tinyllama-chat-zephyr");
}
BENCHMARK(BM_RenderTinyLlama)->ComputeStatistics("min", fastest);

void BM_RenderPhi4(benchmark::State& state) {
    renderTemplate(state, "phi-4");
}
BENCHMARK(BM_RenderPhi4)->ComputeStatistics("min", fastest);

void BM_RenderGptOss20bTools(benchmark::State& state) {
    renderTemplate(state, "gpt-oss-20b", true);
}
BENCHMARK(BM_RenderGptOss20bTools)->ComputeStatistics("min", fastest);

// Templates that work on long texts and values: a text of a million bytes in title case, and a
// list and a text grown step by step in a loop, which cost what each step adds.
void renderSource(benchmark::State& state, const std::string& source) {
    const Template compiled(source, {});
    for (auto _ : state) {
        const std::string text = compiled.render({});
        benchmark::DoNotOptimize(text.data());
    }
}

void BM_TitleLongText(benchmark::State& state) {
    renderSource(state, "{{ ('dictated words, ' * 55556) | title | length }}");
    state.SetBytesProcessed(state.iterations() * 1'000'008);
}
BENCHMARK(BM_TitleLongText);

void BM_GrowInLoop(benchmark::State& state) {
    renderSource(state,
                 "{% set ns = namespace(l=[], s='') %}{% for i in range(10000) %}"
                 "{% set ns.l = ns.l + [i] %}{% set ns.s = ns.s ~ 'piece ' ~ i %}{% endfor %}"
                 "{{ ns.l | length }} {{ ns.s | length }}");
}
BENCHMARK(BM_GrowInLoop);

// A template that sets 32,768 variables in its root and reads the first and the last back (a
// source of 5.4 MB, within the default limits): names chosen to share one full hash of the
// scopes' old fixed hash of names, against as many ordinary names of the same length. Under that
// hash the chosen ones shared one probe chain of the root's index.
void renderNames(benchmark::State& state, const std::vector<std::string>& names) {
    std::string source;
    for (std::size_t i = 0; i < names.size(); ++i) {
        source += "{% set " + names[i] + " = " + std::to_string(i % 10) + " %}";
    }
    source += "{{ " + names.front() + " }}{{ " + names.back() + " }}";
    const Template compiled(source, {});
    for (auto _ : state) {
        const std::string text = compiled.render({});
        if (text != "0" + std::to_string((names.size() - 1) % 10)) {
            state.SkipWithError("the names were not read back");
            return;
        }
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["names"] = static_cast<double>(names.size());
    state.counters["name_bytes"] = static_cast<double>(names.front().size());
}

void BM_RenderChosenCollidingNames(benchmark::State& state) {
    renderNames(state, bench::templateNameCollisions(32768));
}
BENCHMARK(BM_RenderChosenCollidingNames)->Unit(benchmark::kMillisecond);

void BM_RenderOrdinaryNames(benchmark::State& state) {
    renderNames(state, bench::ordinaryTemplateNames(32768));
}
BENCHMARK(BM_RenderOrdinaryNames)->Unit(benchmark::kMillisecond);

void BM_CompileQwen25(benchmark::State& state) {
    const std::string source = chatTemplate("qwen2.5-instruct");
    for (auto _ : state) {
        const Template compiled(source, {});
        benchmark::DoNotOptimize(&compiled);
    }
}
BENCHMARK(BM_CompileQwen25);

// Every stored template, compiled from its text.
void BM_CompileAll(benchmark::State& state) {
    std::vector<std::string> sources;
    for (const auto& entry : std::filesystem::directory_iterator(templatesFolder())) {
        if (entry.path().extension() == ".jinja") {
            sources.push_back(bench::readWhole(entry.path()));
        }
    }
    for (auto _ : state) {
        for (const std::string& source : sources) {
            const Template compiled(source, {});
            benchmark::DoNotOptimize(&compiled);
        }
    }
    state.counters["templates"] = static_cast<double>(sources.size());
}
BENCHMARK(BM_CompileAll);

}  // namespace

BENCHMARK_MAIN();
