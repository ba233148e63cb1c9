#pragma once

// The hash of every table whose keys come from a file or a server. Its key is drawn from the
// system's random source when the process first asks for it: with a fixed hash, anyone can work
// out ahead of time keys that all land on one slot and make a table of n of them cost n² probes
// (a vocabulary of such keys took minutes to load), while under an unknown key no choice of keys
// does better than chance.
//
// SipHash-1-3: a keyed function made for exactly this, cheap enough for the short keys of
// vocabularies and object names. Hashes differ from one run to the next, so nothing may keep
// them or rely on the order they give a table.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "templates/Hasher.h"

namespace vevidocore {

struct HashKey {
    std::uint64_t k0 = 0, k1 = 0;
};

// This process's key.
const HashKey& processHashKey() noexcept;

namespace detail {

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round() noexcept { templates::sipRound(v0, v1, v2, v3); }
    template <int Rounds>
    void absorb(std::uint64_t m) noexcept {
        v3 ^= m;
        for (int i = 0; i < Rounds; ++i) {
            round();
        }
        v0 ^= m;
    }
};

}  // namespace detail

// SipHash with `CompressionRounds` rounds per word and `FinalRounds` at the end, of `bytes`
// under `key`.
template <int CompressionRounds, int FinalRounds>
std::uint64_t sipHash(std::string_view bytes, const HashKey& key) noexcept {
    detail::SipState s{key.k0 ^ 0x736F6D6570736575ull, key.k1 ^ 0x646F72616E646F6Dull,
                       key.k0 ^ 0x6C7967656E657261ull, key.k1 ^ 0x7465646279746573ull};
    const char* p = bytes.data();
    std::size_t n = bytes.size();
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t m;
        std::memcpy(&m, p, 8);
        s.absorb<CompressionRounds>(m);
    }
    std::uint64_t last = static_cast<std::uint64_t>(bytes.size()) << 56;
    if (n > 0) {
        std::uint64_t tail = 0;
        std::memcpy(&tail, p, n);
        last |= tail;
    }
    s.absorb<CompressionRounds>(last);
    s.v2 ^= 0xFF;
    for (int i = 0; i < FinalRounds; ++i) {
        s.round();
    }
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

inline std::uint64_t keyedHash(std::string_view bytes, const HashKey& key) noexcept {
    return sipHash<1, 3>(bytes, key);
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

}  // namespace vevidocore
