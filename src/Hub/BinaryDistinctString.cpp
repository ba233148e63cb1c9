#include "hub/BinaryDistinctString.h"

#include <unicode/normalizer2.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

#include "CaseMapping.h"
#include "FatalError.h"
#include "TextEncoding.h"
#include "Utf8Text.h"
#include "vevidocore/KeyedHash.h"

namespace hub {

namespace {

// Positions (in code units) where extended grapheme clusters start, followed by the end position.
std::vector<std::size_t> graphemeBoundaries(const std::u16string& units) {
    std::vector<std::size_t> boundaries{0};
    if (units.empty()) {
        return boundaries;
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> it(
        ubrk_open(UBRK_CHARACTER, "", units.data(), static_cast<int32_t>(units.size()), &status),
        &ubrk_close);
    if (U_FAILURE(status)) {
        std::abort();  // ICU data for character breaks is built into the library
    }
    ubrk_first(it.get());
    for (int32_t p = ubrk_next(it.get()); p != UBRK_DONE; p = ubrk_next(it.get())) {
        boundaries.push_back(static_cast<std::size_t>(p));
    }
    return boundaries;
}

// Full lower-case mapping of one scalar, without the context-dependent rules (final sigma) that a
// whole-string mapping would apply.
void appendLowercased(std::string& out, UChar32 c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
        return;
    }
    UChar source[2];
    int32_t sourceLength = 0;
    U16_APPEND_UNSAFE(source, sourceLength, c);
    UChar mapped[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = u_strToLower(mapped, 8, source, sourceLength, "", &status);
    if (U_FAILURE(status)) {
        detail::appendStored(out, static_cast<char32_t>(c));
        return;
    }
    for (int32_t i = 0; i < length;) {
        UChar32 m;
        U16_NEXT_UNSAFE(mapped, i, m);
        detail::appendStored(out, static_cast<char32_t>(m));
    }
}

// Reads the code units of stored text one at a time.
class Units {
public:
    explicit Units(std::string_view stored, std::size_t position = 0)
        : stored_(stored), position_(position) {}

    // The next unit, or nothing at the end.
    std::optional<char16_t> next() noexcept {
        if (pendingLow_ != 0) {
            return std::exchange(pendingLow_, 0);
        }
        if (position_ == stored_.size()) {
            return std::nullopt;
        }
        const char32_t c = detail::nextOfStored(stored_, position_);
        if (c < 0x10000) {
            return static_cast<char16_t>(c);
        }
        pendingLow_ = U16_TRAIL(c);
        return U16_LEAD(c);
    }

private:
    std::string_view stored_;
    std::size_t position_;
    char16_t pendingLow_ = 0;
};

// Feeds `units` (the stored text's code units) as the code units themselves would be fed: into a
// buffer on the stack for the short texts keys and vocabulary entries are.
template <class Use>
void withUnits(std::string_view stored, Use&& use) {
    constexpr std::size_t onStack = 256;
    if (stored.size() <= onStack) {
        char16_t buffer[onStack];
        use(std::u16string_view(buffer, detail::writeUnitsOfStored(stored, buffer)));
        return;
    }
    use(std::u16string_view(detail::unitsOfStored(stored)));
}

}  // namespace

namespace detail {

// Shared with the snake-case conversion of configuration keys.
void appendLowercasedScalar(std::string& out, char32_t c) {
    appendLowercased(out, static_cast<UChar32>(c));
}

}  // namespace detail

BinaryDistinctString::BinaryDistinctString(std::string_view text)
    : text_(detail::storedFromUtf8(text)) {}

BinaryDistinctString::BinaryDistinctString(std::string&& text)
    : text_(detail::isValidUtf8(text) ? std::move(text) : detail::storedFromUtf8(text)) {}

BinaryDistinctString::BinaryDistinctString(std::u16string_view units)
    : text_(detail::storedFromUnits(units)) {}

BinaryDistinctString::BinaryDistinctString(const std::vector<BinaryDistinctCharacter>& characters) {
    std::u16string units;
    for (const auto& c : characters) {
        units += c.bytes();
    }
    text_ = detail::storedFromUnits(units);
}

std::u16string BinaryDistinctString::value() const {
    return detail::unitsOfStored(text_);
}

std::size_t BinaryDistinctString::unitCount() const noexcept {
    return detail::unitCountOfStored(text_);
}

std::string BinaryDistinctString::string() const {
    if (!detail::holdsUnpairedSurrogate(text_)) {
        return text_;
    }
    return detail::utf16ToUtf8(value());
}

std::optional<std::string_view> BinaryDistinctString::utf8() const noexcept {
    if (detail::holdsUnpairedSurrogate(text_)) {
        return std::nullopt;
    }
    return std::string_view(text_);
}

void BinaryDistinctString::hash(Hasher& hasher) const noexcept {
    withUnits(text_, [&](std::u16string_view units) {
        hasher.combine(units.size());
        hasher.combineBytes(units.data(), units.size() * sizeof(char16_t));
    });
}

std::size_t BinaryDistinctString::hashValue() const noexcept {
    Hasher hasher;
    hash(hasher);
    return hasher.finalize();
}

std::size_t BinaryDistinctString::keyedHashValue() const noexcept {
    // The stored bytes stand for the code units one to one.
    return static_cast<std::size_t>(vevidocore::keyedHash(text_));
}

std::strong_ordering operator<=>(const BinaryDistinctString& a,
                                 const BinaryDistinctString& b) noexcept {
    const std::string_view x = a.text_;
    const std::string_view y = b.text_;
    const auto [differsX, differsY] = std::mismatch(x.begin(), x.end(), y.begin(), y.end());
    if (differsX == x.end() || differsY == y.end()) {
        // One text is the other's prefix, in bytes and so in code units.
        return x.size() <=> y.size();
    }
    // UTF-8 orders by scalar, which UTF-16 does not (U+E000 to U+FFFF sort after the surrogates
    // that spell the scalars above them): compare code units from the scalar that differs.
    std::size_t start = static_cast<std::size_t>(differsX - x.begin());
    while (start > 0 && (static_cast<unsigned char>(x[start]) & 0xC0) == 0x80) {
        --start;
    }
    Units fromX(x, start);
    Units fromY(y, start);
    for (;;) {
        const std::optional<char16_t> u = fromX.next();
        const std::optional<char16_t> v = fromY.next();
        if (!u || !v) {
            return u.has_value() <=> v.has_value();
        }
        if (*u != *v) {
            return *u <=> *v;
        }
    }
}

BinaryDistinctString operator+(const BinaryDistinctString& a, const BinaryDistinctString& b) {
    // Halves of a surrogate pair that meet at the join become the pair's scalar.
    if (detail::holdsUnpairedSurrogate(a.text_) && detail::holdsUnpairedSurrogate(b.text_)) {
        return BinaryDistinctString(a.value() + b.value());
    }
    return BinaryDistinctString(BinaryDistinctString::Stored{}, a.text_ + b.text_);
}

bool BinaryDistinctString::hasPrefix(const BinaryDistinctString& prefix) const {
    if (std::string_view(text_).starts_with(prefix.text_)) {
        return true;
    }
    // A prefix ending in the first half of a pair that the text holds whole.
    return detail::holdsUnpairedSurrogate(prefix.text_) &&
           std::u16string_view(value()).starts_with(prefix.value());
}

bool BinaryDistinctString::hasSuffix(const BinaryDistinctString& suffix) const {
    if (std::string_view(text_).ends_with(suffix.text_)) {
        return true;
    }
    return detail::holdsUnpairedSurrogate(suffix.text_) &&
           std::u16string_view(value()).ends_with(suffix.value());
}

BinaryDistinctString BinaryDistinctString::lowercased() const {
    std::string out;
    out.reserve(text_.size());
    for (std::size_t position = 0; position < text_.size();) {
        const char32_t c = detail::nextOfStored(text_, position);
        // Decoding the text turns an unpaired surrogate into U+FFFD; keep that behaviour.
        appendLowercased(out, U_IS_SURROGATE(c) ? 0xFFFD : static_cast<UChar32>(c));
    }
    return BinaryDistinctString(Stored{}, std::move(out));
}

BinaryDistinctString BinaryDistinctString::replacingOccurrences(
    const BinaryDistinctString& target, const BinaryDistinctString& replacement) const {
    if (target.text_.empty() || text_.empty()) {
        return *this;
    }
    const std::u16string codeUnits = value();
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) {
        std::abort();  // normalisation data is built into ICU
    }
    auto decomposed = [&](std::u16string_view units) {
        icu::UnicodeString source(false, units.data(), static_cast<int32_t>(units.size()));
        UErrorCode error = U_ZERO_ERROR;
        icu::UnicodeString result = nfd->normalize(source, error);
        return std::u16string(result.getBuffer(), static_cast<std::size_t>(result.length()));
    };

