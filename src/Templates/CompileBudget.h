#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "templates/SharedArray.h"

namespace templates {

class Expression;
class Node;

// The account of what one compilation holds in memory, against CompileLimits::maximumMemory.
//
// The text the lexer reads is not counted, up to the source's length: it is the file itself.
// Counted are the syntax tree, each piece as it is made (its texts before they are copied, the
// lists and tables it is built in as they grow), the lexer's index of where characters start,
// and whatever the text outgrows the source by when ill-formed UTF-8 is repaired. Each is counted
// at the size the allocator gives it, so that what the account holds is close to what the
// process does.
class CompileBudget {
public:
    explicit CompileBudget(std::size_t limit) noexcept : limit_(limit) {}
    // An account that never fails: the lexer's and the parser's own entry points, whose callers
    // hold all the tokens at once anyway, keep no bound.
    static CompileBudget unbounded() noexcept {
        return CompileBudget(std::numeric_limits<std::size_t>::max());
    }

    // Whether a count has failed: the compilation ended at the limit.
    bool exhausted() const noexcept { return exhausted_; }

    // Counts `bytes` held; fails past the limit, counting nothing.
    void take(std::size_t bytes) {
        if (bytes > limit_ - held_) [[unlikely]] {
            fail();
        }
        held_ += bytes;
    }
    void give(std::size_t bytes) noexcept { held_ -= bytes; }

    // The memory a block of `bytes` takes from the allocator: a header word, rounded up to 16.
    static constexpr std::size_t block(std::size_t bytes) noexcept {
        return std::max<std::size_t>(32, (bytes + sizeof(std::size_t) + 15) & ~std::size_t{15});
    }
    // What a text of `length` bytes keeps beside the string object: nothing for a short text,
    // held inside it.
    static std::size_t textBlock(std::size_t length) noexcept {
        return length > std::string().capacity() ? block(length + 1) : 0;
    }
    // A copy of `text` for the tree, counted before it is made.
    std::string copy(std::string_view text) {
        take(textBlock(text.size()));
        return std::string(text);
    }

    // Counts a piece of the tree just made from pieces counted already: its box and the table of
    // keyword arguments it owns, not the pieces it refers to and not its texts, which were
    // counted as they were copied. The parser makes every piece once, so each is counted once.
    void takeMade(const Expression& expression);
    void takeMade(const Node& node);

    // Counts what a for loop's statement keeps of `count` variables beside their names: their
    // hashes (Statement::LoopVar).
    void takeLoopVariables(std::size_t count);
    // Counts what making a macro's statement adds to its name, parameters and defaults: the
    // layout of the scope a call binds, with a canonical copy of each name, and the table that
    // finds repeated names while the layout is made (Statement::Macro::CallLayout).
    void takeMacroLayout(const std::string& name, const std::vector<std::string>& parameters,
                         std::size_t defaults);

    // Appends to a list being built, counting its storage as it grows (the old storage given
    // back once the items have moved).
    template <class T>
    void append(std::vector<T>& items, T item) {
        if (items.size() == items.capacity()) {
            const std::size_t old = items.capacity();
            const std::size_t grown = old == 0 ? 1 : 2 * old;
            take(block(grown * sizeof(T)));
            items.reserve(grown);
            if (old != 0) {
                give(block(old * sizeof(T)));
            }
        }
        items.push_back(std::move(item));
    }

    // Counts one more entry of an ordered table being built (an object literal's entries, a
    // macro's defaults): its key K and value V in the table's two lists, which hold four at first
    // and double as they grow, and its place in the index kept past fifteen entries.
    template <class K, class V>
    void takeOrderedEntry(std::size_t entriesBefore) {
        const std::size_t slots = entriesBefore == 0 ? 4 : 2;
        take(slots * (sizeof(K) + sizeof(V)) + (entriesBefore == 0 ? 2 * block(0) : 0) +
             (entriesBefore >= 15 ? 4 * sizeof(std::uint64_t) : 0));
    }
    // Counts one more keyword argument of a call or filter being built: the hash table's node
    // for it (the table's buckets are counted with the expression).
    void takeKeywordEntry();

    // A list built by append() as the tree keeps it: shared storage around the items, which were
    // counted as the list grew.
    template <class T>
    SharedArray<T> share(std::vector<T> items) {
        if (!items.empty()) {
            take(block(2 * sizeof(void*) + sizeof(std::vector<T>)));
        }
        return SharedArray<T>(std::move(items));
    }

    // Counts `bytes` for as long as the object lives: an index of the text, or a copy made
    // while the text is still held.
    class Hold {
    public:
        Hold(CompileBudget& budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {
            budget_.take(bytes_);
        }
        ~Hold() { budget_.give(bytes_); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        CompileBudget& budget_;
        std::size_t bytes_;
    };

private:
    [[noreturn]] void fail();

    std::size_t limit_;
    std::size_t held_ = 0;
    bool exhausted_ = false;
};

}  // namespace templates
