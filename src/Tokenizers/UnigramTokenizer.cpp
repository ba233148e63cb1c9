#include "tokenizers/UnigramTokenizer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <limits>

#include "ModelTables.h"
#include "PieceCache.h"
#include "hub/Config.h"
#include "tokenizers/TokenizerError.h"
#include "tokenizers/UnicodeText.h"

namespace tokenizers {

// The pieces (their texts back to back in one arena, and their scores) and a prefix tree over
// their UTF-8 bytes: walking from a position costs one step per byte and stops at the first byte
// that leaves the tree. The nodes are numbered breadth first, so that the children of a node are
// consecutive and the tree needs no table of edges: per node, where its children start, the byte
// that leads to it and its piece, nine bytes. Node 0 is the root.
class UnigramTokenizer::Tables {
public:
    static constexpr std::uint32_t root = 0;
    static constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();

    Tables(std::string arena, std::vector<ModelTables::Text> pieces, std::vector<float> scores)
        : arena_(std::move(arena)), pieces_(std::move(pieces)), scores_(std::move(scores)) {
        build();
    }

    std::size_t size() const { return pieces_.size(); }
    std::string_view text(std::size_t id) const {
        return std::string_view(arena_).substr(pieces_[id].offset, pieces_[id].length);
    }
    float score(std::size_t id) const { return scores_[id]; }

    std::uint32_t child(std::uint32_t node, char c) const {
        const auto byte = static_cast<unsigned char>(c);
        if (node == root)
            return rootChildren_[byte];
        const auto begin = labels_.begin() + firstChild_[node];
        const auto end = labels_.begin() + firstChild_[node + 1];
        const auto found = std::lower_bound(begin, end, byte);
        return found != end && *found == byte ? static_cast<std::uint32_t>(found - labels_.begin())
                                              : none;
    }

    // The id of the piece that the path to `node` spells, or -1.
    int piece(std::uint32_t node) const { return pieceOfNode_[node]; }

    // The id of the piece `text` (the first of several with that text), or -1.
    int id(std::string_view text) const {
        if (text.empty())
            return emptyPiece_;
        std::uint32_t node = root;
        for (char c : text) {
            node = child(node, c);
            if (node == none)
                return -1;
        }
        return piece(node);
    }

private:
    void build() {
        // The pieces in byte order (the lower id first among equal texts): the pieces below a
        // node are then one run of that order, and a node's children, in byte order, split it.
        std::vector<std::uint32_t> order(pieces_.size());
        for (std::size_t id = 0; id < order.size(); ++id)
            order[id] = static_cast<std::uint32_t>(id);
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            const int c = text(a).compare(text(b));
            return c != 0 ? c < 0 : a < b;
        });
        // No more nodes than bytes; room reserved and not used costs no memory.
        const std::size_t most = arena_.size() + 1;
        labels_.reserve(most);
        pieceOfNode_.reserve(most);
        firstChild_.reserve(most + 1);
        rootChildren_.fill(none);
        labels_.push_back(0);
        pieceOfNode_.push_back(-1);
        struct Run {
            std::uint32_t begin, end;
        };
        std::deque<Run> waiting{{0, static_cast<std::uint32_t>(order.size())}};
        std::size_t depth = 0, levelEnd = 1;
        for (std::uint32_t node = 0; !waiting.empty(); ++node) {
            if (node == levelEnd) {
                ++depth;
                levelEnd = labels_.size();
            }
            const Run run = waiting.front();
            waiting.pop_front();
            firstChild_.push_back(static_cast<std::uint32_t>(labels_.size()));
            std::uint32_t i = run.begin;
            // The pieces that end here come first, the lowest id first.
            if (i < run.end && text(order[i]).size() == depth) {
                (node == root ? emptyPiece_ : pieceOfNode_[node]) = static_cast<int>(order[i]);
                while (i < run.end && text(order[i]).size() == depth)
                    ++i;
            }
            while (i < run.end) {
                const auto byte = static_cast<unsigned char>(text(order[i])[depth]);
                std::uint32_t j = i + 1;
                while (j < run.end && static_cast<unsigned char>(text(order[j])[depth]) == byte)
                    ++j;
                if (node == root)
                    rootChildren_[byte] = static_cast<std::uint32_t>(labels_.size());
                labels_.push_back(byte);
                pieceOfNode_.push_back(-1);
                waiting.push_back({i, j});
                i = j;
            }
        }
        firstChild_.push_back(static_cast<std::uint32_t>(labels_.size()));
    }

    std::string arena_;
    std::vector<ModelTables::Text> pieces_;
    std::vector<float> scores_;
    std::vector<std::uint32_t> firstChild_;  // and the end of the last node's children
    std::vector<unsigned char> labels_;
    std::vector<int> pieceOfNode_;
    std::array<std::uint32_t, 256> rootChildren_{};
    int emptyPiece_ = -1;
};

