#include "ModelTables.h"

#include <rapidjson/memorystream.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <variant>

#include "hub/YYJSONParser.h"
#include "tokenizers/Utf8.h"
#include "vevidocore/JSONReading.h"
#include "vevidocore/KeyedHash.h"

namespace tokenizers {

namespace {

using Shape = ModelTables::Shape;

// Lengths in the arenas: seven bits a byte, low bits first, the top bit set on all but the
// last byte.
void appendLength(std::string& arena, std::size_t length) {
    for (; length >= 0x80; length >>= 7)
        arena += static_cast<char>(0x80 | (length & 0x7F));
    arena += static_cast<char>(length);
}

std::size_t readLength(std::string_view arena, std::size_t& at) {
    std::size_t length = 0;
    for (int shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(arena[at++]);
        length |= std::size_t{byte & 0x7Fu} << shift;
        if (byte < 0x80)
            return length;
    }
}

// Follows the reader's events, keeping only the tables and where they lie in the text. The
// reader calls a container's start and end before taking its bracket, so the stream is at it.
//
// Depths: the description is 1, "model" 2, "vocab" and "merges" 3, a merge's or a scored piece's
// list 4.
class TablesReader {
public:
    TablesReader(const rapidjson::MemoryStream& stream, Shape shape, ModelTables& tables)
        : stream_(stream), shape_(shape), tables_(tables) {}

    struct Range {
        std::size_t begin = 0, end = 0;
        bool seen = false;
    };
    bool usable() const { return usable_; }
    const Range& vocab() const { return vocab_; }
    const Range& merges() const { return merges_; }

    // Leaves the vocabulary's entries as a Config would hold them: an entry whose last value
    // was not an id drops its text's earlier ones.
    void finish() {
        if (idless_.empty())
            return;
        // Rare (no real description has them), so kept simple.
        std::unordered_map<std::string_view, std::size_t, vevidocore::KeyedTextHash> lastIdless;
        for (const auto& [position, entry] : idless_)
            lastIdless[tables_.text(ModelTables::Entry{entry})] = position;
        std::unordered_map<std::string_view, std::size_t, vevidocore::KeyedTextHash> lastWithId;
        for (std::size_t i = 0; i < tables_.vocabulary.size(); ++i) {
            const std::string_view text = tables_.text(tables_.vocabulary[i]);
            if (lastIdless.contains(text))
                lastWithId[text] = i;
        }
        // An idless value at `position` came after the entries before that index.
        const auto dropped = [&](std::string_view text) {
            const auto idless = lastIdless.find(text);
            if (idless == lastIdless.end())
                return false;
            const auto withId = lastWithId.find(text);
            return withId == lastWithId.end() || idless->second > withId->second;
        };
        std::erase_if(tables_.vocabulary,
                      [&](const auto& entry) { return dropped(tables_.text(entry)); });
        idless_.clear();
    }

