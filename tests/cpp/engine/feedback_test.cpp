// Feedback and reward: the reward of each outcome, the baseline, what each
// learner receives, the policy-gradient step and set_weights. The memory of
// the last optimize (query, snapshot, traces, cache key) is set directly.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "words_testing.h"

namespace corvane::engine {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

CorvaneEngine fresh(EngineConfig c = {}) { return make_engine_with_instance(c, 1); }

// An engine holding n distinct fragments; their ids in ingest order.
std::vector<std::string> fill(CorvaneEngine& e, int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) ids.push_back(ingest(e, words(40, i + 1), "src/m" + std::to_string(i) + ".py", 0, false).fragment_id);
    return ids;
}

OptimizationSnapshot snapshot(double sufficiency) {
    OptimizationSnapshot s;
    s.sufficiency = sufficiency;
    return s;
}

std::array<double, 4> live(const CorvaneEngine& e) { return {e.w_recency, e.w_frequency, e.w_semantic, e.w_entropy}; }
std::array<double, 4> priors(const CorvaneEngine& e) {
    return {e.w_prior_recency, e.w_prior_frequency, e.w_prior_semantic, e.w_prior_entropy};
}

enum class Call { Success, Failure, Reward };

void call(CorvaneEngine& e, Call c, std::span<const std::string> ids, double reward = 0) {
    switch (c) {
        case Call::Success: record_success(e, ids); break;
        case Call::Failure: record_failure(e, ids); break;
        case Call::Reward: record_reward(e, ids, reward); break;
    }
}

// The reward of each outcome on a fresh engine, seen through the baseline
// (0.1 R) and through the strength of the pair of the two ids (eta x A,
// A = R against a baseline of 0).
TEST(Feedback, RewardOfEachOutcome) {
    struct Case {
        Call call;
        bool channel_coding;
        std::optional<double> sufficiency;
        double reward;
        double expected;
        bool counts, success;
    } cases[] = {
        {Call::Success, true, std::nullopt, 0, 0.85, true, true},
        {Call::Success, true, 0.4, 0, 0.7, true, true},
        {Call::Success, true, 1.7, 0, 1.0, true, true},  // sufficiency clamped to [0, 1]
        {Call::Success, true, kNaN, 0, 0.75, true, true},
        {Call::Success, false, 0.4, 0, 1.0, true, true},
        {Call::Failure, true, std::nullopt, 0, -0.8, true, false},
        {Call::Failure, true, 0.2, 0, -1.3, true, false},
        {Call::Failure, true, -3.0, 0, -1.5, true, false},
        {Call::Failure, true, kInf, 0, -1.0, true, false},
        {Call::Failure, false, 0.2, 0, -1.0, true, false},
        {Call::Reward, true, 0.2, 0.42, 0.42, false, true},
        {Call::Reward, true, std::nullopt, -0.3, -0.3, false, false},
        {Call::Reward, true, std::nullopt, 0.0, 0.0, false, true},
        {Call::Reward, true, std::nullopt, kNaN, 0.0, false, true},
        {Call::Reward, false, std::nullopt, -kInf, 0.0, false, true},
    };
    const std::vector<std::string> ids = {"a", "b"};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.call) << " " << c.channel_coding << " "
                                        << c.sufficiency.value_or(-9) << " " << c.reward);
        CorvaneEngine e = fresh();
        e.channel_coding_enabled = c.channel_coding;
        if (c.sufficiency) e.last_optimization = snapshot(*c.sufficiency);
        call(e, c.call, ids, c.reward);
        EXPECT_DOUBLE_EQ(e.reward_baseline_ema, 0.1 * c.expected);
        const ResonanceEntry* pair = e.resonance_matrix.find("a", "b");
        ASSERT_NE(pair, nullptr);
        EXPECT_DOUBLE_EQ(pair->strength, 0.1 * c.expected);
        EXPECT_EQ(pair->co_selections, 1u);
        EXPECT_EQ(e.n_feedback_events, c.counts ? 1u : 0u);
        EXPECT_EQ(e.feedback.success_counts.count("a"), c.success ? 1u : 0u);
        EXPECT_EQ(e.feedback.failure_counts.count("a"), c.success ? 0u : 1u);
    }
}

