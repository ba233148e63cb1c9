#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "TestSupport.h"
#include "tokenizers/AddedTokenMatcher.h"
#include "tokenizers/AutoTokenizer.h"
#include "tokenizers/PreTrainedTokenizer.h"
#include "tokenizers/Regex.h"
#include "tokenizers/StringSplitting.h"
#include "tokenizers/UnicodeText.h"

using namespace tokenizers;
using Tokens = std::vector<AddedTokenMatcher::Token>;
using Strings = std::vector<std::string>;

namespace {

// The sections as they were found before the trie: one regular expression that tries every token
// in turn, longest (in characters) first, each lstrip token behind "\s*" and each rstrip one
// before it.
Strings sectionsByAlternation(const Tokens& tokens, std::string_view text) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (!tokens[i].content.empty())
            order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return unicode::graphemeCount(tokens[a].content) >
               unicode::graphemeCount(tokens[b].content);
    });
    std::string pattern;
    for (std::size_t i : order) {
        pattern += pattern.empty() ? "" : "|";
        pattern += tokens[i].lstrip ? R"(\s*)" : "";
        pattern += '(' + Regex::escapedPattern(tokens[i].content) + ')';
        pattern += tokens[i].rstrip ? R"(\s*)" : "";
    }
    if (pattern.empty())
        return {std::string(text)};
    return split(text, *Regex::compile(pattern));
}

hub::Config readJson(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return tokenizers::testing::json(bytes.str());
}

Tokens addedTokensOf(const hub::Config& data) {
    Tokens tokens;
    for (const hub::Config& entry : *data["added_tokens"].array()) {
        tokens.push_back({*entry["content"].string(), entry["lstrip"].boolean(false),
                          entry["rstrip"].boolean(false)});
    }
    return tokens;
}

// Text made of pieces of the tokens (whole, cut short, run together) among words, markup and
// white space of several kinds.
std::string generatedText(const Tokens& tokens, std::mt19937& rng, int pieces) {
    static const Strings filler = {"a", "b",       "ab",     " ",      "  ", "\t",  "\n",
                                   "<", "|",       ">",      "<div>",  "<|", "|>",  "\u00A0",
                                   "é", "e\u0301", "\u3000", "\u0085", "\v", "x y", "\u200B"};
    std::string text;
    for (int i = 0; i < pieces; ++i) {
        if (tokens.empty() || rng() % 3 == 0) {
            text += filler[rng() % filler.size()];
            continue;
        }
        const std::string& content = tokens[rng() % tokens.size()].content;
        text += rng() % 4 == 0 ? content.substr(0, rng() % (content.size() + 1)) : content;
    }
    return text;
}

}  // namespace

TEST(AddedTokenMatcher, CutsAsTheAlternationOfEveryTokenDid) {
    // Small alphabets make tokens that are prefixes of each other, share their ends, start or end
    // with white space, and repeat with other flags.
    static const Strings alphabet = {"a", "b", "<", "|", " ", "\t", "\u00A0", "e\u0301", "e"};
    std::mt19937 rng(2024);
    for (int round = 0; round < 300; ++round) {
        Tokens tokens(1 + rng() % 6);
        for (auto& token : tokens) {
            for (int n = static_cast<int>(rng() % 4); n >= 0; --n)
                token.content += alphabet[rng() % alphabet.size()];
            token.lstrip = rng() % 3 == 0;
            token.rstrip = rng() % 3 == 0;
        }
        const AddedTokenMatcher matcher(tokens);
        for (int n = 0; n < 10; ++n) {
            const std::string text = generatedText(tokens, rng, 1 + static_cast<int>(rng() % 12));
            ASSERT_EQ(matcher.split(text), sectionsByAlternation(tokens, text))
                << "round " << round << ", text \"" << text << '"';
        }
    }
    // Long tokens over long runs: matches that start inside a longer token's failed attempt, and
    // white space that an lstrip token takes from far before it.
    static const Strings runs = {"a", "b", " ", "\u3000"};
    for (int round = 0; round < 100; ++round) {
        Tokens tokens(1 + rng() % 4);
        for (auto& token : tokens) {
            for (int n = static_cast<int>(rng() % 3); n >= 0; --n)
                token.content += std::string(1 + rng() % 30, "ab "[rng() % 3]);
            token.lstrip = rng() % 2 == 0;
            token.rstrip = rng() % 3 == 0;
        }
        const AddedTokenMatcher matcher(tokens);
        for (int n = 0; n < 10; ++n) {
            std::string text;
            for (int piece = static_cast<int>(rng() % 8); piece >= 0; --piece) {
                const std::string& unit = runs[rng() % runs.size()];
                for (int repeat = 1 + static_cast<int>(rng() % 40); repeat > 0; --repeat)
                    text += unit;
            }
            ASSERT_EQ(matcher.split(text), sectionsByAlternation(tokens, text))
                << "long round " << round << ", text \"" << text << '"';
        }
    }
    EXPECT_EQ(AddedTokenMatcher({}).split(""), Strings{""});
    EXPECT_EQ(AddedTokenMatcher({{"", true, true}}).split("a b"), Strings{"a b"});
}