    bool Null() { return scalar(); }
    bool Bool(bool) { return scalar(); }
    bool Int(int) { return scalar(); }
    bool Uint(unsigned) { return scalar(); }
    bool Int64(std::int64_t) { return scalar(); }
    bool Uint64(std::uint64_t) { return scalar(); }
    bool Double(double) { return scalar(); }
    bool RawNumber(const char* s, rapidjson::SizeType length, bool) {
        const auto number = vevidocore::json::convertNumber(std::string_view(s, length));
        if (!number)
            return fail();
        if (state_ == State::ids) {
            // Ids are ints everywhere downstream; any other number names no token.
            const auto* id = std::get_if<std::int64_t>(&*number);
            if (id && *id >= std::numeric_limits<int>::min() &&
                *id <= std::numeric_limits<int>::max()) {
                tables_.vocabulary.push_back({pendingEntry_, static_cast<int>(*id)});
                return true;
            }
            return scalar();
        }
        if (state_ == State::pieces && depth_ == 4) {
            // As a configuration value holds it: a 32-bit float, an integer converted.
            if (const auto* i = std::get_if<std::int64_t>(&*number)) {
                score_ = static_cast<float>(*i);
            } else if (const auto* u = std::get_if<std::uint64_t>(&*number)) {
                score_ = static_cast<float>(*u);
            } else {
                score_ = static_cast<float>(std::get<double>(*number));
            }
            ++elements_;
            return true;
        }
        return scalar();
    }
    bool String(const char* s, rapidjson::SizeType length, bool) {
        const std::string_view text(s, length);
        if (state_ == State::merges && depth_ == 3) {
            // The legacy form "a b": split at every space, keeping empty pieces; the pieces
            // after the second name nothing.
            if (!usableText(text, tables_.mergeArena))
                return fail();
            tables_.merges.push_back(static_cast<std::uint32_t>(tables_.mergeArena.size()));
            const std::size_t space = text.find(' ');
            if (space == std::string_view::npos) {
                appendLength(tables_.mergeArena, 0);
                return true;
            }
            const std::string_view rest = text.substr(space + 1);
            appendLength(tables_.mergeArena, space + 1);
            tables_.mergeArena.append(text.substr(0, space));
            const std::string_view second = rest.substr(0, rest.find(' '));
            appendLength(tables_.mergeArena, second.size());
            tables_.mergeArena.append(second);
            return true;
        }
        if (state_ == State::merges && depth_ == 4) {
            if (!usableText(text, tables_.mergeArena))
                return fail();
            if (textsInMerge_ < 2) {
                appendLength(tables_.mergeArena,
                             textsInMerge_ == 0 ? text.size() + 1 : text.size());
                tables_.mergeArena.append(text);
            }
            ++textsInMerge_;
            return true;
        }
        if (state_ == State::pieces && depth_ == 4) {
            if (elements_++ == 0) {
                if (!usableText(text, tables_.vocabularyArena))
                    return fail();
                pieceText_ = store(text);
                pieceNamed_ = true;
            }
            score_.reset();
            return true;
        }
        return scalar();
    }
    bool Key(const char* s, rapidjson::SizeType length, bool) {
        const std::string_view key(s, length);
        if (state_ == State::ids) {
            if (!usableText(key, tables_.vocabularyArena))
                return fail();
            pendingEntry_ = static_cast<std::uint32_t>(tables_.vocabularyArena.size());
            store(key);
            return true;
        }
        // A name given again would replace the table read (a Config keeps the last value).
        if (depth_ == 1) {
            topKey_ = key;
            if (modelSeen_ && key == "model")
                return fail();
        }
        if (depth_ == 2 && inModel_) {
            modelKey_ = key;
            if ((vocab_.seen && key == "vocab") || (merges_.seen && key == "merges"))
                return fail();
        }
        return true;
    }
    bool StartObject() {
        if (state_ != State::other)
            return fail();  // nested values in the tables: not the plain shape
        if (!open())
            return false;
        if (depth_ == 2 && topKey_ == "model") {
            if (modelSeen_)
                return fail();
            modelSeen_ = inModel_ = true;
        } else if (atVocab()) {
            return startTable(vocab_, State::ids, shape_ != Shape::scoredPieces);
        }
        return true;
    }
    bool EndObject(rapidjson::SizeType) {
        if (state_ == State::ids && depth_ == 3)
            endTable(vocab_);
        if (depth_ == 2)
            inModel_ = false;
        --depth_;
        return true;
    }
    bool StartArray() {
        if (state_ == State::ids || (state_ != State::other && depth_ != 3))
            return fail();
        if (!open())
            return false;
        if (state_ == State::merges) {
            tables_.merges.push_back(static_cast<std::uint32_t>(tables_.mergeArena.size()));
            textsInMerge_ = 0;
        } else if (state_ == State::pieces) {
            elements_ = 0;
            pieceNamed_ = false;
            score_.reset();
        } else if (atVocab()) {
            return startTable(vocab_, State::pieces, shape_ == Shape::scoredPieces);
        } else if (shape_ == Shape::idsAndMerges && depth_ == 3 && inModel_ &&
                   modelKey_ == "merges") {
            return startTable(merges_, State::merges, true);
        }
        return true;
    }
    bool EndArray(rapidjson::SizeType) {
        if (state_ == State::pieces && depth_ == 4) {
            // A piece is a list that starts with its text and ends with its score.
            if (!pieceNamed_ || !score_)
                return fail();
            tables_.pieces.push_back(pieceText_);
            tables_.scores.push_back(*score_);
        } else if (state_ == State::pieces && depth_ == 3) {
            endTable(vocab_);
        } else if (state_ == State::merges && depth_ == 4 && textsInMerge_ < 2) {
            // Fewer than two texts: the entry says so alone.
            tables_.mergeArena.resize(tables_.merges.back());
            appendLength(tables_.mergeArena, 0);
        } else if (state_ == State::merges && depth_ == 3) {
            endTable(merges_);
        }
        --depth_;
        return true;
    }

private:
    enum class State { other, ids, pieces, merges };