TEST(Feedback, BaselineMovesAfterTheAdvantage) {
    CorvaneEngine e = fresh();
    const std::vector<std::string> ids = {"a", "b"};
    record_success(e, ids);  // R 0.85, A 0.85, baseline 0.085
    record_reward(e, ids, 0.5);  // A 0.415, baseline 0.1265
    record_reward(e, ids, kNaN);  // R 0: A -0.1265
    EXPECT_DOUBLE_EQ(e.reward_baseline_ema, 0.9 * (0.05 + 0.9 * 0.085));
    // Strengths add eta x A.
    EXPECT_NEAR(e.resonance_matrix.find("a", "b")->strength, 0.1 * (0.85 + 0.415 - 0.1265), 1e-12);
    EXPECT_EQ(e.n_feedback_events, 1u);
}

// Without stored fragments only the counters, counts, cache, baseline,
// resonance and causal state move.
TEST(Feedback, EmptyEngineLeavesWeightsAndGradientState) {
    CorvaneEngine e = fresh();
    e.last_archetype_id = e.query_manifold.birth_archetype(std::vector<float>(16, 0.5f));
    const std::vector<std::string> ids = {"x", "y"};
    e.trace_selected_ids = ids;
    for (Call c : {Call::Success, Call::Failure, Call::Reward}) call(e, c, ids, 2.0);
    EXPECT_EQ(live(e), (std::array<double, 4>{0.30, 0.25, 0.25, 0.20}));
    EXPECT_EQ(e.gradient_temperature, 2.0);
    EXPECT_EQ(e.gradient_norm_ema, 0.0);
    EXPECT_EQ(e.w_resonance, 0.0);
    EXPECT_EQ(e.prism_optimizer, PrismOptimizer4{});
    EXPECT_EQ(e.query_manifold.archetypes[0].total_uses, 0u);
    EXPECT_EQ(e.n_feedback_events, 2u);
    EXPECT_EQ(e.feedback.total_observations, 3u);
    EXPECT_EQ(e.causal_graph.total_traces, 3u);
    EXPECT_EQ(e.resonance_matrix.find("x", "y")->co_selections, 3u);
    EXPECT_NE(e.reward_baseline_ema, 0.0);
}

// The learning step runs also for an empty id list: every fragment is a
// non-chosen one, its trace p (1 - p) / T (0 - p).
TEST(Feedback, LearningStepTracesAndRenormalisedWeights) {
    CorvaneEngine e = fresh();
    std::vector<std::string> ids = fill(e, 3);
    ContextFragment& f = *e.fragments.find(ids[0]);
    f.recency_score = 1.0, f.frequency_score = 0.5, f.semantic_score = 0.25, f.entropy_score = 0.4;
    f.token_count = 10;
    e.last_lambda = 0.01;
    double h = (0.30 * 1.0 + 0.25 * 0.5 + 0.25 * 0.25 + 0.20 * 0.4 - 0.01 * 10) / 2.0;
    double p = 1.0 / (1.0 + std::exp(-h));

    record_success(e, {});
    EXPECT_EQ(e.n_feedback_events, 1u);
    EXPECT_DOUBLE_EQ(f.eligibility_trace, p * (1 - p) / 2.0 * (0 - p));
    std::array<double, 4> w = live(e);
    EXPECT_NE(w, (std::array<double, 4>{0.30, 0.25, 0.25, 0.20}));
    EXPECT_NEAR(w[0] + w[1] + w[2] + w[3], 1.0, 1e-12);
    EXPECT_EQ(e.recall_weights.similarity, e.w_semantic);
    EXPECT_EQ(e.recall_weights.recency, e.w_recency);
    EXPECT_EQ(e.recall_weights.entropy, e.w_entropy);
    EXPECT_EQ(e.recall_weights.frequency, e.w_frequency);
    EXPECT_NE(e.prism_optimizer, PrismOptimizer4{});
    EXPECT_GT(e.gradient_norm_ema, 0.0);

    // A chosen fragment moves its trace toward 1; the old trace decays by 0.7.
    double old = f.eligibility_trace;
    std::vector<std::string> chosen = {ids[0], "not-stored"};
    record_success(e, chosen);
    EXPECT_GT(f.eligibility_trace, 0.7 * old);
}

// The temperature: reset to 2.0 on a gradient far above its average, led by
// the duality gap when there is one, else a slow decay.
TEST(Feedback, GradientTemperature) {
    {
        CorvaneEngine e = fresh();
        fill(e, 3);
        e.gradient_norm_ema = 1e-7;
        e.gradient_temperature = 0.5;
        record_success(e, {});
        EXPECT_EQ(e.gradient_temperature, 2.0);
    }
    {
        CorvaneEngine e = fresh();
        fill(e, 3);
        record_success(e, {});
        EXPECT_DOUBLE_EQ(e.gradient_temperature, 0.998 * 2.0);
        e.gradient_temperature = 0.1;
        e.gradient_norm_ema = 1e6;
        record_success(e, {});
        EXPECT_EQ(e.gradient_temperature, 0.1);  // never below 0.1
    }
    {
        // A fresh optimizer's condition number is 1: c = clamp(0.5, 0.5, 4).
        CorvaneEngine e = fresh();
        fill(e, 4);
        e.last_dual_gap = 3.0;
        double x = std::clamp(3.0 / (4 * std::log(2.0)) * 0.5, 0.1, 2.0);
        record_success(e, {});
        EXPECT_DOUBLE_EQ(e.gradient_temperature, 0.1 * x + 0.9 * 2.0);
    }
}

