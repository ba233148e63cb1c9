// Descriptions of the largest real sizes load from a model folder at a few times their text: a
// multilingual Unigram vocabulary of a quarter of a million pieces (as XLM-R's and mT5's are,
// about 17 MB), and a WordPiece one of the same size. Larger BPE ones read as configuration
// values as well, and so does the densest real spelling of the largest BPE vocabularies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "TestSupport.h"

#include "../VevidoCore/LargeDescriptions.h"
#include "../VevidoCore/ReadingMemory.h"
#include "../VevidoCore/TempFolder.h"
#include "hub/HubApi.h"
#include "hub/LanguageModelConfigurationFromHub.h"
#include "tokenizers/AutoTokenizer.h"

using namespace tokenizers;
using namespace vevidocore::testing;

TEST(LargeDescriptions, LoadFromAFolderAtAFewTimesTheirSize) {
    const TempFolder temp;
    struct Case {
        const char* tokenizerClass;
        std::vector<std::string> pieces;
        std::string (*describe)(const std::vector<std::string>&);
    };
    const Case cases[] = {
        {"XLMRobertaTokenizer", vocabularyPieces(250000, "\u2581"), unigramDescription},
        {"BertTokenizer", vocabularyPieces(600000, "##"), wordPieceDescription},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tokenizerClass);
        const std::filesystem::path folder = temp.folder(c.tokenizerClass);
        std::ofstream(folder / "tokenizer_config.json")
            << R"({"tokenizer_class":")" << c.tokenizerClass << "\"}";
        std::ofstream(folder / "tokenizer.json") << c.describe(c.pieces);
        const auto bytes = std::filesystem::file_size(folder / "tokenizer.json");
        EXPECT_GT(bytes, std::uintmax_t{16'000'000});

        // Ids are positions after the unknown piece in both.
        const auto tokenizer = AutoTokenizer::from(folder, true);
        for (std::size_t i = 0; i < c.pieces.size(); i += 997) {
            EXPECT_EQ(tokenizer->convertTokenToId(c.pieces[i]), static_cast<int>(i + 1));
            EXPECT_EQ(tokenizer->convertIdToToken(static_cast<int>(i + 1)), c.pieces[i]);
        }
        EXPECT_EQ(tokenizer->convertTokenToId("not a piece"), 0);

        if (memoryMeasurable) {
            EXPECT_LE(memoryToRun([&] { (void)AutoTokenizer::from(folder, true); }), 3 * bytes);
        }
    }
}

// BPE descriptions of 38.6 MB (200 000 tokens and 477 000 merges) and 49.6 MB (262 144 tokens,
// Gemma's vocabulary, and 608 000 merges): read as configuration values, their trees are about
// four times their text. They go through the hub's language-model configuration
// into a tokenizer, and through the folder loader when it falls back on configuration values
// (a name given twice in the model is not the shape its own table reader takes).
TEST(LargeDescriptions, ReadAsConfigurationValues) {
    const TempFolder temp;
    const hub::HubApi client(
        {.downloadBase = temp.folder("cache"), .hubToken = "", .useOfflineMode = true});
    const struct {
        std::size_t pieces, merges, bytes;
    } cases[] = {{200000, 477000, 38'600'000}, {262144, 608000, 49'600'000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pieces);
        const std::vector<std::string> pieces = vocabularyPieces(c.pieces, "\u2581");
        const std::filesystem::path plain = temp.folder("plain" + std::to_string(c.pieces));
        const std::filesystem::path repeated = temp.folder("repeated" + std::to_string(c.pieces));
        {
            std::string text = bpeDescription(pieces, c.merges);
            EXPECT_GT(text.size(), c.bytes);
            std::ofstream(plain / "tokenizer.json") << text;
            text.replace(text.find("\"vocab\": {"), 10, "\"vocab\": {},\n    \"vocab\": {");
            std::ofstream(repeated / "tokenizer.json") << text;
        }
        for (const std::filesystem::path& folder : {plain, repeated}) {
            std::ofstream(folder / "tokenizer_config.json")
                << R"({"tokenizer_class":"GPT2Tokenizer"})";
        }

        const auto check = [&](const Tokenizer& tokenizer) {
            for (std::size_t i = 0; i < pieces.size(); i += 997) {
                EXPECT_EQ(tokenizer.convertTokenToId(pieces[i]), static_cast<int>(i));
                EXPECT_EQ(tokenizer.convertIdToToken(static_cast<int>(i)), pieces[i]);
            }
        };
        {
            const auto loaded = hub::LanguageModelConfigurationFromHub::loadConfig(plain, client);
            check(*AutoTokenizer::from(*loaded.tokenizerConfig, loaded.tokenizerData, true));
        }
        check(*AutoTokenizer::from(repeated, true));
    }
}

namespace {

// A byte-level BPE description of the largest real vocabularies' shape, grown from gpt2's:
// 262 144 entries (gpt2's, then pairs of them joined, each with the merge that makes it) and
// 514 906 merges (gpt2's, those, then further pairs of entries), written without blanks as the
// densest files are, the merges as two-element lists or as texts.
struct GrownDescription {
    std::vector<std::string> tokens;  // by id
    std::vector<std::pair<std::string, std::string>> merges;

