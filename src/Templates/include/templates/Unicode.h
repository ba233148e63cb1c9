#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "templates/Hasher.h"

// The Unicode services of the template engine. Text is UTF-8 throughout; a "character" is an
// extended grapheme cluster and two texts are equal when they are canonically equivalent.
namespace templates::unicode {

bool isAscii(std::string_view text) noexcept;
bool isValidUtf8(std::string_view text) noexcept;

// Each ill-formed UTF-8 sequence becomes U+FFFD, so that every later step sees Unicode text.
std::string repairedUtf8(std::string_view text);
// The length in bytes of repairedUtf8(text), without making it.
std::size_t repairedUtf8Length(std::string_view text) noexcept;

// Normalization Form C of the text.
std::string normalized(std::string_view text);
// The same form, made by the steps that define it (decomposition, canonical order, composition)
// with each run of marks put in order by a stable sort: linear in the text however its marks
// come. normalized() takes this way for texts with long runs of marks.
std::string normalizedBySortingMarks(std::string_view text);

// Whether the canonical forms of the texts are the same, each made anew.
bool haveOneCanonicalForm(std::string_view a, std::string_view b);
std::optional<bool> equivalenceByBytesSlowly(std::string_view a, std::string_view b) noexcept;

// Byte equality, compared in place for texts of up to 16 bytes (names and keys, mostly): a call
// to memcmp costs more than such a comparison.
inline bool sameBytes(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = a.size();
    if (n != b.size()) {
        return false;
    }
    const char* p = a.data();
    const char* q = b.data();
    const auto load8 = [](const char* at) {
        std::uint64_t word;
        std::memcpy(&word, at, 8);
        return word;
    };
    const auto load4 = [](const char* at) {
        std::uint32_t word;
        std::memcpy(&word, at, 4);
        return word;
    };
    if (n > 16) {
        return std::memcmp(p, q, n) == 0;
    }
    // Two loads from each end that overlap in the middle cover every byte.
    if (n >= 8) {
        return load8(p) == load8(q) && load8(p + n - 8) == load8(q + n - 8);
    }
    if (n >= 4) {
        return load4(p) == load4(q) && load4(p + n - 4) == load4(q + n - 4);
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] != q[i]) {
            return false;
        }
    }
    return true;
}

// Whether the texts are canonically equivalent, when their bytes settle it (identical texts, or
// texts that first differ in ASCII); nothing when their canonical forms must be compared. Key
// and name comparisons mostly meet identical texts or texts that differ in their first ASCII
// letter: both are settled here without a call.
inline std::optional<bool> equivalenceByBytes(std::string_view a, std::string_view b) noexcept {
    if (!a.empty() && !b.empty() && a[0] != b[0]) {
        if (static_cast<unsigned char>(a[0]) < 0x80 && static_cast<unsigned char>(b[0]) < 0x80) {
            return false;
        }
    } else if (sameBytes(a, b)) {
        return true;
    }
    return equivalenceByBytesSlowly(a, b);
}

inline bool canonicallyEquivalent(std::string_view a, std::string_view b) {
    const std::optional<bool> verdict = equivalenceByBytes(a, b);
    return verdict ? *verdict : haveOneCanonicalForm(a, b);
}

// -1, 0 or 1 by the Unicode scalars of the canonical forms: locale-free, "B" before "a".
int compare(std::string_view a, std::string_view b);
// The same after full case folding of both texts.
int caseInsensitiveCompare(std::string_view a, std::string_view b);
// The full case folding of the text's canonical form, which caseInsensitiveCompare() compares.
std::string caseFolded(std::string_view text);

// Every search of one text for another (`in`, replace, split, the prefix and suffix tests) takes
// one rule: an occurrence is a run of whole characters of the searched text's canonical form,
// beginning and ending on its character boundaries. So canonically equivalent texts give
// equivalent results, and no search finds a letter whose character goes on with a mark, the CR
// of a CR LF pair or one emoji of a sequence that joins several.

// Whether `offset` is a character boundary of the text: its start, its end, or where one
// character ends and the next begins.
bool isCharacterBoundary(std::string_view text, std::size_t offset);

// Whether `needle` occurs in `text` as a run of whole characters, both in canonical form
// already. The empty needle occurs in every text.
bool containsCanonical(std::string_view text, std::string_view needle);

// The occurrences of a needle in `text` under canonical equivalence, found left to right without
// overlap in the canonical forms (`form` of the text, `needle` of the needle, which must not be
// empty) as runs of whole characters of the form, each handed to visit(start, end) as the byte
// range of `text` it covers, until visit returns false. Linear in the text and the needle.
void forEachCanonicalOccurrence(std::string_view text, std::string_view form,
                                std::string_view needle,
                                const std::function<bool(std::size_t, std::size_t)>& visit);

// Feeds the text so that canonically equivalent texts feed the same bytes (its NFC form followed
// by a terminator byte that no UTF-8 text contains).
void combineText(Hasher& hasher, std::string_view text);

struct CanonicalHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const;
};

struct CanonicalEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const {
        return canonicallyEquivalent(a, b);
    }
};

