#pragma once

// The hash of every table whose keys come from a file or a server. Its key is drawn from the
// system's random source when the process first asks for it: with a fixed hash, anyone can work
// out ahead of time keys that all land on one slot and make a table of n of them cost n² probes
// (a vocabulary of such keys took minutes to load), while under an unknown key no choice of keys
// does better than chance.
//
// A folded multiply of the key's words, each mixed first with a half of the process's key, so
// that no word (the zero that would cancel a product) can be chosen without knowing it: as fast
// as the fixed mixes it replaces, where a keyed function of the SipHash family made encoding
// measurably slower. Hashes differ from one run to the next, so nothing may keep them or rely on
// the order they give a table.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "orderedcollections/Hasher.h"

namespace ordered {

struct HashKey {
    std::uint64_t seed = 0, secret = 0;
};

// This process's key.
const HashKey& processHashKey() noexcept;

// Every byte of `bytes`, and their count, mixed under `key`.
inline std::uint64_t keyedHash(std::string_view bytes, const HashKey& key) noexcept {
    using detail::foldedMultiply;
    const auto read64 = [](const char* at) {
        std::uint64_t word;
        std::memcpy(&word, at, 8);
        return word;
    };
    const auto read32 = [](const char* at) {
        std::uint32_t word;
        std::memcpy(&word, at, 4);
        return std::uint64_t{word};
    };
    const char* p = bytes.data();
    const std::size_t n = bytes.size();
    std::uint64_t state = key.seed, a = 0, b = 0;
    if (n <= 16) {
        // Two words whose halves overlap as far as the bytes are short of sixteen.
        if (n >= 4) {
            const std::size_t step = (n >> 3) << 2;
            a = (read32(p) << 32) | read32(p + step);
            b = (read32(p + n - 4) << 32) | read32(p + n - 4 - step);
        } else if (n > 0) {
            a = (std::uint64_t{static_cast<unsigned char>(p[0])} << 16) |
                (std::uint64_t{static_cast<unsigned char>(p[n >> 1])} << 8) |
                static_cast<unsigned char>(p[n - 1]);
        }
    } else {
        std::size_t left = n;
        for (; left > 16; left -= 16, p += 16) {
            state = foldedMultiply(read64(p) ^ key.secret, read64(p + 8) ^ state);
        }
        a = read64(p + left - 16);
        b = read64(p + left - 8);
    }
    return foldedMultiply(key.secret ^ n, foldedMultiply(a ^ key.secret, b ^ state));
}

inline std::uint64_t keyedHash(std::string_view bytes) noexcept {
    return keyedHash(bytes, processHashKey());
}

// For hash containers keyed by text from elsewhere; looks up string views as well.
struct KeyedTextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        return static_cast<std::size_t>(keyedHash(text));
    }
};

// For hash containers keyed by numbers from elsewhere (ids read from a file): the standard hash
// of an integer is the integer, and ids a bucket count apart share a bucket.
struct KeyedIntegerHash {
    std::size_t operator()(std::int64_t value) const noexcept {
        char bytes[sizeof value];
        std::memcpy(bytes, &value, sizeof value);
        return static_cast<std::size_t>(keyedHash(std::string_view(bytes, sizeof bytes)));
    }
};

// The hash the ordered collections give their members unless told otherwise: text is hashed under
// the process's key, since the standard hash of a string has a fixed seed and keys that share
// all 64 bits of it also share every table's bucket, whatever the table mixes in afterwards.
// Other members keep the standard hash itself, not a type of the same behaviour: a collection's
// type, and the code the compiler makes of it, stay as they were.
template <class T>
struct DefaultHashOf {
    using type = std::hash<T>;
};
template <>
struct DefaultHashOf<std::string> {
    using type = KeyedTextHash;
};
template <>
struct DefaultHashOf<std::string_view> {
    using type = KeyedTextHash;
};
template <class T>
using DefaultHash = typename DefaultHashOf<T>::type;

}  // namespace ordered
