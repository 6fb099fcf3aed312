// The engine's learners and cache: how construction builds them and how
// ingest and turn advance drive them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "words_testing.h"

namespace corvane::engine {
namespace {

CorvaneEngine fresh(EngineConfig c = {}) { return make_engine_with_instance(c, 1); }

TEST(Learners, BuiltFreshWithTheConstructorWeights) {
    CorvaneEngine e = fresh({.w_recency = 0.4, .w_frequency = 0.3, .w_semantic = 0.2, .w_entropy = 0.1});
    EXPECT_EQ(e.prism_optimizer, PrismOptimizer4{});
    EXPECT_EQ(e.prism_optimizer.covariance, SymMatrix4::diagonal(0.0001));
    EXPECT_EQ(e.prism_optimizer_5d, PrismOptimizer5{});
    EXPECT_EQ(e.resonance_matrix.eta, 0.1);
    EXPECT_EQ(e.resonance_matrix.decay_rate, 0.98);
    EXPECT_EQ(e.resonance_matrix.max_pairs, 10000u);
    EXPECT_EQ(e.query_manifold.base_weights, (PersonaWeights{0.4, 0.3, 0.2, 0.1}));
    EXPECT_EQ(e.causal_graph, CausalContextGraph{});
    EXPECT_EQ(e.cache.len(), 0u);
    EXPECT_EQ(e.cache.config(), cache::EgscConfig{});
}

// The new fragment counts at depth 0 and the fragments depending on it,
// breadth first, at depths 1 to 3; a cached selection holding one of them
// loses quality.
TEST(Learners, IngestInvalidatesDependentsUpToDepthThree) {
    CorvaneEngine e = fresh();
    std::string next = format_fragment_id(e.instance_tag, 1);
    // a depends on the new fragment, b on a, c on b, d on c: a, b and c lie
    // at depths 1 to 3, d at depth 4.
    e.dep_graph.add_dependency({"a", next, DepType::Import, 1.0});
    e.dep_graph.add_dependency({"b", "a", DepType::Import, 1.0});
    e.dep_graph.add_dependency({"c", "b", DepType::Import, 1.0});
    e.dep_graph.add_dependency({"d", "c", DepType::Import, 1.0});
    std::vector<std::string> held = {"c"}, deep = {"d"};
    ASSERT_TRUE(e.cache.store_with_budget("q", held, {}, "r", 10, 0, 100));
    ASSERT_TRUE(e.cache.store_with_budget("q2", deep, {}, "r", 10, 0, 100));
    IngestResult r = ingest(e, "the fragment others depend on", "core.py", 0, false);
    ASSERT_EQ(r.fragment_id, next);
    const cache::CacheCounters& c = e.cache.counters();
    EXPECT_EQ(c.invalidation_depth_counts, (std::array<uint64_t, 4>{1, 1, 1, 1}));
    EXPECT_EQ(c.hard_invalidations, 1u);
    EXPECT_EQ(c.soft_invalidations, 3u);
    EXPECT_EQ(c.total_invalidations, 1u);  // the entry holding c, at depth 3
    std::vector<double> qualities;
    for (uint64_t key : e.cache.keys()) qualities.push_back(e.cache.find(key)->quality_score);
    std::sort(qualities.begin(), qualities.end());
    EXPECT_LT(qualities[0], 0.5);
    EXPECT_EQ(qualities[1], 0.5);  // d, beyond depth 3
}

TEST(Learners, TurnTicksDecayAndCollect) {
    CorvaneEngine e = fresh();
    e.resonance_matrix.set_pair(PairKey("a", "b"), ResonanceEntry{0.00102, 0, 1});
    e.resonance_matrix.set_pair(PairKey("a", "c"), ResonanceEntry{0.5, 0, 1});
    std::vector<std::string> ids = {"x"};
    ASSERT_TRUE(e.cache.store_with_budget("q", ids, {}, "r", 10, 0, 100));
    StringSet changed{"x"};
    StringMap<uint32_t> depth{{"x", 0}};
    e.cache.invalidate_weighted(changed, depth);
    e.cache.invalidate_weighted(changed, depth);  // quality 0.125, below 0.15
    advance_turn(e);
    EXPECT_EQ(e.resonance_matrix.size(), 1u);  // 0.00102 x 0.98 is not above 0.001
    EXPECT_EQ(e.query_manifold.tick, 1u);
    EXPECT_EQ(e.cache.len(), 0u);

    CorvaneEngine off = fresh();
    off.query_personas_enabled = false;
    off.resonance_enabled = false;
    off.causal_enabled = false;
    off.resonance_matrix.set_pair(PairKey("a", "b"), ResonanceEntry{0.00102, 0, 1});
    advance_turn(off);
    EXPECT_EQ(off.query_manifold.tick, 0u);
    EXPECT_EQ(off.resonance_matrix.size(), 1u);
}

// Ten distinct texts and a near copy of the first (one word changed, so the
// duplicate index takes it): with 11 stored, turn 5 merges the pair.
TEST(Learners, ConsolidationEveryFifthTurnAboveTenFragments) {
    for (int distinct : {9, 10}) {
        CorvaneEngine e = fresh();
        std::string base = words(200, 0);
        std::string near = base;
        near.replace(near.find("w0 "), 3, "zz ");
        ASSERT_LE(dedup::hamming_distance(dedup::simhash(base), dedup::simhash(near)), 8u);
        ingest(e, base, "a.py", 0, false);
        ASSERT_EQ(ingest(e, near, "b.py", 0, false).status, IngestResult::Ingested);
        for (int i = 1; i < distinct; ++i) ingest(e, words(200, i), "c.py", 0, false);
        ASSERT_EQ(e.fragments.size(), static_cast<size_t>(distinct + 1));
        for (int t = 0; t < 4; ++t) advance_turn(e);
        EXPECT_EQ(e.fragments.size(), static_cast<size_t>(distinct + 1));
        advance_turn(e);
        bool merged = distinct + 1 > 10;
        EXPECT_EQ(e.fragments.size(), static_cast<size_t>(merged ? distinct : distinct + 1)) << distinct;
        EXPECT_EQ(e.total_consolidations, merged ? 1u : 0u);
        EXPECT_EQ(e.dedup_index.size(), e.fragments.size());
        EXPECT_EQ(e.fragment_slot_ids.size(), e.fragments.size());
        if (merged) {
            uint32_t total_access = 0;
            e.fragments.for_each([&](const ContextFragment& f) { total_access += f.access_count; });
            EXPECT_EQ(total_access, static_cast<uint32_t>(distinct + 1));  // the keeper took the other's count
            EXPECT_GT(e.consolidation_tokens_saved, 0u);
        }
    }
}

TEST(Learners, StatsSections) {
    CorvaneEngine e = fresh();
    EngineStats s = stats(e);
    EXPECT_EQ(s.prism.condition_number, 1.0);
    ASSERT_TRUE(s.query_manifold && s.resonance && s.causal);
    EXPECT_EQ(s.resonance->condition_number_5d, 1.0);
    EXPECT_EQ(s.resonance->resonance_energy_fraction, 0.2);
    EXPECT_FALSE(s.resonance->is_calibrated);
    EXPECT_EQ(s.cache.entries, 0u);
    e.query_personas_enabled = false;
    e.resonance_enabled = false;
    e.causal_enabled = false;
    s = stats(e);
    EXPECT_FALSE(s.query_manifold || s.resonance || s.causal);
    ManifoldReport m = query_manifold_stats(e);
    EXPECT_FALSE(m.enabled);
    EXPECT_FALSE(m.last_archetype_id.has_value());

    set_model(e, "claude-3-opus");
    EXPECT_EQ(e.cache.thompson_gate().cost_model.cost_per_token, 0.000075);
    set_model(e, "unknown model");
    EXPECT_EQ(e.cache.thompson_gate().cost_model.cost_per_token, 0.000015);
}

}  // namespace
}  // namespace corvane::engine
