// A feedback call that fails changes nothing: every allocation of a call is
// made to fail in turn (this program's operator new counts down to a chosen
// failure), and after each failure the engine's learners must be exactly as
// they were. The call that finally succeeds must leave what the same call
// leaves on an engine that never saw a failure.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace {

// Allocations left before one fails; negative: none fails.
std::atomic<long> g_fail_after{-1};

void* allocate(std::size_t n) {
    if (g_fail_after.load(std::memory_order_relaxed) >= 0 && g_fail_after.fetch_sub(1) == 0) return nullptr;
    return std::malloc(n ? n : 1);
}

void* allocate_aligned(std::size_t n, std::align_val_t a) {
    if (g_fail_after.load(std::memory_order_relaxed) >= 0 && g_fail_after.fetch_sub(1) == 0) return nullptr;
    std::size_t align = static_cast<std::size_t>(a);
    return std::aligned_alloc(align, (n + align - 1) / align * align);
}

}  // namespace

void* operator new(std::size_t n) {
    if (void* p = allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) {
    if (void* p = allocate_aligned(n, a)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
    if (void* p = allocate_aligned(n, a)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate_aligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate_aligned(n, a);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace corvane::engine {
namespace {

std::string words(int n, int seed) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "w" + std::to_string((i * 7919 + seed * 104729) % 100003) + " ";
    return s;
}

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

// An engine whose every learner has state and whose outcome reaches every
// step: the cache entry of the last optimize, pairs beyond max_pairs (an
// eviction), links and masses, a full ring of traces, a link counter far
// above the links held (pruning), a persona.
CorvaneEngine engine_with_learners(std::vector<std::string>& ids) {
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
    return e;
}

TEST(FeedbackFailure, AFailedCallChangesNothing) {
    enum class Call { Success, Failure, Reward };
    for (Call call : {Call::Success, Call::Failure, Call::Reward}) {
        SCOPED_TRACE(static_cast<int>(call));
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
        const CorvaneEngine before = engine_with_learners(ids);
        // The outcome on an engine built the same way (a copy would order its
        // maps and lists anew), with no failure.
        CorvaneEngine after = engine_with_learners(ids);
        run(after);
        // The call pruned every link (the counter was far above them), kept
        // the ring at 200 traces and evicted a pair.
        EXPECT_EQ(after.causal_graph.traces.size(), 200u);
        EXPECT_EQ(after.causal_graph.total_traces, before.causal_graph.total_traces + 1);
        EXPECT_LT(after.causal_graph.total_temporal_links, 6000u);
        EXPECT_EQ(after.resonance_matrix.size(), 13u);  // one eviction a call: one above max_pairs

        // The k-th allocation of the call fails, for every k until a call
        // makes no more than k. A failure that a step absorbs (a sort
        // working without its buffer) lets the call succeed as usual.
        long failures = 0;
        for (long k = 0;; ++k) {
            CorvaneEngine e = engine_with_learners(ids);
            g_fail_after = k;
            bool threw = false;
            try {
                run(e);
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            bool reached = g_fail_after.exchange(-1) < 0;
            if (threw) {
                ++failures;
                expect_same_learners(e, before);
                // What the learners keep beside their values (the order of
                // updates, the lists of partners) came back too: a later
                // outcome, which evicts the least recently updated pair,
                // learns as on an engine that never failed.
                CorvaneEngine clean = engine_with_learners(ids);
                for (CorvaneEngine* x : {&e, &clean}) {
                    x->current_turn = 4;
                    x->resonance_matrix.max_pairs = 4;
                    std::vector<std::string> probe = {ids[6], ids[3], ids[0]};
                    record_reward(*x, probe, -0.4);
                }
                expect_same_learners(e, clean);
            } else {
                expect_same_learners(e, after);
            }
            if (::testing::Test::HasFailure()) {
                ADD_FAILURE() << "with allocation " << k << " failing";
                return;
            }
            if (!reached) break;
        }
        EXPECT_GT(failures, 50);
    }
}

}  // namespace
}  // namespace corvane::engine
