#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

#include "selection/knapsack.h"
#include "selection/knapsack_sort.h"

namespace corvane::knapsack {
namespace {

using Positions = std::vector<uint64_t>;

// Only the semantic score counts, so an item's capped relevance is
// 0.85 * tanh(s / 0.85).
const Weights kSemantic{0.0, 0.0, 1.0, 0.0};

Item item(uint32_t tokens, double semantic, bool pinned = false) {
    Item it;
    it.token_count = tokens;
    it.is_pinned = pinned;
    it.semantic_score = semantic;
    return it;
}

double capped(double s) { return 0.85 * std::tanh(s / 0.85); }

std::vector<Candidate> hard_candidates(std::span<const Item> items, const Weights& w = kSemantic) {
    std::vector<Candidate> out;
    for (size_t i = 0; i < items.size(); ++i) {
        double s = capped_relevance(items[i], w);
        if (!items[i].is_pinned && items[i].token_count > 0 && s > 0) out.push_back({i, s});
    }
    return out;
}

TEST(Knapsack, EmptyList) {
    KnapsackResult r = knapsack_optimize(std::span<const Item>{}, 1000, Weights{}, 0.0);
    EXPECT_EQ(r, KnapsackResult{});
    EXPECT_EQ(r.method, "empty");
    r = knapsack_optimize(std::span<const Item>{}, 1000, Weights{}, 1.0);
    EXPECT_EQ(r.method, "empty");
}

TEST(Knapsack, PinnedOnly) {
    struct Case {
        const char* what;
        std::vector<Item> items;
        uint32_t budget;
        Positions selected;
        uint32_t tokens;
    } cases[] = {
        {"only pinned", {item(10, 0.5, true), item(20, 0.2, true)}, 1000, {0, 1}, 30},
        {"pinned reach the budget", {item(60, 0.5, true), item(5, 0.9), item(40, 0.1, true)}, 100, {0, 2}, 100},
        {"pinned exceed the budget", {item(5, 0.9), item(600, 0.5, true)}, 100, {1}, 600},
        {"budget 0", {item(5, 0.9), item(0, 0.5, true)}, 0, {1}, 0},
    };
    for (const Case& c : cases) {
        KnapsackResult r = knapsack_optimize(c.items, c.budget, kSemantic, 0.0);
        EXPECT_EQ(r.method, "pinned_only") << c.what;
        EXPECT_EQ(r.selected, c.selected) << c.what;
        EXPECT_EQ(r.total_tokens, c.tokens) << c.what;
        double value = 0;
        for (uint64_t i : c.selected) value += capped(c.items[i].semantic_score);
        EXPECT_DOUBLE_EQ(r.total_value, value) << c.what;
        EXPECT_EQ(r.lambda, 0.0);
        EXPECT_EQ(r.dual_gap, 0.0);
        // Soft mode shortcuts the same way.
        EXPECT_EQ(knapsack_optimize(c.items, c.budget, kSemantic, 1.0).selected, c.selected) << c.what;
    }
}

TEST(Knapsack, TokenSumsDoNotWrap) {
    // Pinned tokens add up to 2^32 + 2: a 32-bit sum would wrap to 2 and leave
    // budget to the unpinned fragment.
    std::vector<Item> items = {item(0x80000001u, 0.5, true), item(0x80000001u, 0.5, true), item(1, 0.9)};
    KnapsackResult r = knapsack_optimize(items, std::numeric_limits<uint32_t>::max(), kSemantic, 0.0);
    EXPECT_EQ(r.method, "pinned_only");
    EXPECT_EQ(r.selected, (Positions{0, 1}));
    EXPECT_EQ(r.total_tokens, std::numeric_limits<uint32_t>::max());  // held, not wrapped

    // Small items (below the granule of 4294967 tokens) of a huge budget:
    // their sum passes 2^32.
    std::vector<Item> small(1100, item(4'000'000, 0.5));
    r = knapsack_optimize(small, std::numeric_limits<uint32_t>::max(), kSemantic, 0.0);
    EXPECT_EQ(r.method, "exact_dp");
    EXPECT_EQ(r.total_tokens, std::numeric_limits<uint32_t>::max());
    EXPECT_EQ(r.selected.size(), 1100u);
}

TEST(Knapsack, NoCandidates) {
    struct Case {
        const char* what;
        std::vector<Item> items;
        Weights weights;
    } cases[] = {
        {"scores 0", {item(10, 0.0), item(10, 0.0), item(5, 0.3, true)}, kSemantic},
        {"tokens 0", {item(0, 0.6), item(5, 0.3, true)}, kSemantic},
        {"weights sum to 0", {item(10, 0.6), item(5, 0.3, true)}, Weights{0, 0, 0, 0}},
        {"negative scores", {item(10, -0.6), item(5, 0.3, true)}, kSemantic},
        {"NaN score", {item(10, std::nan("")), item(5, 0.3, true)}, kSemantic},
    };
    for (const Case& c : cases) {
        size_t pinned = c.items.size() - 1;
        KnapsackResult hard = knapsack_optimize(c.items, 1000, c.weights, 0.0);
        EXPECT_EQ(hard.method, "exact_dp") << c.what;
        EXPECT_EQ(hard.selected, Positions{pinned}) << c.what;
        EXPECT_EQ(hard.total_tokens, 5u);
        double value = c.weights.sum() == 0 ? 0.0 : capped(0.3);
        EXPECT_DOUBLE_EQ(hard.total_value, value) << c.what;
        KnapsackResult soft = knapsack_optimize(c.items, 1000, c.weights, 0.5);
        EXPECT_EQ(soft.method, "soft_bisection") << c.what;
        EXPECT_EQ(soft.selected, Positions{pinned}) << c.what;
    }
}

TEST(Knapsack, ExactBeatsGreedyWithItsPickOrder) {
    // A has the best density but leaves room for nothing else; B and C together are worth more.
    std::vector<Item> items = {item(6, 0.6), item(5, 0.45), item(5, 0.45), item(3, 0.2, true)};
    KnapsackResult r = knapsack_optimize(items, 13, kSemantic, 0.0);
    EXPECT_EQ(r.method, "exact_dp");
    EXPECT_EQ(r.selected, (Positions{2, 1, 3}));  // traceback order (last table item first), then the pinned
    EXPECT_EQ(r.total_tokens, 13u);
    EXPECT_DOUBLE_EQ(r.total_value, 2 * capped(0.45) + capped(0.2));

    std::vector<Candidate> cands = hard_candidates(items);
    EXPECT_EQ(knapsack_greedy(cands, items, 10), Positions{0});
    EXPECT_EQ(exact_pick_reference(cands, items, 10), (Positions{2, 1}));
}

TEST(Knapsack, ExactMethodLimit) {
    for (size_t n : {size_t{2000}, size_t{2001}}) {
        std::vector<Item> items(n, item(10, 0.3));
        KnapsackResult r = knapsack_optimize(items, 5000, kSemantic, 0.0);
        EXPECT_EQ(r.method, n == 2000 ? "exact_dp" : "greedy_approx");
        EXPECT_EQ(r.total_tokens, 5000u);
        EXPECT_EQ(r.selected.size(), 500u);
    }
    // Fragments that are no candidates do not count towards the limit.
    std::vector<Item> items(2000, item(10, 0.3));
    items.push_back(item(10, 0.0));
    items.push_back(item(10, 0.3, true));
    EXPECT_EQ(knapsack_optimize(items, 5000, kSemantic, 0.0).method, "exact_dp");
}

TEST(Knapsack, TemperatureChoosesTheMode) {
    std::vector<Item> items = {item(10, 0.5), item(10, 0.4)};
    EXPECT_EQ(knapsack_optimize(items, 15, kSemantic, 0.0499).method, "exact_dp");
    EXPECT_EQ(knapsack_optimize(items, 15, kSemantic, 0.05).method, "soft_bisection");
    EXPECT_EQ(knapsack_optimize(items, 15, kSemantic, std::nan("")).method, "exact_dp");
}

TEST(Knapsack, Granularity) {
    struct Case {
        const char* what;
        std::vector<Item> items;
        uint32_t budget;
        Positions selected;
        uint32_t tokens;
    } cases[] = {
        // g = 1 below 2000: a 2000-token candidate weighs more than the capacity.
        {"1999: 2000 tokens dropped", {item(2000, 0.5), item(1, 0.1)}, 1999, {1}, 1},
        {"1999: 1999 tokens fit", {item(1999, 0.5)}, 1999, {0}, 1999},
        // g = 2 at 2000: a 1-token candidate is a small item, taken untested;
        // the 2000-token one has weight 1000 > floor(1999 / 2).
        {"2000: small item", {item(2000, 0.5), item(1, 0.1)}, 2000, {1}, 1},
        // Weights round down: 2001 tokens weigh 1000 granules and are picked.
        {"2000: weights round down", {item(2001, 0.5)}, 2000, {0}, 2001},
        {"2000: 2002 tokens dropped", {item(2002, 0.5)}, 2000, {}, 0},
    };
    for (const Case& c : cases) {
        KnapsackResult r = knapsack_optimize(c.items, c.budget, kSemantic, 0.0);
        EXPECT_EQ(r.method, "exact_dp") << c.what;
        EXPECT_EQ(r.selected, c.selected) << c.what;
        EXPECT_EQ(r.total_tokens, c.tokens) << c.what;
    }
}

TEST(Knapsack, SmallItemsReachingTheBudgetSkipTheTable) {
    // g = 4: items of 3 tokens are small; 1500 of them reach 4000 on their own.
    std::vector<Item> items(1500, item(3, 0.1));
    items.push_back(item(100, 0.9));
    items.push_back(item(7, 0.1, true));
    KnapsackResult r = knapsack_optimize(items, 4007, kSemantic, 0.0);
    EXPECT_EQ(r.method, "exact_dp");
    ASSERT_EQ(r.selected.size(), 1501u);
    for (uint64_t i = 0; i < 1500; ++i) EXPECT_EQ(r.selected[i], i);
    EXPECT_EQ(r.selected.back(), 1501u);
    EXPECT_EQ(r.total_tokens, 4507u);  // over budget, as the method allows
}

TEST(Knapsack, EqualValuesKeepTheFirstItem) {
    std::vector<Item> items = {item(10, 0.4), item(10, 0.4), item(10, 0.4)};
    EXPECT_EQ(knapsack_optimize(items, 15, kSemantic, 0.0).selected, Positions{0});
    EXPECT_EQ(knapsack_optimize(items, 25, kSemantic, 0.0).selected, (Positions{1, 0}));
}

TEST(Knapsack, GreedyWalk) {
    // Densities: A 0.1, B 0.09, C 0.08, D 0.07, E (0 tokens) lowest.
    std::vector<Item> items = {item(5, 0), item(8, 0), item(3, 0), item(2, 0), item(0, 0)};
    std::vector<Candidate> cands = {{0, 0.5}, {1, 0.72}, {2, 0.24}, {3, 0.14}, {4, 0.0}};
    // A fits, B is skipped, C and D still fit; the budget is then used
    // exactly and the walk stops before E.
    EXPECT_EQ(knapsack_greedy(cands, items, 10), (Positions{0, 2, 3}));
    EXPECT_EQ(knapsack_greedy(cands, items, 0), Positions{});
    EXPECT_EQ(knapsack_greedy(cands, items, 100), (Positions{0, 1, 2, 3, 4}));
    // A score that is not a number ranks after every number and never breaks the sort.
    std::vector<Candidate> nan = {{0, std::nan("")}, {1, 0.72}, {2, std::nan("")}, {3, 0.14}};
    EXPECT_EQ(knapsack_greedy(nan, items, 13), (Positions{1, 3, 2}));
    // The fragment form reads token counts from the records.
    std::vector<ContextFragment> fragments(2);
    fragments[0].token_count = 4;
    fragments[1].token_count = 2;
    EXPECT_EQ(knapsack_greedy(std::vector<Candidate>{{0, 1.0}, {1, 1.0}}, fragments, 3), Positions{1});
}

// Ten candidates of 100 tokens and weighted sum 0.5 at temperature 0.05:
// the price that brings the expected tokens to J = 300 solves
// 1000 * sigma((0.5 - 100 * lambda) / 0.05) = 300.
TEST(Knapsack, SoftBisection) {
    std::vector<Item> items(10, item(100, 0.5));
    items.push_back(item(50, 0.2, true));
    KnapsackResult r = knapsack_optimize(items, 350, kSemantic, 0.05);
    EXPECT_EQ(r.method, "soft_bisection");
    double expected = (0.5 + 0.05 * std::log(0.7 / 0.3)) / 100.0;
    EXPECT_NEAR(r.lambda, expected, 1e-9);
    EXPECT_EQ(r.selected, (Positions{0, 1, 2, 10}));  // equal probabilities: candidate order
    EXPECT_EQ(r.total_tokens, 350u);
    EXPECT_DOUBLE_EQ(r.total_value, 3 * capped(0.5) + capped(0.2));  // capped relevance, not soft scores
    // The gap of the dual bound: lambda J + sum tau softplus(x) - sum over picks of p * score.
    double x = (0.5 - r.lambda * 100) / 0.05;
    double p = 1 / (1 + std::exp(-x));
    double gap = r.lambda * 300 + 10 * 0.05 * std::log(1 + std::exp(x)) - 3 * p * 0.5;
    EXPECT_NEAR(r.dual_gap, gap, 1e-9);
    EXPECT_GE(r.dual_gap, 0.0);

    std::vector<Candidate> cands;
    for (uint64_t i = 0; i < 10; ++i) cands.push_back({i, 0.5});
    EXPECT_EQ(compute_lambda_star(cands, items, 300, 0.05), r.lambda);
    EXPECT_EQ(compute_lambda_star(cands, items, 300, 0.0499), 0.0);
    EXPECT_EQ(compute_lambda_star(cands, items, 0, 0.05), 0.0);
    EXPECT_EQ(compute_lambda_star({}, items, 300, 0.05), 0.0);
}

// The dual gap to the last bit, from the soft method's own terms: softplus
// is ln(1 + e^x) (x above 20: x itself), summed in candidate order after
// lambda J, less the picks' p * score in pick order. Computed with
// log1p(e^x) instead, the gap differs in the last bit in some of these cases.
TEST(Knapsack, SoftDualGapToTheLastBit) {
    auto sigma = [](double x) {
        x = std::clamp(x, -500.0, 500.0);
        return x >= 0 ? 1 / (1 + std::exp(-x)) : std::exp(x) / (1 + std::exp(x));
    };
    std::mt19937 rng(31);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int bisected = 0, differs = 0;
    for (int round = 0; round < 400; ++round) {
        std::vector<Item> items;
        for (int i = 1 + static_cast<int>(rng() % 12); i > 0; --i)
            items.push_back(item(1 + static_cast<uint32_t>(rng() % 200), unit(rng), rng() % 6 == 0));
        const uint32_t budget = static_cast<uint32_t>(rng() % 600);
        const double tau = 0.05 + unit(rng);
        KnapsackResult r = knapsack_optimize(items, budget, kSemantic, tau);
        if (r.method != "soft_bisection" || r.lambda == 0.0) continue;
        ++bisected;
        uint32_t pinned = 0;
        std::vector<size_t> cands;
        for (size_t i = 0; i < items.size(); ++i) {
            if (items[i].is_pinned)
                pinned += items[i].token_count;
            else if (items[i].semantic_score > 0)
                cands.push_back(i);
        }
        auto x_of = [&](size_t i) { return (items[i].semantic_score - r.lambda * items[i].token_count) / tau; };
        double v = 0;
        for (uint64_t i : r.selected)
            if (!items[i].is_pinned) v += sigma(x_of(i)) * items[i].semantic_score;
        double dual = r.lambda * (budget - pinned), dual_log1p = dual;
        for (size_t i : cands) {
            double x = x_of(i);
            dual += tau * (x > 20 ? x : std::log(1 + std::exp(x)));
            dual_log1p += tau * (x > 20 ? x : std::log1p(std::exp(x)));
        }
        EXPECT_EQ(r.dual_gap, std::max(dual - v, 0.0)) << round;
        differs += std::max(dual_log1p - v, 0.0) != std::max(dual - v, 0.0);
    }
    EXPECT_GT(bisected, 100);
    EXPECT_GT(differs, 0);
}

TEST(Knapsack, SoftEverythingFitsInExpectation) {
    // At a high temperature each candidate counts about half its tokens:
    // E(0) = 10 <= 15 takes both, 20 tokens in all.
    std::vector<Item> items = {item(10, 0.01), item(10, 0.01)};
    KnapsackResult r = knapsack_optimize(items, 15, kSemantic, 100.0);
    EXPECT_EQ(r.method, "soft_bisection");
    EXPECT_EQ(r.selected, (Positions{0, 1}));
    EXPECT_EQ(r.total_tokens, 20u);
    EXPECT_EQ(r.lambda, 0.0);
    EXPECT_EQ(r.dual_gap, 0.0);
    std::vector<Candidate> cands = {{0, 0.01}, {1, 0.01}};
    EXPECT_EQ(compute_lambda_star(cands, items, 15, 100.0), 0.0);
}

TEST(Knapsack, SoftFallsBackToGreedy) {
    // At temperature 1e20 even 60 doublings of the price leave every
    // probability near one half: E stays above J = 40 and the greedy pick
    // answers, still under the soft method's name.
    std::vector<Item> items;
    for (int i = 0; i < 100; ++i) items.push_back(item(1, 0.5 + 0.001 * i));
    KnapsackResult r = knapsack_optimize(items, 40, kSemantic, 1e20);
    EXPECT_EQ(r.method, "soft_bisection");
    EXPECT_EQ(r.lambda, 0.0);
    EXPECT_EQ(r.dual_gap, 0.0);
    ASSERT_EQ(r.selected.size(), 40u);
    for (uint64_t k = 0; k < 40; ++k) EXPECT_EQ(r.selected[k], 99 - k);  // densest first
    std::vector<Candidate> cands;
    for (uint64_t i = 0; i < 100; ++i) cands.push_back({i, 0.5 + 0.001 * i});
    EXPECT_EQ(compute_lambda_star(cands, items, 40, 1e20), 0.0);
}

TEST(Knapsack, SoftScoresUseTheMultiplierFloorAndRawSum) {
    // Soft scores are max(m, 0.01) x the raw weighted sum: a multiplier of 0
    // still leaves a candidate, whose capped relevance (with m = 0) is 0.
    Item a = item(10, 0.5);
    a.multiplier = 0.0;
    Item b = item(10, 0.5);
    KnapsackResult r = knapsack_optimize(std::vector<Item>{a, b}, 100, kSemantic, 0.5);
    EXPECT_EQ(r.selected, (Positions{0, 1}));
    EXPECT_DOUBLE_EQ(r.total_value, capped(0.5));
}

TEST(Knapsack, FragmentFormLooksUpMultipliers) {
    std::vector<ContextFragment> fragments(3);
    for (int i = 0; i < 3; ++i) {
        fragments[i].fragment_id = "f" + std::to_string(i);
        fragments[i].token_count = 10;
        fragments[i].semantic_score = 0.4;
    }
    StringMap<double> m{{"f1", 2.0}, {"f2", 0.5}};
    KnapsackResult r = knapsack_optimize(fragments, 10, kSemantic, m, 0.0);
    EXPECT_EQ(r.selected, Positions{1});
    EXPECT_DOUBLE_EQ(r.total_value, 0.85 * std::tanh(2.0 * 0.4 / 0.85));
    std::vector<Item> items = items_of(fragments, m);
    EXPECT_EQ(items[0].multiplier, 1.0);
    EXPECT_EQ(items[1].multiplier, 2.0);
    EXPECT_EQ(items[2].multiplier, 0.5);
    // The default weights divide by their total: all scores 0.5 give 0.85 tanh(0.5 / 0.85).
    Item all = item(1, 0.5);
    all.recency_score = all.frequency_score = all.entropy_score = 0.5;
    EXPECT_DOUBLE_EQ(capped_relevance(all, Weights{}), capped(0.5));
}

// The knapsack's relevance over its light records is the fragment model's
// soft cap, bit for bit.
TEST(Knapsack, CappedRelevanceIsTheFragmentSoftCap) {
    std::mt19937_64 rng(101);
    std::uniform_real_distribution<double> u(-0.5, 2.0);
    for (int i = 0; i < 1000; ++i) {
        ContextFragment f;
        f.recency_score = u(rng);
        f.frequency_score = u(rng);
        f.semantic_score = u(rng);
        f.entropy_score = u(rng);
        Weights w{u(rng), u(rng), u(rng), u(rng)};
        if (i % 10 == 0) w = Weights{0, 0, 0, 0};
        double m = u(rng);
        StringMap<double> multipliers{{f.fragment_id, m}};
        Item it = items_of(std::span<const ContextFragment>(&f, 1), multipliers)[0];
        double expected = fragment::compute_relevance(f, w.recency, w.frequency, w.semantic, w.entropy, m);
        EXPECT_EQ(capped_relevance(it, w), expected);
    }
}

// The exact method by its plain steps, the fast one, and an exhaustive
// search agree; the fast path is the one knapsack_optimize runs.
TEST(Knapsack, ExactMatchesReference) {
    std::mt19937_64 rng(14);
    for (int round = 0; round < 300; ++round) {
        size_t n = round < 200 ? 1 + rng() % 40 : 1 + rng() % 2000;
        uint32_t budget = static_cast<uint32_t>(rng() % (round % 3 == 0 ? 1999 : 60000)) + 1;
        std::vector<Item> items;
        for (size_t i = 0; i < n; ++i) {
            uint32_t tokens = static_cast<uint32_t>(rng() % 7 == 0 ? rng() % 4 : 50 + rng() % 4000);
            // Coarse scores make equal values common.
            items.push_back(item(tokens, static_cast<double>(rng() % 9) / 8.0, rng() % 10 == 0));
        }
        std::vector<Candidate> cands = hard_candidates(items);
        EXPECT_EQ(exact_pick(cands, items, budget), exact_pick_reference(cands, items, budget))
            << "round " << round;
    }
    // Exhaustive search over small sets at granularity 1 with no small items.
    for (int round = 0; round < 200; ++round) {
        size_t n = 1 + rng() % 12;
        uint32_t budget = 1 + static_cast<uint32_t>(rng() % 60);
        std::vector<Item> items;
        for (size_t i = 0; i < n; ++i)
            items.push_back(item(1 + static_cast<uint32_t>(rng() % 20), static_cast<double>(1 + rng() % 50) / 50.0));
        std::vector<Candidate> cands = hard_candidates(items);
        auto value = [&](const Positions& picks) {
            int64_t v = 0;
            uint64_t t = 0;
            for (uint64_t p : picks) {
                v += static_cast<int64_t>(capped(items[p].semantic_score) * 10000.0);
                t += items[p].token_count;
            }
            return t <= budget ? v : -1;
        };
        int64_t best = 0;
        for (uint32_t mask = 0; mask < (1u << n); ++mask) {
            Positions picks;
            for (size_t i = 0; i < n; ++i)
                if (mask >> i & 1) picks.push_back(i);
            best = std::max(best, value(picks));
        }
        EXPECT_EQ(value(knapsack_optimize(items, budget, kSemantic, 0.0).selected), best) << "round " << round;
    }
}

constexpr detail::EstimateForm kForms[] = {detail::EstimateForm::Lanes4, detail::EstimateForm::Avx2,
                                           detail::EstimateForm::Avx512};

// Each form of the soft method's estimate, forced where the processor runs
// it (the others are skipped), lies within the method's margin of the sum
// computed term by term, and marks sums with a term that is not a number.
TEST(Knapsack, EstimateFormsAgreeWithThePlainSum) {
    auto sigma = [](double x) {
        x = std::clamp(x, -500.0, 500.0);
        if (x >= 0) return 1.0 / (1.0 + std::exp(-x));
        double e = std::exp(x);
        return e / (1.0 + e);
    };
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (detail::EstimateForm form : kForms) {
        if (!detail::estimate_form_runs(form)) {
            std::printf("estimate form %d: not run by this processor, skipped\n", static_cast<int>(form));
            continue;
        }
        for (size_t n : {0, 1, 3, 4, 7, 8, 9, 17, 100, 1001, 12000}) {
            std::vector<double> score(n), tokens(n);
            for (size_t i = 0; i < n; ++i) {
                score[i] = u(rng) * 3.0;
                tokens[i] = static_cast<double>(1 + rng() % 3000);
            }
            for (double lambda : {0.0, 1e-4, 0.003, 0.05, 2.0}) {
                for (double tau : {0.05, 2.0, 9.0}) {
                    double plain = 0.0;
                    for (size_t i = 0; i < n; ++i) plain += sigma((score[i] - lambda * tokens[i]) / tau) * tokens[i];
                    bool bad = false;
                    std::optional<double> e = detail::estimate_expected_tokens(form, score, tokens, lambda, 1.0 / tau, bad);
                    ASSERT_TRUE(e);
                    EXPECT_FALSE(bad);
                    double margin = plain * (static_cast<double>(n + 64) * 0x1p-49 + 1e-11);
                    EXPECT_LE(std::abs(*e - plain), margin / 2) << static_cast<int>(form) << " n " << n;
                }
            }
            if (n == 0) continue;
            score[n - 1] = std::numeric_limits<double>::quiet_NaN();
            bool bad = false;
            detail::estimate_expected_tokens(form, score, tokens, 0.01, 0.5, bad);
            EXPECT_TRUE(bad) << static_cast<int>(form) << " n " << n;
        }
    }
    EXPECT_TRUE(detail::estimate_form_runs(detail::EstimateForm::Lanes4));
}

// The soft price decided from estimated sums equals the one computed term by
// term: random sets of many sizes and temperatures, sums that meet the
// budget exactly (left to the plain sum), and scores or temperatures that
// are not finite.
TEST(Knapsack, SoftPriceMatchesReference) {
    std::mt19937_64 rng(21);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
    auto both = [&](const std::vector<Candidate>& cands, const std::vector<Item>& items, uint32_t budget, double t) {
        double fast = compute_lambda_star(cands, items, budget, t);
        double plain = compute_lambda_star_reference(cands, items, budget, t);
        EXPECT_TRUE(same(fast, plain)) << fast << " " << plain;
        // Each form of the estimate, forced where the processor has it.
        for (detail::EstimateForm form : kForms) {
            if (std::optional<double> forced = detail::compute_lambda_star_with(form, cands, items, budget, t)) {
                EXPECT_TRUE(same(*forced, plain)) << static_cast<int>(form) << ": " << *forced << " " << plain;
            }
        }
    };
    for (int round = 0; round < 300; ++round) {
        size_t n = 1 + rng() % (round < 250 ? 300 : 12000);
        std::vector<Item> items;
        std::vector<Candidate> cands;
        for (size_t i = 0; i < n; ++i) {
            items.push_back(item(1 + static_cast<uint32_t>(rng() % (rng() % 5 == 0 ? 20 : 3000)), u(rng)));
            cands.push_back({i, u(rng) * (round % 4 == 0 ? 40.0 : 1.2)});
        }
        const double temps[] = {0.05, 0.3, 2.0, 9.0, 1e4};
        both(cands, items, 1 + static_cast<uint32_t>(rng() % (n * 700)), temps[round % 5]);
    }
    // Every probability 1 at price 0: the expected tokens equal the budget.
    std::vector<Item> items = {item(100, 1), item(250, 1), item(7, 1)};
    std::vector<Candidate> cands = {{0, 5000}, {1, 5000}, {2, 5000}};
    for (uint32_t budget : {356u, 357u, 358u}) both(cands, items, budget, 0.05);
    EXPECT_EQ(compute_lambda_star(cands, items, 357, 0.05), 0.0);
    // Scores and temperatures that are not finite.
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    for (double bad : {inf, -inf, nan}) {
        std::vector<Candidate> odd = {{0, 0.5}, {1, bad}, {2, 0.2}};
        both(odd, items, 100, 2.0);
        both(cands, items, 100, bad);
    }
}

// The radix sort by order keys gives the stable comparison sort's order of
// scores: highest first, NaN last, both zeros equal, ties in input order.
TEST(Knapsack, KeySortMatchesAStableComparisonSort) {
    std::mt19937_64 rng(3);
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const double odd[] = {nan, -nan, inf, -inf, 0.0, -0.0, 1e-310, -1e-310, 0.5, 0.5, 2.0, -3.0};
    for (int round = 0; round < 200; ++round) {
        size_t n = rng() % 3000;
        std::vector<std::pair<double, size_t>> items;
        for (size_t i = 0; i < n; ++i) {
            double x = rng() % 4 == 0 ? odd[rng() % std::size(odd)]
                                      : static_cast<double>(rng() % (round % 2 ? 50 : 1'000'000)) / 7.0 - 10.0;
            items.emplace_back(x, i);
        }
        std::vector<std::pair<double, size_t>> want = items;
        std::stable_sort(want.begin(), want.end(),
                         [](const auto& a, const auto& b) { return ranks_before(a.first, b.first); });
        std::vector<uint64_t> keys;
        for (const auto& it : items) keys.push_back(order_key(it.first));
        stable_sort_by_keys_desc(items, keys);
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(items[i].second, want[i].second) << "round " << round << " at " << i;
    }
}

}  // namespace
}  // namespace corvane::knapsack
