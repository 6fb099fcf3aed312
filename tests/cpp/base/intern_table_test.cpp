#include <gtest/gtest.h>

#include <string>

#include "base/intern_table.h"
#include "base/word_set.h"

namespace corvane {
namespace {

TEST(InternTable, DenseIdsThroughGrowth) {
    InternTable t;
    std::vector<std::string> words;
    for (int i = 0; i < 5000; ++i) {
        std::string w = std::to_string(i * 7919);
        w.append(static_cast<size_t>(i % 23), 'x');
        words.push_back(w);
    }
    words.push_back("");
    words.push_back(std::string("a\0b", 3));
    words.push_back(std::string("a\0c", 3));
    for (size_t i = 0; i < words.size(); ++i) ASSERT_EQ(t.intern(words[i]), i);
    ASSERT_EQ(t.size(), words.size());
    for (size_t i = 0; i < words.size(); ++i) {
        EXPECT_EQ(t.intern(words[i]), i);
        EXPECT_EQ(t.find(words[i]), i);
        EXPECT_EQ(t.at(static_cast<uint32_t>(i)), words[i]);
    }
    EXPECT_EQ(t.find("absent"), InternTable::kAbsent);
    EXPECT_EQ(t.find(std::string("a\0d", 3)), InternTable::kAbsent);
}

TEST(WordSet, ExactMembership) {
    WordSet set{"if", "self", "finally", "continue", "reinterpret_cast", "associatedtype", "x"};
    EXPECT_EQ(set.size(), 7u);
    for (const char* w : {"if", "self", "finally", "continue", "reinterpret_cast", "associatedtype", "x"})
        EXPECT_TRUE(set.contains(w)) << w;
    for (std::string w : {"", "If", "sel", "selfs", "reinterpret_casT", "associatedtypes", "continuE", "y"})
        EXPECT_FALSE(set.contains(w)) << w;
    EXPECT_FALSE(set.contains(std::string("if\0", 3)));
}

}  // namespace
}  // namespace corvane
