#include "tokenizers/AddedTokenMatcher.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstring>

#include "tokenizers/TokenizerError.h"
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

// The length of the white-space code point at `at`, or 0 when there is none there.
std::size_t whiteSpaceLength(std::string_view text, std::size_t at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (!mayStartWhiteSpace(byte))
        return 0;
    if (byte < 0x80)  // every ASCII byte that may start white space is white space
        return 1;
    std::size_t next = at;
    return isWhiteSpace(utf8::decode(text, next)) ? next - at : 0;
}

std::string mebibytes(std::size_t bytes) {
    return std::to_string(bytes >> 20) + " MiB";
}

}  // namespace

void AddedTokenMatcher::checkTotalBytes(std::size_t bytes) {
    if (bytes > maxTotalBytes) {
        throw TokenizerError::invalidDescription("The added tokens hold more than " +
                                                 mebibytes(maxTotalBytes) +
                                                 " of text, the limit for added tokens.");
    }
}

AddedTokenMatcher::AddedTokenMatcher(std::vector<Token> tokens) {
    std::erase_if(tokens, [](const Token& t) { return t.content.empty(); });
    const auto total = [&] {
        std::size_t bytes = 0;
        for (const Token& t : tokens)
            checkTotalBytes(bytes += t.content.size());
        return bytes;
    };
    total();
    // Text is matched as well-formed UTF-8; a content that is not is matched as it would be read.
    for (Token& t : tokens)
        t.content = utf8::sanitized(t.content);
    std::vector<std::uint32_t> order(tokens.size());
    {
        std::vector<std::size_t> lengths;
        lengths.reserve(tokens.size());
        for (const Token& t : tokens)
            lengths.push_back(unicode::graphemeCount(t.content));
        for (std::uint32_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return lengths[a] > lengths[b]; });
    }
    ranked_.reserve(tokens.size());
    bool anyLstrip = false;
    for (const std::uint32_t i : order) {
        ranked_.push_back({tokens[i].content.size(), tokens[i].rstrip});
        anyLstrip = anyLstrip || tokens[i].lstrip;
    }

    // Built a level at a time: the tokens that reach a node at one depth, grouped by node, are
    // sorted by their next byte into the node's children at the next depth. Nodes are numbered
    // as they are made, so in breadth-first order.
    const std::size_t mostNodes = total() + 1;
    firstChild_.reserve(mostNodes + 1);
    label_.reserve(mostNodes);
    rank_.reserve(mostNodes);
    if (anyLstrip)
        lstripRank_.reserve(mostNodes);
    label_.push_back(0);
    rank_.push_back(noRank);
    if (anyLstrip)
        lstripRank_.push_back(noRank);
    // Each token keeps its next few bytes at hand: a level reads a byte of every token, and
    // fetching each from its content would miss the cache at every level once there are many.
    struct Item {
        const unsigned char* content;
        std::uint64_t ahead;  // the next bytes, the next one lowest
        std::size_t left;     // bytes not yet in the trie, the next one last
        std::uint32_t rank;
        std::uint8_t buffered;  // bytes in `ahead`
        bool lstrip;

        unsigned char next() const { return static_cast<unsigned char>(ahead); }
        void refill() {
            ahead = 0;
            buffered = static_cast<std::uint8_t>(std::min<std::size_t>(left, 8));
            for (std::size_t i = 0; i < buffered; ++i)
                ahead |= std::uint64_t{content[left - 1 - i]} << (8 * i);
        }
        void advance() {
            --left;
            ahead >>= 8;
            if (--buffered == 0)
                refill();
        }
    };
    struct Group {
        std::uint32_t node;
        std::uint32_t begin;
        std::uint32_t end;
    };
    std::vector<Item> items;
    items.reserve(ranked_.size());
    for (std::uint32_t r = 0; r < ranked_.size(); ++r) {
        const Token& t = tokens[order[r]];
        items.push_back({reinterpret_cast<const unsigned char*>(t.content.data()), 0,
                         t.content.size(), r, 0, t.lstrip});
        items.back().refill();
    }
    std::vector<Group> groups = {{0, 0, static_cast<std::uint32_t>(items.size())}};
    std::vector<Item> nextItems;
    std::vector<Group> nextGroups;
    while (!groups.empty()) {
        nextItems.clear();
        nextGroups.clear();
        for (const Group& group : groups) {
            firstChild_.push_back(static_cast<std::uint32_t>(label_.size()));
            const auto first = items.begin() + group.begin;
            const auto last = items.begin() + group.end;
            // The tokens that end here go first; the others by their next byte.
            const auto going =
                std::partition(first, last, [](const Item& item) { return item.left == 0; });
            for (auto it = first; it != going; ++it) {
                rank_[group.node] = std::min(rank_[group.node], it->rank);
                if (it->lstrip)
                    lstripRank_[group.node] = std::min(lstripRank_[group.node], it->rank);
            }
            if (last - going > 1) {
                std::sort(going, last,
                          [](const Item& a, const Item& b) { return a.next() < b.next(); });
            }
            for (auto it = going; it != last;) {
                const unsigned char byte = it->next();
                const auto child = static_cast<std::uint32_t>(label_.size());
                label_.push_back(byte);
                rank_.push_back(noRank);
                if (anyLstrip)
                    lstripRank_.push_back(noRank);
                if (group.node == 0)
                    rootChild_[byte] = child;
                const auto begin = static_cast<std::uint32_t>(nextItems.size());
                for (; it != last && it->next() == byte; ++it) {
                    nextItems.push_back(*it);
                    nextItems.back().advance();
                }
                nextGroups.push_back({child, begin, static_cast<std::uint32_t>(nextItems.size())});
            }
        }
        std::swap(items, nextItems);
        std::swap(groups, nextGroups);
    }
    firstChild_.push_back(static_cast<std::uint32_t>(label_.size()));
    tokens = decltype(tokens)();  // `= {}` would keep its block
    int notableBytes = 0;
    for (unsigned byte = 0; byte < 256; ++byte) {
        notable_[byte] = rootChild_[byte] != 0 ||
                         (anyLstrip && mayStartWhiteSpace(static_cast<unsigned char>(byte)));
        if (notable_[byte]) {
            ++notableBytes;
            onlyNotable_ = static_cast<int>(byte);
        }
    }
    if (notableBytes != 1)
        onlyNotable_ = -1;

    // The shallow nodes with many children, which most steps go through, get a table of them.
    const std::size_t nodes = label_.size();
    denseSlot_.assign(std::min<std::size_t>(nodes, maxDenseNodes), 0);
    for (std::uint32_t node = 1; node < denseSlot_.size(); ++node) {
        if (firstChild_[node + 1] - firstChild_[node] < minDenseChildren)
            continue;
        denseSlot_[node] = static_cast<std::uint32_t>(dense_.size() / 256 + 1);
        dense_.resize(dense_.size() + 256, 0);
        std::uint32_t* table = dense_.data() + dense_.size() - 256;
        for (std::uint32_t child = firstChild_[node]; child < firstChild_[node + 1]; ++child)
            table[label_[child]] = child;
    }

    // Failure links, and the best tokens along them, in breadth-first order so that a node's
    // link (always shallower) is done before it.
    fail_.assign(nodes, 0);
    for (std::uint32_t node = 0; node < nodes; ++node) {
        for (std::uint32_t child = firstChild_[node]; child < firstChild_[node + 1]; ++child) {
            if (node != 0)
                fail_[child] = step(fail_[node], label_[child]);
            rank_[child] = std::min(rank_[child], rank_[fail_[child]]);
            if (anyLstrip)
                lstripRank_[child] = std::min(lstripRank_[child], lstripRank_[fail_[child]]);
        }
    }
}