    bool atVocab() const { return depth_ == 3 && inModel_ && modelKey_ == "vocab"; }
    // A table starts at the stream's position: once only, and in the shape asked for.
    bool startTable(Range& range, State state, bool wanted) {
        if (!wanted || range.seen)
            return fail();
        state_ = state;
        range = {stream_.Tell(), 0, true};
        return true;
    }
    void endTable(Range& range) {
        state_ = State::other;
        range.end = stream_.Tell() + 1;
    }
    bool open() {
        if (++depth_ > hub::YYJSONParser::maxDepth)
            return fail();
        return true;
    }
    // Any other value: in a vocabulary object it names no token, as when read through a Config;
    // in a scored piece it is no score unless a number follows; a merge must be text, and a
    // piece a list.
    bool scalar() {
        switch (state_) {
            case State::ids:
                idless_.emplace_back(tables_.vocabulary.size(), pendingEntry_);
                return true;
            case State::pieces:
                if (depth_ != 4)
                    return fail();
                score_.reset();
                ++elements_;
                return true;
            case State::merges:
                return fail();
            case State::other:
                return true;
        }
        return true;
    }
    bool fail() {
        usable_ = false;
        return false;
    }
    ModelTables::Text store(std::string_view text) {
        appendLength(tables_.vocabularyArena, text.size());
        const ModelTables::Text stored{static_cast<std::uint32_t>(tables_.vocabularyArena.size()),
                                       static_cast<std::uint32_t>(text.size())};
        tables_.vocabularyArena.append(text);
        return stored;
    }
    // A Config would replace what is ill-formed (the reader lets an escaped unpaired surrogate
    // through); only text that goes through it unchanged is read here, and only as much as an
    // arena's 32-bit offsets reach (with room for a merge's lengths).
    static bool usableText(std::string_view text, const std::string& arena) {
        return utf8::isValid(text) && arena.size() + text.size() < 0xFFFFFFFFu - 16;
    }

