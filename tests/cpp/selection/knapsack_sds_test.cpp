#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "base/number_format.h"
#include "selection/knapsack_sds.h"

namespace corvane::knapsack_sds {
namespace {

using R = FragmentResolution;
using Picks = std::vector<std::pair<uint64_t, FragmentResolution>>;

double capped(double s) { return 0.85 * std::tanh(s / 0.85); }

IosOptions semantic_only() {
    IosOptions o;
    o.weights = {0.0, 0.0, 1.0, 0.0};
    return o;
}

IosItem item(uint32_t tokens, double semantic, uint64_t simhash = 0, bool pinned = false) {
    IosItem it;
    it.token_count = tokens;
    it.semantic_score = semantic;
    it.simhash = simhash;
    it.is_pinned = pinned;
    return it;
}

TEST(Ios, EmptyList) {
    IosResult r = ios_select(std::span<const IosItem>{}, 1000, IosOptions{});
    EXPECT_TRUE(r.selected.empty());
    EXPECT_EQ(r.total_tokens, 0u);
    EXPECT_EQ(r.info_score, 0.0);
    EXPECT_EQ(r.diversity_score, 1.0);
}

TEST(Ios, ResolutionNamesAndReferenceCost) {
    EXPECT_EQ(resolution_name(R::Full), "full");
    EXPECT_EQ(resolution_name(R::Skeleton), "skeleton");
    EXPECT_EQ(resolution_name(R::Belief), "belief");
    EXPECT_EQ(resolution_name(R::Reference), "reference");
    std::pair<size_t, uint32_t> costs[] = {{0, 3}, {15, 3}, {16, 4}, {39, 9}, {40, 10}, {100000, 10}};
    for (auto [bytes, cost] : costs) EXPECT_EQ(reference_cost(bytes), cost) << bytes;
}

TEST(Ios, PinnedWithinHalfTheBudget) {
    // A 30 + B 20 pinned tokens are exactly half of 100 (and of 101): both in list order.
    for (uint32_t budget : {100u, 101u}) {
        std::vector<IosItem> items = {item(30, 0.3, 0, true), item(20, 0.6, 0xff, true), item(10, 0.5, 0xffff)};
        IosResult r = ios_select(items, budget, semantic_only());
        EXPECT_EQ(r.selected, (Picks{{0, R::Full}, {1, R::Full}, {2, R::Full}})) << budget;
        EXPECT_EQ(r.total_tokens, 60u);
        EXPECT_EQ(r.info_score, round_to(capped(0.3) + capped(0.6) + capped(0.5), 4));
        EXPECT_EQ(r.diversity_score, round_to(32.0 / 64 / 3, 4));
    }
}

TEST(Ios, PinnedOverHalfGoThroughTheSortedWalk) {
    // One token more than half: B (more relevant) first; A no longer fits
    // half and returns as a candidate worth five times its relevance; D has
    // relevance 0, overflows and never returns.
    for (uint32_t budget : {100u, 101u}) {
        std::vector<IosItem> items = {item(30, 0.3, 0, true), item(21, 0.6, 0, true), item(10, 0.5),
                                      item(5, 0.0, 0, true)};
        IosResult r = ios_select(items, budget, semantic_only());
        EXPECT_EQ(r.selected, (Picks{{1, R::Full}, {0, R::Full}, {2, R::Full}})) << budget;
        EXPECT_EQ(r.total_tokens, 61u);
        EXPECT_EQ(r.info_score, round_to(capped(0.6) + 5 * capped(0.3) + capped(0.5), 4));
    }
}

TEST(Ios, PinnedOnlySelectionReportsDiversityOne) {
    std::vector<IosItem> items = {item(10, 0.3, 0, true), item(10, 0.4, ~0ull, true), item(0, 0.9)};
    IosResult r = ios_select(items, 100, semantic_only());
    EXPECT_EQ(r.selected, (Picks{{0, R::Full}, {1, R::Full}}));
    EXPECT_EQ(r.total_tokens, 20u);
    EXPECT_EQ(r.info_score, round_to(capped(0.3) + capped(0.4), 4));
    EXPECT_EQ(r.diversity_score, 1.0);  // 64 bits apart, yet no greedy pass ran
    // Budget 0: a pinned fragment of 0 tokens fits half of it, and the budget is used.
    std::vector<IosItem> zero = {item(0, 0.3, 0, true), item(5, 0.9)};
    r = ios_select(zero, 0, semantic_only());
    EXPECT_EQ(r.selected, (Picks{{0, R::Full}}));
    EXPECT_EQ(r.diversity_score, 1.0);
}

// F1 (60 tokens) and F2 (70 tokens, skeleton of 20, 32 bits away) under 100:
// both fit whole in the first pass, so only whole forms compete; after F1,
// F2's cheaper forms do, damped by 1 - similarity = 0.5.
std::vector<IosItem> two_files() {
    IosItem f1 = item(60, 0.6, 0);
    f1.source_bytes = 40;
    IosItem f2 = item(70, 0.5, 0xffffffffull);
    f2.skeleton_token_count = 20;
    f2.source_bytes = 40;
    return {f1, f2};
}

TEST(Ios, CheaperFormsOnlyOnceTheWholeNoLongerFits) {
    std::vector<IosItem> items = two_files();
    IosResult r = ios_select(items, 100, semantic_only());
    EXPECT_EQ(r.selected, (Picks{{0, R::Full}, {1, R::Skeleton}}));
    EXPECT_EQ(r.total_tokens, 80u);
    EXPECT_EQ(r.info_score, round_to(capped(0.6) + 0.7 * capped(0.5), 4));
    EXPECT_EQ(r.diversity_score, 0.5);

    // Without multi-resolution only whole forms exist.
    IosOptions o = semantic_only();
    o.enable_multi_resolution = false;
    r = ios_select(items, 100, o);
    EXPECT_EQ(r.selected, (Picks{{0, R::Full}}));
    EXPECT_EQ(r.diversity_score, 1.0);

    // A belief cheaper than the skeleton wins the second pass.
    items[1].belief_token_count = 5;
    r = ios_select(items, 100, semantic_only());
    EXPECT_EQ(r.selected, (Picks{{0, R::Full}, {1, R::Belief}}));
    EXPECT_EQ(r.total_tokens, 65u);
}

TEST(Ios, CheaperFormsNeedASmallerCostAndTheMinimumRelevance) {
    IosItem f1 = item(60, 0.9, 0);
    IosItem f2 = item(70, 0.5, 0xffff);
    f2.skeleton_token_count = 70;  // not smaller than the whole: no skeleton
    std::vector<IosItem> items = {f1, f2};
    // The reference (value 0.15 x 0.4497 = 0.0675, 3 tokens) is what remains.
    IosResult r = ios_select(items, 100, semantic_only());
    EXPECT_EQ(r.selected, (Picks{{0, R::Full}, {1, R::Reference}}));
    EXPECT_EQ(r.total_tokens, 63u);
    IosOptions o = semantic_only();
    o.min_relevance = 0.07;
    r = ios_select(items, 100, o);
    EXPECT_EQ(r.selected, (Picks{{0, R::Full}}));
    // A whole form needs no minimum: with min_relevance 1 the whole F2 still
    // goes in when the budget takes it.
    o.min_relevance = 1.0;
    r = ios_select(items, 130, o);
    EXPECT_EQ(r.selected, (Picks{{0, R::Full}, {1, R::Full}}));
}

TEST(Ios, DiversitySwitchAndFloor) {
    // F2 has F1's fingerprint; after F1 only F2's reference fits.
    std::vector<IosItem> items = {item(60, 0.6, 42), item(50, 0.4, 42)};
    struct Case {
        bool diversity;
        double floor;
        Picks selected;
    } cases[] = {
        {true, 0.0, {{0, R::Full}}},  // d = 0: a score of 0 is never added
        {true, 0.1, {{0, R::Full}, {1, R::Reference}}},
        {true, 1.0, {{0, R::Full}, {1, R::Reference}}},
        {false, 0.0, {{0, R::Full}, {1, R::Reference}}},
    };
    for (const Case& c : cases) {
        IosOptions o = semantic_only();
        o.enable_diversity = c.diversity;
        o.diversity_floor = c.floor;
        IosResult r = ios_select(items, 100, o);
        EXPECT_EQ(r.selected, c.selected) << c.diversity << " " << c.floor;
        EXPECT_EQ(r.diversity_score, c.selected.size() == 2 ? 0.0 : 1.0);  // reported either way
    }
}

TEST(Ios, DampingSteersTheChoice) {
    // After A, B (like A) and C (far from A) cost the same and B is worth a
    // little more; diversity prefers C, and without it B wins.
    std::vector<IosItem> items = {item(50, 0.9, 0), item(40, 0.5, 1), item(40, 0.45, ~0ull)};
    IosOptions o = semantic_only();
    o.enable_multi_resolution = false;
    EXPECT_EQ(ios_select(items, 100, o).selected, (Picks{{0, R::Full}, {2, R::Full}}));
    o.enable_diversity = false;
    EXPECT_EQ(ios_select(items, 100, o).selected, (Picks{{0, R::Full}, {1, R::Full}}));
}

TEST(Ios, EqualScoresKeepTheValuePerTokenOrder) {
    std::vector<IosItem> items = {item(50, 0.5, 7), item(50, 0.5, 7), item(50, 0.5, 7)};
    IosOptions o = semantic_only();
    o.enable_multi_resolution = false;
    IosResult r = ios_select(items, 60, o);
    EXPECT_EQ(r.selected, (Picks{{0, R::Full}}));
    o.enable_multi_resolution = true;
    r = ios_select(items, 60, o);
    EXPECT_EQ(r.selected, (Picks{{0, R::Full}, {1, R::Reference}, {2, R::Reference}}));
    EXPECT_EQ(r.total_tokens, 56u);
}

TEST(Ios, ScoresThatAreNotNumbers) {
    std::vector<IosItem> items = {item(10, std::nan("")), item(10, INFINITY), item(10, 0.5)};
    items[1].recency_score = -INFINITY;  // inf - inf: no number
    IosOptions o;
    o.weights = {1.0, 0.0, 1.0, 0.0};
    for (uint32_t budget : {15u, 100u}) {
        IosResult r = ios_select(items, budget, o);
        EXPECT_EQ(r.selected, (Picks{{2, R::Full}})) << budget;
        EXPECT_EQ(ios_select_reference(items, budget, o), r);
    }
}

TEST(Ios, PinnedFragmentWithoutANumberForItsRelevance) {
    // A pinned fragment whose relevance is not a number is still taken when
    // the pinned fragments fit in half the budget, and adds nothing to
    // info_score; over half, the sorted walk leaves it out.
    const std::vector<IosItem> pinned = {item(10, std::nan(""), 0, true), item(10, 0.5, 0, true)};
    std::vector<IosItem> with_other = pinned;
    with_other.push_back(item(10, 0.5));
    struct Case {
        const char* what;
        std::vector<IosItem> items;
        uint32_t budget;
        Picks selected;
        double info;
    } cases[] = {
        {"within half, then the others", with_other, 100, {{0, R::Full}, {1, R::Full}, {2, R::Full}},
         round_to(2 * capped(0.5), 4)},
        {"within half, pinned only", pinned, 40, {{0, R::Full}, {1, R::Full}}, round_to(capped(0.5), 4)},
        {"over half: the sorted walk", with_other, 30, {{1, R::Full}, {2, R::Full}}, round_to(2 * capped(0.5), 4)},
    };
    for (const Case& c : cases) {
        IosResult r = ios_select(c.items, c.budget, semantic_only());
        EXPECT_EQ(r.selected, c.selected) << c.what;
        EXPECT_EQ(r.info_score, c.info) << c.what;
        EXPECT_EQ(ios_select_reference(c.items, c.budget, semantic_only()), r) << c.what;
    }
}

TEST(Ios, FragmentFormReadsTheRecords) {
    std::vector<ContextFragment> fragments(2);
    for (int i = 0; i < 2; ++i) {
        fragments[i].fragment_id = "f" + std::to_string(i);
        fragments[i].token_count = 50;
        fragments[i].semantic_score = 0.5;
        fragments[i].source = "src/module/file.py";
        fragments[i].simhash = i == 0 ? 0 : ~0ull;
    }
    fragments[1].skeleton_token_count = 10;
    StringMap<double> m{{"f1", 2.0}};
    IosResult r = ios_select(fragments, 60, m, true, true, 0.7, 0.5, 0.15, {0, 0, 1, 0}, 0.1, 0.05);
    // f1's multiplier makes it the first pick; f0 then enters as its reference (18 bytes: 4 tokens).
    EXPECT_EQ(r.selected, (Picks{{1, R::Full}, {0, R::Reference}}));
    EXPECT_EQ(r.total_tokens, 54u);
    std::vector<IosItem> items = ios_items_of(fragments, m);
    EXPECT_EQ(items[1].multiplier, 2.0);
    EXPECT_EQ(items[1].skeleton_token_count, 10u);
    EXPECT_EQ(items[0].source_bytes, 18u);
}

// The heap-driven passes and the plain ones agree exactly, including ties,
// near-duplicate fingerprints, floors above 1 and mid-selection wake-ups of
// cheaper forms.
TEST(Ios, FastMatchesReference) {
    std::mt19937_64 rng(1402);
    const double floors[] = {0.0, 0.1, 0.5, 1.0, 1.5};
    for (int round = 0; round < 1500; ++round) {
        size_t n = round < 1480 ? 1 + rng() % 40 : 200 + rng() % 400;
        std::vector<uint64_t> pool;
        for (int k = 0; k < 6; ++k) pool.push_back(rng());
        std::vector<IosItem> items;
        for (size_t i = 0; i < n; ++i) {
            // The last rounds spread token counts over several bytes.
            uint32_t spread = round >= 1490 ? 70000 : 200;
            IosItem it = item(static_cast<uint32_t>(rng() % 9 == 0 ? rng() % 3 : 5 + rng() % spread),
                              static_cast<double>(rng() % 6) / 5.0);
            it.recency_score = static_cast<double>(rng() % 3) / 2.0;
            it.is_pinned = rng() % 8 == 0;
            it.simhash = pool[rng() % pool.size()] ^ (rng() % 2 ? uint64_t{1} << (rng() % 64) : 0);
            if (rng() % 2) it.skeleton_token_count = static_cast<uint32_t>(rng() % 120);
            if (rng() % 3 == 0) it.belief_token_count = static_cast<uint32_t>(rng() % 60);
            it.source_bytes = rng() % 50;
            if (rng() % 5 == 0) it.multiplier = static_cast<double>(rng() % 4) / 2.0;
            items.push_back(it);
        }
        IosOptions o;
        o.weights = {0.3, 0.0, 0.7, 0.0};
        o.enable_diversity = rng() % 4 != 0;
        o.enable_multi_resolution = rng() % 4 != 0;
        o.diversity_floor = floors[rng() % 5];
        o.min_relevance = rng() % 2 ? 0.05 : 0.0;
        uint32_t budget = static_cast<uint32_t>(rng() % (n * (round >= 1490 ? 20000 : 60) + 1));
        IosResult fast = ios_select(items, budget, o);
        IosResult plain = ios_select_reference(items, budget, o);
        ASSERT_EQ(fast.selected, plain.selected) << "round " << round;
        EXPECT_EQ(fast, plain) << "round " << round;
        // With the relevance computed by the caller.
        std::vector<double> relevance;
        for (const IosItem& it : items) relevance.push_back(knapsack::capped_relevance(it, o.weights));
        EXPECT_EQ(ios_select(items, budget, o, relevance), plain) << "round " << round;
    }
}

}  // namespace
}  // namespace corvane::knapsack_sds