    // Cut the text where decomposition restarts: there the decomposed text is the concatenation of
    // the decomposed pieces, so a match under canonical equivalence is a run of whole pieces whose
    // decomposed forms spell the decomposed target.
    std::vector<std::size_t> cuts{0};
    const auto length = static_cast<int32_t>(codeUnits.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c;
        U16_NEXT(codeUnits.data(), i, length, c);
        if (start > 0 && nfd->hasBoundaryBefore(c)) {
            cuts.push_back(static_cast<std::size_t>(start));
        }
    }
    cuts.push_back(codeUnits.size());
    std::vector<std::u16string> pieces;
    pieces.reserve(cuts.size() - 1);
    for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
        pieces.push_back(
            decomposed(std::u16string_view(codeUnits).substr(cuts[k], cuts[k + 1] - cuts[k])));
    }
    const std::u16string pattern = decomposed(target.value());
    const std::u16string replacementUnits = replacement.value();

    std::u16string out;
    out.reserve(codeUnits.size());
    std::size_t k = 0;
    while (k < pieces.size()) {
        std::size_t matched = 0;
        std::size_t end = k;
        while (end < pieces.size() && matched < pattern.size()) {
            const std::u16string& piece = pieces[end];
            if (std::u16string_view(pattern).substr(matched, piece.size()) != piece) {
                break;
            }
            matched += piece.size();
            ++end;
        }
        if (matched == pattern.size()) {
            out += replacementUnits;
            k = end;
        } else {
            out.append(codeUnits, cuts[k], cuts[k + 1] - cuts[k]);
            ++k;
        }
    }
    return BinaryDistinctString(std::move(out));
}

