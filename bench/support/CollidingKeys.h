#pragma once

// Keys chosen to collide under the fixed hashes the tables filled from files once used, as an
// attacker who knows those hashes would choose them: the vocabulary table's own mix, the standard
// library's string hash (the JSON readers' name table) and the configuration values' key hash
// (the standard hash of the UTF-16 code units), and the template engine's hash of variable names.
// Each list is checked against the hash it attacks, so a row that reads it shows whether the
// attack still costs anything.
//
// The generators of keys work the same way: a key of several eight-byte words goes through the
// hash one word at a time, each step mixing the word into the state by XOR before an invertible
// scramble. The first words are free; the last is solved for so that the state before the final
// scramble is one fixed value, and the key is kept only when that word is text JSON can carry.
// The template names' hash takes a byte at a time, which leaves nothing to solve for: those
// names are chained pairs of blocks that each meet in one state (templateNameCollisions).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bench {

namespace detail {

inline std::uint64_t load(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
}

inline std::uint64_t inverse(std::uint64_t odd) {
    std::uint64_t x = odd;  // correct to 3 bits; each step doubles them
    for (int i = 0; i < 5; ++i) {
        x *= 2 - odd * x;
    }
    return x;
}

// Eight bytes of printable ASCII from a counter.
inline std::uint64_t freeWord(std::uint64_t counter) {
    std::uint64_t word = 0;
    for (int i = 0; i < 8; ++i) {
        word |= std::uint64_t{0x21 + counter % 90} << (8 * i);
        counter /= 90;
    }
    return word;
}

inline bool ascii(std::uint64_t word) {
    for (int i = 0; i < 8; ++i) {
        const auto byte = static_cast<unsigned char>(word >> (8 * i));
        if (byte == 0 || byte >= 0x80) {
            return false;
        }
    }
    return true;
}

inline void check(bool collide, const char* what) {
    if (!collide) {
        std::fprintf(stderr, "the chosen keys do not collide under %s\n", what);
        std::abort();
    }
}

}  // namespace detail

// The vocabulary table's fixed mix, before its hash was keyed.
inline std::uint64_t oldTableHash(std::string_view key) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ key.size();
    const auto mix = [&](std::uint64_t k) {
        h = (h ^ k) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 31;
    };
    std::size_t n = key.size();
    const char* p = key.data();
    for (; n >= 8; p += 8, n -= 8) {
        mix(detail::load(p));
    }
    if (n > 0) {
        std::uint64_t k = 0;
        std::memcpy(&k, p, n);
        mix(k);
    }
    h ^= h >> 29;
    h *= 0x94D049BB133111EBull;
    return h ^ (h >> 32);
}

// `count` keys of sixteen ASCII bytes with one and the same old table hash.
inline std::vector<std::string> tableCollisions(std::size_t count) {
    constexpr std::uint64_t target = 0x0123456789ABCDEFull;
    std::vector<std::string> keys;
    keys.reserve(count);
    for (std::uint64_t counter = 0; keys.size() < count; ++counter) {
        const std::uint64_t first = detail::freeWord(counter);
        std::uint64_t h = (0x9E3779B97F4A7C15ull ^ 16) ^ first;
        h *= 0xBF58476D1CE4E5B9ull;
        h ^= h >> 31;
        const std::uint64_t second = h ^ target;
        if (!detail::ascii(second)) {
            continue;
        }
        std::string key(16, '\0');
        std::memcpy(key.data(), &first, 8);
        std::memcpy(key.data() + 8, &second, 8);
        keys.push_back(std::move(key));
    }
    const std::uint64_t shared = oldTableHash(keys.front());
    for (const std::string& key : keys) {
        detail::check(oldTableHash(key) == shared, "the old table hash");
    }
    return keys;
}

namespace detail {

// The standard library's string hash for 64-bit words, a multiply-and-shift mix per word.
constexpr std::uint64_t standardMul = 0xC6A4A7935BD1E995ull;
constexpr std::uint64_t standardSeed = 0xC70F6907ull;
inline std::uint64_t shiftMix(std::uint64_t v) {
    return v ^ (v >> 47);
}
inline std::uint64_t standardStep(std::uint64_t h, std::uint64_t word) {
    return (h ^ (shiftMix(word * standardMul) * standardMul)) * standardMul;
}
// The word whose step takes any state `h` to h' with h ^ data = `before`.
inline std::uint64_t standardWordFor(std::uint64_t h, std::uint64_t before) {
    static const std::uint64_t inverseMul = inverse(standardMul);
    return shiftMix((h ^ before) * inverseMul) * inverseMul;
}

// `count` runs of `words` eight-byte words whose standard hash is one value; `accept` says
// whether a solved last word is usable.
inline std::vector<std::string> standardCollisions(
    std::size_t count, std::size_t words, const std::function<bool(std::uint64_t)>& accept) {
    constexpr std::uint64_t before = 0x0F1E2D3C4B5A6978ull;
    const std::size_t bytes = words * 8;
    std::vector<std::string> keys;
    keys.reserve(count);
    std::string key(bytes, '\0');
    for (std::uint64_t counter = 0; keys.size() < count; ++counter) {
        std::uint64_t h = standardSeed ^ (bytes * standardMul);
        for (std::size_t w = 0; w + 1 < words; ++w) {
            const std::uint64_t word = freeWord(counter * 31 + w);
            std::memcpy(key.data() + 8 * w, &word, 8);
            h = standardStep(h, word);
        }
        const std::uint64_t last = standardWordFor(h, before);
        if (!accept(last)) {
            continue;
        }
        std::memcpy(key.data() + bytes - 8, &last, 8);
        keys.push_back(key);
    }
    const std::size_t shared = std::hash<std::string_view>{}(keys.front());
    for (const std::string& k : keys) {
        check(std::hash<std::string_view>{}(k) == shared, "the standard string hash");
    }
    return keys;
}

}  // namespace detail