// Byte offsets of the extended grapheme cluster boundaries: 0, each boundary, then text.size().
// A text of n characters gives n + 1 offsets.
std::vector<std::size_t> graphemeBoundaries(std::string_view text);

// The characters of the text, each a view into it.
std::vector<std::string_view> characters(std::string_view text);
// How many characters the text has, counted without storing their boundaries.
std::size_t characterCount(std::string_view text);
// The characters of the text in order, each a view into it, handed to `visit` until it returns
// false; found in one pass without storing their boundaries, so that a long text costs no
// memory beyond itself.
void forEachCharacter(std::string_view text, const std::function<bool(std::string_view)>& visit);
// The characters from position `from` up to, not including, `to` (counted from 0), as one view
// into the text; positions past the end count as the end.
std::string_view characterRange(std::string_view text, std::size_t from, std::size_t to);

// What a message quotes of a text of any length: the text itself up to `bytes`, else its longest
// beginning of whole scalars within them followed by "...".
std::string excerpt(std::string_view text, std::size_t bytes = 1024);

// The character classes of the lexer, decided by a character's first scalar.
char32_t firstScalar(std::string_view character) noexcept;
bool isWhitespace(char32_t scalar) noexcept;  // White_Space
bool isLetter(char32_t scalar) noexcept;      // Alphabetic
bool isNumber(char32_t scalar) noexcept;      // any Numeric_Type other than none

// Full, locale-independent case mappings (one character may become several).
std::string uppercased(std::string_view text);
std::string lowercased(std::string_view text);
// Every word's first letter in title case and the rest in lower case; words are separated by
// white space.
std::string capitalizedWords(std::string_view text);

// U+0009 to U+000D, U+0085 and the separators (general category Z): white space and line breaks.
bool isSpaceOrLineBreak(char32_t scalar) noexcept;

// The set of the scalars of a text, asked in constant time for ASCII and in logarithmic time
// otherwise: a strip over a long text with a long set of characters would otherwise cost
// their product.
class ScalarSet {
public:
    explicit ScalarSet(std::string_view text);
    bool contains(char32_t scalar) const {
        if (scalar < 128) {
            return ((ascii_[scalar / 64] >> (scalar % 64)) & 1) != 0;
        }
        return containsBeyondAscii(scalar);
    }

private:
    bool containsBeyondAscii(char32_t scalar) const;
    std::uint64_t ascii_[2] = {};
    std::vector<char32_t> others_;  // sorted, each once
};

// The text without the leading and/or trailing scalars for which `strip` holds.
template <class Predicate>
std::string_view trimmed(std::string_view text, Predicate strip, bool leading, bool trailing);

// The scalars of a UTF-8 text (ill-formed sequences read as U+FFFD), with the byte offset where
// each starts.
struct Scalar {
    char32_t value;
    std::size_t offset;
    std::size_t length;
};
std::vector<Scalar> scalars(std::string_view text);

// The one scalar that starts at byte `offset` (before the end of the text), read as scalars()
// reads it.
Scalar scalarAt(std::string_view text, std::size_t offset);
// The scalar that ends at byte `end` (past the start of the text) when a well-formed sequence
// ends there, as scalars() reads it; nothing when an ill-formed one does, which only a reading
// from the front can tell apart. A byte that leads a well-formed sequence starts a scalar
// wherever the reading began, so the two readings agree.
std::optional<Scalar> scalarBefore(std::string_view text, std::size_t end);

// The end of trimmed(): the offset the text ends at once the scalars from `begin` to `end` for
// which `strip` holds are removed from its end, read from the front.
template <class Predicate>
std::size_t trimmedEndReadingForward(std::string_view text, std::size_t begin, std::size_t end,
                                     Predicate& strip) {
    std::size_t kept = begin;
    for (std::size_t at = begin; at < end;) {
        const Scalar scalar = scalarAt(text, at);
        at += scalar.length;
        if (!strip(scalar.value)) {
            kept = at;
        }
    }
    return std::min(kept, end);
}

template <class Predicate>
std::string_view trimmed(std::string_view text, Predicate strip, bool leading, bool trailing) {
    // Reading from the front one scalar at a time finds the same scalars as reading the whole
    // text.
    std::size_t begin = 0;
    std::size_t end = text.size();
    if (leading) {
        while (begin < end) {
            const Scalar scalar = scalarAt(text, begin);
            if (!strip(scalar.value)) {
                break;
            }
            begin += scalar.length;
        }
    }
    if (trailing) {
        // Read back from the end, so that what is kept is never read: only an ill-formed
        // sequence at the end needs the scalars read from the front.
        while (end > begin) {
            const auto last = static_cast<unsigned char>(text[end - 1]);
            if (last < 0x80) {
                if (!strip(static_cast<char32_t>(last))) {
                    break;
                }
                --end;
                continue;
            }
            const std::optional<Scalar> scalar = scalarBefore(text.substr(begin), end - begin);
            if (!scalar) {
                end = trimmedEndReadingForward(text, begin, end, strip);
                break;
            }
            if (!strip(scalar->value)) {
                break;
            }
            end -= scalar->length;
        }
    }
    if (begin == end) {
        return text.substr(0, 0);
    }
    return text.substr(begin, end - begin);
}

}  // namespace templates::unicode
