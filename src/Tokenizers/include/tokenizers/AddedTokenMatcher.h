#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tokenizers {

// Finds the added tokens of a tokenizer in a text, in one pass over it with a trie of their
// contents.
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

    explicit AddedTokenMatcher(std::vector<Token> tokens);

    // Whether no token can ever match.
    bool empty() const { return ranked_.empty(); }

    // The text cut at the matches: the text before each match (when not empty), then the matched
    // token, and the rest after the last match (when not empty). Swallowed white space is
    // dropped. A text without a match is the one section, even when it is empty.
    std::vector<std::string> split(std::string_view text) const;

private:
    struct Match {
        std::size_t begin = 0;  // with the white space an lstrip token takes
        std::size_t tokenBegin = 0;
        std::size_t tokenEnd = 0;
        std::size_t end = 0;  // with the white space an rstrip token takes
    };
    // The lstrip tokens that white space running from some position reaches: by position in the
    // run, the best one that starts there, and the best one from there on (the later position on
    // a tie, as the white space before the token is taken greedily).
    struct RunEntry {
        std::size_t at;
        std::uint32_t bestRank;
        std::size_t bestAt;
        std::size_t bestEnd;
    };
    struct Run {
        std::size_t end = 0;  // the first position past the run's white space
        std::vector<RunEntry> entries;
    };
    struct Node {
        std::uint32_t firstEdge = 0;
        std::uint32_t edgeCount = 0;
        std::uint32_t rank = noRank;        // best ranked token that ends here
        std::uint32_t lstripRank = noRank;  // best ranked lstrip token that ends here
    };
    struct Edge {
        unsigned char byte;
        std::uint32_t node;
    };
    static constexpr std::uint32_t noRank = UINT32_MAX;

    // The match that starts at `at`, when there is one; `run` keeps the lstrip tokens found in
    // the white-space run that `at` lies in, for the positions after it.
    bool matchAt(std::string_view text, std::size_t at, Run& run, Match& match) const;
    void findRun(std::string_view text, std::size_t at, Run& run) const;
    // Calls `found(node, end)` for every node on the path of text[at..] where a token ends.
    template <class Found>
    void walk(std::string_view text, std::size_t at, Found&& found) const;
    std::size_t whiteSpaceEnd(std::string_view text, std::size_t at) const;

    std::vector<Token> ranked_;
    std::vector<Node> nodes_;
    std::vector<Edge> edges_;
    std::uint32_t rootChild_[256] = {};  // 0: no token starts with the byte
    bool anyLstrip_ = false;
};

}  // namespace tokenizers
