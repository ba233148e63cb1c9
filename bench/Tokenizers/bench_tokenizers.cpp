// Speed of the tokenizer library: loading the Whisper tokenizer, encoding English prose on one
// thread with the GPT-2 vocabulary (byte-level BPE), BERT's (WordPiece) and T5's (Unigram),
// encoding markup with the English and the multilingual Whisper vocabularies, and decoding;
// finding added tokens in ordinary text and in text where they share long prefixes; loading a
// vocabulary of keys chosen to collide.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "../support/CollidingKeys.h"
#include "../support/SharedData.h"
#include "hub/YYJSONParser.h"
#include "tokenizers/AddedTokenMatcher.h"
#include "tokenizers/AutoTokenizer.h"
#include "tokenizers/PreTrainedTokenizer.h"

namespace {

const std::filesystem::path shared = bench::sharedFolder();

// A few MB of English prose: the synthetic clips' transcripts, the reference transcripts of the
// shared recordings and some sentences of our own, shuffled and repeated into paragraphs.
const std::vector<std::string>& prose() {
    static const std::vector<std::string> paragraphs = [] {
        std::vector<std::string> sentences = {
            "And so, my fellow Americans, ask not what your country can do for you; ask what you "
            "can do for your country.",
            "The stale smell of old beer lingers.",
            "It takes heat to bring out the odor.",
            "A cold dip restores health and zest.",
            "A salt pickle tastes fine with ham.",
            "Tacos al pastor are my favorite.",
            "A zestful food is the hot cross bun.",
            "He hoped there would be stew for dinner, turnips and carrots and bruised potatoes "
            "and fat mutton pieces to be ladled out in thick peppered flour fattened sauce.",
            "For a full hour he had paced up and down, waiting, but he could wait no longer.",
            "After early nightfall the yellow lamps would light up, here and there, the squalid "
            "quarter of the brothels.",
            "Hold the key, speak, and let go: the words appear where the cursor is.",
            "Please remind me to call the dentist tomorrow at 9:30 in the morning.",
            "It's a quarter past four and the meeting hasn't started yet, so we're waiting.",
            "The quick brown fox jumps over the lazy dog while the kettle boils.",
            "Send the report to Maria before Friday, and copy the whole team on it.",
            "We measured 3.5 seconds of latency on the older laptop, which is too slow.",
        };
        const hub::Config clips = hub::YYJSONParser::parseToConfig(
            bench::readWhole(shared / "data" / "audio-synth" / "transcripts.json"));
        if (const auto* list = clips.array()) {
            for (const hub::Config& clip : *list) {
                if (auto text = clip["text"].string())
                    sentences.push_back(std::move(*text));
            }
        }
        std::mt19937 rng(42);
        std::vector<std::string> out;
        std::size_t total = 0;
        while (total < (4u << 20)) {
            std::shuffle(sentences.begin(), sentences.end(), rng);
            std::string paragraph;
            for (std::size_t i = 0; i < 12; ++i)
                paragraph += sentences[i] + ' ';
            paragraph.back() = '\n';
            total += paragraph.size();
            out.push_back(std::move(paragraph));
        }
        return out;
    }();
    return paragraphs;
}

std::size_t proseBytes() {
    std::size_t n = 0;
    for (const std::string& p : prose())
        n += p.size();
    return n;
}

const tokenizers::Tokenizer& gpt2() {
    static const auto tokenizer =
        tokenizers::AutoTokenizer::from(shared / "data" / "tokenizers" / "gpt2", true);
    return *tokenizer;
}

const tokenizers::Tokenizer& bert() {
    static const auto tokenizer = [] {
        const auto folder = shared / "data" / "tokenizers" / "bert-base-uncased";
        // The description names no class; the hub loader would supply this one.
        const hub::Config config{{"do_lower_case", true}, {"tokenizer_class", "BertTokenizer"}};
        return tokenizers::AutoTokenizer::from(
            config, hub::YYJSONParser::parseToConfig(bench::readWhole(folder / "tokenizer.json")),
            true);
    }();
    return *tokenizer;
}

const tokenizers::Tokenizer& t5() {
    static const auto tokenizer =
        tokenizers::AutoTokenizer::from(shared / "data" / "tokenizers" / "t5-base", true);
    return *tokenizer;
}

void encodeProse(benchmark::State& state, const tokenizers::Tokenizer& tokenizer) {
    const auto& paragraphs = prose();
    std::size_t tokens = 0;
    for (auto _ : state) {
        for (const std::string& p : paragraphs)
            tokens += tokenizer.encode(p).size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * proseBytes()));
    state.counters["tokens"] =
        benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}