// `count` names of sixteen ASCII bytes with one and the same standard string hash (the JSON
// readers' name table before its hash was keyed).
inline std::vector<std::string> standardHashCollisions(std::size_t count) {
    return detail::standardCollisions(count, 2, detail::ascii);
}

namespace detail {

// `count` names of sixteen UTF-16 code units, given as UTF-8: twelve ASCII letters from a counter
// and four units of the word `last` gives for the standard hash's state after the letters (a
// word with a surrogate or a control character is passed over). `shared`: the units of every
// name have one standard hash.
template <class Last>
std::vector<std::string> unitNames(std::size_t count, Last last, bool shared) {
    constexpr std::size_t bytes = 32;
    std::vector<std::string> names;
    names.reserve(count);
    std::size_t sharedHash = 0;
    for (std::uint64_t counter = 0; names.size() < count; ++counter) {
        std::uint64_t h = standardSeed ^ (bytes * standardMul);
        std::u16string units;
        std::uint64_t c = counter;
        for (int w = 0; w < 3; ++w) {
            std::uint64_t word = 0;
            for (int i = 0; i < 4; ++i) {
                const char16_t unit = static_cast<char16_t>('a' + c % 26);
                c /= 26;
                units += unit;
                word |= std::uint64_t{unit} << (16 * i);
            }
            h = standardStep(h, word);
        }
        const std::uint64_t word = last(h);
        std::string name(units.begin(), units.end());
        bool usable = true;
        for (int i = 0; i < 4; ++i) {
            const auto unit = static_cast<std::uint16_t>(word >> (16 * i));
            usable = usable && unit >= 0x20 && (unit < 0xD800 || unit > 0xDFFF);
            units += static_cast<char16_t>(unit);
            if (unit < 0x80) {
                name += static_cast<char>(unit);
            } else if (unit < 0x800) {
                name += static_cast<char>(0xC0 | (unit >> 6));
                name += static_cast<char>(0x80 | (unit & 0x3F));
            } else {
                name += static_cast<char>(0xE0 | (unit >> 12));
                name += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
                name += static_cast<char>(0x80 | (unit & 0x3F));
            }
        }
        if (!usable) {
            continue;
        }
        const std::size_t hash = std::hash<std::string_view>{}(
            std::string_view(reinterpret_cast<const char*>(units.data()), bytes));
        if (names.empty()) {
            sharedHash = hash;
        }
        check(!shared || hash == sharedHash, "the standard hash of code units");
        names.push_back(std::move(name));
    }
    return names;
}

}  // namespace detail

// `count` names of sixteen UTF-16 code units (twelve ASCII letters and four others) whose code
// units have one and the same standard hash: the configuration values' key hash before it was
// keyed. Given as UTF-8.
inline std::vector<std::string> codeUnitCollisions(std::size_t count) {
    constexpr std::uint64_t before = 0x0F1E2D3C4B5A6978ull;
    return detail::unitNames(
        count, [](std::uint64_t h) { return detail::standardWordFor(h, before); }, true);
}

// As many names of the same make whose last four units are drawn at random: the ordinary case
// beside the chosen ones.
inline std::vector<std::string> ordinaryCodeUnitNames(std::size_t count) {
    std::mt19937_64 random(3);
    return detail::unitNames(
        count, [&](std::uint64_t) { return random(); }, false);
}

// `count` distinct keys of sixteen random printable ASCII bytes: the ordinary case beside the
// chosen ones.
inline std::vector<std::string> ordinaryKeys(std::size_t count) {
    std::mt19937_64 random(5);
    std::vector<std::string> keys;
    keys.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string key(16, '\0');
        for (char& c : key) {
            c = static_cast<char>('a' + random() % 26);
        }
        keys.push_back(std::move(key));
    }
    return keys;
}

