/*
 * Tests the allocator that splits a token budget among weighted agents, as a price lambda* plus
 * per-agent results, along with its fragment relevance scoring and the weight updates driven by
 * JSON rewards. Agents and fragments are registered first. allocate(), or prepare_allocate()
 * followed by commit_allocate(), then yields one result per agent and updates the statistics that
 * stats() reports.
 */
#include "agents/nkbe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvane::nkbe {
namespace {

// Two equal agents with no fragments split 1000 evenly. The expected dual gap is lambda* times the
// budget minus log of one share: 5 * 1000 - log(500).
TEST(Nkbe, WorkedExampleOfTwoAgentsWithoutFragments) {
    NkbeAllocator a(1000);
    a.register_agent("a", 1.0, 0);
    a.register_agent("b", 1.0, 0);
    auto out = a.allocate();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].budget, 500u);
    EXPECT_EQ(out[1].budget, 500u);
    EXPECT_EQ(out[0].utility, 0.5);
    AllocatorStats st = a.stats();
    EXPECT_EQ(st.last_lambda_star, 5.0);
    EXPECT_DOUBLE_EQ(st.last_dual_gap, 5.0 * 1000 - std::log(500.0));
    EXPECT_EQ(st.total_allocations, 1u);
}

TEST(Nkbe, ShortcutsForNoOneAgentAndOversizedMinima) {
    NkbeAllocator empty;
    EXPECT_TRUE(empty.allocate().empty());
    EXPECT_EQ(empty.stats().total_allocations, 0u);

    NkbeAllocator one;
    // The lone agent's floor of 200000 is not honoured; it is expected to receive 128000.
    one.register_agent("solo", 2.0, 200000);
    one.add_fragment("solo", "f", 0.5, 10);
    auto out = one.allocate();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].budget, 128000u);
    // Expected utility is weight times relevance times sigmoid(relevance / 0.1): 2 * 0.5 *
    // sigmoid(5).
    EXPECT_DOUBLE_EQ(out[0].utility, 2.0 * 0.5 * sigmoid(0.5 / 0.1));

    NkbeAllocator full;
    // Floors that together fill the budget leave each agent exactly its floor, with zero utility
    // and a zero price. This still counts as one allocation.
    full.register_agent("a", 1.0, 100000);
    full.register_agent("b", 1.0, 100000);
    out = full.allocate();
    EXPECT_EQ(out[0].budget, 100000u);
    EXPECT_EQ(out[1].budget, 100000u);
    EXPECT_EQ(out[1].utility, 0.0);
    EXPECT_EQ(full.stats().last_lambda_star, 0.0);
    EXPECT_EQ(full.stats().total_allocations, 1u);
}

TEST(Nkbe, AnAllocationPreparedButNotCommittedMovesNoStatistic) {
    NkbeAllocator a(1000);
    a.register_agent("a", 1.0, 0);
    a.register_agent("b", 1.0, 0);
    // Preparing moves no statistic; only commit_allocate records lambda* and the gap.
    NkbeAllocator::PreparedAllocation p = a.prepare_allocate();
    ASSERT_EQ(p.allocations.size(), 2u);
    EXPECT_EQ(p.allocations[0].budget, 500u);
    AllocatorStats st = a.stats();
    EXPECT_EQ(st.total_allocations, 0u);
    EXPECT_EQ(st.last_lambda_star, 0.0);
    EXPECT_EQ(st.last_dual_gap, 0.0);
    a.commit_allocate(p);
    st = a.stats();
    EXPECT_EQ(st.total_allocations, 1u);
    EXPECT_EQ(st.last_lambda_star, 5.0);
    EXPECT_DOUBLE_EQ(st.last_dual_gap, 5.0 * 1000 - std::log(500.0));
}

TEST(Nkbe, RegistrationAndFragmentClamps) {
    // A NaN tau becomes 1e-6, zero or NaN weights become 0.01, relevance is clamped into [0, 1],
    // and a zero token cost becomes 1.
    NkbeAllocator a(1000, std::nan(""));
    EXPECT_EQ(a.stats().tau, 1e-6);
    EXPECT_FALSE(a.add_fragment("nobody", "f", 0.5, 10));
    a.register_agent("x", 0.0, 0);
    a.register_agent("y", std::nan(""), 0);
    EXPECT_EQ(a.agents()[0].weight, 0.01);
    EXPECT_EQ(a.agents()[1].weight, 0.01);
    EXPECT_TRUE(a.add_fragment("x", "f", 1.7, 0));
    EXPECT_TRUE(a.add_fragment("x", "g", -3.0, 5));
    EXPECT_EQ(a.agents()[0].fragments[0].relevance, 1.0);
    EXPECT_EQ(a.agents()[0].fragments[0].token_cost, 1u);
    EXPECT_EQ(a.agents()[0].fragments[1].relevance, 0.0);
}

TEST(Nkbe, AllocationWithFragmentsStaysWithinTheBudgetAndItsFloors) {
    NkbeAllocator a(10000);
    a.register_agent("coder", 2.0, 1000);
    a.register_agent("reviewer", 1.0, 500);
    a.register_agent("planner", 1.0, 0);
    for (int i = 0; i < 40; ++i) {
        a.add_fragment("coder", "c" + std::to_string(i), 0.02 * i, 100 + 10 * i);
        a.add_fragment("reviewer", "r" + std::to_string(i), 0.9, 50);
    }
    auto out = a.allocate();
    ASSERT_EQ(out.size(), 3u);
    uint64_t total = 0;
    for (const auto& r : out) total += r.budget;
    // The total may go up to 3 over the 10000 budget.
    EXPECT_LE(total, 10000u + 3);
    EXPECT_GE(out[0].budget, 1000u);
    EXPECT_GE(out[1].budget, 500u);
    AllocatorStats st = a.stats();
    EXPECT_GT(st.last_lambda_star, 0.0);
    EXPECT_TRUE(std::isfinite(st.last_dual_gap));
}

