#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/term_automaton.h"

namespace corvane {
namespace {

// Checks the automaton against what its states stand for: each state is one
// distinct non-empty prefix of the terms (the root the empty one), numbered
// breadth first with children in byte order; a child extends its parent's
// prefix by its byte, a failure link and a step go to the longest suffix
// that is a state, and each term ends at its own prefix.
void expect_automaton_of(const TermAutomaton& a, const std::vector<std::string>& terms) {
    std::map<std::string, uint32_t> state_of{{"", TermAutomaton::kRoot}};
    for (const std::string& t : terms)
        for (size_t n = 1; n <= t.size(); ++n) state_of.emplace(t.substr(0, n), 0);
    ASSERT_EQ(a.states(), state_of.size());

    // The prefix of each state, from its parent's.
    std::vector<std::string> prefix(a.states());
    for (uint32_t s = 0; s < a.states(); ++s) {
        if (s > 0) ASSERT_LE(prefix[s - 1].size(), prefix[s].size()) << s;  // breadth first
        ASSERT_EQ(state_of.count(prefix[s]), 1u) << s;
        state_of[prefix[s]] = s;
        ASSERT_LE(a.children_begin(s), a.children_end(s));
        for (uint32_t c = a.children_begin(s); c < a.children_end(s); ++c) {
            ASSERT_GT(c, s);
            ASSERT_LT(c, a.states());
            if (c > a.children_begin(s)) ASSERT_LT(a.byte(c - 1), a.byte(c)) << s;
            prefix[c] = prefix[s] + static_cast<char>(a.byte(c));
        }
    }
    ASSERT_EQ(a.children_begin(0), 1u);
    ASSERT_EQ(a.children_end(a.states() - 1), a.states());

    auto longest_suffix_state = [&](const std::string& p, size_t from) {
        for (size_t k = from; k < p.size(); ++k)
            if (auto it = state_of.find(p.substr(k)); it != state_of.end()) return it->second;
        return TermAutomaton::kRoot;
    };
    for (uint32_t s = 0; s < a.states(); ++s) {
        ASSERT_EQ(a.fail(s), longest_suffix_state(prefix[s], 1)) << prefix[s];
        for (int b = 0; b < 256; ++b) {
            const std::string longer = prefix[s] + static_cast<char>(b);
            auto it = state_of.find(longer);
            ASSERT_EQ(a.child(s, static_cast<unsigned char>(b)), it == state_of.end() ? TermAutomaton::kNone : it->second);
            ASSERT_EQ(a.step(s, static_cast<unsigned char>(b)), longest_suffix_state(longer, 0)) << prefix[s] << " " << b;
        }
    }
    for (size_t i = 0; i < terms.size(); ++i)
        EXPECT_EQ(a.end_state(i), terms[i].empty() ? TermAutomaton::kNone : state_of.at(terms[i])) << i;
}

TEST(TermAutomaton, StatesLinksAndEnds) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"", ""},
        {"he", "she", "his", "hers"},
        {"aaa", "a", "aa", "a", ""},
        {"abcd", "bcx", "c", "bc"},
        {std::string("a\0b", 3), std::string("\0", 1), "\xff", "\xfe\xff", "\x80\x7f"},
    };
    for (const auto& terms : cases) {
        SCOPED_TRACE(testing::PrintToString(terms));
        std::vector<std::string_view> views(terms.begin(), terms.end());
        expect_automaton_of(TermAutomaton(views), terms);
        expect_automaton_of(TermAutomaton(terms), terms);
    }
    std::mt19937_64 rng(5);
    for (int round = 0; round < 20; ++round) {
        std::vector<std::string> terms(rng() % 40);
        for (std::string& t : terms) {
            t.resize(rng() % 7);
            for (char& ch : t) ch = static_cast<char>('a' + rng() % 3);
        }
        SCOPED_TRACE(testing::PrintToString(terms));
        expect_automaton_of(TermAutomaton(terms), terms);
    }
}

}  // namespace
}  // namespace corvane