    const rapidjson::MemoryStream& stream_;
    Shape shape_;
    ModelTables& tables_;
    State state_ = State::other;
    std::size_t depth_ = 0;
    std::string topKey_, modelKey_;
    bool inModel_ = false, modelSeen_ = false, usable_ = true;
    // Where the entry of the key whose value comes next begins in the vocabulary's arena.
    std::uint32_t pendingEntry_ = 0;
    // Vocabulary values that are no id: the number of entries before each, and where its key's
    // entry begins in the arena.
    std::vector<std::pair<std::size_t, std::uint32_t>> idless_;
    std::size_t textsInMerge_ = 0;
    // The scored piece being read.
    std::size_t elements_ = 0;
    bool pieceNamed_ = false;
    ModelTables::Text pieceText_;
    std::optional<float> score_;
    Range vocab_, merges_;
};

struct Ranges {
    TablesReader::Range vocab, merges;
};

// Reads the tables into `tables` and tells where they lie in the text.
std::optional<Ranges> readTables(std::string_view json, Shape shape, ModelTables& tables) {
    tables = {};
    tables.shape = shape;
    // Room for every entry the text can hold at the usual entry sizes, so that the tables never
    // move while they grow: a move touches (and faults in) the new block on top of the old one,
    // while room that is reserved and never used costs no memory.
    tables.vocabularyArena.reserve(json.size() / 4);
    if (shape == Shape::scoredPieces) {
        // The shortest piece, ["",0], takes seven bytes.
        tables.pieces.reserve(json.size() / 7);
        tables.scores.reserve(json.size() / 7);
    } else {
        tables.vocabulary.reserve(json.size() / 20);
    }
    if (shape == Shape::idsAndMerges) {
        tables.mergeArena.reserve(json.size() / 3);
        tables.merges.reserve(json.size() / 20);
    }
    rapidjson::MemoryStream stream(json.data(), json.size());
    TablesReader reader(stream, shape, tables);
    // Its stack holds the longest text of the description, and goes before the rest is read.
    vevidocore::json::Reader parser;
    // The flags of the ordinary reading, so that the same texts are accepted.
    constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag |
                                rapidjson::kParseValidateEncodingFlag |
                                rapidjson::kParseIterativeFlag | rapidjson::kParseNanAndInfFlag;
    const rapidjson::ParseResult result = parser.Parse<kFlags>(stream, reader);
    const Ranges ranges{reader.vocab(), reader.merges()};
    const bool needsMerges = shape == Shape::idsAndMerges;
    const auto enclosed = [&](const TablesReader::Range& range, char open, char close) {
        return range.seen && range.end != 0 && json[range.begin] == open &&
               json[range.end - 1] == close;
    };
    const char vocabOpen = shape == Shape::scoredPieces ? '[' : '{';
    const char vocabClose = shape == Shape::scoredPieces ? ']' : '}';
    if (result.IsError() || !reader.usable() || stream.Tell() != json.size() ||
        !enclosed(ranges.vocab, vocabOpen, vocabClose) ||
        (needsMerges && !enclosed(ranges.merges, '[', ']'))) {
        tables = {};
        return std::nullopt;
    }
    reader.finish();
    return ranges;
}

// An empty table in place of one that was read.
std::string_view emptied(char open) {
    return open == '{' ? "{}" : "[]";
}

}  // namespace

ModelTables::Text ModelTables::where(std::string_view arena, const Entry& e) {
    std::size_t at = e.at;
    const std::size_t length = readLength(arena, at);
    return {static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(length)};
}

ModelTables::MergeTexts ModelTables::merge(std::uint32_t offset) const {
    const std::string_view arena(mergeArena);
    std::size_t at = offset;
    const std::size_t firstPlusOne = readLength(arena, at);
    if (firstPlusOne == 0)
        return {};
    MergeTexts texts{true, arena.substr(at, firstPlusOne - 1), {}};
    at += firstPlusOne - 1;
    const std::size_t second = readLength(arena, at);
    texts.second = arena.substr(at, second);
    return texts;
}

ModelTables::Shape tableShape(TokenizerModelKind kind) {
    switch (kind) {
        case TokenizerModelKind::bert:
            return Shape::ids;
        case TokenizerModelKind::unigram:
        case TokenizerModelKind::t5:
            return Shape::scoredPieces;
        case TokenizerModelKind::bpe:
            break;
    }
    return Shape::idsAndMerges;
}

std::optional<hub::Config> readWithoutModelTables(std::string_view json, Shape shape,
                                                  ModelTables& tables) {
    const std::optional<Ranges> ranges = readTables(json, shape, tables);
    if (!ranges)
        return std::nullopt;
    // The rest of the description, with the tables emptied, the ordinary way.
    std::vector<TablesReader::Range> read{ranges->vocab};
    if (ranges->merges.seen)
        read.push_back(ranges->merges);
    if (read.size() == 2 && read[1].begin < read[0].begin)
        std::swap(read[0], read[1]);
    std::string rest;
    std::size_t restSize = json.size();
    for (const auto& range : read)
        restSize -= range.end - range.begin - 2;
    rest.reserve(restSize);
    std::size_t at = 0;
    for (const auto& range : read) {
        rest.append(json.substr(at, range.begin - at)).append(emptied(json[range.begin]));
        at = range.end;
    }
    rest.append(json.substr(at));
    try {
        return hub::YYJSONParser::parseToConfig(std::move(rest));
    } catch (const hub::YYJSONParser::ParseError&) {
        tables = {};
        return std::nullopt;
    }
}

std::optional<hub::Config> readWithoutModelTables(std::string&& json, Shape shape,
                                                  ModelTables& tables) {
    const std::optional<Ranges> ranges = readTables(json, shape, tables);
    if (!ranges)
        return std::nullopt;
    // Blanks keep the text valid and every offset where it was; the reader passes over them.
    for (const TablesReader::Range& range : {ranges->vocab, ranges->merges}) {
        if (!range.seen)
            continue;
        const std::string_view empty = emptied(json[range.begin]);
        json.replace(range.begin, 2, empty);
        std::fill(json.begin() + static_cast<std::ptrdiff_t>(range.begin + 2),
                  json.begin() + static_cast<std::ptrdiff_t>(range.end), ' ');
    }
    return hub::YYJSONParser::parseToConfig(std::move(json));
}

}  // namespace tokenizers