struct UnigramTokenizer::Description {
    std::string arena;
    std::vector<ModelTables::Text> pieces;
    std::vector<float> scores;
    int unknownTokenId = 0;
    std::optional<std::string> eosToken;

    void add(std::string_view text, float score) {
        pieces.push_back(
            {static_cast<std::uint32_t>(arena.size()), static_cast<std::uint32_t>(text.size())});
        arena.append(text);
        scores.push_back(score);
    }
    void readSpecialTokens(const hub::Config& tokenizerConfig, const hub::Config& tokenizerData) {
        const auto unknownId = tokenizerData["model"]["unkId"].integer();
        if (!unknownId || *unknownId < 0 || *unknownId >= static_cast<std::int64_t>(pieces.size()))
            throw TokenizerError::malformedVocab();
        unknownTokenId = static_cast<int>(*unknownId);
        eosToken = tokenizerConfig["eosToken"].string();
    }
};

UnigramTokenizer::Description UnigramTokenizer::read(const hub::Config& tokenizerConfig,
                                                     const hub::Config& tokenizerData) {
    const hub::Config vocabConfig = tokenizerData["model"]["vocab"];
    const hub::Config::Array* entries = vocabConfig.array();
    if (entries == nullptr)
        throw TokenizerError::missingVocab();
    Description d;
    d.pieces.reserve(entries->size());
    d.scores.reserve(entries->size());
    for (const hub::Config& entry : *entries) {
        const hub::Config::Array* fields = entry.array();
        if (fields == nullptr || fields->empty())
            throw TokenizerError::malformedVocab();
        const auto text = fields->front().string();
        const auto score = fields->back().floating();
        if (!text || !score)
            throw TokenizerError::malformedVocab();
        d.add(*text, *score);
    }
    d.readSpecialTokens(tokenizerConfig, tokenizerData);
    return d;
}

UnigramTokenizer::UnigramTokenizer(const hub::Config& tokenizerConfig,
                                   const hub::Config& tokenizerData)
    : UnigramTokenizer(read(tokenizerConfig, tokenizerData)) {}

UnigramTokenizer::UnigramTokenizer(const hub::Config& tokenizerConfig,
                                   const hub::Config& tokenizerData, ModelTables&& vocabulary)
    : UnigramTokenizer([&] {
          Description d;
          d.arena = std::move(vocabulary.vocabularyArena);
          d.pieces = std::move(vocabulary.pieces);
          d.scores = std::move(vocabulary.scores);
          d.readSpecialTokens(tokenizerConfig, tokenizerData);
          return d;
      }()) {}

UnigramTokenizer::UnigramTokenizer(std::vector<SentencePieceToken> vocab, int unknownTokenId,
                                   std::optional<std::string> eosToken)
    : UnigramTokenizer([&] {
          Description d;
          for (const SentencePieceToken& piece : vocab)
              d.add(piece.token, piece.score);
          d.unknownTokenId = unknownTokenId;
          d.eosToken = std::move(eosToken);
          return d;
      }()) {}

UnigramTokenizer::UnigramTokenizer(Description&& d) {
    // The beginning token is always a single blank, whatever the configuration names.
    special_.bosToken = " ";
    special_.eosToken = std::move(d.eosToken);
    special_.fuseUnknownTokens = true;
    if (d.unknownTokenId < 0 || static_cast<std::size_t>(d.unknownTokenId) >= d.pieces.size())
        throw TokenizerError::malformedVocab();
    for (const float score : d.scores)
        minScore_ = std::min(minScore_, score);
    tables_ =
        std::make_unique<Tables>(std::move(d.arena), std::move(d.pieces), std::move(d.scores));
    unknownPiece_ = {std::string(tables_->text(static_cast<std::size_t>(d.unknownTokenId))),
                     minScore_ - 10};
    special_.unknownToken = unknownPiece_.token;
    special_.unknownTokenId = d.unknownTokenId;
    cache_ = std::make_unique<PieceCache>();
    const auto idOf = [&](const std::string& text) -> std::optional<int> {
        const int id = tables_->id(text);
        return id >= 0 ? std::optional<int>(id) : std::nullopt;
    };
    special_.bosTokenId = idOf(*special_.bosToken);
    if (special_.eosToken)
        special_.eosTokenId = idOf(*special_.eosToken);
}