void BM_LoadWhisperTokenizer(benchmark::State& state) {
    const auto folder = shared / "data" / "tokenizers" / "whisper-tiny.en";
    for (auto _ : state) {
        auto tokenizer = tokenizers::AutoTokenizer::from(folder, true);
        benchmark::DoNotOptimize(tokenizer);
    }
}
BENCHMARK(BM_LoadWhisperTokenizer)->Unit(benchmark::kMillisecond);

// The part of loading that is ours: building the tokenizer from the parsed description.
void BM_BuildWhisperTokenizerFromParsedDescription(benchmark::State& state) {
    const auto folder = shared / "data" / "tokenizers" / "whisper-tiny.en";
    const hub::Config config =
        hub::YYJSONParser::parseToConfig(bench::readWhole(folder / "tokenizer_config.json"));
    const hub::Config data =
        hub::YYJSONParser::parseToConfig(bench::readWhole(folder / "tokenizer.json"));
    for (auto _ : state) {
        tokenizers::PreTrainedTokenizer tokenizer(config, data, true);
        benchmark::DoNotOptimize(tokenizer);
    }
}
BENCHMARK(BM_BuildWhisperTokenizerFromParsedDescription)->Unit(benchmark::kMillisecond);

// A vocabulary of 400 000 keys that all collided under the fixed hash the vocabulary table had
// before its hash was keyed (so that each insertion walked past every key before it), against as
// many ordinary keys of the same length: the two should load alike.
std::string vocabularyDescription(const std::vector<std::string>& keys) {
    std::string vocab = "{";
    for (std::size_t id = 0; id < keys.size(); ++id) {
        vocab += bench::jsonString(keys[id]) + ":" + std::to_string(id) + ",";
    }
    vocab.back() = '}';
    return R"({"version":"1.0","added_tokens":[],"model":{"type":"BPE","vocab":)" + vocab +
           R"(,"merges":[]}})";
}

void loadVocabulary(benchmark::State& state, const std::vector<std::string>& keys) {
    const std::string text = vocabularyDescription(keys);
    const hub::Config config =
        hub::YYJSONParser::parseToConfig(R"({"tokenizer_class":"GPT2Tokenizer"})");
    for (auto _ : state) {
        auto tokenizer = tokenizers::PreTrainedTokenizer::fromDataText(config, text, true);
        if (!tokenizer ||
            tokenizer->convertTokenToId(keys.back()) != static_cast<int>(keys.size() - 1)) {
            state.SkipWithError("the vocabulary was not read from the text");
            return;
        }
        benchmark::DoNotOptimize(tokenizer);
    }
    state.counters["keys"] = static_cast<double>(keys.size());
    state.counters["file_MB"] = static_cast<double>(text.size()) / 1e6;
}

void BM_LoadVocabularyOfChosenCollidingKeys(benchmark::State& state) {
    loadVocabulary(state, bench::tableCollisions(400000));
}
BENCHMARK(BM_LoadVocabularyOfChosenCollidingKeys)->Unit(benchmark::kMillisecond);

void BM_LoadVocabularyOfOrdinaryKeys(benchmark::State& state) {
    loadVocabulary(state, bench::ordinaryKeys(400000));
}
BENCHMARK(BM_LoadVocabularyOfOrdinaryKeys)->Unit(benchmark::kMillisecond);

