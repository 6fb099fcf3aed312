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

}  // namespace
}  // namespace corvane
