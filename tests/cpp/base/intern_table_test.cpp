/*
 * Tests InternTable, which gives each distinct string a dense id in first-intern order and maps
 * ids back with at. Its find gives kAbsent for unknown strings, and truncate forgets the latest
 * strings. DistinctCounter is checked against the plain linear reference for every add, count and
 * find, and WordSet for exact membership. Keys include empty strings and embedded NUL bytes, so
 * both length and every byte must match.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/intern_table.h"
#include "base/word_set.h"

namespace corvane {
namespace {

TEST(InternTable, DenseIdsThroughGrowth) {
    InternTable t;
    std::vector<std::string> words;
    for (int i = 0; i < 5000; ++i) {
        // Distinct multiples of 7919 with up to 22 x appended make 5000 distinct words of varied
        // length.
        std::string w = std::to_string(i * 7919);
        w.append(static_cast<size_t>(i % 23), 'x');
        words.push_back(w);
    }
    words.push_back("");
    // These two differ only after the NUL, so a comparison that stopped there would merge them.
    words.push_back(std::string("a\0b", 3));
    words.push_back(std::string("a\0c", 3));
    // Ids follow insertion order: the empty string, word 5000, gets id 5000.
    for (size_t i = 0; i < words.size(); ++i) ASSERT_EQ(t.intern(words[i]), i);
    ASSERT_EQ(t.size(), words.size());
    // Interning a known string again returns its old id and adds nothing.
    for (size_t i = 0; i < words.size(); ++i) {
        EXPECT_EQ(t.intern(words[i]), i);
        EXPECT_EQ(t.find(words[i]), i);
        EXPECT_EQ(t.at(static_cast<uint32_t>(i)), words[i]);
    }
    EXPECT_EQ(t.find("absent"), InternTable::kAbsent);
    EXPECT_EQ(t.find(std::string("a\0d", 3)), InternTable::kAbsent);
}

// Forgetting the latest strings, at sizes around the table's growth: the
// others keep their ids and are found, the forgotten ones are not, and new
// strings take the freed ids in turn.
TEST(InternTable, TruncateForgetsTheLatestStrings) {
    for (size_t keep : {0u, 1u, 7u, 8u, 9u, 1000u, 4999u}) {
        SCOPED_TRACE(keep);
        InternTable t;
        std::vector<std::string> words;
        // The "_i" suffix keeps each word distinct while the scrambled number spreads them over
        // the table.
        for (int i = 0; i < 5000; ++i) words.push_back("w" + std::to_string(i * 104729 % 7919) + "_" + std::to_string(i));
        for (const std::string& w : words) t.intern(w);
        t.truncate(keep);
        ASSERT_EQ(t.size(), keep);
        // The text buffer shrinks as well: its size is the end offset of the last kept string.
        EXPECT_EQ(t.text().size(), keep == 0 ? 0 : t.ends().back());
        for (size_t i = 0; i < words.size(); ++i)
            EXPECT_EQ(t.find(words[i]), i < keep ? i : InternTable::kAbsent) << words[i];
        EXPECT_EQ(t.intern("new"), keep);
        // The last word was forgotten, keep being below 5000, so it comes back with the next id,
        // keep + 1.
        EXPECT_EQ(t.intern(words.back()), keep + 1);
        EXPECT_EQ(t.at(static_cast<uint32_t>(keep + 1)), words.back());
    }
}

// Random lists with many repeats (few distinct strings among many, or most
// of them distinct; empty strings and NUL bytes among them): the hash table
// numbers, counts and finds exactly as the linear search does.
TEST(DistinctCounter, SameAsLinearSearch) {
    struct Case {
        size_t length;
        size_t vocabulary;
    };
    const Case cases[] = {{0, 1}, {1, 1}, {50, 3}, {400, 20}, {3000, 2500}, {5000, 40}};
    std::mt19937_64 rng(37);
    for (const Case& c : cases) {
        std::vector<std::string> vocabulary;
        for (size_t i = 0; i < c.vocabulary; ++i) {
            // Up to five characters, about a quarter of them NUL, then a suffix below 97, so words
            // may repeat within the vocabulary.
            std::string w(rng() % 6, 'a');
            for (char& ch : w) ch = static_cast<char>(rng() % 4 == 0 ? '\0' : 'a' + rng() % 3);
            vocabulary.push_back(w + std::to_string(i % 97));
        }
        // The first word is made empty so the empty string is always in play.
        vocabulary[0].clear();
        DistinctCounter fast(c.length / 4);
        reference::DistinctCounter plain;
        for (size_t i = 0; i < c.length; ++i) {
            const std::string& w = vocabulary[rng() % c.vocabulary];
            // Each add, taken in order, must give what the reference gives for the same string.
            ASSERT_EQ(fast.add(w), plain.add(w)) << c.length << " " << i;
        }
        ASSERT_EQ(fast.size(), plain.size());
        for (uint32_t k = 0; k < fast.size(); ++k) {
            EXPECT_EQ(fast.at(k), plain.at(k));
            EXPECT_EQ(fast.count(k), plain.count(k));
        }
        for (const std::string& w : vocabulary) EXPECT_EQ(fast.find(w), plain.find(w)) << w;
        EXPECT_EQ(fast.find("absent"), DistinctCounter::kAbsent);
    }
}

TEST(WordSet, ExactMembership) {
    WordSet set{"if", "self", "finally", "continue", "reinterpret_cast", "associatedtype", "x"};
    EXPECT_EQ(set.size(), 7u);
    for (const char* w : {"if", "self", "finally", "continue", "reinterpret_cast", "associatedtype", "x"})
        EXPECT_TRUE(set.contains(w)) << w;
    for (std::string w : {"", "If", "sel", "selfs", "reinterpret_casT", "associatedtypes", "continuE", "y"})
        EXPECT_FALSE(set.contains(w)) << w;
    // Three bytes ending in NUL are not "if": membership compares the full length.
    EXPECT_FALSE(set.contains(std::string("if\0", 3)));
}

}  // namespace
}  // namespace corvane