void BM_EncodeProseGpt2(benchmark::State& state) {
    encodeProse(state, gpt2());
}
BENCHMARK(BM_EncodeProseGpt2)->Unit(benchmark::kMillisecond);

void BM_EncodeProseBertWordPiece(benchmark::State& state) {
    encodeProse(state, bert());
}
BENCHMARK(BM_EncodeProseBertWordPiece)->Unit(benchmark::kMillisecond);

void BM_EncodeProseT5Unigram(benchmark::State& state) {
    encodeProse(state, t5());
}
BENCHMARK(BM_EncodeProseT5Unigram)->Unit(benchmark::kMillisecond);

// Words that never repeat: every piece goes through the model (no help from the cache of recent
// pieces), and WordPiece words are mostly not in the vocabulary.
void encodeUniqueWords(benchmark::State& state, const tokenizers::Tokenizer& tokenizer) {
    std::mt19937 rng(7);
    std::string text;
    std::size_t words = 0;
    while (text.size() < (1u << 20)) {
        text += ' ';
        for (int n = 3 + static_cast<int>(rng() % 8); n > 0; --n) {
            text += static_cast<char>('a' + rng() % 26);
        }
        if (++words % 12 == 0)
            text += ".\n";
    }
    for (auto _ : state) {
        // Distinct words per run, so that no run finds the previous one's pieces.
        for (char& c : text) {
            if (c >= 'a' && c < 'z') {
                ++c;
            } else if (c == 'z') {
                c = 'a';
            }
        }
        benchmark::DoNotOptimize(tokenizer.encode(text));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_EncodeUniqueWordsGpt2(benchmark::State& state) {
    encodeUniqueWords(state, gpt2());
}
BENCHMARK(BM_EncodeUniqueWordsGpt2)->Unit(benchmark::kMillisecond);

void BM_EncodeUniqueWordsBertWordPiece(benchmark::State& state) {
    encodeUniqueWords(state, bert());
}
BENCHMARK(BM_EncodeUniqueWordsBertWordPiece)->Unit(benchmark::kMillisecond);

void BM_EncodeUniqueWordsT5Unigram(benchmark::State& state) {
    encodeUniqueWords(state, t5());
}
BENCHMARK(BM_EncodeUniqueWordsT5Unigram)->Unit(benchmark::kMillisecond);

// Markup in a text: every "<" could start one of the Whisper vocabulary's added tokens (107 in
// the English file, 1,608 with the multilingual one's timestamps and languages).
void encodeMarkup(benchmark::State& state, const std::string& family) {
    const auto tokenizer =
        tokenizers::AutoTokenizer::from(shared / "data" / "tokenizers" / family, true);
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += "<div>";
    for (auto _ : state)
        benchmark::DoNotOptimize(tokenizer->encode(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_EncodeMarkupWhisperEnglish(benchmark::State& state) {
    encodeMarkup(state, "whisper-tiny.en");
}
BENCHMARK(BM_EncodeMarkupWhisperEnglish)->Unit(benchmark::kMicrosecond);

void BM_EncodeMarkupWhisperMultilingual(benchmark::State& state) {
    encodeMarkup(state, "whisper-small-multilingual-nb");
}
BENCHMARK(BM_EncodeMarkupWhisperMultilingual)->Unit(benchmark::kMicrosecond);

// Finding added tokens: in prose and markup with the multilingual Whisper vocabulary's (the
// ordinary case), and where tokens share long prefixes with the text, so that each position
// could start a match that fails only far on. The time should grow as the text does.
std::vector<tokenizers::AddedTokenMatcher::Token> addedTokensOf(const std::string& family) {
    const hub::Config data = hub::YYJSONParser::parseToConfig(
        bench::readWhole(shared / "data" / "tokenizers" / family / "tokenizer.json"));
    std::vector<tokenizers::AddedTokenMatcher::Token> tokens;
    for (const hub::Config& entry : *data["added_tokens"].array()) {
        tokens.push_back({*entry["content"].string(), entry["lstrip"].boolean(false),
                          entry["rstrip"].boolean(false)});
    }
    return tokens;
}

void splitAtAddedTokens(benchmark::State& state, const tokenizers::AddedTokenMatcher& matcher,
                        const std::string& text) {
    for (auto _ : state)
        benchmark::DoNotOptimize(matcher.split(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_SplitAddedTokensProseWhisper(benchmark::State& state) {
    const tokenizers::AddedTokenMatcher matcher(addedTokensOf("whisper-small-multilingual-nb"));
    std::string text;
    for (const std::string& p : prose())
        text += p;
    splitAtAddedTokens(state, matcher, text);
}
BENCHMARK(BM_SplitAddedTokensProseWhisper)->Unit(benchmark::kMillisecond);

void BM_SplitAddedTokensMarkupWhisper(benchmark::State& state) {
    const tokenizers::AddedTokenMatcher matcher(addedTokensOf("whisper-small-multilingual-nb"));
    std::string text;
    while (text.size() < (1u << 20))
        text += "<div><|en|> <|0.00|>x<|";
    splitAtAddedTokens(state, matcher, text);
}
BENCHMARK(BM_SplitAddedTokensMarkupWhisper)->Unit(benchmark::kMillisecond);

void doublingTextSizes(benchmark::internal::Benchmark* b) {
    b->RangeMultiplier(2)->Range(8 << 10, 1 << 20)->Unit(benchmark::kMillisecond);
}

// 64 tokens "a" x 16k + "b" (k = 1..64) over blocks of 1,000 "a"s and a "b": every position
// starts a prefix of them, and each block ends in a match.
void BM_SplitAddedTokensSharedPrefixes(benchmark::State& state) {
    std::vector<tokenizers::AddedTokenMatcher::Token> tokens;
    for (std::size_t k = 1; k <= 64; ++k)
        tokens.push_back({std::string(16 * k, 'a') + 'b'});
    const tokenizers::AddedTokenMatcher matcher(tokens);
    std::string text;
    while (text.size() < static_cast<std::size_t>(state.range(0)))
        text += std::string(1'000, 'a') + 'b';
    splitAtAddedTokens(state, matcher, text);
}
BENCHMARK(BM_SplitAddedTokensSharedPrefixes)->Apply(doublingTextSizes);

// One token as long as the text over it, which only its last or first byte keeps from matching:
// "a" x n + "b" over n "a"s, the same read from the other end ("b" + "a" x n), and an lstrip
// token " " x n + "b" over n blanks, which it could also take before it.
void splitOneLongToken(benchmark::State& state, char unit, bool bFirst, bool lstrip) {
    const std::string text(static_cast<std::size_t>(state.range(0)), unit);
    const tokenizers::AddedTokenMatcher matcher(
        {{bFirst ? 'b' + text : text + 'b', lstrip, false}});
    splitAtAddedTokens(state, matcher, text);
}

void BM_SplitAddedTokensOneLongToken(benchmark::State& state) {
    splitOneLongToken(state, 'a', false, false);
}
BENCHMARK(BM_SplitAddedTokensOneLongToken)->Apply(doublingTextSizes);

void BM_SplitAddedTokensOneLongTokenReversed(benchmark::State& state) {
    splitOneLongToken(state, 'a', true, false);
}
BENCHMARK(BM_SplitAddedTokensOneLongTokenReversed)->Apply(doublingTextSizes);

void BM_SplitAddedTokensLstripOverBlanks(benchmark::State& state) {
    splitOneLongToken(state, ' ', false, true);
}
BENCHMARK(BM_SplitAddedTokensLstripOverBlanks)->Apply(doublingTextSizes);

void BM_DecodeProseGpt2(benchmark::State& state) {
    const auto& tokenizer = gpt2();
    std::vector<std::vector<int>> encoded;
    for (const std::string& p : prose())
        encoded.push_back(tokenizer.encode(p));
    for (auto _ : state) {
        for (const auto& ids : encoded)
            benchmark::DoNotOptimize(tokenizer.decode(ids));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * proseBytes()));
}
BENCHMARK(BM_DecodeProseGpt2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