TEST(Feedback, SetWeightsBeforeAndAfterFeedback) {
    struct Case {
        std::array<double, 4> given, stored;
    } cases[] = {
        {{1, 1, 1, 1}, {0.25, 0.25, 0.25, 0.25}},
        {{0, 0, 0, 1}, {0.05 / 0.95, 0.05 / 0.95, 0.05 / 0.95, 0.8 / 0.95}},
        {{0.4, 0.3, 0.2, 0.1}, {0.4, 0.3, 0.2, 0.1}},
        {{kInf, -kInf, 0.3, 0.3}, {0.8 / 1.45, 0.05 / 1.45, 0.3 / 1.45, 0.3 / 1.45}},
        // A NaN keeps that prior (0.25 here) rather than reaching every weight.
        {{0.3, kNaN, 0.3, 0.2}, {0.3 / 1.05, 0.25 / 1.05, 0.3 / 1.05, 0.2 / 1.05}},
    };
    for (const Case& c : cases) {
        CorvaneEngine e = fresh();
        set_weights(e, c.given[0], c.given[1], c.given[2], c.given[3]);
        for (size_t k = 0; k < 4; ++k) {
            EXPECT_NEAR(priors(e)[k], c.stored[k], 1e-15) << k;
            EXPECT_EQ(live(e)[k], priors(e)[k]);
        }
        EXPECT_EQ(e.recall_weights.similarity, e.w_semantic);
        EXPECT_EQ(e.recall_weights.frequency, e.w_frequency);
    }

    // Rewards do not count as feedback events: set_weights still moves the
    // live weights. After a success only the priors move.
    CorvaneEngine e = fresh();
    fill(e, 2);
    record_reward(e, {}, 1.0);
    set_weights(e, 1, 1, 1, 1);
    EXPECT_EQ(live(e), (std::array<double, 4>{0.25, 0.25, 0.25, 0.25}));
    record_success(e, {});
    std::array<double, 4> learned = live(e);
    RecallWeights recall_before = e.recall_weights;
    set_weights(e, 0.4, 0.3, 0.2, 0.1);
    EXPECT_EQ(live(e), learned);
    for (size_t k = 0; k < 4; ++k) EXPECT_DOUBLE_EQ(priors(e)[k], (std::array<double, 4>{0.4, 0.3, 0.2, 0.1})[k]);
    EXPECT_EQ(e.recall_weights.similarity, recall_before.similarity);
}

// The causal trace is the last optimize's, keyed by the last query's
// fingerprint; the persona of the last query learns from the outcome.
TEST(Feedback, CausalTraceAndPersona) {
    CorvaneEngine e = fresh();
    std::vector<std::string> ids = fill(e, 3);
    e.last_query = "where is the parser";
    e.trace_selected_ids = {ids[0], ids[1]};
    e.trace_explored_ids = {ids[1]};
    e.last_archetype_id = e.query_manifold.birth_archetype(std::vector<float>(16, 0.5f));
    record_success(e, ids);
    ASSERT_EQ(e.causal_graph.traces.size(), 1u);
    EXPECT_EQ(e.causal_graph.traces[0].query_hash, dedup::simhash("where is the parser"));
    EXPECT_EQ(e.causal_graph.traces[0].selected_ids, e.trace_selected_ids);
    EXPECT_EQ(e.query_manifold.archetypes[0].successes, 1u);
    EXPECT_EQ(e.query_manifold.archetypes[0].total_uses, 1u);

    // Switched off, neither learner moves.
    e.causal_enabled = false;
    e.query_personas_enabled = false;
    record_failure(e, ids);
    EXPECT_EQ(e.causal_graph.total_traces, 1u);
    EXPECT_EQ(e.query_manifold.archetypes[0].total_uses, 1u);
}

