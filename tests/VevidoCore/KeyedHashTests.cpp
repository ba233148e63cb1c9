#include "vevidocore/KeyedHash.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "../../bench/support/CollidingKeys.h"

using namespace vevidocore;

// Each byte and the length count, whatever the length: short texts are read as overlapping
// words, long ones in blocks and a last pair of words that may overlap the blocks.
TEST(KeyedHash, EveryByteAndTheLengthCount) {
    for (const std::size_t length :
         {0, 1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 24, 31, 32, 33, 47}) {
        SCOPED_TRACE(length);
        std::string text;
        for (std::size_t i = 0; i < length; ++i) {
            text += static_cast<char>('a' + i % 26);
        }
        const std::uint64_t hash = keyedHash(text);
        EXPECT_EQ(keyedHash(std::string(text)), hash);
        EXPECT_NE(keyedHash(text + '\0'), hash);
        for (std::size_t i = 0; i < length; ++i) {
            std::string changed = text;
            changed[i] ^= 0x01;
            EXPECT_NE(keyedHash(changed), hash) << "byte " << i;
        }
    }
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
}
