#pragma once

// Reading a tokenizer description (tokenizer.json) without turning its model's tables into
// configuration values: the vocabulary (and a BPE model's merges) is most of the file, hundreds of
// thousands of entries, and a configuration value per entry made it most of the time of loading a
// tokenizer and several times the file's size in memory.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/Config.h"
#include "tokenizers/TokenizingModel.h"

namespace tokenizers {

// A model's tables as the description lists them, their texts in arenas of their own (the
// vocabulary's becomes the model's table as it is).
struct ModelTables {
    // Where a text lies in an arena.
    struct Text {
        std::uint32_t offset = 0, length = 0;
    };
    // A vocabulary entry: where its text's entry in the vocabulary's arena begins (the text's
    // length in seven-bit groups, then the text) and its id, in eight bytes where an offset, a
    // length and an id took twelve.
    struct Entry {
        std::uint32_t at = 0;
        int id = 0;
    };
    // The first two texts of a merge (all a merge is made of), where its entry in the merges'
    // arena begins; a merge of fewer texts names no pair and keeps its rank unused. An entry is
    // the first text's length plus one (zero for fewer than two texts), the text, the second's
    // length and the text, lengths in seven-bit groups: a merge takes four bytes here and two
    // beside its texts, where offsets and lengths took twelve.
    struct MergeTexts {
        bool pair = false;
        std::string_view first, second;
    };

    // The shape of "model"."vocab" that was read.
    enum class Shape {
        // An object of text -> id, and a list of merges (BPE).
        idsAndMerges,
        // An object of text -> id (WordPiece).
        ids,
        // A list of [text, ..., score] entries, a piece's id its position (Unigram).
        scoredPieces,
    };
    Shape shape = Shape::idsAndMerges;

    // Every text of the vocabulary, each after its length.
    std::string vocabularyArena;
    // The object's entries whose value is an integer within int, in file order; an entry that
    // comes again replaces the earlier one, as in a Config (one whose last value is not such an
    // integer is not here at all).
    std::vector<Entry> vocabulary;
    // The list's pieces and their scores, in list order.
    std::vector<Text> pieces;
    std::vector<float> scores;
    std::string mergeArena;
    // In rank order.
    std::vector<std::uint32_t> merges;

    std::string_view text(Text t) const {
        return std::string_view(vocabularyArena).substr(t.offset, t.length);
    }
    Text where(const Entry& e) const { return where(vocabularyArena, e); }
    // The same in the vocabulary's arena after it has moved.
    static Text where(std::string_view arena, const Entry& e);
    std::string_view text(const Entry& e) const { return text(where(e)); }
    MergeTexts merge(std::uint32_t offset) const;
};

// The shape of tables a model kind reads.
ModelTables::Shape tableShape(TokenizerModelKind kind);

// The description with its model's tables of `shape` read into `tables` and left in the Config as
// an empty object or list, from text the caller keeps. Nothing when the text is not valid JSON or
// not of the plain shape read here (one "model" object holding one "vocab" of the shape, and for
// BPE one "merges" list of texts or lists of texts; plain values in them, all valid UTF-8), or when
// the rest is more than the configuration reader takes: the caller then reads it the ordinary way,
// which reports what is wrong with it.
std::optional<hub::Config> readWithoutModelTables(std::string_view json, ModelTables::Shape shape,
                                                  ModelTables& tables);

// The same from text the caller gives up, which is read in place: the tables are blanked out of
// it and its memory is handed back before the model is built. `json` is left as it was when
// nothing is returned; throws hub::YYJSONParser::ParseError when the rest is more than the
// configuration reader takes (the text is gone by then).
std::optional<hub::Config> readWithoutModelTables(std::string&& json, ModelTables::Shape shape,
                                                  ModelTables& tables);

}  // namespace tokenizers
