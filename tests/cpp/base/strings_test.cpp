// The substring search against std::string_view::find.
#include <gtest/gtest.h>

#include <random>

#include "base/strings.h"

namespace corvane {
namespace {

// Three letters and short needles make partial and overlapping matches common, so each random case
// is checked against std::string_view::find, npos included.
TEST(FindSubstring, MatchesFind) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> letter(0, 2), length(0, 70), needle_length(0, 5);
    for (int round = 0; round < 20000; ++round) {
        std::string hay, needle;
        for (int i = length(rng); i > 0; --i) hay += "-ab"[letter(rng)];
        for (int i = needle_length(rng); i > 0; --i) needle += "-ab"[letter(rng)];
        ASSERT_EQ(find_substring(hay, needle), std::string_view(hay).find(needle)) << hay << " / " << needle;
    }
    EXPECT_EQ(find_substring("", ""), 0u);
    EXPECT_EQ(find_substring("x", "xy"), std::string_view::npos);
    std::string long_hay(1000, '-');
    long_hay += "---x";
    // The hay is 1003 dashes and then x at index 1003, so "--x" starts at 1001 after a long run of
    // near matches.
    EXPECT_EQ(find_substring(long_hay, "--x"), 1001u);
}

}  // namespace
}  // namespace corvane