TEST(Nkbe, ZeroIterationsKeepTheUpperPrice) {
    // With zero iterations lambda* stays at 10 * 2^30 / 2 = 5368709120.
    NkbeAllocator a(1000, 0.1, 1e-4, 0, 0);
    a.register_agent("a", 1.0, 0);
    a.register_agent("b", 1.0, 0);
    a.allocate();
    EXPECT_EQ(a.stats().last_lambda_star, 10.0 * std::pow(2.0, 30) / 2.0);
}

TEST(Nkbe, ReinforceReadsOnlyObjectsOfNumbers) {
    // Empty objects, non-objects, non-numeric values, a trailing comma or trailing text are all
    // refused, and the weight is left unchanged.
    const char* refused[] = {"{}", "", "not json", "[1, 2]", "{\"a\": \"x\"}", "{\"a\": null}", "{\"a\": 1,}",
                             "{\"a\": 1} x", "1", "{\"a\": true}"};
    for (const char* text : refused) {
        NkbeAllocator a;
        a.register_agent("a", 1.0, 0);
        EXPECT_FALSE(a.reinforce(text)) << text;
        EXPECT_EQ(a.agents()[0].weight, 1.0);
    }
}

TEST(Nkbe, ReinforceMovesWeightsAroundTheMeanReward) {
    NkbeAllocator a;
    a.register_agent("a", 1.0, 0);
    a.register_agent("b", 1.0, 0);
    // Registering "b" twice gives two entries, and a reward for "b" moves both.
    a.register_agent("b", 2.0, 0);
    a.register_agent("zero", 0.0, 0);
    // A single reward equals the mean, so nothing moves.
    EXPECT_TRUE(a.reinforce("{\"a\": 1.0}"));
    EXPECT_EQ(a.agents()[0].weight, 1.0);

    // The mean is 2, so "a" sits 1 above and moves up 1%, "b" sits 1 below and moves down 1%.
    // "ghost" matches no agent, and 0.01 is lifted to the 0.1 floor.
    EXPECT_TRUE(a.reinforce("{\"a\": 3, \"b\": 1, \"ghost\": 2, \"zero\": 2}"));
    EXPECT_DOUBLE_EQ(a.agents()[0].weight, 1.0 * (1 + 0.01 * 1.0));
    EXPECT_DOUBLE_EQ(a.agents()[1].weight, 1.0 * (1 - 0.01 * 1.0));
    EXPECT_DOUBLE_EQ(a.agents()[2].weight, 2.0 * (1 - 0.01 * 1.0));
    EXPECT_EQ(a.agents()[3].weight, 0.1);  // lifted to the floor

    // A repeated key keeps its last value.
    NkbeAllocator b(1000, 0.1, 1e-4, 30, 5, 1.0);
    // With the last "a" value of 2 and "c" at 0, the mean is 1: "a" becomes 1 * (1 + 1) = 2, and
    // "c" falls to 0, then is lifted to 0.1.
    b.register_agent("a", 1.0, 0);
    b.register_agent("c", 1.0, 0);
    EXPECT_TRUE(b.reinforce("{\"a\": 100, \"a\": 2, \"c\": 0}"));
    EXPECT_DOUBLE_EQ(b.agents()[0].weight, 2.0);
    EXPECT_EQ(b.agents()[1].weight, 0.1);

    // Huge rewards clamp; a NaN step keeps the weight.
    NkbeAllocator c(1000, 0.1, 1e-4, 30, 5, std::numeric_limits<double>::infinity());
    c.register_agent("a", 1.0, 0);
    c.register_agent("b", 1.0, 0);
    EXPECT_TRUE(c.reinforce("{\"a\": 1e308, \"b\": -1e308}"));
    EXPECT_EQ(c.agents()[0].weight, 10.0);
    EXPECT_EQ(c.agents()[1].weight, 0.1);
    // A lone reward has zero deviation, and zero times an infinite step is NaN, so the weight
    // stays 10.
    EXPECT_TRUE(c.reinforce("{\"a\": 1}"));
    EXPECT_EQ(c.agents()[0].weight, 10.0);
}

TEST(Nkbe, SigmoidAndSoftplusAtTheirEdges) {
    // Both functions saturate to exact values far from zero.
    EXPECT_EQ(sigmoid(0.0), 0.5);
    EXPECT_EQ(sigmoid(-1000.0), 0.0);
    EXPECT_EQ(sigmoid(1000.0), 1.0);
    EXPECT_EQ(softplus(21.0), 21.0);
    EXPECT_EQ(softplus(-21.0), 0.0);
    EXPECT_DOUBLE_EQ(softplus(0.0), std::log(2.0));
}

TEST(Nkbe, NanRelevanceNeverCrashes) {
    NkbeAllocator a(1000);
    a.register_agent("a", 1.0, 10);
    a.register_agent("b", 1.0, 10);
    // A NaN relevance still yields a result per agent, with floors kept.
    a.add_fragment("a", "f", std::nan(""), 10);
    auto out = a.allocate();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_GE(out[0].budget, 10u);
}

}  // namespace
}  // namespace corvane::nkbe
