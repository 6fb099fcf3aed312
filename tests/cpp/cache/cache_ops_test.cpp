/*
 * Exercises EgscCache through the helpers of cache_testing.h: key_of and plain_key for the exact
 * key, store for admission, and EgscCacheTestAccess::entry to set an entry's quality, hits or
 * cascade count directly. A store passes the entropy gate and the frequency test and gets a slot;
 * a lookup then finds it by exact key, or among simhash candidates filtered by Hamming distance,
 * Jaccard similarity of the id sets and quality. Feedback, weighted invalidation, gc and the shift
 * detector then change the entry's quality and the cache's learned state. Several tests replay
 * random operations against plain models: plain_key, find_victim_reference, and an LSH index
 * rebuilt from the slot list. The expected numbers rest on the defaults seen here: a Jaccard floor
 * of 0.7, a quality floor of 0.15, a Hamming threshold of 8 and a gate prior of 2 and 2.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include "cache/cache.h"
#include "cache_testing.h"
#include "signals/dedup.h"
#include "signals/lsh.h"

namespace corvane::cache {
namespace {

using namespace testing;
using Kind = CacheLookup::Kind;

// Each case compares the memoised key with plain_key over edge inputs: an empty query and id list,
// duplicate and unordered ids, an empty id, bytes that are not UTF-8, and the largest budget.
TEST(CacheKey, BytesOfTheKey) {
    EgscCache c;
    struct Case {
        const char* query;
        Ids ids;
        uint32_t budget;
    } cases[] = {
        {"", {}, 0},
        {"fix the bug", {"f1", "f2"}, 4000},
        {"fix the bug", {"ab"}, 1},
        {"fix the bug", {"a", "b"}, 1},
        {"q", {"b", "a", "ab", "a"}, 256},
        {"ünïcode", {"\xff", "z", ""}, 0xFFFFFFFF},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(key_of(c, k.query, k.ids, k.budget), plain_key(k.query, k.ids, k.budget)) << k.query;
        // A second computation comes from the set's memo and agrees.
        EXPECT_EQ(key_of(c, k.query, k.ids, k.budget), plain_key(k.query, k.ids, k.budget)) << k.query;
    }
    // The 0xFE terminators tell {a, b} from {ab}; the budget is 4 bytes.
    EXPECT_NE(key_of(c, "q", {"a", "b"}, 1), key_of(c, "q", {"ab"}, 1));
    // The budget is part of the key, so budgets 1 and 256 give different keys for the same query
    // and ids.
    EXPECT_NE(key_of(c, "q", {"a"}, 1), key_of(c, "q", {"a"}, 256));
    // Order of insertion does not matter.
    EXPECT_EQ(key_of(c, "q", {"x", "y", "z"}, 7), key_of(c, "q", {"z", "x", "y"}, 7));
}

TEST(IdSets, SharedAndInterned) {
    EgscCache c;
    // make_id_set drops the duplicate "f1" and sorts, so a holds {f1, f2} and is the very object
    // that b gets.
    IdSetRef a = c.make_id_set(Ids{"f2", "f1", "f1"});
    IdSetRef b = c.make_id_set(Ids{"f1", "f2"});
    EXPECT_EQ(a.get(), b.get());  // the same ids give the same object
    ASSERT_EQ(a->size(), 2u);
    EXPECT_EQ(a->at(0), "f1");
    EXPECT_EQ(a->at(1), "f2");
    EXPECT_TRUE(a->contains("f2"));
    EXPECT_FALSE(a->contains("f3"));
    EXPECT_NE(c.make_id_set(Ids{"f1"}).get(), a.get());
    // Every form of id list gives the same set.
    std::vector<std::string_view> views{"f1", "f2"};
    EXPECT_EQ(c.make_id_set(views).get(), a.get());
    EXPECT_EQ(c.make_id_set(StringSet{"f2", "f1"}).get(), a.get());
    // An empty set contains nothing, not even the empty id.
    IdSetRef empty = c.make_id_set(Ids{});
    EXPECT_TRUE(empty->empty());
    EXPECT_FALSE(empty->contains(""));

    // Entries stored under equal sets share one set.
    ASSERT_TRUE(store(c, "alpha query", Ids{"f1", "f2"}, 10, "A"));
    ASSERT_TRUE(store(c, "beta query", Ids{"f2", "f1"}, 10, "B"));
    // Each store is looked up by its own key; the two entries hold one shared set object because
    // their sets are equal.
    const CacheEntry* ea = c.find(key_of(c, "alpha query", {"f1", "f2"}, 10));
    const CacheEntry* eb = c.find(key_of(c, "beta query", {"f1", "f2"}, 10));
    ASSERT_TRUE(ea && eb);
    EXPECT_EQ(ea->fragment_ids.get(), eb->fragment_ids.get());

    // A set made by another cache is taken over by its ids.
    EgscCache other;
    // The foreign set is a different object from c's own, and the exact hit shows that c files it
    // by its ids, not by pointer.
    IdSetRef foreign = other.make_id_set(Ids{"f1", "f2"});
    CacheLookup hit = c.lookup_with_budget("alpha query", foreign, 10);
    EXPECT_EQ(hit.kind, Kind::ExactHit);
    EXPECT_EQ(hit.response, "A");
}

TEST(IdSets, CopiesOfACacheKeepTheirSetsApart) {
    EgscCache a;
    ASSERT_TRUE(store(a, "q", {"x", "y"}, 1, "r"));
    // b starts as a copy holding the entry "q" over {x, y}; stores after this point go to one copy
    // only.
    EgscCache b = a;
    // Sets made afterwards by either copy never pass for one another.
    ASSERT_TRUE(store(a, "other", {"x"}, 1, "ra"));
    ASSERT_TRUE(store(b, "other", {"y", "z"}, 1, "rb"));
    // a holds "q" {x, y} and "other" {x}, so z is in none of its entries. b holds "other" over {y,
    // z}, so z counts one entry there, and x then counts only b's "q".
    EXPECT_EQ(a.invalidate_weighted(StringSet{"z"}, {}), 0u);
    EXPECT_EQ(b.invalidate_weighted(StringSet{"z"}, {}), 1u);
    EXPECT_EQ(b.invalidate_weighted(StringSet{"x"}, {}), 1u);
    // A set made by b and passed to a still finds a's entry for "other" over {x}.
    EXPECT_EQ(a.lookup_with_budget("other", b.make_id_set(Ids{"x"}), 1).response, "ra");
    // A set of one copy stored in the other is filed under its own ids.
    ASSERT_TRUE(store(b, "third", {"w"}, 1, "r"));
    // Argument order here is query, set, weights, response, tokens, turn, budget; the set made by
    // a is taken over by its ids, so invalidating x in b reaches "fourth" too.
    ASSERT_TRUE(b.store_with_budget("fourth", a.make_id_set(Ids{"x"}), {}, "r", 10, 0, 1));
    EXPECT_EQ(b.invalidate_weighted(StringSet{"x"}, {}), 2u);  // "q" and "fourth"
}

// The entry is stored at turn 7 with 40 response tokens at a cost of 0.5 a token. The lookup moves
// the turn to 8, and the saving recorded is 40 × 0.5 = 20.
TEST(Lookup, ExactHitBookkeeping) {
    EgscCache c;
    c.set_cost_per_token(0.5);
    ASSERT_TRUE(store(c, "how does login work", {"f1", "f2"}, 500, "{\"x\":1}", 40, 7));
    EXPECT_EQ(c.current_turn(), 7u);
    CacheLookup r = c.lookup_with_budget("how does login work", Ids{"f2", "f1"}, 500);
    ASSERT_EQ(r.kind, Kind::ExactHit);
    EXPECT_EQ(r.response, "{\"x\":1}");
    EXPECT_EQ(r.response_tokens, 40u);
    EXPECT_EQ(c.current_turn(), 8u);
    const CacheEntry& e = *c.find(key_of(c, "how does login work", {"f1", "f2"}, 500));
    EXPECT_EQ(e.hit_count, 1u);
    EXPECT_EQ(e.last_hit_at, 8u);
    EXPECT_EQ(e.tokens_saved, 40u);
    EXPECT_EQ(c.counters().exact_hits, 1u);
    EXPECT_EQ(c.counters().total_tokens_saved, 40u);
    ASSERT_EQ(c.savings().size(), 1u);
    EXPECT_EQ(c.savings()[0], 20.0);
    // The gate's success count rises from its prior of 2 to 3 on the hit, and the shift detector's
    // hit average rises above its starting 0.5.
    EXPECT_EQ(c.thompson_gate().alpha_succ, 3.0);
    EXPECT_EQ(c.hit_predictor().updates, 1u);
    EXPECT_GT(c.shift_detector().hit_ema, 0.5);
}

TEST(Lookup, SemanticHitsAndMisses) {
    EgscCache c;
    // Case and punctuation leave this simhash unchanged, so the lookup below is no exact hit but a
    // semantic one at distance 0.
    ASSERT_EQ(dedup::simhash("Fix the Login bug!"), dedup::simhash("fix the login bug"));
    ASSERT_TRUE(store(c, "fix the login bug", {"f1", "f2"}, 1000, "cached"));

    CacheLookup r = c.lookup_with_budget("Fix the Login bug!", Ids{"f1", "f2"}, 1000);
    ASSERT_EQ(r.kind, Kind::SemanticHit);
    EXPECT_EQ(r.response, "cached");
    EXPECT_EQ(r.jaccard, 1.0);
    EXPECT_EQ(r.hamming, 0u);
    EXPECT_EQ(c.counters().semantic_hits, 1u);

    // Each case misses with the same query text: the budget must match exactly, and the Jaccard
    // similarity must reach 0.7, which {f1, f2} never does against three or more ids (2/3 at best)
    // nor against {g} (0).
    struct Case {
        const char* why;
        Ids ids;
        uint32_t budget;
        Kind kind;
        double jaccard;
    } cases[] = {
        {"other budget", {"f1", "f2"}, 999, Kind::Miss, 0},
        {"jaccard 2/3 below 0.7", {"f1", "f2", "f3"}, 1000, Kind::Miss, 0},
        {"jaccard 3/4", {"f1", "f2", "f3", "f4"}, 1000, Kind::Miss, 0},
        {"disjoint", {"g"}, 1000, Kind::Miss, 0},
    };
    for (const Case& k : cases) {
        CacheLookup m = c.lookup_with_budget("Fix the Login bug!", k.ids, k.budget);
        EXPECT_EQ(m.kind, k.kind) << k.why;
    }
    // A second entry under the same query but other ids and budget 5: against {a, …, e} the
    // similarity is 4/5 = 0.8, above the floor, so it hits.
    ASSERT_TRUE(store(c, "fix the login bug", {"a", "b", "c", "d"}, 5, "four"));
    CacheLookup j = c.lookup_with_budget("FIX the login bug", Ids{"a", "b", "c", "d", "e"}, 5);
    ASSERT_EQ(j.kind, Kind::SemanticHit);
    EXPECT_EQ(j.jaccard, 0.8);
    // Six lookups so far: the first semantic hit, the four misses from the cases, and this hit.
    EXPECT_EQ(c.counters().misses, 4u);
    EXPECT_EQ(c.counters().total_lookups, 6u);
}

// Two empty sets count as identical (Jaccard 1), while an empty set against {f} has similarity 0
// and misses.
TEST(Lookup, EmptySetsAreSimilar) {
    EgscCache c;
    ASSERT_TRUE(store(c, "explain the parser", {}, 300, "empty"));
    CacheLookup r = c.lookup_with_budget("Explain the parser.", Ids{}, 300);
    ASSERT_EQ(r.kind, Kind::SemanticHit);
    EXPECT_EQ(r.jaccard, 1.0);
    EXPECT_EQ(c.lookup_with_budget("Explain the parser.", Ids{"f"}, 300).kind, Kind::Miss);
}

TEST(Lookup, SemanticQualityFloor) {
    // The quality floor is inclusive: 0.149 falls below 0.15 and misses, while 0.15 itself still
    // hits.
    for (double q : {0.149, 0.15}) {
        EgscCache c;
        ASSERT_TRUE(store(c, "render the page", {"f"}, 1, "r"));
        EgscCacheTestAccess::entry(c, key_of(c, "render the page", {"f"}, 1)).quality_score = q;
        EXPECT_EQ(c.lookup_with_budget("Render the page", Ids{"f"}, 1).kind, q < 0.15 ? Kind::Miss : Kind::SemanticHit)
            << q;
        // An exact hit is returned whatever the quality.
        EXPECT_EQ(c.lookup_with_budget("render the page", Ids{"f"}, 1).kind, Kind::ExactHit);
    }
}

TEST(Lookup, HammingThresholdPerRegion) {
    EgscCache c;
    const char* stored = "parse the config file and report errors";
    const char* near = "parse the config file and report warnings";
    // d is the simhash distance between the two queries; it must be positive so that d - 1 cannot
    // wrap below zero.
    uint32_t d = dedup::hamming_distance(dedup::simhash(stored), dedup::simhash(near));
    ASSERT_GT(d, 0u);
    ASSERT_TRUE(store(c, stored, {"f"}, 9, "r"));
    c.config().initial_hamming_threshold = d - 1;
    // The LSH tables may not propose it at all; with the threshold below d
    // it is never a hit.
    EXPECT_EQ(c.lookup_with_budget(near, Ids{"f"}, 9).kind, Kind::Miss);
}

// The two queries get their own exact keys and both match the third spelling; the entry in the
// earlier slot answers.
TEST(Lookup, LowestSlotWins) {
    EgscCache c;
    ASSERT_TRUE(store(c, "list the open files", {"f"}, 3, "first"));
    ASSERT_TRUE(store(c, "List the open files!", {"f"}, 3, "second"));
    EXPECT_EQ(c.lookup_with_budget("list the OPEN files", Ids{"f"}, 3).response, "first");
}

// Storing an existing key again returns true but keeps the first response. It leaves the frequency
// sketch, the gate and the counters as they were, and only moves the current turn to 9.
TEST(Store, SameKeyTwiceChangesOnlyTheTurn) {
    EgscCache c;
    ASSERT_TRUE(store(c, "q one", {"f"}, 1, "r", 10, 3));
    FrequencySketch sketch = c.freq_sketch();
    ThompsonGate gate = c.thompson_gate();
    CacheCounters counters = c.counters();
    EXPECT_TRUE(store(c, "q one", {"f"}, 1, "other", 10, 9));
    EXPECT_EQ(c.current_turn(), 9u);
    EXPECT_EQ(c.freq_sketch(), sketch);
    EXPECT_EQ(c.thompson_gate(), gate);
    EXPECT_EQ(c.counters(), counters);
    EXPECT_EQ(c.find(key_of(c, "q one", {"f"}, 1))->response, "r");
}

// Each case sets the gate's prior and the stored context, and the comments trace the admission
// score against 0.35. The score takes 0.6 of the prior mean a / (a + b), e.g. 2 / 4 = 0.5 or 1 / 4
// = 0.25, plus 0.4 of a term that the context's entropy e raises.
TEST(Store, AdmissionGate) {
    struct Case {
        double a, b;
        std::vector<FragmentWeight> weights;
        uint32_t tokens;
        bool admitted;
    } cases[] = {
        // Fresh prior, no weights: 0.6 x 0.5 + 0.4 x 0.999 = 0.70.
        {2, 2, {}, 10, true},
        // m = 0.25, e = 0: 0.15 + 0.4 x 0.499 = 0.3496, just below 0.35.
        {1, 3, {}, 0, false},
        // Two equal weights: e = 1, u = 0.25 + sqrt(0.0375).
        {1, 3, {{1.0, 10}, {1.0, 10}}, 0, true},
        // One weight: e stays 0 however spread the context.
        {1, 3, {{1.0, 10}}, 0, false},
        // Worthless responses under a poor prior.
        {0.1, 100, {{1.0, 1}, {2.0, 1}, {3.0, 1}}, 0, false},
    };
    // Each case starts from a fresh cache, so exactly one decision is taken whether or not the
    // entry is admitted.
    for (const Case& k : cases) {
        EgscCache c;
        c.thompson_gate().alpha_succ = k.a;
        c.thompson_gate().beta_fail = k.b;
        bool ok = c.store_with_budget("some query", Ids{"f"}, k.weights, "r", k.tokens, 0, 1);
        EXPECT_EQ(ok, k.admitted) << k.a << "/" << k.b << " n=" << k.weights.size();
        EXPECT_EQ(c.thompson_gate().total_decisions, 1u);
        EXPECT_EQ(c.thompson_gate().total_admitted, k.admitted ? 1u : 0u);
        EXPECT_EQ(c.counters().total_rejections, k.admitted ? 0u : 1u);
        EXPECT_EQ(c.len(), k.admitted ? 1u : 0u);
        // The key was counted either way.
        EXPECT_EQ(c.freq_sketch().estimate(key_of(c, "some query", {"f"}, 1)), 1);
    }
    // Without the gate nothing is decided.
    EgscCache off(EgscConfig{.enable_entropy_gate = false});
    off.thompson_gate().alpha_succ = 0.1;
    EXPECT_TRUE(store(off, "q", {"f"}, 1, "r"));
    EXPECT_EQ(off.thompson_gate().total_decisions, 0u);
}

TEST(Store, ContextEntropy) {
    EgscCache c;
    // Pairs whose first value is not positive drop out, so only the two 0.5 weights count, and two
    // equal weights give an order-2 entropy of log2 2 = 1. Four pairs are too few to touch the
    // gate's sketch.
    std::vector<FragmentWeight> two{{0.5, 100}, {0.5, 100}, {0.0, 50}, {-1.0, 9}};
    ASSERT_TRUE(c.store_with_budget("a", Ids{}, two, "r", 1, 0, 1));
    EXPECT_DOUBLE_EQ(c.find(key_of(c, "a", {}, 1))->context_entropy, 1.0);  // order 2 over two equal weights
    EXPECT_EQ(c.thompson_gate().sketch, EntropySketch{});

    // Beyond 20 pairs the gate's sketch takes the sums.
    std::vector<FragmentWeight> many(21, {1.0, 2});
    many.push_back({0.0, 7});
    ASSERT_TRUE(c.store_with_budget("b", Ids{}, many, "r", 1, 0, 1));
    EXPECT_EQ(c.thompson_gate().sketch.count, 21u);
    EXPECT_EQ(c.thompson_gate().sketch.sum, 42.0);
    EXPECT_EQ(c.thompson_gate().sketch.sum_sq, 84.0);
    EXPECT_DOUBLE_EQ(c.find(key_of(c, "b", {}, 1))->context_entropy, std::log2(21.0));

    // Among 22 pairs only one weight is positive, and one weight alone has entropy 0.
    std::vector<FragmentWeight> one_positive(22, {0.0, 1});
    one_positive[3] = {1.0, 1};
    ASSERT_TRUE(c.store_with_budget("c", Ids{}, one_positive, "r", 1, 0, 1));
    EXPECT_EQ(c.find(key_of(c, "c", {}, 1))->context_entropy, 0.0);
}

TEST(Store, NewEntryFields) {
    EgscCache c;
    // Ids given as {f2, f1} come back sorted. The new entry takes quality 0.5, a created_at and
    // last_hit_at equal to the store's turn 12, and a recompute cost of 2.5 for 250 tokens.
    ASSERT_TRUE(store(c, "query text", {"f2", "f1"}, 77, "resp", 250, 12));
    uint64_t key = key_of(c, "query text", {"f1", "f2"}, 77);
    const CacheEntry& e = *c.find(key);
    EXPECT_EQ(e.exact_hash, key);
    EXPECT_EQ(e.query_simhash, dedup::simhash("query text"));
    EXPECT_EQ(e.fragment_ids->to_strings(), (Ids{"f1", "f2"}));
    EXPECT_EQ(e.effective_budget, 77u);
    EXPECT_EQ(e.quality_score, 0.5);
    EXPECT_EQ(e.created_at, 12u);
    EXPECT_EQ(e.last_hit_at, 12u);
    EXPECT_EQ(e.recompute_cost, 2.5);
    EXPECT_EQ(c.slot_keys(), std::vector<uint64_t>{key});
    EXPECT_EQ(c.counters().total_admissions, 1u);
}

// Fills a cache of capacity n with distinct queries.
void fill(EgscCache& c, int n) {
    // Stores "query number 0" to n - 1, each over {f} at budget 1; with n equal to max_entries the
    // cache ends full.
    for (int i = 0; i < n; ++i) ASSERT_TRUE(store(c, "query number " + std::to_string(i), {"f"}, 1, "r"));
}

TEST(Eviction, FrequencyTest) {
    EgscCache c(EgscConfig{.max_entries = 3});
    fill(c, 3);
    // Every cached key is looked up once more: estimates 2.
    for (int i = 0; i < 3; ++i) c.lookup_with_budget("query number " + std::to_string(i), Ids{"f"}, 1);
    uint64_t victim = *c.find_victim();
    // The newcomer's first try counts it once, and 1 is below the victim's 2, so it is turned away
    // and the victim stays.
    EXPECT_FALSE(store(c, "a newcomer", {"f"}, 1, "n"));  // estimate 1 < 2
    EXPECT_EQ(c.counters().freq_rejections, 1u);
    EXPECT_EQ(c.counters().total_rejections, 1u);
    EXPECT_EQ(c.len(), 3u);
    EXPECT_NE(c.find(victim), nullptr);

    // The second try brings the newcomer's estimate to 2; a tie admits, and the victim is evicted
    // to keep three entries.
    EXPECT_TRUE(store(c, "a newcomer", {"f"}, 1, "n"));  // 2 ties 2: admitted
    EXPECT_EQ(c.find(victim), nullptr);
    EXPECT_EQ(c.len(), 3u);
    EXPECT_EQ(c.counters().total_evictions, 1u);
    EXPECT_EQ(c.counters().freq_admissions, 1u);
    // The victim's slot stays behind.
    EXPECT_EQ(c.slot_keys().size(), 4u);
}

TEST(Eviction, LeastRecentlyHitWithoutSubmodularRule) {
    // With the submodular rule off, the victim is the entry hit least recently. The stores set
    // turns 10, 11 and 12, and the lookup of query 0 moves its last hit to 13, leaving query 1 at
    // 11 as the oldest.
    EgscCache c(EgscConfig{.max_entries = 3, .enable_submodular_eviction = false});
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(store(c, "query number " + std::to_string(i), {"f"}, 1, "r", 10, static_cast<uint32_t>(10 + i)));
    c.lookup_with_budget("query number 0", Ids{"f"}, 1);  // last hit at turn 13
    uint64_t oldest = key_of(c, "query number 1", {"f"}, 1);
    EXPECT_EQ(c.find_victim(), oldest);
    // Many lookups of the victim raise its frequency; no test applies.
    for (int i = 0; i < 5; ++i) c.lookup_with_budget("nothing here", Ids{"f"}, 1);
    // The newcomer is admitted although unseen, and freq_admissions stays 0: without the rule no
    // frequency test is made.
    EXPECT_TRUE(store(c, "a newcomer", {"f"}, 1, "n", 10, 20));
    EXPECT_EQ(c.find(oldest), nullptr);
    EXPECT_EQ(c.counters().total_evictions, 1u);
    EXPECT_EQ(c.counters().freq_admissions, 0u);
}

TEST(Eviction, KeepScore) {
    EgscCache c;
    // Two entries differing only in quality: the worse one goes.
    ASSERT_TRUE(store(c, "alpha beta gamma", {"f"}, 1, "r"));
    ASSERT_TRUE(store(c, "delta epsilon zeta", {"f"}, 1, "r"));
    uint64_t a = key_of(c, "alpha beta gamma", {"f"}, 1), b = key_of(c, "delta epsilon zeta", {"f"}, 1);
    EgscCacheTestAccess::entry(c, a).quality_score = 0.9;
    // Raising a's quality to 0.9 makes b, still at 0.5, the victim. Five hits on b then outweigh
    // a's quality, and four cascades on b make it the victim again.
    EXPECT_EQ(c.find_victim(), b);
    // Hits keep an entry.
    EgscCacheTestAccess::entry(c, b).hit_count = 5;
    EXPECT_EQ(c.find_victim(), a);
    // Invalidations weigh half each, up to four.
    EgscCacheTestAccess::entry(c, b).cascade_count = 4;
    EXPECT_EQ(c.find_victim(), b);
    // The fast victim search agrees with the plain all-pairs one, and an empty cache has no
    // victim.
    EXPECT_EQ(c.find_victim(), c.find_victim_reference());
    EXPECT_EQ(EgscCache().find_victim(), std::nullopt);
}

// The victim by the plain all-pairs formula, on caches built at random,
// through stores, evictions, removals and invalidations.
TEST(Eviction, MatchesReference) {
    std::mt19937_64 rng(7);
    const char* words[] = {"parse", "config", "file", "error", "login", "user", "cache", "query", "render", "page"};
    // Each round runs a 40-entry cache through 200 random steps. A third of the steps are lookups;
    // the rest are stores whose admitted entries get a random quality, hit count and cascade
    // count. A gc at quality 0.2 runs every 50 steps, and the victim is checked after every step.
    for (int round = 0; round < 20; ++round) {
        EgscCache c(EgscConfig{.max_entries = 40});
        for (int step = 0; step < 200; ++step) {
            std::string q;
            for (int w = 0; w < 4; ++w) q += std::string(words[rng() % 10]) + " ";
            uint32_t turn = static_cast<uint32_t>(step);
            if (rng() % 3 == 0) {
                c.lookup_with_budget(q, Ids{"f"}, 1);
            } else if (c.store_with_budget(q, Ids{"f"}, {}, "r", static_cast<uint32_t>(rng() % 500), turn, 1)) {
                CacheEntry& e = EgscCacheTestAccess::entry(c, key_of(c, q, {"f"}, 1));
                e.quality_score = static_cast<double>(rng() % 100) / 100.0;
                e.hit_count = rng() % 4;
                e.cascade_count = static_cast<uint32_t>(rng() % 6);
            }
            if (step % 50 == 49) c.gc(0.2);
            ASSERT_EQ(c.find_victim(), c.find_victim_reference()) << round << " " << step;
        }
    }
}

TEST(Feedback, WilsonQualityGateAndRegion) {
    EgscCache c;
    ASSERT_TRUE(store(c, "find the leak", {"f"}, 1, "r"));
    uint64_t key = key_of(c, "find the leak", {"f"}, 1);
    // The region of a query is the top 16 bits of its simhash, and each region keeps its own
    // Hamming threshold.
    uint16_t region = static_cast<uint16_t>(dedup::simhash("find the leak") >> 48);

    c.record_feedback_with_budget("find the leak", Ids{"f"}, 1, true);
    const CacheEntry& e = *c.find(key);
    EXPECT_EQ(e.successes, 1u);
    // The quality is the Wilson lower bound at z = 1.96 for 1 success in 1 trial: (1 + z²/2 − z
    // √(z²/4)) / (1 + z²), with z² = 3.8416.
    EXPECT_NEAR(e.quality_score, (1 + 1.9208 - 1.96 * std::sqrt(0.9604)) / 4.8416, 1e-15);
    EXPECT_EQ(c.thompson_gate().alpha_succ, 3.0);
    // A success also adds one to the gate's successes and raises the region's threshold from the
    // initial 8 to 9; the failure after it takes the threshold back to 8.
    EXPECT_EQ(c.adaptive_threshold(region), 9u);

    c.record_feedback_with_budget("find the leak", Ids{"f"}, 1, false);
    EXPECT_EQ(e.failures, 1u);
    EXPECT_EQ(c.thompson_gate().beta_fail, 3.0);
    EXPECT_EQ(c.adaptive_threshold(region), 8u);

    struct Case {
        uint32_t start;
        bool success;
        uint32_t after;
    } cases[] = {{12, true, 12}, {11, true, 12}, {2, false, 2}, {3, false, 2}};
    // Feedback moves a region's threshold by one within 2 to 12: a success at 12 stays 12 and at
    // 11 reaches 12; a failure at 2 stays 2 and at 3 reaches 2.
    for (const Case& k : cases) {
        // A fresh region starts at the initial threshold.
        EgscCache d(EgscConfig{.initial_hamming_threshold = k.start});
        ASSERT_TRUE(store(d, "find the leak", {"f"}, 1, "r"));
        d.record_feedback_with_budget("find the leak", Ids{"f"}, 1, k.success);
        EXPECT_EQ(d.adaptive_threshold(region), k.after) << k.start;
    }

    // A first failure on a fresh region stores 7.
    EgscCache f;
    ASSERT_TRUE(store(f, "find the leak", {"f"}, 1, "r"));
    f.record_feedback_with_budget("find the leak", Ids{"f"}, 1, false);
    EXPECT_EQ(f.adaptive_threshold(region), 7u);
}

TEST(Feedback, UnknownKeyChangesNothing) {
    EgscCache c;
    ASSERT_TRUE(store(c, "find the leak", {"f"}, 1, "r"));
    ThompsonGate gate = c.thompson_gate();
    // Feedback under other ids or another budget finds no entry, so the gate, the thresholds and
    // the quality of 0.5 stay as they were.
    c.record_feedback_with_budget("find the leak", Ids{"g"}, 1, true);
    c.record_feedback_with_budget("find the leak", Ids{"f"}, 2, false);
    EXPECT_EQ(c.thompson_gate(), gate);
    EXPECT_TRUE(c.adaptive_thresholds().empty());
    EXPECT_EQ(c.find(key_of(c, "find the leak", {"f"}, 1))->quality_score, 0.5);
}

TEST(Invalidation, DepthWeights) {
    // The factors fit 2 to the power −(the sum, over changed ids the entry holds, of 1 /
    // max(depth, 1)) / (the number of ids held). Over {a, b}: a at depth 0 gives 2^−1/2, a and b
    // give 2^−1, and a at depth 3 gives 2^−1/6.
    struct Case {
        Ids entry_ids;
        std::vector<std::pair<std::string, uint32_t>> depths;  // changed ids with their depths
        Ids changed_without_depth;
        double factor;
    } cases[] = {
        {{"a", "b"}, {{"a", 0}}, {}, std::exp2(-0.5)},
        {{"a", "b"}, {{"a", 0}, {"b", 1}}, {}, 0.5},
        {{"a", "b"}, {{"a", 3}}, {}, std::exp2(-1.0 / 6)},
        {{"a", "b"}, {}, {"a"}, std::exp2(-0.5)},  // no depth: depth 1
        {{"a", "b"}, {{"c", 0}}, {}, 1.0},         // not held
    };
    for (const Case& k : cases) {
        EgscCache c;
        ASSERT_TRUE(store(c, "q", k.entry_ids, 1, "r"));
        StringSet changed;
        StringMap<uint32_t> depth_by_id;
        for (const auto& [id, d] : k.depths) {
            changed.insert(id);
            depth_by_id[id] = d;
        }
        for (const std::string& id : k.changed_without_depth) changed.insert(id);
        uint32_t n = c.invalidate_weighted(changed, depth_by_id);
        const CacheEntry& e = *c.find(key_of(c, "q", k.entry_ids, 1));
        EXPECT_DOUBLE_EQ(e.quality_score, 0.5 * k.factor);
        // An entry counts as invalidated only when its factor is below 1, so an id it does not
        // hold leaves it untouched and uncounted.
        EXPECT_EQ(n, k.factor < 1 ? 1u : 0u);
        EXPECT_EQ(e.cascade_count, n);
        EXPECT_EQ(c.counters().total_invalidations, n);
    }
}

TEST(Invalidation, DepthCountsAndCascade) {
    EgscCache c;
    ASSERT_TRUE(store(c, "q", {"a"}, 1, "r"));
    ASSERT_TRUE(store(c, "other", {"b", "c"}, 1, "r"));
    // Depths 0, 1, 2 and 5 fill one bucket each of the four depth counts, 5 going to the last.
    // Depth 0 counts as hard and the others as soft, although only a is in the changed set.
    StringMap<uint32_t> depths{{"a", 0}, {"x", 5}, {"y", 2}, {"z", 1}};
    // An id absent from every entry still counts in the statistics.
    EXPECT_EQ(c.invalidate_weighted(StringSet{"a"}, depths), 1u);
    EXPECT_EQ(c.counters().invalidation_depth_counts, (std::array<uint64_t, 4>{1, 1, 1, 1}));
    EXPECT_EQ(c.counters().hard_invalidations, 1u);
    EXPECT_EQ(c.counters().soft_invalidations, 3u);

    uint64_t key = key_of(c, "q", {"a"}, 1);
    StringMap<uint32_t> zero{{"a", 0}};
    // Quality 0.5 halves at depth 0 over a single id; the fourth time by a
    // further half.
    EXPECT_EQ(c.find(key)->quality_score, 0.25);
    c.invalidate_weighted(StringSet{"a"}, zero);
    c.invalidate_weighted(StringSet{"a"}, zero);
    EXPECT_EQ(c.find(key)->quality_score, 0.0625);
    c.invalidate_weighted(StringSet{"a"}, zero);
    // After this fourth call cascade_count is 4, and the quality goes from 0.0625 to 0.0625 / 4
    // rather than to 0.0625 / 2.
    EXPECT_EQ(c.find(key)->cascade_count, 4u);
    EXPECT_EQ(c.find(key)->quality_score, 0.0625 / 4);
    // The other entry was never touched.
    EXPECT_EQ(c.find(key_of(c, "other", {"b", "c"}, 1))->quality_score, 0.5);
    // Nothing changed: only the depths count.
    EXPECT_EQ(c.invalidate_weighted(StringSet{}, zero), 0u);
    // Five calls with a at depth 0 in the depth map give five hard counts, the last one with
    // nothing changed.
    EXPECT_EQ(c.counters().hard_invalidations, 5u);
}

TEST(Invalidation, ReverseMapFollowsEntries) {
    // Capacity 2 with least-recently-hit eviction, so "three" at turn 3 pushes out "one" from turn
    // 1.
    EgscCache c(EgscConfig{.max_entries = 2, .enable_submodular_eviction = false});
    ASSERT_TRUE(store(c, "one", {"a", "b"}, 1, "r", 10, 1));
    ASSERT_TRUE(store(c, "two", {"a"}, 1, "r", 10, 2));
    ASSERT_TRUE(store(c, "three", {"b", "c"}, 1, "r", 10, 3));  // evicts "one"
    EXPECT_EQ(c.find(key_of(c, "one", {"a", "b"}, 1)), nullptr);
    // With "one" gone, b is held only by "three"; a in "two" and c in "three" give 2; an id that
    // no entry ever held gives 0.
    EXPECT_EQ(c.invalidate_weighted(StringSet{"b"}, {}), 1u);
    EXPECT_EQ(c.invalidate_weighted(StringSet{"a", "c"}, {}), 2u);
    EXPECT_EQ(c.invalidate_weighted(StringSet{"unknown"}, {}), 0u);
}

// Many large sets come and go (each entry its own set), so released sets
// pile up in the reverse map until it is rebuilt; invalidation counts stay
// those of a plain scan of the entries' sets.
TEST(Invalidation, ReverseMapAcrossManySets) {
    std::mt19937_64 rng(3);
    auto id = [&] {
        std::string s = "f";
        s += std::to_string(rng() % 5000);
        return s;
    };
    // Capacity 5 with the gate off and eviction by last hit. Every store of 2000 random ids drawn
    // from 5000 is admitted, so 60 stores evict 55 times. Every seventh step a random id is
    // invalidated, and its count is checked against a scan of every cached entry's set.
    EgscCache c(EgscConfig{.max_entries = 5, .enable_entropy_gate = false, .enable_submodular_eviction = false});
    for (int step = 0; step < 60; ++step) {
        Ids ids;
        for (int i = 0; i < 2000; ++i) ids.push_back(id());
        ASSERT_TRUE(store(c, "query " + std::to_string(step), ids, 1, "r", 10, static_cast<uint32_t>(step)));
        if (step % 7 != 6) continue;
        std::string probe = id();
        uint32_t expected = 0;
        for (uint64_t key : c.keys()) expected += c.find(key)->fragment_ids->contains(probe);
        EXPECT_EQ(c.invalidate_weighted(StringSet{probe}, {}), expected) << step;
    }
    EXPECT_EQ(c.counters().total_evictions, 55u);
}

TEST(Gc, RemovesLowQuality) {
    EgscCache c;
    ASSERT_TRUE(store(c, "q1", {"a"}, 1, "r"));
    ASSERT_TRUE(store(c, "q2", {"a"}, 2, "r"));
    ASSERT_TRUE(store(c, "q3", {"a"}, 3, "r"));
    // q2 starts at 0.15 and q3 at NaN. The depth-0 halving takes q1 to 0.25 and q2 to 0.075, so
    // the first gc below 0.15 removes q2 only.
    EgscCacheTestAccess::entry(c, key_of(c, "q2", {"a"}, 2)).quality_score = 0.15;
    EgscCacheTestAccess::entry(c, key_of(c, "q3", {"a"}, 3)).quality_score = std::nan("");
    StringMap<uint32_t> zero{{"a", 0}};
    c.invalidate_weighted(StringSet{"a"}, zero);  // q1: 0.25, q2: 0.075
    EXPECT_EQ(c.gc(0.15), 1u);
    c.invalidate_weighted(StringSet{"a"}, zero);  // q1: 0.125
    // The second gc removes q1. A NaN quality never compares as below 0.15, so q3 survives every
    // gc, and the slot list keeps all three keys.
    EXPECT_EQ(c.gc(0.15), 1u);
    EXPECT_EQ(c.len(), 1u);  // the entry of no number stays
    EXPECT_NE(c.find(key_of(c, "q3", {"a"}, 3)), nullptr);
    EXPECT_EQ(c.slot_keys().size(), 3u);
}

TEST(Stats, FreshCache) {
    EgscCache c;
    CacheStats s = c.stats();
    // A fresh cache reports zeros for its rates, averages and costs, and its starting learned
    // values: an entropy threshold and adaptive alpha of 2, a hit average of 0.5, and a gate prior
    // of 2 and 2.
    EXPECT_EQ(s.entries, 0u);
    EXPECT_EQ(s.hit_rate, 0.0);
    EXPECT_EQ(s.admission_rate, 0.0);
    EXPECT_EQ(s.avg_quality, 0.0);
    EXPECT_EQ(s.p50_cost_saved, 0.0);
    EXPECT_EQ(s.p99_cost_saved, 0.0);
    EXPECT_EQ(s.entropy_threshold, 2.0);
    EXPECT_EQ(s.adaptive_alpha, 2.0);
    EXPECT_EQ(s.hit_rate_ema, 0.5);
    EXPECT_EQ(s.thompson_alpha, 2.0);
    EXPECT_EQ(s.thompson_beta, 2.0);
    EXPECT_EQ(s.predictor_weights, (std::array<double, 5>{0.1, 0.05, 0.05, 0.1, 0.3}));
}

// Each cost saved is one hit's tokens at a price of 1, and the percentiles fit the sorted value at
// index round(p × (n − 1)). For 11 values, p50 takes index 5, which is 6, and p95 takes index
// round(9.5) = 10, which is 11; for five values, p95 takes index round(3.8) = 4.
TEST(Stats, Percentiles) {
    struct Case {
        std::vector<uint32_t> tokens;  // one hit each, at a price of 1 per token
        double p50, p95, p99;
    } cases[] = {
        {{7}, 7, 7, 7},
        {{9, 3}, 9, 9, 9},  // round(0.5) = 1
        {{11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 6, 11, 11},
        {{5, 1, 2, 3, 4}, 3, 5, 5},
    };
    for (const Case& k : cases) {
        EgscCache c;
        c.set_cost_per_token(1.0);
        for (size_t i = 0; i < k.tokens.size(); ++i) {
            std::string q = "question " + std::to_string(i);
            ASSERT_TRUE(store(c, q, {"f"}, 1, "r", k.tokens[i]));
            ASSERT_TRUE(c.lookup_with_budget(q, Ids{"f"}, 1).hit());
        }
        CacheStats s = c.stats();
        EXPECT_EQ(s.p50_cost_saved, k.p50);
        EXPECT_EQ(s.p95_cost_saved, k.p95);
        EXPECT_EQ(s.p99_cost_saved, k.p99);
        EXPECT_EQ(s.hit_rate, 1.0);
        EXPECT_EQ(s.tokens_saved, std::accumulate(k.tokens.begin(), k.tokens.end(), uint64_t{0}));
    }
}

TEST(Stats, RatesAndAverages) {
    EgscCache c;
    ASSERT_TRUE(store(c, "a", {"f"}, 1, "r"));
    // A gate prior of 0.1 against 100 rejects "b", so the stats see one admission and one
    // rejection, an admission rate of 0.5; of the three lookups only "a" hits.
    c.thompson_gate().alpha_succ = 0.1;
    c.thompson_gate().beta_fail = 100;
    EXPECT_FALSE(store(c, "b", {"f"}, 1, "r", 0));
    c.lookup_with_budget("a", Ids{"f"}, 1);
    c.lookup_with_budget("zzz", Ids{"f"}, 1);
    c.lookup_with_budget("yyy", Ids{"f"}, 1);
    c.record_feedback_with_budget("a", Ids{"f"}, 1, true);
    CacheStats s = c.stats();
    EXPECT_EQ(s.entries, 1u);
    EXPECT_EQ(s.lookups, 3u);
    EXPECT_DOUBLE_EQ(s.hit_rate, 1.0 / 3);
    EXPECT_EQ(s.admission_rate, 0.5);
    EXPECT_EQ(s.avg_quality, c.find(key_of(c, "a", {"f"}, 1))->quality_score);
    EXPECT_EQ(s.admissions, 1u);
    EXPECT_EQ(s.rejections, 1u);
}

TEST(ShiftReaction, SoftAndHardOnMisses) {
    EgscCache c;
    ASSERT_TRUE(store(c, "kept", {"f"}, 1, "r"));
    for (int i = 0; i < 4; ++i) c.lookup_with_budget("kept", Ids{"f"}, 1);
    uint64_t key = key_of(c, "kept", {"f"}, 1);
    // The store and four lookups give the key an estimate of 5.
    ASSERT_EQ(c.freq_sketch().estimate(key), 5);
    double a = c.thompson_gate().alpha_succ, b = c.thompson_gate().beta_fail;

    c.shift_detector().cusum_neg = 3.0;  // the next miss passes the threshold
    c.lookup_with_budget("a miss", Ids{"f"}, 1);
    // A detected shift halves both the sketch's estimates (5 becoming 2) and the gate's prior.
    EXPECT_EQ(c.shift_detector().shifts_detected, 1u);
    EXPECT_EQ(c.freq_sketch().estimate(key), 2);  // halved
    EXPECT_EQ(c.thompson_gate().alpha_succ, a * 0.5);
    EXPECT_EQ(c.thompson_gate().beta_fail, b * 0.5);

    c.shift_detector().cooldown = 0;
    c.shift_detector().cusum_neg = 3.0;
    // With the cooldown cleared and shifts_detected at 2, the next detection resets instead: the
    // sketch empties and the gate returns to 2 and 2, while the entries remain.
    c.shift_detector().shifts_detected = 2;
    c.lookup_with_budget("another miss", Ids{"f"}, 1);
    EXPECT_EQ(c.shift_detector().total_resets, 1u);
    EXPECT_EQ(c.freq_sketch().total, 0u);
    EXPECT_EQ(c.freq_sketch().estimate(key), 0);
    EXPECT_EQ(c.thompson_gate().alpha_succ, 2.0);
    EXPECT_EQ(c.thompson_gate().beta_fail, 2.0);
    EXPECT_EQ(c.len(), 1u);  // entries stay

    // A hit never reacts.
    c.shift_detector().cusum_neg = 100.0;
    c.lookup_with_budget("kept", Ids{"f"}, 1);
    EXPECT_EQ(c.shift_detector().total_resets, 1u);
}

TEST(Clear, KeepsLearnedState) {
    EgscCache c;
    ASSERT_TRUE(store(c, "a", {"f"}, 1, "r"));
    c.lookup_with_budget("a", Ids{"f"}, 1);
    c.record_feedback_with_budget("a", Ids{"f"}, 1, true);
    CacheCounters counters = c.counters();
    uint32_t turn = c.current_turn();
    // clear drops the entries, the slot list and the regions' thresholds, but keeps the counters,
    // the turn and the savings history; a later store of the same key is admitted and found again.
    c.clear();
    EXPECT_EQ(c.len(), 0u);
    EXPECT_TRUE(c.empty());
    EXPECT_TRUE(c.slot_keys().empty());
    EXPECT_TRUE(c.adaptive_thresholds().empty());
    EXPECT_EQ(c.counters(), counters);
    EXPECT_EQ(c.current_turn(), turn);
    EXPECT_EQ(c.savings().size(), 1u);
    EXPECT_EQ(c.lookup_with_budget("a", Ids{"f"}, 1).kind, Kind::Miss);
    EXPECT_TRUE(store(c, "a", {"f"}, 1, "again"));
    EXPECT_EQ(c.lookup_with_budget("a", Ids{"f"}, 1).response, "again");
}

// Lookups agree with a plain model of the slot list: the first slot, in
// slot order among the LSH candidates of every slot whose key is cached,
// whose entry matches. Many stores on a small cache leave many removed keys
// behind (and take them out of the tables); re-stored keys bring their old
// slots back.
TEST(Lookup, MatchesPlainSlotModel) {
    std::mt19937_64 rng(11);
    const char* words[] = {"parse", "config", "file", "error", "login"};
    EgscCache c(EgscConfig{.max_entries = 6, .enable_submodular_eviction = false});
    // Each step draws a query from five words, each followed by a space or "! ", so many queries
    // differ only in punctuation, and one of two id sets. Half the steps store, with the query
    // itself as the response; the rest compare a lookup with the model.
    for (int step = 0; step < 4000; ++step) {
        std::string q;
        for (int w = 0; w < 3; ++w) q += std::string(words[rng() % 5]) + (rng() % 2 ? " " : "! ");
        Ids ids = rng() % 4 ? Ids{"f"} : Ids{"f", "g"};
        if (rng() % 2) {
            c.store_with_budget(q, ids, {}, q, 1, static_cast<uint32_t>(step), 1);
            continue;
        }
        // The model's answer.
        std::vector<uint64_t> slots = c.slot_keys();
        // The model files each slot whose key is still cached in fresh LSH tables under its
        // simhash and slot index, so candidates come back as slot numbers.
        lsh::LshIndex model = lsh::build_lsh_tables();
        for (size_t s = 0; s < slots.size(); ++s)
            if (const CacheEntry* e = c.find(slots[s])) model.insert(e->query_simhash, s);
        uint64_t f = dedup::simhash(q);
        std::string expected;
        IdSetRef set = c.make_id_set(ids);
        // An exact key answers first. Otherwise the first candidate within Hamming distance 8, at
        // or above Jaccard 0.7 and at or above quality 0.15 answers; with no such candidate the
        // expected response stays empty.
        if (const CacheEntry* e = c.find(c.exact_hash_with_budget(q, *set, 1))) {
            expected = e->response;
        } else {
            for (uint64_t s : model.query(f)) {
                const CacheEntry* e = c.find(slots[s]);
                if (!e || dedup::hamming_distance(f, e->query_simhash) > 8) continue;
                size_t common = 0;
                for (size_t i = 0; i < set->size(); ++i) common += e->fragment_ids->contains(set->at(i));
                double j = static_cast<double>(common) /
                           static_cast<double>(set->size() + e->fragment_ids->size() - common);
                if (j < 0.7 || e->quality_score < 0.15) continue;
                expected = e->response;
                break;
            }
        }
        CacheLookup r = c.lookup_with_budget(q, set, 1);
        ASSERT_EQ(r.response, expected) << step;
    }
    // The slot list only grows, past 1024 keys here, while the count of slots filed in the tables
    // stays under 1100.
    EXPECT_GT(c.slot_keys().size(), 1024u);
    EXPECT_LT(EgscCacheTestAccess::filed_slots(c), 1100u);  // removed keys were taken out
}

}  // namespace
}  // namespace corvane::cache
