/*
 * Checks the text format_double gives for doubles, checks that this text parses back to the same
 * bits, and checks the half-away-from-zero rounding of format_fixed and round_to.
 */
#include "base/number_format.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <cmath>
#include <limits>
#include <random>

namespace corvane {
namespace {

// Integral values keep a ".0" up to 1e15 and switch to exponent form from 1e16. Small values stay
// decimal down to 1e-5 and use exponents from 1e-6. NaN and both infinities give "null".
TEST(NumberFormat, FloatTexts) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {1e-5, "0.00001"},
        {1e-6, "1e-6"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {123.456, "123.456"},
        {-2.5, "-2.5"},
        {0.372873, "0.372873"},
        {1.5e15, "1500000000000000.0"},
        {1.25e-5, "0.0000125"},
        {9999999999999998.0, "9999999999999998.0"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_double(c.value), c.text) << c.text;
}

TEST(NumberFormat, RoundTripsRandomDoubles) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; ++i) {
        // Random 64-bit patterns read as doubles cover subnormals, negatives and every exponent.
        // NaN and infinity patterns are skipped because they format as "null".
        uint64_t bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        if (!std::isfinite(v)) continue;
        std::string s = format_double(v);
        double back = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), back);
        ASSERT_EQ(r.ec, std::errc()) << s;
        // Compared bit for bit, so a -0.0 that came back as 0.0 would fail here even though ==
        // would pass.
        ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << s;
    }
}

TEST(NumberFormat, FixedDecimalsRoundHalvesAwayFromZero) {
    struct Case {
        double value;
        int decimals;
        const char* text;
    } cases[] = {
        {0.1, 2, "0.10"},     {-20.2428, 1, "-20.2"}, {0.125, 2, "0.13"}, {2.5, 0, "3"},
        {0.4, 0, "0"},        {3.0, 1, "3.0"},        {13.49, 2, "13.49"}, {1.0 / 3.0, 4, "0.3333"},
        {1e20, 1, "100000000000000000000.0"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_fixed(c.value, c.decimals), c.text) << c.text;
}

TEST(NumberFormat, RoundToHalvesAwayFromZero) {
    EXPECT_EQ(round_to(0.125, 2), 0.13);
    EXPECT_EQ(round_to(-0.125, 2), -0.13);
    EXPECT_EQ(round_to(2.5, 0), 3.0);
    EXPECT_EQ(round_to(0.372873, 4), 0.3729);
    EXPECT_EQ(round_to(1.0 / 3.0, 4), 0.3333);
    // Too large to scale: kept, not turned into an infinity.
    EXPECT_EQ(round_to(1.7e308, 4), 1.7e308);
    EXPECT_EQ(round_to(-1e305, 4), -1e305);
}

}  // namespace
}  // namespace corvane
