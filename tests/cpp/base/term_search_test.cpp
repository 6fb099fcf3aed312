#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/term_search.h"

namespace corvane {
namespace {

std::vector<TermSearch::Found> by_term(std::vector<TermSearch::Found> found) {
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.term < b.term; });
    return found;
}

std::string found_text(const std::vector<TermSearch::Found>& found) {
    std::string s;
    for (const auto& f : found) s += std::to_string(f.term) + "@" + std::to_string(f.end) + " ";
    return s;
}

// Terms that are suffixes, prefixes and infixes of each other, repeated and
// empty terms, bytes above 0x7F and NUL: each term found is found once, at
// the end of its first occurrence, as one search per term finds it, by the
// automaton and by the search term by term, in the same order.
TEST(TermSearch, FirstOccurrenceOfEachTerm) {
    struct Case {
        std::vector<std::string_view> terms;
        std::string_view text;
        std::string_view expected;  // term@end, in the order found
    };
    const Case cases[] = {
        {{"he", "she", "his", "hers"}, "ushers", "1@4 0@4 3@6 "},
        {{"a", "aa", "aaa"}, "aaaa", "0@1 1@2 2@3 "},
        {{"aaa", "aa", "a"}, "aa", "2@1 1@2 "},
        {{"12", "120", "2", "20"}, "x 120 12", "0@4 2@4 1@5 3@5 "},
        {{"ab", "", "ab", "b"}, "zab", "0@3 2@3 3@3 "},
        {{"", "x"}, "", ""},
        {{}, "anything", ""},
        {{"abcd", "bcx", "c"}, "abcx", "2@3 1@4 "},
        {{"\xc3\xa9t\xc3\xa9", "t\xc3"}, "\xc3\xa9t\xc3\xa9", "1@4 0@5 "},
        {{std::string_view("a\0b", 3), std::string_view("\0", 1)}, std::string_view("xa\0b\0", 5), "1@3 0@4 "},
        {{"\xff", "\xfe\xff"}, "\x01\xfe\xff\xff", "1@3 0@3 "},
    };
    for (const Case& c : cases) {
        for (size_t one_by_one : {size_t{0}, TermSearch::kOneByOne}) {
            TermSearch search(c.terms, one_by_one);
            ASSERT_EQ(search.one_by_one(), one_by_one > 0 || c.terms.empty());
            std::vector<TermSearch::Found> found;
            search.find_in(c.text, found);
            EXPECT_EQ(found_text(found), c.expected) << c.text;
            EXPECT_EQ(by_term(found), reference::find_terms(c.terms, c.text)) << c.text;
            // The search is reused: a second text starts afresh.
            std::string_view half = c.text.substr(0, c.text.size() / 2);
            search.find_in(half, found);
            EXPECT_EQ(by_term(found), reference::find_terms(c.terms, half)) << c.text;
        }
    }
}

// Random terms and texts over small alphabets, so that terms overlap, nest
// and repeat, and texts hold many of them: the same as one search per term,
// over many texts with one automaton (lists of up to 16 terms also searched
// term by term).
TEST(TermSearch, SameAsOneSearchPerTerm) {
    struct Case {
        size_t terms, max_term, text, alphabet;
    };
    const Case cases[] = {{1, 3, 40, 2}, {8, 4, 200, 2}, {16, 5, 300, 3}, {50, 6, 500, 3}, {300, 8, 2000, 4}, {2000, 12, 5000, 10},
                          {40, 40, 3000, 256}, {300, 200, 3000, 256}};
    std::mt19937_64 rng(71);
    auto random_text = [&](size_t n, size_t alphabet) {
        std::string s(n, '\0');
        for (char& ch : s) ch = static_cast<char>(alphabet == 256 ? rng() % 256 : '0' + rng() % alphabet);
        return s;
    };
    for (const Case& c : cases) {
        std::vector<std::string> owned;
        for (size_t i = 0; i < c.terms; ++i) owned.push_back(random_text(rng() % (c.max_term + 1), c.alphabet));
        std::vector<std::string_view> terms(owned.begin(), owned.end());
        TermSearch search(terms, 0), one_by_one(terms);
        // The largest list has too many states for the whole table.
        EXPECT_EQ(search.dense(), c.max_term < 200);
        std::vector<TermSearch::Found> found, found_one_by_one;
        for (int round = 0; round < 20; ++round) {
            std::string text = random_text(rng() % (c.text + 1), c.alphabet);
            // Plant some terms so that long ones are found too.
            for (int k = 0; k < 3 && !owned.empty(); ++k) text.insert(rng() % (text.size() + 1), owned[rng() % owned.size()]);
            search.find_in(text, found);
            for (size_t k = 1; k < found.size(); ++k) ASSERT_LE(found[k - 1].end, found[k].end);
            ASSERT_EQ(by_term(found), reference::find_terms(terms, text)) << c.terms << " " << round;
            one_by_one.find_in(text, found_one_by_one);
            ASSERT_EQ(found_one_by_one, found) << c.terms << " " << round;
        }
    }
}

}  // namespace
}  // namespace corvane