// Cases that cost time quadratic in the text, or memory far beyond the file, before: each takes
// a pass over the text.
TEST(AddedTokenMatcher, LongSharedPrefixesCutInOnePass) {
    const std::string longA = std::string(100'000, 'a') + 'b';
    const std::string longBlank = std::string(100'000, ' ') + 'b';
    Tokens stairs;
    for (std::size_t k = 1; k <= 3'000; ++k)
        stairs.push_back({std::string(k, 'a') + 'b'});
    const std::string mega(1'000'000, 'a');
    Tokens runs;
    for (std::size_t k = 1; k <= 3'000; ++k)
        runs.push_back({std::string(k, 'a')});
    Strings blocksOfRuns(333, mega.substr(0, 3'000));
    blocksOfRuns.push_back(mega.substr(0, 1'000));
    struct Case {
        const char* name;
        Tokens tokens;
        std::string text;
        Strings sections;
    } cases[] = {
        {"one long token, no match", {{longA}}, mega, {mega}},
        {"one long token at the end", {{longA}}, mega + 'b', {mega.substr(100'000), longA}},
        {"lstrip token over blanks", {{longBlank, true}}, std::string(1'000'000, ' '), {}},
        {"lstrip token after blanks",
         {{longBlank, true}},
         std::string(300'000, ' ') + 'b',
         {longBlank}},
        {"3,000 tokens a...ab",
         stairs,
         mega + 'b',
         {mega.substr(3'000), mega.substr(0, 3'000) + 'b'}},
        {"rstrip token before blanks",
         {{"b", false, true}},
         "b" + std::string(1'000'000, ' ') + "b",
         {"b", "b"}},
        // Read from the end, these keep the longest partial match open across the whole text.
        {"one long token read from its end",
         {{'b' + mega.substr(0, 100'000)}},
         'b' + mega,
         {'b' + mega.substr(0, 100'000), mega.substr(100'000)}},
        {"3,000 tokens a...a", runs, mega, blocksOfRuns},
    };
    for (Case& c : cases) {
        if (c.sections.empty())
            c.sections = {c.text};
        EXPECT_EQ(AddedTokenMatcher(c.tokens).split(c.text), c.sections) << c.name;
    }
}

TEST(AddedTokenMatcher, ManyLongTokensLoadAndTooManyAreRefused) {
    // A byte-pair model that knows "x", and added tokens with ids from 100 on.
    const auto description = [](const Strings& contents) {
        hub::Config::Array added;
        for (std::size_t i = 0; i < contents.size(); ++i)
            added.push_back(hub::Config{{"id", 100 + i}, {"content", contents[i]}});
        return hub::Config{
            {"added_tokens", std::move(added)},
            {"model", {{"type", "BPE"}, {"merges", hub::Config::Array{}}, {"vocab", {{"x", 0}}}}}};
    };
    const hub::Config config{{"tokenizer_class", "GPT2Tokenizer"}};
    std::mt19937 rng(11);
    Strings contents(2'000);
    for (std::string& content : contents) {
        for (int n = 0; n < 500; ++n)
            content += static_cast<char>('a' + rng() % 26);
    }
    const PreTrainedTokenizer many(config, description(contents), true);
    EXPECT_EQ(many.encode("x" + contents[1'234] + "x"), (std::vector<int>{0, 1'334, 0}));

    // Past the limit, the load fails with a message that names it.
    Strings tooMuch;
    for (char c = 'a'; c <= 'q'; ++c)
        tooMuch.push_back(std::string(1 << 20, c));
    const hub::Config data = description(tooMuch);
    const std::string message =
        tokenizers::testing::thrownMessage([&] { PreTrainedTokenizer(config, data, true); });
    EXPECT_NE(message.find("16 MiB"), std::string::npos) << message;
}

// The real files' tokenizers cut texts as before, so their ids are unchanged.
class AddedTokenMatcherOnFile : public ::testing::TestWithParam<std::string> {};

TEST_P(AddedTokenMatcherOnFile, CutsAsTheAlternationDid) {
    const std::string family = GetParam();
    const std::filesystem::path folder =
        family.starts_with("tiny-en-")
            ? std::filesystem::path(QUILLORA_SHARED_DIR) / "models" / family
            : tokenizers::testing::tokenizerFolder(family);
    const hub::Config data = readJson(folder / "tokenizer.json");
    // This older description names no class; the hub loader supplies it from the model type.
    const hub::Config config = family == "bert-base-uncased"
                                   ? hub::Config{{"tokenizer_class", "BertTokenizer"}}
                                   : readJson(folder / "tokenizer_config.json");
    const auto tokenizer = AutoTokenizer::from(config, data, true);
    const auto& matcher = dynamic_cast<const PreTrainedTokenizer&>(*tokenizer).addedTokenMatcher();
    const Tokens tokens = addedTokensOf(data);
    std::mt19937 rng(7);
    // The alternation takes milliseconds for each "<" with the multilingual vocabulary.
    for (int n = 0; n < 12; ++n) {
        const std::string text = generatedText(tokens, rng, 30);
        ASSERT_EQ(matcher.split(text), sectionsByAlternation(tokens, text)) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, AddedTokenMatcherOnFile,
                         ::testing::Values("gpt2", "whisper-tiny.en",
                                           "whisper-small-multilingual-nb", "tinyllama-1.1b-chat",
                                           "bert-base-uncased", "t5-base", "tiny-en-random",
                                           "tiny-en-synth"));