namespace detail {

constexpr std::uint64_t fnvPrime = 0x100000001b3ULL;
constexpr std::string_view identifierCharacters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";

inline std::uint64_t fnvStep(std::uint64_t h, unsigned char byte) {
    return (h ^ byte) * fnvPrime;
}

// Ten differences d with sum d[i] * prime^(9 - i) = 0 modulo 2^64, the shortest found once by
// lattice reduction (LLL) of all such integer vectors: differences this small leave a pair of
// identifier characters for nearly every step from every state.
constexpr int fnvDifferences[10] = {40, -15, 7, -5, -18, 34, 10, 11, -41, 5};

// Two different blocks of identifier characters that take the FNV-1a state `h` to one state,
// found byte by byte. XOR of a byte changes only a state's low byte, by x - low for the low byte x
// it gives; when the two blocks' changes differ by fnvDifferences[i] at each byte, the states
// after them differ by the sum of those differences times powers of the prime, which is 0. Each
// byte of the pair is picked among those that keep to the differences, and the search backs up
// where none does.
inline bool fnvBlockPair(std::uint64_t h1, std::uint64_t h2, std::size_t i, std::string& first,
                         std::string& second, std::mt19937_64& random) {
    if (i == std::size(fnvDifferences)) {
        return true;
    }
    const int low1 = static_cast<int>(h1 & 0xFF), low2 = static_cast<int>(h2 & 0xFF);
    const int apart = fnvDifferences[i] + low1 - low2;
    std::vector<std::pair<char, char>> choices;
    for (const char a : identifierCharacters) {
        const int x2 = (low1 ^ static_cast<unsigned char>(a)) - apart;
        if (x2 < 0 || x2 > 0xFF) {
            continue;
        }
        const char b = static_cast<char>(x2 ^ low2);
        if (identifierCharacters.find(b) != std::string_view::npos) {
            choices.emplace_back(a, b);
        }
    }
    std::shuffle(choices.begin(), choices.end(), random);
    for (const auto& [a, b] : choices) {
        first.push_back(a);
        second.push_back(b);
        if (fnvBlockPair(fnvStep(h1, static_cast<unsigned char>(a)),
                         fnvStep(h2, static_cast<unsigned char>(b)), i + 1, first, second,
                         random)) {
            return true;
        }
        first.pop_back();
        second.pop_back();
    }
    return false;
}

// How many blocks a list of `count` names takes: one bit of the name's number for each.
inline std::size_t fnvBlocks(std::size_t count) {
    std::size_t blocks = 1;
    while (blocks < 63 && (std::size_t{1} << blocks) < count) {
        ++blocks;
    }
    return blocks;
}

}  // namespace detail

// The template engine's hash of a variable's name before it was keyed: FNV-1a over the name,
// then a fixed mix (invertible, so names of one FNV-1a state share all of it).
inline std::uint64_t oldTemplateNameHash(std::string_view name) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : name) {
        h = detail::fnvStep(h, static_cast<unsigned char>(c));
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h | 1;
}

// `count` template variable names (letters, digits and underscores after a letter) with one and
// the same old template name hash: "v", then one block of ten characters for each bit of the
// name's number, the first or the second of a pair that leaves the hash's state as the other
// does. All have 1 + 10 * fnvBlocks(count) characters.
inline std::vector<std::string> templateNameCollisions(std::size_t count) {
    std::mt19937_64 random(7);
    std::vector<std::pair<std::string, std::string>> pairs;
    std::uint64_t h = detail::fnvStep(0xcbf29ce484222325ULL, 'v');
    for (std::size_t block = 0; block < detail::fnvBlocks(count); ++block) {
        std::string first, second;
        detail::check(detail::fnvBlockPair(h, h, 0, first, second, random),
                      "the old template name hash (no pair of blocks found)");
        for (const char c : first) {
            h = detail::fnvStep(h, static_cast<unsigned char>(c));
        }
        pairs.emplace_back(std::move(first), std::move(second));
    }
    std::vector<std::string> names;
    names.reserve(count);
    for (std::size_t number = 0; number < count; ++number) {
        std::string name = "v";
        for (std::size_t block = 0; block < pairs.size(); ++block) {
            name += (number >> block) & 1 ? pairs[block].second : pairs[block].first;
        }
        names.push_back(std::move(name));
    }
    const std::uint64_t shared = oldTemplateNameHash(names.front());
    for (const std::string& name : names) {
        detail::check(oldTemplateNameHash(name) == shared, "the old template name hash");
    }
    return names;
}

// `count` distinct template variable names of random identifier characters after a "v", as long
// as templateNameCollisions(count) gives them: the ordinary case beside the chosen ones.
inline std::vector<std::string> ordinaryTemplateNames(std::size_t count) {
    std::mt19937_64 random(11);
    const std::size_t length = 1 + 10 * detail::fnvBlocks(count);
    std::vector<std::string> names;
    names.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string name = "v";
        while (name.size() < length) {
            name += detail::identifierCharacters[random() % detail::identifierCharacters.size()];
        }
        names.push_back(std::move(name));
    }
    return names;
}

// `text` as a JSON string, quotes included.
inline std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace bench
