/*
 * Tests the query persona layer. Queries become 16-float feature vectors, which are compared with
 * an RBF kernel whose bandwidth comes from a Silverman-style rule. Particle clouds hold weighted,
 * capped sets of those vectors. The manifold assigns each query to an archetype or births a new
 * one, records results into the archetype's weights and health, and on lifecycle ticks decays,
 * removes and fuses archetypes. Assign advances the tick and stamps last_seen_tick, and ids follow
 * a "qa_" birth count. Expected values are traced by hand from the defaults.
 */
#include "selection/query_persona.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace corvane {
namespace {

using query_persona::build_query_features;

// Builds a query with all 16 features set to the same value, so distances between two such queries
// grow with the difference in every dimension.
QueryFeatures filled(float v) {
    QueryFeatures f;
    f.fill(v);
    return f;
}

// Builds a query that is zero everywhere except feature k, so distinct k give mutually distant
// points.
QueryFeatures unit(size_t k, float scale) {
    QueryFeatures f{};
    f[k] = scale;
    return f;
}

TEST(PersonaFeatures, Layout) {
    std::vector<double> terms;
    for (int i = 0; i < 15; ++i) terms.push_back(1.0 / (i + 1));
    // Of the 15 terms only the first 12 fill slots 0 to 11. Slot 12 takes the last argument as
    // given, and slot 15 holds the flag as 1 or 0. Inputs 100 and 25 give 1.0 and 0.5 in slot 13,
    // and inputs 6 and 24 give 0.5 and 1.0 in slot 14.
    QueryFeatures f = build_query_features(terms, 100, 6, true, 0.75);
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(f[i], static_cast<float>(1.0 / (i + 1)));
    EXPECT_EQ(f[12], 0.75f);
    EXPECT_EQ(f[13], 1.0f);
    EXPECT_EQ(f[14], 0.5f);
    EXPECT_EQ(f[15], 1.0f);

    f = build_query_features(std::vector<double>{0.5}, 25, 24, false, -1.0);
    EXPECT_EQ(f[0], 0.5f);
    for (size_t i = 1; i < 12; ++i) EXPECT_EQ(f[i], 0.0f);
    EXPECT_EQ(f[12], -1.0f);
    EXPECT_EQ(f[13], 0.5f);
    EXPECT_EQ(f[14], 1.0f);
    EXPECT_EQ(f[15], 0.0f);
}

TEST(PersonaKernel, Silverman) {
    // An empty set gives bandwidth 1 and gamma -1 / (2 * 1 * 1) = -0.5, the same kernel as
    // RbfKernel{} used below.
    EXPECT_EQ(RbfKernel::silverman({}), (RbfKernel{1.0f, -0.5f}));
    // One particle: every deviation 0, so the median floors at 0.01.
    RbfKernel one = RbfKernel::silverman({std::vector<float>(16, 3.0f)});
    float h = 0.01f * 1.06f;
    EXPECT_EQ(one.bandwidth, h);
    EXPECT_EQ(one.gamma, -1.0f / (2.0f * h * h));
    // Two particles differing by 2 in 9 of 16 dimensions: deviations 1 in
    // nine, 0 in seven; the sorted entry at position 8 is 1.
    std::vector<float> a(16, 0.0f), b(16, 0.0f);
    for (size_t j = 0; j < 9; ++j) b[j] = 2.0f;
    RbfKernel two = RbfKernel::silverman({a, b});
    // The two cases fit h = 1.06 * median * n^(-1/20). One particle gives 1.06 * 0.01 * 1, and two
    // particles give 1.06 * 1 * 2^(-1/20).
    EXPECT_NEAR(two.bandwidth, std::pow(2.0, -1.0 / 20.0) * 1.06, 1e-6);
    // Affinity: weights times kernel values.
    ParticleCloud c;
    c.add_particle(a);
    c.add_particle(b);
    EXPECT_EQ(c.weights, (std::vector<float>{0.5f, 0.5f}));
    // Query a matches particle a exactly, giving kernel 1. Particle b is 2 away in nine
    // dimensions, a squared distance of 36, so it adds exp(-0.5 * 36), and each term is weighted
    // 0.5.
    EXPECT_NEAR(c.affinity(a, RbfKernel{}), 0.5 + 0.5 * std::exp(-0.5 * 36.0), 1e-7);
    EXPECT_EQ(ParticleCloud{}.affinity(a, RbfKernel{}), 0.0f);
    // A shorter query is compared over the dimensions it has.
    EXPECT_NEAR(c.affinity(std::vector<float>{1.0f}, RbfKernel{}), std::exp(-0.5), 1e-7);
}

TEST(PersonaCloud, PrunesTheDensestParticle) {
    ParticleCloud c;
    // 90 spread-out particles and a cluster of 11 equal ones: the 101st
    // vector removes one of the cluster.
    for (int i = 0; i < 90; ++i) c.add_particle(filled(1.1f * static_cast<float>(i)));
    for (int i = 0; i < 11; ++i) c.add_particle(filled(50.0f));
    EXPECT_EQ(c.total_added, 101u);
    ASSERT_EQ(c.particles.size(), 100u);
    // With the cap at 100, the weights stay uniform at 1 / 100 = 0.01 after pruning. The spread
    // particles keep their insertion order.
    for (float w : c.weights) EXPECT_EQ(w, 0.01f);
    EXPECT_EQ(std::count_if(c.particles.begin(), c.particles.end(), [](const auto& p) { return p[0] == 50.0f; }),
              10);
    for (int i = 0; i < 90; ++i) EXPECT_EQ(c.particles[i][0], 1.1f * static_cast<float>(i));
    // Vectors longer than 16 values are stored cut to 16.
    c.add_particle(std::vector<float>(20, 1.0f));
    EXPECT_EQ(c.particles.back().size(), 16u);
}

TEST(PersonaManifold, BirthsAndAssignments) {
    QueryPersonaManifold m({0.4, 0.3, 0.2, 0.1});
    PersonaAssignment first = m.assign(filled(0.0f));
    EXPECT_EQ(first, (PersonaAssignment{"qa_1", {0.4, 0.3, 0.2, 0.1}, true}));
    EXPECT_EQ(m.tick, 1u);
    EXPECT_EQ(m.total_observations, 1u);
    EXPECT_EQ(m.archetypes[0].last_seen_tick, 1u);

    // Far away, K = 1, N = 2: p_new = 1.25 / 3 > 0.3, a birth.
    PersonaAssignment second = m.assign(filled(1.0f));
    EXPECT_EQ(second.archetype_id, "qa_2");
    EXPECT_TRUE(second.is_new);

    // Close to the first: joins it.
    PersonaAssignment third = m.assign(filled(0.01f));
    EXPECT_EQ(third, (PersonaAssignment{"qa_1", {0.4, 0.3, 0.2, 0.1}, false}));
    EXPECT_EQ(m.archetypes[0].cloud.particles.size(), 2u);
    EXPECT_EQ(m.archetypes[0].last_seen_tick, 3u);
    EXPECT_EQ(m.total_births, 2u);

    // K = 1, N = 4: p_new = 0.25, no birth however far the query.
    QueryPersonaManifold one;
    one.assign(filled(0.0f));
    one.assign(filled(0.0f));
    one.assign(filled(0.0f));
    PersonaAssignment far = one.assign(filled(50.0f));
    EXPECT_FALSE(far.is_new);
    EXPECT_EQ(far.archetype_id, "qa_1");
}

TEST(PersonaManifold, AtMostEightBirths) {
    QueryPersonaManifold m;
    // Each unit query at a different axis is far from every existing archetype, so all eight
    // birth.
    m.alpha = 100.0f;  // keeps p_new high, so only the cap stops births
    for (size_t k = 0; k < 8; ++k) EXPECT_TRUE(m.assign(unit(k, 3.0f)).is_new) << k;
    // With eight archetypes the ninth query cannot birth. A point 100 away gives every archetype a
    // score of 0, and the tie goes to the first.
    PersonaAssignment ninth = m.assign(filled(100.0f));
    EXPECT_FALSE(ninth.is_new);
    EXPECT_EQ(ninth.archetype_id, "qa_1");  // every score 0: the first
    EXPECT_EQ(m.archetypes.size(), 8u);
    EXPECT_EQ(m.total_births, 8u);
}

TEST(PersonaManifold, KernelReestimatedEveryTenthVector) {
    QueryPersonaManifold m;
    m.assign(filled(0.0f));
    for (int i = 1; i <= 9; ++i) {
        // The kernel stays the default for the first nine particles and is re-estimated once
        // total_added reaches 10. The result must equal Silverman over the cloud's current
        // particles.
        EXPECT_EQ(m.archetypes[0].kernel, RbfKernel{}) << i;
        m.assign(filled(0.001f * static_cast<float>(i)));
    }
    ASSERT_EQ(m.archetypes.size(), 1u);
    EXPECT_EQ(m.archetypes[0].cloud.total_added, 10u);
    EXPECT_NE(m.archetypes[0].kernel, RbfKernel{});
    EXPECT_EQ(m.archetypes[0].kernel, RbfKernel::silverman(m.archetypes[0].cloud.particles));
}

TEST(PersonaManifold, RecordResult) {
    QueryPersonaManifold m({0.25, 0.25, 0.25, 0.25});
    m.assign(filled(0.0f));
    m.assign(filled(5.0f));
    QueryArchetype& a = m.archetypes[0];
    a.health = 0.98f;
    // Health 0.98 after a success is capped at 1.0. The expected weights show the first weight
    // raised to 0.6 despite the large learning rate, then all four divided by their sum 0.6 + 0.75
    // = 1.35.
    a.prism.learning_rate = 10.0;  // a step far above the clamp
    m.record_result("qa_1", {1.0, 0.0, 0.0, 0.0}, true);
    EXPECT_EQ(a.health, 1.0f);
    EXPECT_EQ(a.successes, 1u);
    EXPECT_EQ(a.total_uses, 1u);
    EXPECT_DOUBLE_EQ(a.weights[0], 0.6 / 1.35);
    for (size_t i = 1; i < 4; ++i) EXPECT_DOUBLE_EQ(a.weights[i], 0.25 / 1.35);
    // Stick weights of every archetype: (1 - 0.25) / (1 + 2).
    for (const auto& x : m.archetypes) EXPECT_EQ(x.stick_weight, 0.75f / 3.0f);

    QueryArchetype& b = m.archetypes[1];
    b.health = 0.01f;
    m.record_result("qa_2", {0.0, 0.0, 0.0, 0.0}, false);
    // A failure from health 0.01 floors at 0.0 rather than going negative. The use is counted, but
    // no success is.
    EXPECT_EQ(b.health, 0.0f);
    EXPECT_EQ(b.successes, 0u);
    EXPECT_EQ(b.total_uses, 1u);

    // An id that is gone changes no archetype but the stick weights.
    QueryPersonaManifold before = m;
    for (auto& x : m.archetypes) x.stick_weight = 9.0f;
    m.record_result("qa_9", {1.0, 1.0, 1.0, 1.0}, true);
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(m.archetypes[i], before.archetypes[i]);
    QueryPersonaManifold empty;
    // Recording against an empty manifold must not advance its tick.
    empty.record_result("qa_1", {1.0, 1.0, 1.0, 1.0}, true);
    EXPECT_EQ(empty.tick, 0u);
}

TEST(PersonaManifold, DecayAndDeath) {
    QueryPersonaManifold m;
    m.birth_archetype(unit(0, 1.0f));
    m.birth_archetype(unit(1, 9.0f));
    m.birth_archetype(unit(2, 9.0f));
    m.tick = 19;
    m.archetypes[0].last_seen_tick = 10;
    // Idle 0 at the tick to come: no decay, only the threshold.
    m.archetypes[1].last_seen_tick = 20;
    m.archetypes[1].health = 0.05f;
    m.archetypes[2].last_seen_tick = 20;
    m.archetypes[2].health = 0.0499f;
    // The tick advances 19 to 20, and qa_1, idle 10 ticks, decays to exp(-0.005 * 10). The two
    // idle-0 archetypes show the cut: health 0.05 survives and 0.0499 is removed, keeping the
    // survivors' order.
    m.lifecycle_tick();
    EXPECT_EQ(m.tick, 20u);
    ASSERT_EQ(m.archetypes.size(), 2u);
    EXPECT_EQ(m.archetypes[0].health, std::exp(-0.005f * 10.0f));
    EXPECT_NEAR(m.archetypes[0].health, std::exp(-0.05), 1e-7);
    EXPECT_EQ(m.archetypes[1].id, "qa_2");
    EXPECT_EQ(m.total_deaths, 1u);
}

TEST(PersonaManifold, Fusion) {
    QueryPersonaManifold m({0.1, 0.2, 0.3, 0.4});
    QueryFeatures x = filled(0.5f);
    m.birth_archetype(x);
    m.birth_archetype(unit(0, 50.0f));
    m.birth_archetype(x);
    m.archetypes[2].weights = {0.4, 0.3, 0.2, 0.1};
    m.archetypes[2].health = 0.5f;
    // The first and third archetypes have identical single-particle clouds at x, so they fuse into
    // qa_1. Its cloud gains the third's particle, and qa_2, far away at 50 on axis 0, is
    // untouched.
    m.lifecycle_tick();
    // Never used: the first one's weights stay.
    ASSERT_EQ(m.archetypes.size(), 2u);
    EXPECT_EQ(m.archetypes[0].id, "qa_1");
    EXPECT_EQ(m.archetypes[1].id, "qa_2");
    EXPECT_EQ(m.archetypes[0].cloud.particles.size(), 2u);
    EXPECT_EQ(m.archetypes[0].cloud.particles[1], std::vector<float>(x.begin(), x.end()));
    EXPECT_EQ(m.archetypes[0].weights, (PersonaWeights{0.1, 0.2, 0.3, 0.4}));
    EXPECT_EQ(m.total_fusions, 1u);

    // Used archetypes: the usage-weighted mean, summed counts, larger health.
    QueryPersonaManifold u({0.1, 0.2, 0.3, 0.4});
    u.birth_archetype(x);
    u.birth_archetype(x);
    u.archetypes[0].total_uses = 1;
    u.archetypes[0].successes = 1;
    u.archetypes[0].health = 0.2f;
    u.archetypes[1].total_uses = 3;
    u.archetypes[1].weights = {0.5, 0.2, 0.2, 0.1};
    u.lifecycle_tick();
    ASSERT_EQ(u.archetypes.size(), 1u);
    const QueryArchetype& a = u.archetypes[0];
    // Worked example of the usage-weighted mean: (0.1 * 1 + 0.5 * 3) / 4 = 0.4 for weight 0, and
    // (0.4 * 1 + 0.1 * 3) / 4 = 0.175 for weight 3.
    EXPECT_DOUBLE_EQ(a.weights[0], (0.1 + 3 * 0.5) / 4);
    EXPECT_DOUBLE_EQ(a.weights[3], (0.4 + 3 * 0.1) / 4);
    EXPECT_EQ(a.total_uses, 4u);
    EXPECT_EQ(a.successes, 1u);
    // The fused health is the larger value, 1.0 from the untouched second archetype, after one
    // tick of decay at rate 0.005.
    EXPECT_EQ(a.health, std::exp(-0.005f) * 1.0f);

    // An empty cloud never fuses.
    QueryPersonaManifold e;
    e.birth_archetype(x);
    e.birth_archetype(x);
    e.archetypes[1].cloud = ParticleCloud{};
    e.lifecycle_tick();
    EXPECT_EQ(e.archetypes.size(), 2u);
}

TEST(PersonaManifold, Stats) {
    QueryPersonaManifold m;
    ManifoldStats s = m.stats();
    EXPECT_EQ(s.population, 0u);
    EXPECT_TRUE(s.archetypes.empty());

    // Two queries at 0 go to qa_1, and two at 3 give a birth and then a join to qa_2. That makes 4
    // ticks, 4 particles and 2 births, and one success out of two results gives qa_1 a rate of
    // 0.5.
    m.assign(filled(0.0f));
    m.assign(filled(0.0f));
    m.assign(filled(3.0f));
    m.assign(filled(3.0f));
    m.record_result("qa_1", {0.0, 0.0, 0.0, 0.0}, true);
    m.record_result("qa_1", {0.0, 0.0, 0.0, 0.0}, false);
    s = m.stats();
    ASSERT_EQ(s.population, 2u);
    EXPECT_EQ(s.total_births, 2u);
    EXPECT_EQ(s.tick, 4u);
    EXPECT_EQ(s.total_particles, 4u);
    const ArchetypeInfo& a = s.archetypes[0];
    EXPECT_EQ(a.id, "qa_1");
    EXPECT_EQ(a.particles, 2u);
    EXPECT_EQ(a.observations, 2u);
    EXPECT_EQ(a.success_rate, 0.5);
    // Two equal particles: self-affinities 1, entropy 0, support 1.
    EXPECT_EQ(a.effective_support, 1.0f);
    EXPECT_EQ(s.archetypes[1].success_rate, 0.0);

    QueryPersonaManifold single;
    single.assign(filled(0.0f));
    // A single-particle cloud also reports support 1.
    EXPECT_EQ(single.stats().archetypes[0].effective_support, 1.0f);
}

TEST(PersonaManifold, SameSequenceSameState) {
    // A long mixed sequence twice gives bit-identical manifolds.
    auto run = [] {
        QueryPersonaManifold m;
        for (int i = 0; i < 400; ++i) {
            QueryFeatures f{};
            // The features repeat with a period of 11 in i, so queries recur and archetypes both
            // join and birth across the 400 steps.
            for (size_t j = 0; j < 16; ++j) f[j] = static_cast<float>((i * 7 + j * 13) % 11) / 10.0f;
            PersonaAssignment a = m.assign(f);
            m.record_result(a.archetype_id, {0.01 * (i % 5), -0.02, 0.03, 0.0}, i % 3 != 0);
            // Lifecycle ticks on every fourth step drive decay, removal and fusion too, and all of
            // these must be reproducible.
            if (i % 4 == 0) m.lifecycle_tick();
        }
        return m;
    };
    QueryPersonaManifold a = run(), b = run();
    EXPECT_EQ(a.archetypes, b.archetypes);
    EXPECT_GT(a.total_births, 1u);
    // No cloud may exceed the 100-particle cap, however many queries an archetype absorbed.
    for (const auto& x : a.archetypes) EXPECT_LE(x.cloud.particles.size(), 100u);
}

}  // namespace
}  // namespace corvane
