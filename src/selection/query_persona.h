// Query personas: the queries an engine sees are clustered into a small,
// changing set of archetypes, each with its own four scoring weights
// (recency, frequency, semantic, entropy) learned from the outcomes of its
// queries. A query becomes a 16-value feature vector and goes to the
// archetype whose cloud of earlier vectors fits it best under a
// stick-breaking prior; a query that fits none gives birth to a new one.
// Archetypes lose health when unused or unsuccessful and die; archetypes
// whose clouds become indistinguishable (kernel MMD) are fused.
//
// Vectors, kernel values, affinities, health and stick weights are 32-bit
// floats computed in 32-bit arithmetic without contraction, so results are
// the same on every machine; scoring weights and their steps are 64-bit.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "selection/prism.h"

namespace corvane {

// Length of a query feature vector.
constexpr size_t kQueryFeatureLength = 16;

using QueryFeatures = std::array<float, kQueryFeatureLength>;
using PersonaWeights = std::array<double, 4>;  // recency, frequency, semantic, entropy

// Gaussian kernel k(x, y) = exp(gamma * |x - y|^2), gamma = -1 / (2 h^2).
struct RbfKernel {
    float bandwidth = 1.0f;
    float gamma = -0.5f;

    // Value for two vectors, over the dimensions both have.
    float eval(std::span<const float> x, std::span<const float> y) const;

    // Silverman's rule over the particles (all of the first one's length):
    // bandwidth max(n^(-1/(d+4)) * max(median std, 0.01) * 1.06, 0.01).
    // No particles give (1.0, -0.5).
    static RbfKernel silverman(const std::vector<std::vector<float>>& particles);

    bool operator==(const RbfKernel&) const = default;
};

// The query vectors of one archetype, oldest first, each weighing 1/n.
struct ParticleCloud {
    std::vector<std::vector<float>> particles;
    std::vector<float> weights;
    uint64_t total_added = 0;      // ever added, pruned ones included
    uint64_t max_particles = 100;

    // Appends (the first 16 values of) x; above max_particles removes the
    // particle of the largest kernel density among the others (Silverman
    // kernel; the first among equals); resets every weight to 1/n.
    void add_particle(std::span<const float> x);

    // Sum of weight_i * kernel(x, particle_i); 0 without particles.
    float affinity(std::span<const float> x, const RbfKernel& kernel) const;

    bool operator==(const ParticleCloud&) const = default;
};

struct QueryArchetype {
    std::string id;                 // "qa_" and a decimal number
    ParticleCloud cloud;
    PrismOptimizer4 prism;          // learner of its weights
    RbfKernel kernel;
    PersonaWeights weights{};
    uint64_t last_seen_tick = 0;
    uint64_t successes = 0;
    uint64_t total_uses = 0;
    float stick_weight = 0.0f;
    float health = 1.0f;            // [0, 1]

    bool operator==(const QueryArchetype&) const = default;
};

// Result of assign: the archetype, its weights before this query, and
// whether it was born for it.
struct PersonaAssignment {
    std::string archetype_id;
    PersonaWeights weights{};
    bool is_new = false;

    bool operator==(const PersonaAssignment&) const = default;
};

struct ArchetypeInfo {
    std::string id;
    float health = 0.0f;
    uint64_t particles = 0;          // current particle count
    uint64_t observations = 0;       // the cloud's total_added
    float stick_weight = 0.0f;
    float effective_support = 0.0f;  // exp(entropy of self-affinities), at most the particle count
    PersonaWeights weights{};
    uint64_t successes = 0;
    uint64_t total_uses = 0;
    double success_rate = 0.0;       // successes / total_uses, 0 without uses
};

struct ManifoldStats {
    std::vector<ArchetypeInfo> archetypes;
    uint64_t population = 0;
    uint64_t total_births = 0;
    uint64_t total_deaths = 0;
    uint64_t total_fusions = 0;
    uint64_t tick = 0;
    uint64_t total_particles = 0;
};

struct QueryPersonaManifold {
    // Births are refused while this many archetypes live.
    static constexpr size_t kMaxArchetypes = 8;

    std::vector<QueryArchetype> archetypes;  // birth order
    uint64_t total_observations = 0;         // assign calls
    float alpha = 1.0f;                      // concentration of the prior
    float discount = 0.25f;                  // discount of the prior
    uint64_t next_id = 0;
    uint64_t tick = 0;                       // advanced by assign and lifecycle_tick
    uint64_t total_births = 0;
    uint64_t total_deaths = 0;
    uint64_t total_fusions = 0;
    PersonaWeights base_weights{0.30, 0.25, 0.25, 0.20};
    float fusion_threshold = 0.02f;          // largest squared MMD that fuses

    QueryPersonaManifold() = default;
    explicit QueryPersonaManifold(const PersonaWeights& base) : base_weights(base) {}

    // Assigns the query to an archetype (creating one when it fits none and
    // the prior leaves room), adds it to that archetype's cloud and returns
    // the archetype's id and weights.
    PersonaAssignment assign(std::span<const float> x);

    // Creates an archetype holding x, with the base weights; returns its id.
    std::string birth_archetype(std::span<const float> x);

    // The outcome of a query assigned to `id`: health, counts and the
    // archetype's weights through its own optimizer (clamped to [0.05, 0.6],
    // then normalised to sum 1). Stick weights of all archetypes are
    // recomputed even when the id is gone.
    void record_result(std::string_view id, const PersonaWeights& gradient, bool success);

    // One tick: health decay, deaths below 0.05, fusion of archetypes whose
    // clouds' squared MMD is below fusion_threshold.
    void lifecycle_tick();

    ManifoldStats stats() const;
};

namespace query_persona {

// The feature vector of a query: term weights (first 12, 0 beyond the
// list), score, min(length / 50, 1), min(term_count / 12, 1), flag as 1 or 0.
QueryFeatures build_query_features(std::span<const double> term_weights, uint64_t length, uint64_t term_count,
                                   bool flag, double score);

}  // namespace query_persona

}  // namespace corvane