    GrownDescription() {
        const hub::Config gpt2 = hub::HubApi::localConfiguration(
            tokenizers::testing::tokenizerFolder("gpt2") / "tokenizer.json");
        const hub::Config model = gpt2["model"];
        tokens.resize(model["vocab"].dictionary()->size());
        std::unordered_map<std::string, std::size_t> ids;
        for (const auto& [token, id] : *model["vocab"].dictionary()) {
            tokens[static_cast<std::size_t>(*id.integer())] = token.string();
            ids.emplace(token.string(), static_cast<std::size_t>(*id.integer()));
        }
        std::unordered_set<std::string> merged;
        for (const hub::Config& merge : *model["merges"].array()) {
            const std::string text = *merge.string();
            const std::size_t blank = text.find(' ');
            merges.emplace_back(text.substr(0, blank), text.substr(blank + 1));
            merged.insert(text);
        }
        const std::size_t base = tokens.size() - 1;  // all but <|endoftext|>, the last
        std::mt19937 random(17);
        while (tokens.size() < 262144) {
            const std::string& a = tokens[random() % base];
            const std::string& b = tokens[random() % base];
            if (a.size() + b.size() > 8 || ids.contains(a + b))
                continue;
            ids.emplace(a + b, tokens.size());
            merges.emplace_back(a, b);
            merged.insert(a + " " + b);
            tokens.push_back(a + b);
        }
        while (merges.size() < 514906) {
            const std::string& a = tokens[random() % tokens.size()];
            const std::string& b = tokens[random() % tokens.size()];
            if (merged.insert(a + " " + b).second)
                merges.emplace_back(a, b);
        }
    }

    std::string text(bool mergesAsLists) const {
        const auto quoted = [](const std::string& token) {
            std::string out = "\"";
            for (const char c : token) {
                if (c == '"' || c == '\\')
                    out += '\\';
                out += c;
            }
            return out + '"';
        };
        std::string out =
            R"({"version":"1.0","truncation":null,"padding":null,"added_tokens":[{"id":50256,)"
            R"("content":"<|endoftext|>","single_word":false,"lstrip":false,"rstrip":false,)"
            R"("normalized":true,"special":true}],"normalizer":null,"pre_tokenizer":{"type":)"
            R"("ByteLevel","add_prefix_space":false,"trim_offsets":true,"use_regex":true},)"
            R"("post_processor":{"type":"ByteLevel","add_prefix_space":true,"trim_offsets":)"
            R"(false,"use_regex":true},"decoder":{"type":"ByteLevel","add_prefix_space":true,)"
            R"("trim_offsets":true,"use_regex":true},"model":{"type":"BPE","dropout":null,)"
            R"("unk_token":null,"continuing_subword_prefix":"","end_of_word_suffix":"",)"
            R"("fuse_unk":false,"byte_fallback":false,"vocab":{)";
        for (std::size_t id = 0; id < tokens.size(); ++id)
            out += (id ? "," : "") + quoted(tokens[id]) + ":" + std::to_string(id);
        out += R"(},"merges":[)";
        for (std::size_t i = 0; i < merges.size(); ++i) {
            const auto& [a, b] = merges[i];
            out += i ? "," : "";
            out += mergesAsLists ? "[" + quoted(a) + "," + quoted(b) + "]" : quoted(a + " " + b);
        }
        return out + "]}}";
    }
};

}  // namespace

// The largest real BPE vocabularies written without blanks make a tree about eleven times their
// text, more than a multilingual one's; through the hub's language-model configuration they
// encode as they do from the folder's own table reader.
TEST(LargeDescriptions, TheDensestSpellingReadsAsConfigurationValues) {
    const TempFolder temp;
    const hub::HubApi client(
        {.downloadBase = temp.folder("cache"), .hubToken = "", .useOfflineMode = true});
    const GrownDescription grown;
    // Text and, after it, words that joined entries of the grown part spell (letters alone, so
    // that the pre-tokenizer keeps each whole).
    std::string sample =
        "Hold a key, speak, let go: your words appear where you type. \"Quillora\" 1234 naïve";
    for (std::size_t id = 50257, words = 0; words < 40; ++id) {
        std::string word;
        for (std::size_t at = 0; at < grown.tokens[id].size(); ++at) {
            const char c = grown.tokens[id][at];
            if (grown.tokens[id].compare(at, 2, "\u0120") == 0) {
                word += ' ';
                ++at;
            } else if (std::isalpha(static_cast<unsigned char>(c))) {
                word += c;
            } else {
                word.clear();
                break;
            }
        }
        if (!word.empty() && word.front() == ' ') {
            sample += word;
            ++words;
        }
    }
    for (const bool lists : {true, false}) {
        SCOPED_TRACE(lists ? "merges as lists" : "merges as texts");
        const std::filesystem::path folder = temp.folder(lists ? "lists" : "texts");
        std::filesystem::copy_file(
            tokenizers::testing::tokenizerFolder("gpt2") / "tokenizer_config.json",
            folder / "tokenizer_config.json");
        {
            const std::string text = grown.text(lists);
            EXPECT_LT(text.size(), std::size_t{14'000'000}) << text.size();
            std::ofstream(folder / "tokenizer.json") << text;
        }
        const auto loaded = hub::LanguageModelConfigurationFromHub::loadConfig(folder, client);
        const auto configured =
            AutoTokenizer::from(*loaded.tokenizerConfig, loaded.tokenizerData, true);
        const auto fromFolder = AutoTokenizer::from(folder, true);

        const std::vector<int> ids = fromFolder->encode(sample);
        EXPECT_EQ(configured->encode(sample), ids);
        EXPECT_EQ(configured->decode(ids, false), sample);
        EXPECT_TRUE(std::any_of(ids.begin(), ids.end(), [](int id) { return id > 50256; }));
        EXPECT_EQ(configured->convertTokenToId(grown.tokens.back()), 262143);
        EXPECT_EQ(configured->convertIdToToken(200000), grown.tokens[200000]);
    }
}
