/*
 * Implements a dynamically typed configuration value held in one variant: null, text, integer,
 * Boolean, float, dictionary, array or token, with dictionaries, arrays, tokens and long texts
 * behind shared pointers to const, so copies share them. Readers return an empty optional when the
 * held kind does not fit, with a few lenient conversions: texts and integers read as Booleans, and
 * integers read as floats. Dictionary lookup tries a key as given and then its snake_case form.
 * Equality, hashing and description first unwrap the shared pointers through payload, so a text is
 * compared, hashed and printed the same way wherever it is stored.
 */
#include "hub/Config.h"

#include <fmt/core.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <bit>

#include "CaseMapping.h"
#include "FloatText.h"
#include "hub/ConfigError.h"

namespace hub {

namespace {

// Merges several lambdas into one visitor for std::visit; the deduction guide below lets it be
// built from a braced list of lambdas without naming their types.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The lenient Boolean reading of a text, compared in lower case.
std::optional<bool> booleanFromText(const BinaryDistinctString& text) {
    // Lowercasing first makes "TRUE", "True" and "T" all match; any other text, including an empty
    // one or "yes", gives nullopt.
    const std::string lower = text.lowercased().string();
    if (lower == "true" || lower == "t" || lower == "1") {
        return true;
    }
    if (lower == "false" || lower == "f" || lower == "0") {
        return false;
    }
    return std::nullopt;
}

// Texts from this size on are shared between copies of a value rather than copied.
constexpr std::size_t sharedTextBytes = 1024;

// Later pairs replace earlier ones under an equal key.
template <class Pairs>
Config::Dictionary dictionaryFromPairs(const Pairs& pairs) {
    // insert_or_assign keeps the last pair for a repeated key, so {"a", 1}, {"a", 2} yields "a" →
    // 2; an unordered_map source already has unique keys.
    Config::Dictionary d;
    d.reserve(std::size(pairs));
    for (const auto& [key, value] : pairs) {
        d.insert_or_assign(BinaryDistinctString(key), value);
    }
    return d;
}

}  // namespace

Config::Data Config::fromText(BinaryDistinctString s) {
    // Only texts without an unpaired surrogate are measured, by UTF-8 bytes: a 1024-byte text goes
    // behind a shared pointer, while a 1023-byte one, or one holding an unpaired surrogate, stays
    // inline.
    if (const std::optional<std::string_view> utf8 = s.utf8();
        utf8 && utf8->size() >= sharedTextBytes) {
        return std::make_shared<const BinaryDistinctString>(std::move(s));
    }
    return s;
}

// Hides which of the two text representations is held; every text reader below goes through this,
// so none of them depends on whether a text was shared.
const BinaryDistinctString* Config::text() const noexcept {
    if (const auto* s = std::get_if<BinaryDistinctString>(&data_)) {
        return s;
    }
    if (const auto* shared = std::get_if<std::shared_ptr<const BinaryDistinctString>>(&data_)) {
        return shared->get();
    }
    return nullptr;
}

const Config::Token* Config::tokenPayload() const noexcept {
    const auto* t = std::get_if<std::shared_ptr<const Token>>(&data_);
    return t != nullptr ? t->get() : nullptr;
}

// Arrays and dictionaries are only ever stored behind shared pointers to const, so copying a
// Config copies a pointer and never the container.
Config::Config(Array a) : data_(std::make_shared<const Array>(std::move(a))) {}

Config::Config(Dictionary d) : data_(std::make_shared<const Dictionary>(std::move(d))) {}

Config::Config(std::initializer_list<std::pair<BinaryDistinctString, Config>> pairs)
    : Config(dictionaryFromPairs(pairs)) {}

Config::Config(const Pairs& pairs) : Config(dictionaryFromPairs(pairs)) {}

Config::Config(const std::unordered_map<std::string, Config>& dictionary)
    : Config(dictionaryFromPairs(dictionary)) {}

// Returns a pointer into the dictionary, valid while that dictionary lives; a non-dictionary value
// gives nullptr. An exact key wins: "vocabSize" is looked up as given first, then as "vocab_size".
const Config* Config::find(const BinaryDistinctString& name) const {
    const Dictionary* d = dictionary();
    if (d == nullptr) {
        return nullptr;
    }
    if (auto it = d->find(name); it != d->end()) {
        return &it->second;
    }
    if (auto it = d->find(uncamelCase(name)); it != d->end()) {
        return &it->second;
    }
    return nullptr;
}

// A missing key and a non-dictionary value both give a null Config; member below tells them apart
// by returning nullopt only when this value is not a dictionary.
Config Config::operator[](const BinaryDistinctString& key) const {
    const Config* found = find(key);
    return found != nullptr ? *found : Config();
}

std::optional<Config> Config::member(const BinaryDistinctString& name) const {
    if (dictionary() == nullptr) {
        return std::nullopt;
    }
    const Config* found = find(name);
    return found != nullptr ? *found : Config();
}

Config Config::operator[](std::int64_t index) const {
    const Array* a = array();
    // Negative and out-of-range indexes give null rather than failing; the unsigned cast comes
    // only after the negative check.
    if (a == nullptr || index < 0 || static_cast<std::uint64_t>(index) >= a->size()) {
        return Config();
    }
    return (*a)[static_cast<std::size_t>(index)];
}

// Puts '_' before an upper- or titlecase letter only when the previous scalar was not one, then
// lowercases it. Traces: "vocabSize" → "vocab_size"; "Vocab" → "vocab" (no leading underscore);
// "HTTPCode" → "httpcode", since consecutive capitals add none.
BinaryDistinctString Config::uncamelCase(const BinaryDistinctString& key) {
    // Decoding the key replaces an unpaired surrogate, as string() does.
    const std::string text = key.string();
    std::string out;
    out.reserve(text.size() + 4);
    bool previousWasNotUpper = false;
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        // Keeping start lets every scalar that is not a capital be copied byte for byte, whatever
        // its length in UTF-8.
        const int32_t start = i;
        UChar32 c;
        U8_NEXT_UNSAFE(text.data(), i, c);
        const int8_t category = u_charType(c);
        if (category == U_UPPERCASE_LETTER || category == U_TITLECASE_LETTER) {
            if (previousWasNotUpper) {
                out.push_back('_');
            }
            detail::appendLowercasedScalar(out, static_cast<char32_t>(c));
            previousWasNotUpper = false;
        } else {
            out.append(text, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
            previousWasNotUpper = true;
        }
    }
    return BinaryDistinctString(std::move(out));
}

std::optional<std::string> Config::string() const {
    if (const BinaryDistinctString* s = text()) {
        return s->string();
    }
    return std::nullopt;
}

// The view points into the held text and lives only as long as it; non-texts and texts with an
// unpaired surrogate give nullopt.
std::optional<std::string_view> Config::utf8() const noexcept {
    const BinaryDistinctString* s = text();
    return s != nullptr ? s->utf8() : std::nullopt;
}

std::string Config::string(std::string fallback) const {
    if (const BinaryDistinctString* s = text()) {
        return s->string();
    }
    return fallback;
}

std::optional<BinaryDistinctString> Config::binaryDistinctString() const {
    if (const BinaryDistinctString* s = text()) {
        return *s;
    }
    return std::nullopt;
}

BinaryDistinctString Config::binaryDistinctString(BinaryDistinctString fallback) const {
    if (const BinaryDistinctString* s = text()) {
        return *s;
    }
    return fallback;
}

// Texts go through booleanFromText; an integer is true only when it is 1, so 0 and 2 both read as
// false; floats, containers, tokens and null give nullopt.
std::optional<bool> Config::boolean() const {
    if (const BinaryDistinctString* s = text()) {
        return booleanFromText(*s);
    }
    return std::visit(Overloaded{
                          [](bool b) -> std::optional<bool> { return b; },
                          [](std::int64_t i) -> std::optional<bool> { return i == 1; },
                          [](const auto&) -> std::optional<bool> { return std::nullopt; },
                      },
                      data_);
}

// Exact only: a float or Boolean never reads as an integer, while floating below widens integers,
// so 3 reads as 3.0f and large values round to the nearest float.
std::optional<std::int64_t> Config::integer() const {
    if (const auto* i = std::get_if<std::int64_t>(&data_)) {
        return *i;
    }
    return std::nullopt;
}

std::optional<float> Config::floating() const {
    if (const auto* f = std::get_if<float>(&data_)) {
        return *f;
    }
    if (const auto* i = std::get_if<std::int64_t>(&data_)) {
        return static_cast<float>(*i);
    }
    return std::nullopt;
}

const Config::Dictionary* Config::dictionary() const noexcept {
    const auto* d = std::get_if<std::shared_ptr<const Dictionary>>(&data_);
    return d != nullptr ? d->get() : nullptr;
}

const Config::Array* Config::array() const noexcept {
    const auto* a = std::get_if<std::shared_ptr<const Array>>(&data_);
    return a != nullptr ? a->get() : nullptr;
}

// A held token comes first; otherwise a two-element array of text then nonnegative integer, e.g.
// ["<unk>", 0] → (0, "<unk>"). A float or negative id, or the elements swapped, gives nullopt.
std::optional<std::pair<std::uint64_t, std::string>> Config::token() const {
    if (const Token* t = tokenPayload()) {
        return std::pair{t->id, t->text.string()};
    }
    // Token lists in files spell a token as [text, id].
    const Array* a = array();
    if (a == nullptr || a->size() != 2) {
        return std::nullopt;
    }
    const BinaryDistinctString* text = (*a)[0].text();
    const auto* id = std::get_if<std::int64_t>(&(*a)[1].data_);
    if (text == nullptr || id == nullptr || *id < 0) {
        return std::nullopt;
    }
    return std::pair{static_cast<std::uint64_t>(*id), text->string()};
}

std::pair<std::uint64_t, std::string> Config::token(
    std::pair<std::uint64_t, std::string> fallback) const {
    auto t = token();
    return t ? std::move(*t) : std::move(fallback);
}

// Each get specialisation forwards to the matching named reader, so templated callers and direct
// callers get identical conversions.
template <>
std::optional<std::string> Config::get<std::string>() const {
    return string();
}

template <>
std::optional<BinaryDistinctString> Config::get<BinaryDistinctString>() const {
    return binaryDistinctString();
}

template <>
std::optional<bool> Config::get<bool>() const {
    return boolean();
}

template <>
std::optional<std::int64_t> Config::get<std::int64_t>() const {
    return integer();
}

template <>
std::optional<float> Config::get<float>() const {
    return floating();
}

template <>
std::optional<Config::Dictionary> Config::get<Config::Dictionary>() const {
    // Copies the whole container out of its shared storage; use dictionary() or array() to avoid
    // the copy.
    if (const Dictionary* d = dictionary()) {
        return *d;
    }
    return std::nullopt;
}

template <>
std::optional<Config::Array> Config::get<Config::Array>() const {
    if (const Array* a = array()) {
        return *a;
    }
    return std::nullopt;
}

template <>
std::optional<std::pair<std::uint64_t, std::string>>
Config::get<std::pair<std::uint64_t, std::string>>() const {
    return token();
}

template <>
std::optional<Config::Token> Config::get<Config::Token>() const {
    if (const Token* t = tokenPayload()) {
        return *t;
    }
    return std::nullopt;
}

template <>
std::optional<std::unordered_map<BinaryDistinctString, std::int64_t>>
Config::get<std::unordered_map<BinaryDistinctString, std::int64_t>>() const {
    const Dictionary* d = dictionary();
    if (d == nullptr) {
        return std::nullopt;
    }
    std::unordered_map<BinaryDistinctString, std::int64_t> result;
    for (const auto& [key, value] : *d) {
        // Entries whose value is not an integer are dropped without error, so {"a": 1, "b": "x"}
        // yields {"a": 1}.
        if (auto i = value.integer()) {
            result.emplace(key, *i);
        }
    }
    return result;
}

template <>
std::optional<std::vector<BinaryDistinctString>> Config::get<std::vector<BinaryDistinctString>>()
    const {
    const Array* a = array();
    if (a == nullptr) {
        return std::nullopt;
    }
    std::vector<BinaryDistinctString> result;
    for (const Config& element : *a) {
        // Non-text elements are skipped, so ["a", 1, "b"] yields ["a", "b"] rather than nullopt.
        if (const BinaryDistinctString* s = element.text()) {
            result.push_back(*s);
        }
    }
    return result;
}

template <>
std::optional<std::vector<std::string>> Config::get<std::vector<std::string>>() const {
    auto units = get<std::vector<BinaryDistinctString>>();
    if (!units) {
        return std::nullopt;
    }
    std::vector<std::string> result;
    result.reserve(units->size());
    for (const auto& s : *units) {
        result.push_back(s.string());
    }
    return result;
}

namespace {

// Values of different kinds are equal where a lenient reading makes them so. Each rule is written
// for one order of kinds; the caller tries both orders, which keeps equality symmetric.
template <class X, class Y>
std::optional<bool> mixedKindsEqual(const X& x, const Y& y) {
    // "True" equals true; a text that is no Boolean ("yes") yields nullopt, which never equals a
    // bool, so the result is false rather than nullopt.
    if constexpr (std::is_same_v<X, BinaryDistinctString> && std::is_same_v<Y, bool>) {
        return booleanFromText(x) == y;
    } else if constexpr (std::is_same_v<X, std::int64_t> && std::is_same_v<Y, float>) {
        // Integer 1 equals float 1.0f; integer 1 equals true and every other integer equals false.
        // Pairs not listed here give nullopt, which the caller turns into false.
        return static_cast<float>(x) == y;
    } else if constexpr (std::is_same_v<X, std::int64_t> && std::is_same_v<Y, bool>) {
        return (x == 1) == y;
    } else {
        return std::nullopt;
    }
}

// What a value holds, seen through the sharing of long texts and tokens.
const BinaryDistinctString& payload(const std::shared_ptr<const BinaryDistinctString>& s) {
    // Unwraps shared texts and tokens; every other alternative passes through unchanged, including
    // the shared dictionary and array pointers, which the equality visitor compares itself.
    return *s;
}
const Config::Token& payload(const std::shared_ptr<const Config::Token>& t) {
    return *t;
}
template <class T>
const T& payload(const T& v) {
    return v;
}

}  // namespace

bool operator==(const Config& a, const Config& b) {
    using Dictionary = Config::Dictionary;
    using Array = Config::Array;
    auto same = Overloaded{
        [](const std::shared_ptr<const Dictionary>& x, const std::shared_ptr<const Dictionary>& y) {
            // Equal pointers are a shortcut; otherwise sizes must match and each key is looked up
            // in y, with values compared by this same operator, so the lenient rules apply at
            // every depth.
            if (x == y) {
                return true;
            }
            if (x->size() != y->size()) {
                return false;
            }
            return std::all_of(x->begin(), x->end(), [&](const auto& entry) {
                auto it = y->find(entry.first);
                return it != y->end() && entry.second == it->second;
            });
        },
        [](const std::shared_ptr<const Array>& x, const std::shared_ptr<const Array>& y) {
            return x == y || *x == *y;
        },
        [](const auto& x, const auto& y) { return x == y; },
    };
    return std::visit(
        [&](const auto& heldX, const auto& heldY) -> bool {
            const auto& x = payload(heldX);
            const auto& y = payload(heldY);
            // After unwrapping, a shared and an inline text have the same type and are compared as
            // texts; only genuinely different kinds reach the mixed rules.
            if constexpr (std::is_same_v<decltype(x), decltype(y)>) {
                return same(x, y);
            } else {
                auto result = mixedKindsEqual(x, y);
                // The rules are tried in both orders, so a bool on the left against a text on the
                // right still reaches the text-versus-bool rule.
                return (result ? result : mixedKindsEqual(y, x)).value_or(false);
            }
        },
        a.data_, b.data_);
}

void Config::hash(Hasher& hasher) const {
    // Each kind is tagged 0 to 7 before its content, so integer 0, false and a null value hash
    // differently.
    const auto feed = Overloaded{
        [&](std::monostate) { hasher.combine(0); },
        [&](const BinaryDistinctString& s) {
            hasher.combine(1);
            s.hash(hasher);
        },
        [&](std::int64_t i) {
            hasher.combine(2);
            hasher.combine(static_cast<std::uint64_t>(i));
        },
        [&](bool b) {
            hasher.combine(3);
            hasher.combine(b ? 1 : 0);
        },
        [&](float f) {
            hasher.combine(4);
            // Both zeros compare equal, so they must hash alike.
            hasher.combine(f == 0.0f ? 0u : std::bit_cast<std::uint32_t>(f));
        },
        [&](const std::shared_ptr<const Dictionary>& d) {
            hasher.combine(5);
            // Entry order is unspecified: combine entry hashes commutatively.
            std::uint64_t sum = 0;
            for (const auto& [key, value] : *d) {
                Hasher entry;
                key.hash(entry);
                value.hash(entry);
                // Unsigned addition wraps modulo 2^64, so the sum stays order-independent even
                // when it overflows.
                sum += entry.finalize();
            }
            hasher.combine(sum);
        },
        [&](const std::shared_ptr<const Array>& a) {
            hasher.combine(6);
            // Elements are combined in order, so [1, 2] and [2, 1] hash differently, matching
            // their inequality.
            for (const Config& element : *a) {
                element.hash(hasher);
            }
        },
        [&](const Token& t) {
            hasher.combine(7);
            hasher.combine(t.id);
            t.text.hash(hasher);
        },
    };
    std::visit([&](const auto& held) { feed(payload(held)); }, data_);
}

std::size_t Config::hashValue() const {
    Hasher hasher;
    hash(hasher);
    return hasher.finalize();
}

// Texts are quoted without escaping; dictionaries print as {[k: v, ...]} and an empty one as
// {[:]}, arrays as [[a, b]]; dictionary entries appear in the map's unspecified iteration order.
std::string Config::description() const {
    const auto describe = Overloaded{
        [](std::monostate) -> std::string { return "null"; },
        [](const BinaryDistinctString& s) { return "\"" + s.string() + "\""; },
        [](std::int64_t i) { return fmt::format("{}", i); },
        [](bool b) -> std::string { return b ? "true" : "false"; },
        [](float f) { return detail::floatDescription(f); },
        [](const std::shared_ptr<const Dictionary>& d) {
            if (d->empty()) {
                return std::string("{[:]}");
            }
            std::string out = "{[";
            bool first = true;
            for (const auto& [key, value] : *d) {
                out += first ? "" : ", ";
                out += key.description() + ": " + value.description();
                first = false;
            }
            return out + "]}";
        },
        [](const std::shared_ptr<const Array>& a) {
            std::string out = "[[";
            for (std::size_t i = 0; i < a->size(); ++i) {
                out += (i == 0 ? "" : ", ") + (*a)[i].description();
            }
            return out + "]]";
        },
        [](const Token& t) { return fmt::format("({}, {})", t.id, t.text.string()); },
    };
    return std::visit([&](const auto& held) { return describe(payload(held)); }, data_);
}

ConfigError::ConfigError(Case c, Config expected, Config actual, std::string value,
                         std::string targetType)
    : case_(c),
      expected_(std::move(expected)),
      actual_(std::move(actual)),
      value_(std::move(value)),
      targetType_(std::move(targetType)) {
    // The message is fixed at construction: a type mismatch describes the expected and actual
    // Configs, and every other case reports the value and target type strings as given.
    description_ = case_ == Case::typeMismatch
                       ? fmt::format("Type mismatch: expected {}, found {}",
                                     expected_.description(), actual_.description())
                       : fmt::format("Cannot convert {} to {}", value_, targetType_);
}

}  // namespace hub
