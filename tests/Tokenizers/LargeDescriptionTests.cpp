// Descriptions of the largest real sizes load from a model folder at a few times their text: a
// multilingual Unigram vocabulary of a quarter of a million pieces (as XLM-R's and mT5's are,
// about 17 MB as description files are written out), and a WordPiece one of the same size.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "../VevidoCore/ReadingMemory.h"
#include "../VevidoCore/TempFolder.h"
#include "tokenizers/AutoTokenizer.h"
#include "tokenizers/Utf8.h"

using namespace tokenizers;

namespace {

// Distinct pieces of one to eight letters of one script each (one to three bytes a letter), most
// after a word-start mark, as multilingual vocabularies have them.
std::vector<std::string> pieces(std::size_t count, std::string_view wordStart) {
    struct Script {
        char32_t first;
        char32_t letters;
    };
    static constexpr Script scripts[] = {{U'a', 26},     {0x430, 32},    {0x3B1, 25},
                                         {0x5D0, 27},    {0x627, 28},    {0x905, 40},
                                         {0x4E00, 3000}, {0xAC00, 2000}, {0xE01, 45}};
    std::mt19937 random(7);
    std::unordered_set<std::string> seen;
    std::vector<std::string> out;
    while (out.size() < count) {
        const Script& script = scripts[random() % std::size(scripts)];
        std::string piece = random() % 3 != 0 ? std::string(wordStart) : std::string();
        for (std::size_t n = 1 + random() % 8; n > 0; --n)
            utf8::append(piece, script.first + static_cast<char32_t>(random() % script.letters));
        if (seen.insert(piece).second)
            out.push_back(std::move(piece));
    }
    return out;
}

// As description files are written: two blanks a level, a line per value.
std::string unigramDescription(const std::vector<std::string>& pieces) {
    std::string vocab;
    std::mt19937 random(11);
    std::uniform_real_distribution<double> score(-20, -2);
    for (const std::string& piece : pieces) {
        char number[32];
        std::snprintf(number, sizeof number, "%.15f", score(random));
        vocab += ",\n      [\n        \"" + piece + "\",\n        " + number + "\n      ]";
    }
    return "{\n  \"version\": \"1.0\",\n  \"added_tokens\": [],\n  \"normalizer\": null,\n"
           "  \"pre_tokenizer\": null,\n  \"model\": {\n    \"type\": \"Unigram\",\n"
           "    \"unk_id\": 0,\n    \"vocab\": [\n      [\n        \"<unk>\",\n        0.0\n"
           "      ]" +
           vocab + "\n    ]\n  }\n}\n";
}

std::string wordPieceDescription(const std::vector<std::string>& pieces) {
    std::string vocab = "      \"[UNK]\": 0";
    for (std::size_t id = 0; id < pieces.size(); ++id)
        vocab += ",\n      \"" + pieces[id] + "\": " + std::to_string(id + 1);
    return "{\n  \"version\": \"1.0\",\n  \"added_tokens\": [],\n  \"model\": {\n"
           "    \"type\": \"WordPiece\",\n    \"unk_token\": \"[UNK]\",\n    \"vocab\": {\n" +
           vocab + "\n    }\n  }\n}\n";
}

}  // namespace

TEST(LargeDescriptions, LoadFromAFolderAtAFewTimesTheirSize) {
    const vevidocore::testing::TempFolder temp;
    struct Case {
        const char* tokenizerClass;
        std::vector<std::string> pieces;
        std::string (*describe)(const std::vector<std::string>&);
    };
    const Case cases[] = {
        {"XLMRobertaTokenizer", pieces(250000, "\u2581"), unigramDescription},
        {"BertTokenizer", pieces(600000, "##"), wordPieceDescription},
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

        if (vevidocore::testing::memoryMeasurable) {
            EXPECT_LE(
                vevidocore::testing::memoryToRun([&] { (void)AutoTokenizer::from(folder, true); }),
                3 * bytes);
        }
    }
}
