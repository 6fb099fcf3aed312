#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "base/flat_string_map.h"

namespace corvane {
namespace {

TEST(FlatStringMap, FindsInsertsAndOverwritesAcrossGrowth) {
    FlatStringMap<int> m;
    std::unordered_map<std::string, int> reference;
    EXPECT_EQ(m.find("a"), nullptr);
    EXPECT_TRUE(m.empty());
    // Enough keys to grow the index several times, with keys sharing prefixes,
    // the empty key, and every key written twice.
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 5000; ++i) {
            std::string key;
            if (i > 0) {
                key = "key_";
                key += std::to_string(i % 2500);
                key.append(static_cast<size_t>(i % 7), 'x');
            }
            m[key] = i + round;
            reference[key] = i + round;
        }
    EXPECT_EQ(m.size(), reference.size());
    for (const auto& [key, value] : reference) {
        const int* found = m.find(key);
        ASSERT_NE(found, nullptr) << key;
        EXPECT_EQ(*found, value) << key;
    }
    EXPECT_EQ(m.find("key_"), nullptr);
    EXPECT_EQ(m.find("key_1xxxxxxx"), nullptr);  // keys carry at most six x
}

TEST(FlatStringMap, IteratesInFirstInsertionOrder) {
    FlatStringMap<int> m;
    m["b"] = 1;
    m["a"] = 2;
    m["b"] = 3;
    std::vector<std::string> seen;
    for (const auto& e : m) seen.push_back(e.key + "=" + std::to_string(e.value));
    EXPECT_EQ(seen, (std::vector<std::string>{"b=3", "a=2"}));
}

// Forgetting the entries added last, at sizes around the index's growth:
// the others keep their places, values and order, the forgotten keys are not
// found, and a new key is added after the kept ones.
TEST(FlatStringMap, TruncateForgetsTheLatestEntries) {
    for (size_t keep : {0u, 1u, 7u, 8u, 9u, 1000u, 2999u}) {
        SCOPED_TRACE(keep);
        FlatStringMap<int> m;
        for (int i = 0; i < 3000; ++i) m["k" + std::to_string(i * 7919 % 3001)] = i;
        m.truncate(keep);
        ASSERT_EQ(m.size(), keep);
        for (int i = 0; i < 3000; ++i) {
            std::string key = "k" + std::to_string(i * 7919 % 3001);
            if (static_cast<size_t>(i) < keep) {
                ASSERT_EQ(m.index_of(key), static_cast<size_t>(i));
                EXPECT_EQ(m.value_at(static_cast<size_t>(i)), i);
            } else {
                EXPECT_EQ(m.find(key), nullptr) << key;
            }
        }
        m["fresh"] = -1;
        EXPECT_EQ(m.index_of("fresh"), keep);
        EXPECT_EQ((m.end() - 1)->key, "fresh");
    }
}

}  // namespace
}  // namespace corvane
