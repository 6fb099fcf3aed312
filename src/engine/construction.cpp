// Building an engine: the instance number, its tag and random stream, the
// owned components in their fixed order, and the scalars.
#include <atomic>

#include "engine/engine.h"

namespace corvane::engine {
namespace {

// The instance number of the next engine of the process.
std::atomic<uint64_t> g_instance_seed{1};

// Plain comparisons, so that a NaN passes through unchanged.
double clamp_plain(double v, double lo, double hi) {
    if (v < lo) return lo;
    if (v > hi) return hi;
    return v;
}

// The tag and the random stream of instance number v; allocates nothing.
void set_instance(CorvaneEngine& e, uint64_t v) noexcept {
    e.instance_tag = instance_tag_for(v);
    e.rng_state = e.instance_tag | 1;
}

}  // namespace

uint64_t instance_tag_for(uint64_t v) {
    uint64_t z = v + 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

CorvaneEngine make_engine(const EngineConfig& config) {
    // The number is taken once the parts are made: an engine that runs out
    // of memory on the way leaves it to the next one.
    CorvaneEngine e = make_engine_with_instance(config, 0);
    set_instance(e, g_instance_seed.fetch_add(1, std::memory_order_relaxed));
    return e;
}

CorvaneEngine make_engine_with_instance(const EngineConfig& c, uint64_t instance) {
    CorvaneEngine e;
    // Owned components, in their fixed order: store and slot list, duplicate
    // index, dependency graph and feedback tracker (fresh), the 4-dimensional
    // optimizer (fresh), LSH tables, personas over the constructor's weights,
    // the cache with its defaults, the resonance matrix (fresh: rate 0.1,
    // decay 0.98, 10000 pairs), the 5-dimensional optimizer widened from a
    // fresh 4-dimensional one, the causal graph (fresh).
    e.dedup_index = dedup::DedupIndex(c.hamming_threshold);
    e.lsh_index = lsh::build_lsh_tables();
    e.query_manifold = QueryPersonaManifold(PersonaWeights{c.w_recency, c.w_frequency, c.w_semantic, c.w_entropy});
    e.prism_optimizer_5d = from_4d(PrismOptimizer4{});

    e.w_recency = e.w_prior_recency = c.w_recency;
    e.w_frequency = e.w_prior_frequency = c.w_frequency;
    e.w_semantic = e.w_prior_semantic = c.w_semantic;
    e.w_entropy = e.w_prior_entropy = c.w_entropy;
    e.decay_half_life = c.decay_half_life;
    e.min_relevance = c.min_relevance;
    e.max_fragments = c.max_fragments;
    e.exploration_rate = clamp_plain(c.exploration_rate, 0.0, 1.0);
    e.enable_ios = c.enable_ios;
    e.enable_ios_diversity = c.enable_ios_diversity;
    e.enable_ios_multi_resolution = c.enable_ios_multi_resolution;
    e.ios_skeleton_info_factor = clamp_plain(c.ios_skeleton_info_factor, 0.01, 0.99);
    e.ios_belief_info_factor = clamp_plain(c.ios_belief_info_factor, 0.01, 0.99);
    e.ios_reference_info_factor = clamp_plain(c.ios_reference_info_factor, 0.01, 0.99);
    e.ios_diversity_floor = clamp_plain(c.ios_diversity_floor, 0.0, 1.0);
    e.belief_factor_base = e.ios_belief_info_factor;

    set_instance(e, instance);
    return e;
}

}  // namespace corvane::engine
