#include "base/ordered_sum.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

namespace corvane {
namespace {

// Every run [a, b) of the terms, added to each start value, against the
// one-by-one sum, bit for bit.
void expect_same_sums(const std::vector<double>& terms, const std::vector<double>& starts) {
    OrderedSum sum;
    for (double t : terms) sum.push_back(t);
    for (double x : starts)
        for (size_t a = 0; a <= terms.size(); ++a)
            for (size_t b = a; b <= terms.size() + 1; ++b) {
                double want = reference::ordered_sum(x, terms, a, b);
                double got = sum.add(x, a, b);
                ASSERT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want))
                    << "x " << x << " a " << a << " b " << b << ": " << got << " != " << want;
            }
}

TEST(OrderedSum, RunsEqualTheOneByOneSum) {
    struct Case {
        const char* what;
        std::vector<double> terms, starts;
    } cases[] = {
        {"tiny terms, each rounded", {1e-17, 3e-17, 1e-16, 2.5e-17, 1e-16}, {1.0, 0.75, 1.5 - 1e-16}},
        // 2^-53 is half a unit of 1.0: a tie whose result depends on the last bit.
        {"halfway terms", {0x1p-53, 0x1p-53, 0x3p-53, 0x1p-53, 0x1p-52}, {1.0, 1.0 + 0x1p-52, 1.5}},
        {"sums crossing powers of two", {0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3}, {0.1, 0.9, 1.0, 1e-300}},
        {"terms larger than the value", {1e10, 1e-10, 1e20, 3.0}, {1e-5, 1.0}},
        {"zeros and negative zero", {0.0, -0.0, 0.0}, {0.0, -0.0, 2.0}},
        {"subnormal values and terms", {4.9e-324, 1e-310, 2.2e-308}, {0.0, 1e-320, 2.3e-308}},
        {"negative terms and values", {-0.25, 0.5, -1e-17, 0.125}, {1.0, -1.0, -0.0}},
        {"infinities and NaN", {1.0, std::numeric_limits<double>::infinity(), 1.0, std::nan("")},
         {1.0, -std::numeric_limits<double>::infinity()}},
        {"near the largest double", {1e308, 1e308, 1.0}, {1.7e308, 1e308}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_same_sums(c.terms, c.starts);
    }
}

TEST(OrderedSum, RandomSequences) {
    // Shares of the kind PageRank adds: positive, a few orders of magnitude
    // below the values, some with few significant bits (ties are likely).
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int round = 0; round < 200; ++round) {
        std::vector<double> terms(rng() % 40);
        double scale = std::ldexp(1.0, -static_cast<int>(rng() % 30));
        for (double& t : terms)
            t = rng() % 3 == 0 ? std::ldexp(static_cast<double>(rng() % 8), -static_cast<int>(rng() % 60))
                               : unit(rng) * scale;
        std::vector<double> starts = {unit(rng), unit(rng) * 1e-6, std::ldexp(1.0, -static_cast<int>(rng() % 20))};
        expect_same_sums(terms, starts);
    }
}

TEST(OrderedSum, GrowsAndClears) {
    // Runs already summed stay right as terms are added, and a cleared sum
    // starts afresh with the tables it keeps.
    OrderedSum sum;
    std::vector<double> terms;
    for (int i = 0; i < 50; ++i) {
        terms.push_back(1e-3 / (i + 1));
        sum.push_back(terms.back());
        EXPECT_EQ(sum.add(0.5, 0, sum.size()), reference::ordered_sum(0.5, terms, 0, terms.size()));
    }
    sum.clear();
    EXPECT_EQ(sum.size(), 0u);
    EXPECT_EQ(sum.add(0.5, 0, 10), 0.5);
    sum.push_back(0.25);
    EXPECT_EQ(sum.add(0.5, 0, 1), 0.75);
}

}  // namespace
}  // namespace corvane