// Pairs of the given ids learn from the advantage; the resonance weight
// moves only through the 5-dimensional learner and stays in [0, 0.5].
TEST(Feedback, ResonancePairsAndWeight) {
    CorvaneEngine e = fresh();
    std::vector<std::string> ids = fill(e, 4);
    std::vector<std::string> chosen = {ids[0], ids[1], ids[2]};
    for (int i = 0; i < 5; ++i) record_success(e, chosen);
    EXPECT_EQ(e.resonance_matrix.size(), 3u);
    EXPECT_EQ(e.resonance_matrix.find(ids[0], ids[2])->co_selections, 5u);
    EXPECT_GT(e.resonance_matrix.find(ids[0], ids[1])->strength, 0.0);
    EXPECT_GE(e.w_resonance, 0.0);
    EXPECT_LE(e.w_resonance, 0.5);
    EXPECT_NE(e.prism_optimizer_5d, from_4d(PrismOptimizer4{}));

    CorvaneEngine off = fresh();
    off.resonance_enabled = false;
    fill(off, 4);
    record_success(off, chosen);
    EXPECT_EQ(off.resonance_matrix.size(), 0u);
    EXPECT_EQ(off.prism_optimizer_5d, from_4d(PrismOptimizer4{}));
}

// Cache feedback rates the entry of the key the engine kept, whatever ids
// the outcome names, and only while the last optimize was cache-eligible.
TEST(Feedback, CacheFeedbackUsesTheKeptKey) {
    CorvaneEngine e = fresh();
    std::vector<std::string> ids = fill(e, 3);
    cache::IdSetRef all = e.cache.make_id_set(ids);
    ASSERT_TRUE(e.cache.store_with_budget("find the parser", all, {}, "{}", 10, 0, 800));
    uint64_t key = e.cache.exact_hash_with_budget("find the parser", *all, 800);
    e.last_query = "find the parser";
    e.last_effective_budget = 800;
    e.last_cache_ids = all;

    std::vector<std::string> selected = {ids[0]};
    record_success(e, selected);  // not eligible: nothing rated
    EXPECT_EQ(e.cache.find(key)->successes, 0u);

    e.cache_eligible = true;
    record_success(e, selected);
    record_reward(e, selected, -0.5);
    record_reward(e, selected, kNaN);  // counts as a success
    EXPECT_EQ(e.cache.find(key)->successes, 2u);
    EXPECT_EQ(e.cache.find(key)->failures, 1u);

    // Another budget is another key.
    e.last_effective_budget = 801;
    record_failure(e, selected);
    EXPECT_EQ(e.cache.find(key)->failures, 1u);
}

// Outcomes never put a NaN or an infinity into a weight, a trace, a
// learner or the baseline.
TEST(Feedback, NonFiniteNeverReachesTheLearners) {
    auto all_finite = [](const CorvaneEngine& e) {
        bool ok = std::isfinite(e.w_recency) && std::isfinite(e.w_frequency) && std::isfinite(e.w_semantic) &&
                  std::isfinite(e.w_entropy) && std::isfinite(e.w_resonance) &&
                  std::isfinite(e.gradient_temperature) && std::isfinite(e.gradient_norm_ema) &&
                  std::isfinite(e.reward_baseline_ema);
        for (double v : e.prism_optimizer.covariance.data) ok = ok && std::isfinite(v);
        for (double v : e.prism_optimizer_5d.covariance.data) ok = ok && std::isfinite(v);
        e.fragments.for_each([&](const ContextFragment& f) { ok = ok && std::isfinite(f.eligibility_trace); });
        for (const auto& [k, s] : e.resonance_matrix.pairs()) ok = ok && std::isfinite(s.strength);
        return ok;
    };
    {
        CorvaneEngine e = fresh();
        std::vector<std::string> ids = fill(e, 3);
        e.last_optimization = snapshot(kNaN);
        e.trace_selected_ids = ids;
        for (double r : {kNaN, kInf, -kInf, 1e308, -1e308, 1.7e308, -1.7e308}) record_reward(e, ids, r);
        record_success(e, ids);
        record_failure(e, ids);
        EXPECT_TRUE(all_finite(e));
    }
    {
        // Live weights that are not numbers (a constructor argument): the
        // step is left out rather than spreading them.
        CorvaneEngine e = fresh({.w_recency = kNaN});
        std::vector<std::string> ids = fill(e, 3);
        record_success(e, ids);
        e.fragments.for_each([&](const ContextFragment& f) { EXPECT_EQ(f.eligibility_trace, 0.0); });
        EXPECT_EQ(e.prism_optimizer, PrismOptimizer4{});
        EXPECT_EQ(e.gradient_temperature, 2.0);
    }
}

}  // namespace
}  // namespace corvane::engine
