#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hub/BinaryDistinctCharacter.h"
#include "hub/Hasher.h"

namespace hub {

// Text that compares, hashes and orders by its exact UTF-16 code units and never normalises, so
// keys that render alike but are encoded differently (a precomposed letter against a letter plus
// combining mark) stay distinct. This is what keeps vocabulary entries that differ only in
// encoding apart.
//
// The text is held once, as UTF-8 (an unpaired surrogate, which only text given as code units can
// hold, as the three bytes its value would take): configuration files are UTF-8, and most of
// their text is ASCII, which UTF-16 would double. Equality works on those bytes, which stand for
// the code units one to one; hashing and ordering give what the code units would. The code units
// themselves, and everything that speaks of characters (count, positions, iteration, slicing),
// are made on each call; nothing is cached.
class BinaryDistinctString {
public:
    BinaryDistinctString() = default;
    // UTF-8 text; ill-formed UTF-8 becomes U+FFFD. Implicit, so text literals serve as keys.
    // Never normalises.
    BinaryDistinctString(std::string_view text);
    BinaryDistinctString(const char* text) : BinaryDistinctString(std::string_view(text)) {}
    BinaryDistinctString(const std::string& text) : BinaryDistinctString(std::string_view(text)) {}
    // Takes the text itself when it is well-formed UTF-8, without a copy.
    BinaryDistinctString(std::string&& text);
    // Takes the code units as they are.
    explicit BinaryDistinctString(std::u16string_view units);
    explicit BinaryDistinctString(const std::u16string& units)
        : BinaryDistinctString(std::u16string_view(units)) {}
    explicit BinaryDistinctString(const char16_t* units)
        : BinaryDistinctString(std::u16string_view(units)) {}
    explicit BinaryDistinctString(const BinaryDistinctCharacter& c)
        : BinaryDistinctString(std::u16string_view(c.bytes())) {}
    explicit BinaryDistinctString(const std::vector<BinaryDistinctCharacter>& characters);

    // The code units, made on each call.
    std::u16string value() const;
    // How many code units the text has.
    std::size_t unitCount() const noexcept;
    // The text as UTF-8 (unpaired surrogates become U+FFFD).
    std::string string() const;
    std::string description() const { return string(); }
    // The text as UTF-8 without a copy, when it holds no unpaired surrogate (text read from a file
    // never does).
    std::optional<std::string_view> utf8() const noexcept;

    std::size_t hashValue() const noexcept;
    // The hash hash containers use: keyed afresh in each process (vevidocore/KeyedHash.h), since
    // their keys are mostly names read from files and servers.
    std::size_t keyedHashValue() const noexcept;
    // Feeds the number of code units, then the code units.
    void hash(Hasher& hasher) const noexcept;

    friend bool operator==(const BinaryDistinctString&, const BinaryDistinctString&) = default;
    // Lexicographic over the code units as unsigned 16-bit numbers; a proper prefix sorts first.
    friend std::strong_ordering operator<=>(const BinaryDistinctString& a,
                                            const BinaryDistinctString& b) noexcept;

    friend BinaryDistinctString operator+(const BinaryDistinctString& a,
                                          const BinaryDistinctString& b);

    bool hasPrefix(const BinaryDistinctString& prefix) const;
    bool hasSuffix(const BinaryDistinctString& suffix) const;

    // Lower-cased scalar by scalar with the full Unicode mapping (no context-dependent rules).
    BinaryDistinctString lowercased() const;
    // Replaces every occurrence of `target` matched as text under canonical equivalence (so a
    // precomposed letter matches its decomposed form), not code unit by code unit.
    BinaryDistinctString replacingOccurrences(const BinaryDistinctString& target,
                                              const BinaryDistinctString& replacement) const;

    // Characters are extended grapheme clusters of the decoded text.
    std::vector<BinaryDistinctCharacter> characters() const;
    std::ptrdiff_t count() const;
    std::ptrdiff_t startIndex() const noexcept { return 0; }
    std::ptrdiff_t endIndex() const { return count(); }
    // i + n; stops the program with "Index out of bounds" unless 0 <= i + n <= count().
    std::ptrdiff_t index(std::ptrdiff_t i, std::ptrdiff_t n) const;
    // i + n, or nothing when that passes `limit`.
    std::optional<std::ptrdiff_t> index(std::ptrdiff_t i, std::ptrdiff_t n,
                                        std::ptrdiff_t limit) const noexcept;
    // The characters at positions [lower, upper); stops the program with "Index out of bounds"
    // unless 0 <= lower <= upper <= count().
    BinaryDistinctString slice(std::ptrdiff_t lower, std::ptrdiff_t upper) const;
    // The characters from `lower` to the end.
    BinaryDistinctString slice(std::ptrdiff_t lower) const;

private:
    struct Stored {};
    BinaryDistinctString(Stored, std::string stored) : text_(std::move(stored)) {}

    std::string text_;
};

// Merges `other` into `receiver`: a new key is inserted, and for a key already present the stored
// value becomes strategy(stored, incoming). `other` may be keyed by BinaryDistinctString or by
// UTF-8 text, which is converted first.
template <class Value, class OtherKey, class Strategy>
void merge(std::unordered_map<BinaryDistinctString, Value>& receiver,
           const std::unordered_map<OtherKey, Value>& other, Strategy&& strategy) {
    for (const auto& [key, value] : other) {
        auto [it, inserted] = receiver.try_emplace(BinaryDistinctString(key), value);
        if (!inserted) {
            it->second = strategy(it->second, value);
        }
    }
}

// Like merge(), on a copy; `receiver` is left unchanged.
template <class Value, class OtherKey, class Strategy>
std::unordered_map<BinaryDistinctString, Value> merging(
    const std::unordered_map<BinaryDistinctString, Value>& receiver,
    const std::unordered_map<OtherKey, Value>& other, Strategy&& strategy) {
    auto copy = receiver;
    merge(copy, other, std::forward<Strategy>(strategy));
    return copy;
}

}  // namespace hub

template <>
struct std::hash<hub::BinaryDistinctString> {
    std::size_t operator()(const hub::BinaryDistinctString& s) const noexcept {
        return s.keyedHashValue();
    }
};