std::vector<BinaryDistinctCharacter> BinaryDistinctString::characters() const {
    const std::u16string codeUnits = value();
    const auto boundaries = graphemeBoundaries(codeUnits);
    std::vector<BinaryDistinctCharacter> result;
    result.reserve(boundaries.size() - 1);
    for (std::size_t k = 0; k + 1 < boundaries.size(); ++k) {
        result.emplace_back(std::u16string_view(codeUnits).substr(
            boundaries[k], boundaries[k + 1] - boundaries[k]));
    }
    return result;
}

std::ptrdiff_t BinaryDistinctString::count() const {
    return static_cast<std::ptrdiff_t>(graphemeBoundaries(value()).size()) - 1;
}

std::ptrdiff_t BinaryDistinctString::index(std::ptrdiff_t i, std::ptrdiff_t n) const {
    const std::ptrdiff_t result = i + n;
    if (result < 0 || result > count()) {
        detail::fatalError("Index out of bounds", "Hub/BinaryDistinct", 128);
    }
    return result;
}

std::optional<std::ptrdiff_t> BinaryDistinctString::index(std::ptrdiff_t i, std::ptrdiff_t n,
                                                          std::ptrdiff_t limit) const noexcept {
    if (i + n > limit) {
        return std::nullopt;
    }
    return i + n;
}

BinaryDistinctString BinaryDistinctString::slice(std::ptrdiff_t lower, std::ptrdiff_t upper) const {
    // Positions count characters, as count() and index() do, so a slice never splits a character.
    const std::u16string codeUnits = value();
    const auto boundaries = graphemeBoundaries(codeUnits);
    const auto characterCount = static_cast<std::ptrdiff_t>(boundaries.size()) - 1;
    if (lower < 0 || upper > characterCount || lower > upper) {
        detail::fatalError("Index out of bounds", "Hub/BinaryDistinct", 159);
    }
    const std::size_t from = boundaries[static_cast<std::size_t>(lower)];
    const std::size_t to = boundaries[static_cast<std::size_t>(upper)];
    return BinaryDistinctString(std::u16string_view(codeUnits).substr(from, to - from));
}

BinaryDistinctString BinaryDistinctString::slice(std::ptrdiff_t lower) const {
    return slice(lower, count());
}

}  // namespace hub
