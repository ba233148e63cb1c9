#include "vevidocore/KeyedHash.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "../../bench/support/CollidingKeys.h"

using namespace vevidocore;

// The published vectors of SipHash-2-4 (key 00 01 .. 0F, message 00 01 .. of each length):
// the keyed hash is the same function with fewer rounds.
TEST(KeyedHash, GivesTheReferenceValuesOfSipHash) {
    const HashKey key{0x0706050403020100ull, 0x0F0E0D0C0B0A0908ull};
    std::string message;
    for (int i = 0; i < 15; ++i) {
        message += static_cast<char>(i);
    }
    EXPECT_EQ((sipHash<2, 4>("", key)), 0x726FDB47DD0E0E31ull);
    EXPECT_EQ((sipHash<2, 4>(message.substr(0, 8), key)), 0x93F5F5799A932462ull);
    EXPECT_EQ((sipHash<2, 4>(message, key)), 0xA129CA6149BE45E5ull);
}

// Keys that all share one hash under the fixed hashes the tables used before are told apart.
TEST(KeyedHash, SpreadsKeysChosenAgainstAFixedHash) {
    const struct {
        const char* name;
        std::vector<std::string> keys;
    } cases[] = {
        {"vocabulary mix", bench::tableCollisions(2000)},
        {"standard string hash", bench::standardHashCollisions(2000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::set<std::uint64_t> hashes;
        for (const std::string& key : c.keys) {
            hashes.insert(keyedHash(key));
        }
        EXPECT_EQ(hashes.size(), c.keys.size());
    }
    EXPECT_EQ(keyedHash("vocabulary"), keyedHash(std::string("vocabulary")));
}
