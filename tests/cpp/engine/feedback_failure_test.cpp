// A feedback call that fails changes nothing: every allocation of a call is
// made to fail in turn (this program's operator new counts down to a chosen
// failure), and after each failure the engine's learners must be exactly as
// they were. The call that finally succeeds must leave what the same call
// leaves on an engine that never saw a failure.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "allocation_failure.h"
#include "engine/engine.h"
#include "words_testing.h"

namespace corvane::engine {
namespace {

using alloc_failure::expect_same_text;

// What an outcome may change, compared whole.
void expect_same_learners(const CorvaneEngine& a, const CorvaneEngine& b) {
    EXPECT_EQ(a.n_feedback_events, b.n_feedback_events);
    EXPECT_EQ(a.feedback, b.feedback);
    EXPECT_EQ(a.reward_baseline_ema, b.reward_baseline_ema);
    EXPECT_EQ(a.resonance_matrix, b.resonance_matrix);
    EXPECT_EQ(a.causal_graph, b.causal_graph);
    EXPECT_EQ(a.prism_optimizer, b.prism_optimizer);
    EXPECT_EQ(a.prism_optimizer_5d, b.prism_optimizer_5d);
    EXPECT_EQ((std::array{a.w_recency, a.w_frequency, a.w_semantic, a.w_entropy, a.w_resonance,
                          a.gradient_temperature, a.gradient_norm_ema}),
              (std::array{b.w_recency, b.w_frequency, b.w_semantic, b.w_entropy, b.w_resonance,
                          b.gradient_temperature, b.gradient_norm_ema}));
    a.fragments.for_each([&](const ContextFragment& f) {
        EXPECT_EQ(f.eligibility_trace, b.fragments.find(f.fragment_id)->eligibility_trace) << f.fragment_id;
    });
    EXPECT_EQ(a.cache.thompson_gate(), b.cache.thompson_gate());
    EXPECT_EQ(a.cache.adaptive_thresholds(), b.cache.adaptive_thresholds());
    for (uint64_t key : a.cache.keys()) {
        const cache::CacheEntry* x = a.cache.find(key);
        const cache::CacheEntry* y = b.cache.find(key);
        ASSERT_NE(y, nullptr);
        EXPECT_EQ(x->successes, y->successes);
        EXPECT_EQ(x->failures, y->failures);
        EXPECT_EQ(x->quality_score, y->quality_score);
    }
    ASSERT_EQ(a.query_manifold.archetypes.size(), b.query_manifold.archetypes.size());
    for (size_t i = 0; i < a.query_manifold.archetypes.size(); ++i) {
        const QueryArchetype& x = a.query_manifold.archetypes[i];
        const QueryArchetype& y = b.query_manifold.archetypes[i];
        EXPECT_EQ(x.weights, y.weights);
        EXPECT_EQ(x.prism, y.prism);
        EXPECT_EQ(x.total_uses, y.total_uses);
        EXPECT_EQ(x.successes, y.successes);
        EXPECT_EQ(x.health, y.health);
    }
}

// Adds entries made by make(0), make(1), ... until the map holds as many
// entries as buckets: its next insert rehashes.
template <class Map, class Make>
void fill_to_rehash(Map& map, Make make) {
    for (int i = 0; map.size() < map.bucket_count(); ++i) map.insert(make(i));
}

// Brings the maps an outcome inserts into to the point where their next
// insert rehashes: the five feedback maps, the pairs, the estimates, the
// links from the last trace's ids, the masses and the cache's thresholds.
// The outcome adds ids, pairs, a traced id (explored, so that it gains a
// mass after a success) and the region of its cache entry.
void crowd(CorvaneEngine& e, const cache::IdSetRef& all) {
    auto pad = [](const char* kind, int i) { return std::string(kind) + "-" + std::to_string(i); };
    FeedbackTracker& f = e.feedback;
    fill_to_rehash(f.success_counts, [&](int i) { return std::pair(pad("won", i), 1u); });
    fill_to_rehash(f.failure_counts, [&](int i) { return std::pair(pad("lost", i), 1u); });
    fill_to_rehash(f.visit_counts, [&](int i) { return std::pair(pad("seen", i), 1u); });
    fill_to_rehash(f.welford_means, [&](int i) { return std::pair(pad("mean", i), 0.5); });
    fill_to_rehash(f.welford_m2s, [&](int i) { return std::pair(pad("m2", i), 0.25); });
    for (int i = 0; e.resonance_matrix.size() < e.resonance_matrix.pairs().bucket_count(); ++i)
        e.resonance_matrix.set_pair(PairKey(pad("pa", i), pad("pb", i)), ResonanceEntry{0.5, 3, 1});
    CausalContextGraph& g = e.causal_graph;
    // Estimates with a mass, then without, so that both maps are full.
    InterventionEstimate strong;
    strong.int_count = strong.total_count = 1;
    strong.int_outcome_sum = strong.total_outcome_sum = 1.0;
    strong.causal_effect = 0.9;
    strong.confidence = 0.5;
    for (int i = 0; g.causal_mass.size() < g.causal_mass.bucket_count(); ++i) {
        g.interventions.insert_or_assign(pad("heavy", i), strong);
        g.causal_mass.insert_or_assign(pad("heavy", i), 0.45);
    }
    fill_to_rehash(g.interventions, [&](int i) { return std::pair(pad("light", i), InterventionEstimate{}); });
    for (const std::string& source : g.traces.back().selected_ids)
        fill_to_rehash(g.temporal_links[source], [&](int i) { return std::pair(pad("next", i), TemporalLinkEntry{1, 0.1, 0.0, 0.0, 199}); });
    e.trace_selected_ids.push_back("traced-new");
    e.trace_explored_ids.push_back("traced-new");
    const uint16_t region = static_cast<uint16_t>(dedup::simhash(e.last_query) >> 48);
    for (int i = 0; e.cache.adaptive_thresholds().size() < e.cache.adaptive_thresholds().bucket_count(); ++i) {
        std::string query = pad("pad query", i);
        if (static_cast<uint16_t>(dedup::simhash(query) >> 48) == region) continue;
        EXPECT_TRUE(e.cache.store_with_budget(query, all, {}, "{}", 10, 0, 800));
        e.cache.record_feedback_with_budget(query, all, 800, true);
    }
}

// An engine whose every learner has state and whose outcome reaches every
// step: the cache entry of the last optimize, pairs beyond max_pairs (an
// eviction), links and masses, a full ring of traces, a link counter far
// above the links held (pruning), a persona. Crowded, its maps are full
// besides (crowd).
CorvaneEngine engine_with_learners(std::vector<std::string>& ids, bool crowded) {
    CorvaneEngine e = make_engine_with_instance({.exploration_rate = 0.0}, 7);
    for (int i = 0; i < 8; ++i) ids.push_back(ingest(e, words(40, i + 1), "src/m" + std::to_string(i) + ".py", 0, false).fragment_id);
    e.resonance_matrix.max_pairs = 12;
    for (int t = 0; t < 200; ++t) {
        std::vector<std::string> sel = {ids[t % 8], ids[(t + 3) % 8], ids[(t + 5) % 8]}, explored = {sel[2]};
        e.causal_graph.record_trace(static_cast<uint32_t>(t), 9, sel, explored, 0.1 * (t % 7) - 0.2);
    }
    std::vector<std::string> first = {ids[0], ids[1], ids[2]}, second = {ids[3], ids[4]};
    record_success(e, first);
    record_failure(e, second);
    cache::IdSetRef all = e.cache.make_id_set(ids);
    EXPECT_TRUE(e.cache.store_with_budget("parser", all, {}, "{}", 10, 0, 800));
    e.last_query = "parser";
    e.last_effective_budget = 800;
    e.last_cache_ids = all;
    e.cache_eligible = true;
    e.trace_selected_ids = {ids[5], ids[6], ids[1]};
    e.trace_explored_ids = {ids[6]};
    e.last_archetype_id = e.query_manifold.birth_archetype(std::vector<float>(16, 0.5f));
    e.last_dual_gap = 2.0;
    e.causal_graph.total_temporal_links = 6000;
    e.current_turn = 3;  // pairs the outcome names move to the end of the update order
    if (crowded) crowd(e, all);
    return e;
}

enum class Call { Success, Failure, Reward };

// Makes the k-th allocation of the call fail, for every k until a call makes
// no more than k; after each failure the learners, and the state as text
// byte for byte, must be as before the call. A failure that a step absorbs
// (a sort working without its buffer) lets the call succeed as usual.
void sweep_failures(Call call, bool crowded) {
    std::vector<std::string> ids;
    auto run = [&](CorvaneEngine& target) {
        // New pairs (one over max_pairs), known ones and an id named twice.
        std::vector<std::string> outcome = {ids[0], ids[5], ids[7], ids[1], ids[7], "not-stored"};
        switch (call) {
            case Call::Success: record_success(target, outcome); break;
            case Call::Failure: record_failure(target, outcome); break;
            case Call::Reward: record_reward(target, outcome, 0.7); break;
        }
    };
    const CorvaneEngine before = engine_with_learners(ids, crowded);
    // The state as text, in the order of every map: engines built the same
    // way write the same bytes.
    const std::string before_state = export_state(before);
    // The outcome on an engine built the same way (a copy would order its
    // maps and lists anew), with no failure.
    CorvaneEngine after = engine_with_learners(ids, crowded);
    expect_same_text(export_state(after), before_state);
    run(after);
    // The call pruned links (the counter was far above them), kept the ring
    // at 200 traces and evicted a pair.
    EXPECT_EQ(after.causal_graph.traces.size(), 200u);
    EXPECT_EQ(after.causal_graph.total_traces, before.causal_graph.total_traces + 1);
    EXPECT_LT(after.causal_graph.total_temporal_links, 6000u);
    if (!crowded) EXPECT_EQ(after.resonance_matrix.size(), 13u);  // one eviction a call: one above max_pairs

    std::optional<CorvaneEngine> e;
    long failures = alloc_failure::sweep([&] { e.emplace(engine_with_learners(ids, crowded)); }, [&] { run(*e); },
                                         [&](bool threw) {
        if (!threw) {
            expect_same_learners(*e, after);
            return;
        }
        expect_same_learners(*e, before);
        expect_same_text(export_state(*e), before_state);
        // What the learners keep beside their values (the order of
        // updates, the lists of partners, the tables' sizes) came back
        // too: a later outcome, which evicts the least recently updated
        // pair, learns and writes as on an engine that never failed.
        CorvaneEngine clean = engine_with_learners(ids, crowded);
        for (CorvaneEngine* x : {&*e, &clean}) {
            x->current_turn = 4;
            x->resonance_matrix.max_pairs = 4;
            std::vector<std::string> probe = {ids[6], ids[3], ids[0], "probe-new"};
            record_reward(*x, probe, -0.4);
        }
        expect_same_learners(*e, clean);
        expect_same_text(export_state(*e), export_state(clean));
    });
    EXPECT_GT(failures, 50);
}

// Each call, on small maps and on maps so full that its inserts rehash them.
using Case = std::tuple<Call, bool>;
class FeedbackFailure : public testing::TestWithParam<Case> {};

TEST_P(FeedbackFailure, AFailedCallChangesNothing) {
    sweep_failures(std::get<0>(GetParam()), std::get<1>(GetParam()));
}

std::string case_name(const testing::TestParamInfo<Case>& info) {
    const char* names[] = {"Success", "Failure", "Reward"};
    return std::string(names[static_cast<int>(std::get<0>(info.param))]) + (std::get<1>(info.param) ? "Crowded" : "");
}

INSTANTIATE_TEST_SUITE_P(Calls, FeedbackFailure,
                         testing::Combine(testing::Values(Call::Success, Call::Failure, Call::Reward), testing::Bool()),
                         case_name);

}  // namespace
}  // namespace corvane::engine