UnigramTokenizer::~UnigramTokenizer() = default;

std::vector<std::string> UnigramTokenizer::tokenize(std::string_view text) const {
    std::vector<std::string> tokens;
    tokenize(text, tokens);
    return tokens;
}

void UnigramTokenizer::tokenize(std::string_view text, std::vector<std::string>& tokens) const {
    cache_->tokenize(text, tokens, [&] { tokenizeUncached(text, tokens); });
}

void UnigramTokenizer::tokenizeUncached(std::string_view text,
                                        std::vector<std::string>& tokens) const {
    if (text.empty())
        return;
    // Per character position p: where its characters start, and the best path that ends there
    // (its total, and where its last piece starts). Per byte: the character that starts there.
    struct Best {
        float score;
        std::uint32_t from;
    };
    thread_local std::vector<std::uint32_t> starts;
    thread_local std::vector<std::int32_t> characterAt;
    thread_local std::vector<Best> best;
    starts.clear();
    characterAt.assign(text.size() + 1, -1);
    unicode::forEachCharacter(text, [&](std::string_view character, char32_t) {
        const auto at = static_cast<std::uint32_t>(character.data() - text.data());
        characterAt[at] = static_cast<std::int32_t>(starts.size());
        starts.push_back(at);
    });
    const auto n = static_cast<std::uint32_t>(starts.size());
    characterAt[text.size()] = static_cast<std::int32_t>(n);
    starts.push_back(static_cast<std::uint32_t>(text.size()));

    // Positions are visited in order and every piece ending at q starts before q, so best[q] is
    // final when q is reached; a later candidate replaces it only with a strictly higher total,
    // which keeps the candidate whose last piece starts earliest.
    constexpr std::uint32_t unreached = std::numeric_limits<std::uint32_t>::max();
    best.assign(n + 1, Best{0, unreached});
    best[0].from = 0;
    const auto relax = [&](std::uint32_t q, float score, std::uint32_t p) {
        if (best[q].from == unreached || score > best[q].score)
            best[q] = Best{score, p};
    };
    const float unknownScore = unknownPiece_.score;
    for (std::uint32_t p = 0; p < n; ++p) {
        const float here = best[p].score;
        bool oneCharacterPiece = false;
        std::uint32_t node = Tables::root;
        for (std::size_t at = starts[p]; at < text.size();) {
            node = tables_->child(node, text[at]);
            if (node == Tables::none)
                break;
            const std::int32_t q = characterAt[++at];
            const int id = tables_->piece(node);
            if (q < 0 || id < 0)
                continue;
            oneCharacterPiece = oneCharacterPiece || static_cast<std::uint32_t>(q) == p + 1;
            relax(static_cast<std::uint32_t>(q),
                  here + tables_->score(static_cast<std::size_t>(id)), p);
        }
        if (!oneCharacterPiece)
            relax(p + 1, here + unknownScore, p);
    }

    const std::size_t first = tokens.size();
    for (std::uint32_t q = n; q > 0; q = best[q].from) {
        const std::uint32_t p = best[q].from;
        tokens.emplace_back(text.substr(starts[p], starts[q] - starts[p]));
    }
    std::reverse(tokens.begin() + static_cast<std::ptrdiff_t>(first), tokens.end());
}

std::optional<int> UnigramTokenizer::convertTokenToId(std::string_view token) const {
    if (const int id = tables_->id(token); id >= 0)
        return id;
    return special_.unknownTokenId;
}

std::optional<std::string> UnigramTokenizer::convertIdToToken(int id) const {
    if (id < 0 || static_cast<std::size_t>(id) >= tables_->size())
        return std::nullopt;
    return std::string(tables_->text(static_cast<std::size_t>(id)));
}

std::size_t UnigramTokenizer::vocabSize() const {
    return tables_->size();
}

float UnigramTokenizer::pieceScore(std::size_t id) const {
    return tables_->score(id);
}

}  // namespace tokenizers
