// Descriptions of the largest real sizes load from a model folder at a few times their text: a
// multilingual Unigram vocabulary of a quarter of a million pieces (as XLM-R's and mT5's are,
// about 17 MB), and a WordPiece one of the same size. Larger BPE ones read as configuration
// values as well.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