[[gnu::always_inline]] inline std::uint32_t AddedTokenMatcher::step(std::uint32_t state,
                                                                    unsigned char byte) const {
    const unsigned char* labels = label_.data();
    while (state != 0) {
        if (state < denseSlot_.size() && denseSlot_[state] != 0) {
            if (const std::uint32_t child = dense_[(denseSlot_[state] - 1) * 256 + byte])
                return child;
            state = fail_[state];
            continue;
        }
        std::uint32_t first = firstChild_[state];
        const std::uint32_t last = firstChild_[state + 1];
        // Most nodes have a child or two; a scan is quicker there than a search.
        if (last - first > 8) {
            first = static_cast<std::uint32_t>(
                std::lower_bound(labels + first, labels + last, byte) - labels);
        } else {
            while (first < last && labels[first] < byte)
                ++first;
        }
        if (first < last && labels[first] == byte)
            return first;
        state = fail_[state];
    }
    return rootChild_[byte];
}

std::size_t AddedTokenMatcher::whiteSpaceEnd(std::string_view text, std::size_t at) const {
    while (at < text.size()) {
        const std::size_t length = whiteSpaceLength(text, at);
        if (length == 0)
            break;
        at += length;
    }
    return at;
}

std::vector<std::string> AddedTokenMatcher::split(std::string_view text) const {
    // Read backwards, the automaton tells at each position the best token that starts there; an
    // lstrip token also counts at each position of the white space that runs up to it, the
    // furthest one on a tie as that white space is taken greedily. The matches that could start
    // somewhere are kept, last first.
    struct Candidate {
        std::size_t at;
        std::size_t tokenBegin;
        std::uint32_t rank;
    };
    std::vector<Candidate> candidates;
    const bool anyLstrip = !lstripRank_.empty();
    // The best lstrip token reached from the last few positions, by position modulo 8 (the white
    // space after a position ends at most 4 bytes on). Positions passed over reach none, so a
    // slot counts only for the position it names.
    struct Reach {
        std::size_t at = SIZE_MAX;
        std::uint32_t rank = noRank;
        std::size_t tokenBegin = 0;
    };
    Reach reach[8];
    std::uint32_t state = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t at = text.size(); at > 0;) {
        if (state == 0) {
            if (onlyNotable_ >= 0) {
                const void* found = memrchr(bytes, onlyNotable_, at);
                if (found == nullptr)
                    break;
                at = static_cast<std::size_t>(static_cast<const unsigned char*>(found) - bytes) + 1;
            } else {
                while (at > 0 && !notable_[bytes[at - 1]])
                    --at;
                if (at == 0)
                    break;
            }
        }
        --at;
        state = step(state, bytes[at]);
        Candidate best{at, at, rank_[state]};
        if (anyLstrip) {
            Reach here{at, lstripRank_[state], at};
            if (const std::size_t length = whiteSpaceLength(text, at); length != 0) {
                const Reach& later = reach[(at + length) % 8];
                if (later.at == at + length && later.rank <= here.rank) {
                    here.rank = later.rank;
                    here.tokenBegin = later.tokenBegin;
                }
            }
            reach[at % 8] = here;
            if (here.rank <= best.rank)
                best = {at, here.tokenBegin, here.rank};
        }
        if (best.rank != noRank)
            candidates.push_back(best);
    }

    // The matches, left to right, each from where the last one ended; they are moved to the end
    // (over candidates already passed), so that the sections can be counted and made in one
    // allocation.
    std::size_t kept = candidates.size();
    std::size_t sectionCount = 0;
    std::size_t start = 0;
    for (std::size_t i = candidates.size(); i-- > 0;) {
        const Candidate match = candidates[i];
        if (match.at < start)
            continue;
        const Ranked& token = ranked_[match.rank];
        const std::size_t tokenEnd = match.tokenBegin + token.length;
        sectionCount += start < match.at ? 2 : 1;
        start = token.rstrip ? whiteSpaceEnd(text, tokenEnd) : tokenEnd;
        candidates[--kept] = match;
    }
    if (kept == candidates.size())
        return {std::string(text)};
    std::vector<std::string> sections;
    sections.reserve(sectionCount + 1);
    start = 0;
    for (std::size_t i = candidates.size(); i-- > kept;) {
        const Candidate& match = candidates[i];
        const Ranked& token = ranked_[match.rank];
        const std::size_t tokenEnd = match.tokenBegin + token.length;
        if (start < match.at)
            sections.emplace_back(text.substr(start, match.at - start));
        sections.emplace_back(text.substr(match.tokenBegin, token.length));
        start = token.rstrip ? whiteSpaceEnd(text, tokenEnd) : tokenEnd;
    }
    if (start < text.size())
        sections.emplace_back(text.substr(start));
    return sections;
}

}  // namespace tokenizers
