// Descriptions of the largest real sizes load from a model folder at a few times their text: a
// multilingual Unigram vocabulary of a quarter of a million pieces (as XLM-R's and mT5's are,
// about 17 MB), and a WordPiece one of the same size.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../VevidoCore/LargeDescriptions.h"
#include "../VevidoCore/ReadingMemory.h"
#include "../VevidoCore/TempFolder.h"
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
