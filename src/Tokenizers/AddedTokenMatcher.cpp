#include "tokenizers/AddedTokenMatcher.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <map>

#include "tokenizers/UnicodeText.h"
#include "tokenizers/Utf8.h"

namespace tokenizers {
namespace {

bool isWhiteSpace(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

// Whether a code point that starts with `byte` can be white space: the ASCII ones, and the lead
// bytes of U+0085, U+00A0 (0xC2), U+1680 (0xE1), U+2000-U+205F (0xE2) and U+3000 (0xE3).
bool mayStartWhiteSpace(unsigned char byte) {
    return (byte >= 0x09 && byte <= 0x0D) || byte == 0x20 || byte == 0xC2 ||
           (byte >= 0xE1 && byte <= 0xE3);
}

}  // namespace

AddedTokenMatcher::AddedTokenMatcher(std::vector<Token> tokens) {
    std::erase_if(tokens, [](const Token& t) { return t.content.empty(); });
    // Text is matched as well-formed UTF-8; a content that is not is matched as it would be read.
    for (Token& t : tokens)
        t.content = utf8::sanitized(t.content);
    std::vector<std::size_t> lengths;
    lengths.reserve(tokens.size());
    for (const Token& t : tokens)
        lengths.push_back(unicode::graphemeCount(t.content));
    std::vector<std::size_t> order(tokens.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return lengths[a] > lengths[b]; });
    ranked_.reserve(tokens.size());
    for (std::size_t i : order)
        ranked_.push_back(std::move(tokens[i]));

    // Built with ordered child maps, then laid out flat: each node's edges side by side, sorted
    // by byte.
    std::vector<std::map<unsigned char, std::uint32_t>> children(1);
    std::vector<Node> built(1);
    for (std::uint32_t rank = 0; rank < ranked_.size(); ++rank) {
        const Token& token = ranked_[rank];
        std::uint32_t node = 0;
        for (const char c : token.content) {
            const auto byte = static_cast<unsigned char>(c);
            const auto [it, added] =
                children[node].try_emplace(byte, static_cast<std::uint32_t>(built.size()));
            if (added) {
                children.emplace_back();
                built.emplace_back();
            }
            node = it->second;
        }
        // Ranks only grow, so the first token to end at a node is its best.
        if (built[node].rank == noRank)
            built[node].rank = rank;
        if (token.lstrip && built[node].lstripRank == noRank) {
            built[node].lstripRank = rank;
            anyLstrip_ = true;
        }
    }
    nodes_ = std::move(built);
    for (std::size_t n = 0; n < nodes_.size(); ++n) {
        nodes_[n].firstEdge = static_cast<std::uint32_t>(edges_.size());
        nodes_[n].edgeCount = static_cast<std::uint32_t>(children[n].size());
        for (const auto& [byte, child] : children[n])
            edges_.push_back({byte, child});
    }
    for (const auto& [byte, child] : children[0])
        rootChild_[byte] = child;
}

template <class Found>
void AddedTokenMatcher::walk(std::string_view text, std::size_t at, Found&& found) const {
    if (at >= text.size())
        return;
    std::uint32_t node = rootChild_[static_cast<unsigned char>(text[at])];
    std::size_t i = at + 1;
    while (node != 0) {
        const Node& n = nodes_[node];
        if (n.rank != noRank)
            found(n, i);
        if (i == text.size() || n.edgeCount == 0)
            return;
        const auto byte = static_cast<unsigned char>(text[i]);
        const Edge* first = edges_.data() + n.firstEdge;
        const Edge* last = first + n.edgeCount;
        const Edge* edge = std::lower_bound(
            first, last, byte, [](const Edge& e, unsigned char b) { return e.byte < b; });
        if (edge == last || edge->byte != byte)
            return;
        node = edge->node;
        ++i;
    }
}

std::size_t AddedTokenMatcher::whiteSpaceEnd(std::string_view text, std::size_t at) const {
    while (at < text.size() && mayStartWhiteSpace(static_cast<unsigned char>(text[at]))) {
        std::size_t next = at;
        if (!isWhiteSpace(utf8::decode(text, next)))
            break;
        at = next;
    }
    return at;
}

void AddedTokenMatcher::findRun(std::string_view text, std::size_t at, Run& run) const {
    run.entries.clear();
    run.end = whiteSpaceEnd(text, at);
    if (run.end == at)
        return;
    for (std::size_t q = at;;) {
        RunEntry entry{q, noRank, 0, 0};
        walk(text, q, [&](const Node& n, std::size_t end) {
            if (n.lstripRank < entry.bestRank) {
                entry.bestRank = n.lstripRank;
                entry.bestEnd = end;
            }
        });
        if (entry.bestRank != noRank) {
            entry.bestAt = q;
            run.entries.push_back(entry);
        }
        if (q >= run.end)
            break;
        q = utf8::nextCodePoint(text, q);
    }
    for (std::size_t i = run.entries.size(); i-- > 1;) {
        const RunEntry& later = run.entries[i];
        RunEntry& here = run.entries[i - 1];
        if (later.bestRank <= here.bestRank) {
            here.bestRank = later.bestRank;
            here.bestAt = later.bestAt;
            here.bestEnd = later.bestEnd;
        }
    }
}

bool AddedTokenMatcher::matchAt(std::string_view text, std::size_t at, Run& run,
                                Match& match) const {
    std::uint32_t best = noRank;
    std::size_t tokenBegin = at;
    std::size_t tokenEnd = at;
    walk(text, at, [&](const Node& n, std::size_t end) {
        if (n.rank < best) {
            best = n.rank;
            tokenEnd = end;
        }
    });
    // An lstrip token may also start further on, after white space that runs from here.
    if (anyLstrip_ && mayStartWhiteSpace(static_cast<unsigned char>(text[at]))) {
        if (at >= run.end)
            findRun(text, at, run);
        const auto entry = std::lower_bound(
            run.entries.begin(), run.entries.end(), at,
            [](const RunEntry& e, std::size_t position) { return e.at < position; });
        if (entry != run.entries.end() && entry->bestRank <= best) {
            best = entry->bestRank;
            tokenBegin = entry->bestAt;
            tokenEnd = entry->bestEnd;
        }
    }
    if (best == noRank)
        return false;
    match.begin = at;
    match.tokenBegin = tokenBegin;
    match.tokenEnd = tokenEnd;
    match.end = ranked_[best].rstrip ? whiteSpaceEnd(text, tokenEnd) : tokenEnd;
    return true;
}

std::vector<std::string> AddedTokenMatcher::split(std::string_view text) const {
    std::vector<std::string> sections;
    Run run;
    std::size_t start = 0;
    Match match;
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (rootChild_[byte] == 0 && !(anyLstrip_ && mayStartWhiteSpace(byte))) {
            ++at;
            continue;
        }
        if (!matchAt(text, at, run, match)) {
            ++at;
            continue;
        }
        if (start < match.begin)
            sections.emplace_back(text.substr(start, match.begin - start));
        sections.emplace_back(text.substr(match.tokenBegin, match.tokenEnd - match.tokenBegin));
        start = at = match.end;
    }
    if (sections.empty())
        return {std::string(text)};
    if (start < text.size())
        sections.emplace_back(text.substr(start));
    return sections;
}

}  // namespace tokenizers
