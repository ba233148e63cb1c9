#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tokenizers {

// Finds the added tokens of a tokenizer in a text, in time linear in the text and memory linear
// in the tokens' total size.
//
// The tokens are ranked longest first, counted in user-perceived characters, with equal lengths
// in the order given. A match starts at the leftmost position where any token can match; of the
// tokens that match there, the best ranked wins. A token with `lstrip` also matches where white
// space (Unicode White_Space) runs up to it, and then takes as much of the run as it can; one
// with `rstrip` takes the white space that follows it. Empty contents match nothing.
//
// Immutable after construction; may be shared between threads.
class AddedTokenMatcher {
public:
    struct Token {
        std::string content;
        bool lstrip = false;
        bool rstrip = false;
    };

    // Throws TokenizerError when the contents together are longer than `maxTotalBytes`.
    explicit AddedTokenMatcher(std::vector<Token> tokens);

    // The most content, summed over the tokens, that a matcher takes: a thousand times what real
    // vocabularies add, while the matcher (13 to 17 bytes for each byte of content at most) stays
    // under 300 MB.
    static constexpr std::size_t maxTotalBytes = 16u << 20;
    // Throws TokenizerError when `bytes` of content are more than a matcher takes.
    static void checkTotalBytes(std::size_t bytes);

    // Whether no token can ever match.
    bool empty() const { return ranked_.empty(); }

    // The text cut at the matches: the text before each match (when not empty), then the matched
    // token, and the rest after the last match (when not empty). Swallowed white space is
    // dropped. A text without a match is the one section, even when it is empty.
    std::vector<std::string> split(std::string_view text) const;

private:
    struct Ranked {
        std::size_t length;
        bool rstrip;
    };
    static constexpr std::uint32_t noRank = UINT32_MAX;

    // The automaton state after `state` reads `byte`.
    std::uint32_t step(std::uint32_t state, unsigned char byte) const;
    std::size_t whiteSpaceEnd(std::string_view text, std::size_t at) const;

    std::vector<Ranked> ranked_;
    // A trie of the contents read backwards, with failure links (Aho-Corasick), so that reading a
    // text backwards from its end tells at each position the tokens that start there. Nodes are
    // in breadth-first order; the children of node n are the nodes firstChild_[n] up to
    // firstChild_[n + 1], in the order of the bytes that lead to them, label_[child].
    std::vector<std::uint32_t> firstChild_;
    std::vector<unsigned char> label_;
    std::vector<std::uint32_t> fail_;
    // At each node, the best ranked token that ends there or at a node its failure links reach,
    // and the best ranked lstrip one (kept only when there is an lstrip token).
    std::vector<std::uint32_t> rank_;
    std::vector<std::uint32_t> lstripRank_;
    std::uint32_t rootChild_[256] = {};  // 0: no token ends with the byte
    // The children of some of the first nodes by byte (0: none), 256 entries from
    // 256 * (denseSlot_[node] - 1) for a node whose slot is not 0: at most a few MB.
    static constexpr std::size_t maxDenseNodes = 4096;
    static constexpr std::uint32_t minDenseChildren = 16;
    std::vector<std::uint32_t> denseSlot_;
    std::vector<std::uint32_t> dense_;
    // Whether the byte can end a token or be white space an lstrip token takes: a text read
    // backwards that meets none of these stays at the root.
    bool notable_[256] = {};
    // The one notable byte, when there is only one (as when every token ends with ">"), so that
    // the bytes before it are passed over by a library search; else -1.
    int onlyNotable_ = -1;
};

}  // namespace tokenizers
