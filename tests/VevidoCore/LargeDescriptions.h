#pragma once

// Tokenizer descriptions (tokenizer.json) of the largest real sizes, made at run time: a
// multilingual vocabulary of a quarter of a million pieces, as XLM-R's and mT5's are, is about
// 17 MB as description files are written out (two blanks a level, a line per value).

#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vevidocore::testing {

// Distinct pieces of one to eight letters of one script each (one to three bytes a letter),
// two in three after `wordStart`, as multilingual vocabularies have them.
inline std::vector<std::string> vocabularyPieces(std::size_t count, std::string_view wordStart) {
    struct Script {
        char32_t first;
        char32_t letters;
    };
    static constexpr Script scripts[] = {{U'a', 26},     {0x430, 32},    {0x3B1, 25},
                                         {0x5D0, 27},    {0x627, 28},    {0x905, 40},
                                         {0x4E00, 3000}, {0xAC00, 2000}, {0xE01, 45}};
    const auto append = [](std::string& out, char32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    };
    std::mt19937 random(7);
    std::unordered_set<std::string> seen;
    std::vector<std::string> out;
    while (out.size() < count) {
        const Script& script = scripts[random() % std::size(scripts)];
        std::string piece = random() % 3 != 0 ? std::string(wordStart) : std::string();
        for (std::size_t n = 1 + random() % 8; n > 0; --n)
            append(piece, script.first + static_cast<char32_t>(random() % script.letters));
        if (seen.insert(piece).second)
            out.push_back(std::move(piece));
    }
    return out;
}

// A Unigram description: "<unk>" (id 0), then `pieces` with scores of fifteen decimals.
inline std::string unigramDescription(const std::vector<std::string>& pieces) {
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

// A WordPiece description: "[UNK]" (id 0), then `pieces`.
inline std::string wordPieceDescription(const std::vector<std::string>& pieces) {
    std::string vocab = "      \"[UNK]\": 0";
    for (std::size_t id = 0; id < pieces.size(); ++id)
        vocab += ",\n      \"" + pieces[id] + "\": " + std::to_string(id + 1);
    return "{\n  \"version\": \"1.0\",\n  \"added_tokens\": [],\n  \"model\": {\n"
           "    \"type\": \"WordPiece\",\n    \"unk_token\": \"[UNK]\",\n    \"vocab\": {\n" +
           vocab + "\n    }\n  }\n}\n";
}

// A BPE description: `pieces` (ids in order) and merges of two of them each, as lists.
inline std::string bpeDescription(const std::vector<std::string>& pieces, std::size_t merges) {
    std::string vocab, list;
    for (std::size_t id = 0; id < pieces.size(); ++id)
        vocab += (id ? ",\n      \"" : "      \"") + pieces[id] + "\": " + std::to_string(id);
    std::mt19937 random(13);
    for (std::size_t i = 0; i < merges; ++i) {
        list += (i ? ",\n      [\n        \"" : "      [\n        \"") +
                pieces[random() % pieces.size()] + "\",\n        \"" +
                pieces[random() % pieces.size()] + "\"\n      ]";
    }
    return "{\n  \"version\": \"1.0\",\n  \"added_tokens\": [],\n  \"model\": {\n"
           "    \"type\": \"BPE\",\n    \"vocab\": {\n" +
           vocab + "\n    },\n    \"merges\": [\n" + list + "\n    ]\n  }\n}\n";
}

}  // namespace vevidocore::testing
