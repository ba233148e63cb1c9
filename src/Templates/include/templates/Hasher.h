#pragma once

#include <bit>
#include <cstdint>
#include <string_view>

namespace templates {

// One SipHash round over the state (v0, v1, v2, v3), shared with the keyed hash of the tables
// read from files.
inline void sipRound(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
}

// A seeded streaming hasher (SipHash-1-3). Values feed it words, bytes and byte runs in a fixed
// order; finalize() reads the digest without disturbing the stream, so a copy taken midway can be
// finished on its own (the keyword maps of the syntax tree rely on that). Hash values serve
// in-memory tables only: the default seed is chosen afresh for each process.
class Hasher {
public:
    Hasher() : Hasher(defaultSeed()) {}
    explicit Hasher(std::uint64_t seed);

    void combineWord(std::uint64_t word);
    void combineByte(std::uint8_t byte);
    void combineBytes(std::string_view bytes);

    std::uint64_t finalize() const;

    static std::uint64_t defaultSeed();

private:
    void compress(std::uint64_t block);

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;
    unsigned tailBytes_ = 0;
    std::uint64_t length_ = 0;
};

}  // namespace templates
