#pragma once

// Reading a BPE tokenizer description (tokenizer.json) without turning its vocabulary and merges
// into configuration values: they are most of the file (tens of thousands of entries each), and
// going through one value per entry made them most of the time of loading a tokenizer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/Config.h"

namespace tokenizers {

// "model"."vocab" and "model"."merges" as the description lists them, the texts of each in an
// arena of their own (the vocabulary's becomes the tokenizer's table as it is).
struct BPEParts {
    // Where a text lies in the vocabulary's arena.
    struct Text {
        std::uint32_t offset = 0, length = 0;
    };
    // The first two texts of a merge (all a merge is made of), back to back in the merges'
    // arena; a merge of fewer texts names no pair and keeps its rank unused.
    struct Merge {
        static constexpr std::uint32_t fewerThanTwo = 0xFFFFFFFF;
        std::uint32_t offset = 0, firstLength = 0, secondLength = fewerThanTwo;
    };

    std::string vocabularyArena;
    // (text, id) in file order; an entry that comes again replaces the earlier one.
    std::vector<std::pair<Text, int>> vocabulary;
    std::string mergeArena;
    // In rank order.
    std::vector<Merge> merges;

    std::string_view first(const Merge& m) const {
        return std::string_view(mergeArena).substr(m.offset, m.firstLength);
    }
    std::string_view second(const Merge& m) const {
        return std::string_view(mergeArena).substr(m.offset + m.firstLength, m.secondLength);
    }
};

// The description with its "model"."vocab" read into `parts` (integer ids only, as a BPE model
// takes them) and its "model"."merges" split into texts, both left in the Config as an empty
// object and an empty array. Nothing when the text is not valid JSON or not of the plain shape
// read here (one "model" object holding one "vocab" object of plain values and one "merges" list of
// texts or lists of texts, all valid UTF-8): the caller then reads it the ordinary way, which
// reports what is wrong with it.
std::optional<hub::Config> readWithoutBPETables(std::string_view json, BPEParts& parts);

}  // namespace tokenizers
