#include "orderedcollections/KeyedHash.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "../../bench/support/CollidingKeys.h"
#include "orderedcollections/OrderedDictionary.h"
#include "orderedcollections/OrderedSet.h"

namespace ordered {
namespace {

// How many different hashes the members of a table are filed under.
std::size_t distinctStoredHashes(const HashTable& table) {
    std::set<std::uint64_t> hashes;
    for (std::size_t b = 0; b < table.bucketCount(); ++b) {
        if (table.isOccupied(HashTable::Bucket{b})) {
            hashes.insert(table.raw(HashTable::Bucket{b}) >> 32);
        }
    }
    return hashes.size();
}

// Text keys that share every bit of the standard string hash (and so, before, every bit a table
// kept of their hash, whatever its seed: one probe chain of them all) are spread over the table.
TEST(KeyedHash, CollectionsSpreadKeysChosenAgainstTheStandardHash) {
    const std::vector<std::string> keys = bench::standardHashCollisions(2000);

    OrderedSet<std::string> strings;
    OrderedSet<std::string_view> views;
    OrderedDictionary<std::string, int> dictionary;
    for (const std::string& key : keys) {
        strings.append(key);
        views.append(key);
        dictionary[key] = 1;
    }
    const struct {
        const char* name;
        const HashTable* table;
    } cases[] = {
        {"set of strings", strings.hashTable()},
        {"set of string views", views.hashTable()},
        {"dictionary keyed by strings", dictionary.keys().hashTable()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.table, nullptr);
        // 2000 random 32-bit values meet about once in two thousand draws.
        EXPECT_GE(distinctStoredHashes(*c.table), keys.size() - 2);
    }
    EXPECT_EQ(strings.size(), keys.size());
    EXPECT_EQ(dictionary.size(), keys.size());
    EXPECT_TRUE(views.contains(keys.back()));
}

// The hash of a text depends on the key, and the process's key was drawn, not left at zero.
TEST(KeyedHash, DependsOnTheKey) {
    const HashKey zero{}, other{1, 2};
    EXPECT_NE(keyedHash("tokenizer", zero), keyedHash("tokenizer", other));
    EXPECT_NE(keyedHash("tokenizer", processHashKey()), keyedHash("tokenizer", zero));
    EXPECT_TRUE(processHashKey().seed != 0 || processHashKey().secret != 0);
}

}  // namespace
}  // namespace ordered
