// Built with -ffp-contract=off and without fast-math (see CMakeLists.txt):
// every float expression below is evaluated as written, in 32 bits.
#include "selection/query_persona.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>

namespace corvane {

namespace {

// Only the shorter length is summed, so trailing values of the longer vector are ignored; an empty
// vector gives 0.
float squared_distance(std::span<const float> x, std::span<const float> y) {
    size_t n = std::min(x.size(), y.size());
    float d = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        float diff = x[i] - y[i];
        d += diff * diff;
    }
    return d;
}

float to_float(uint64_t v) { return static_cast<float>(v); }

}  // namespace

float RbfKernel::eval(std::span<const float> x, std::span<const float> y) const {
    // gamma is negative, so the value lies in (0, 1] and is 1 at distance 0.
    return std::exp(gamma * squared_distance(x, y));
}

RbfKernel RbfKernel::silverman(const std::vector<std::vector<float>>& particles) {
    if (particles.empty()) return RbfKernel{};
    size_t n = particles.size();
    // The dimension comes from the first particle alone.
    size_t d = particles[0].size();
    float nf = to_float(n);
    // A particle shorter than the first counts 0 in the dimensions it lacks
    // (clouds store vectors of one length; this only keeps odd input safe).
    auto at = [](const std::vector<float>& p, size_t j) { return j < p.size() ? p[j] : 0.0f; };
    std::vector<float> stds(d);
    for (size_t j = 0; j < d; ++j) {
        float sum = 0.0f;
        for (const auto& p : particles) sum += at(p, j);
        float mean = sum / nf;
        float sq = 0.0f;
        for (const auto& p : particles) {
            float diff = at(p, j) - mean;
            sq += diff * diff;
        }
        // Population standard deviation (divided by n); n is at least 1 here because empty input
        // returned early.
        stds[j] = std::sqrt(sq / std::max(nf, 1.0f));
    }
    std::sort(stds.begin(), stds.end());
    // After sorting, d / 2 picks the upper middle value for even d: with d = 16 it is stds[8].
    float median = d > 0 ? stds[d / 2] : 0.0f;
    // Example: n = 100, d = 16 gives 100^(-1/20), about 0.794; with median 0.5 the bandwidth is
    // about 0.421 and gamma about -2.82.
    float factor = std::pow(nf, -1.0f / to_float(d + 4));
    float bandwidth = std::max(factor * std::max(median, 0.01f) * 1.06f, 0.01f);
    return RbfKernel{bandwidth, -1.0f / (2.0f * bandwidth * bandwidth)};
}

void ParticleCloud::add_particle(std::span<const float> x) {
    // total_added counts before any pruning, so it keeps rising once the cloud is full.
    total_added += 1;
    size_t len = std::min(x.size(), kQueryFeatureLength);
    particles.emplace_back(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(len));
    size_t n = particles.size();
    // One addition exceeds the cap by one at most, so a single removal brings the cloud back to
    // max_particles.
    if (n > max_particles) {
        // Kernel values are symmetric, so each pair is evaluated once; each
        // density still sums its row in particle order.
        float gamma = RbfKernel::silverman(particles).gamma;
        std::vector<float> k(n * n, 0.0f);
        for (size_t i = 0; i < n; ++i)
            for (size_t j = i + 1; j < n; ++j)
                k[i * n + j] = k[j * n + i] = std::exp(gamma * squared_distance(particles[i], particles[j]));
        size_t densest = 0;
        float best = 0.0f;
        for (size_t i = 0; i < n; ++i) {
            float density = 0.0f;
            for (size_t j = 0; j < n; ++j)
                if (j != i) density += k[i * n + j];
            // Strict > keeps the first particle among equal densities; i == 0 seeds best.
            if (i == 0 || density > best) {
                best = density;
                densest = i;
            }
        }
        particles.erase(particles.begin() + static_cast<std::ptrdiff_t>(densest));
        n = particles.size();
    }
    // Every weight is reset to 1/n after each addition; n is at least 1 here.
    weights.assign(n, 1.0f / to_float(n));
}

float ParticleCloud::affinity(std::span<const float> x, const RbfKernel& kernel) const {
    if (particles.empty()) return 0.0f;
    float sum = 0.0f;
    for (size_t i = 0; i < particles.size(); ++i) {
        float w = i < weights.size() ? weights[i] : 0.0f;
        sum += w * std::exp(kernel.gamma * squared_distance(x, particles[i]));
    }
    return sum;
}

std::string QueryPersonaManifold::birth_archetype(std::span<const float> x) {
    // Ids come from a counter that deaths never lower, so an id is not reused: the first archetype
    // is qa_1.
    next_id += 1;
    QueryArchetype a;
    a.id = "qa_" + std::to_string(next_id);
    a.weights = base_weights;
    a.last_seen_tick = tick;
    a.cloud.add_particle(x);
    archetypes.push_back(std::move(a));
    total_births += 1;
    return archetypes.back().id;
}

PersonaAssignment QueryPersonaManifold::assign(std::span<const float> x) {
    total_observations += 1;
    tick += 1;
    float n_obs = to_float(total_observations);
    size_t count = archetypes.size();
    // With no archetypes the first query always gives birth.
    if (count == 0) return {birth_archetype(x), base_weights, true};

    size_t best = 0;
    float best_score = 0.0f;
    float amax = 0.0f;
    for (size_t k = 0; k < count; ++k) {
        const QueryArchetype& a = archetypes[k];
        float aff = a.cloud.affinity(x, a.kernel);
        // Example with discount 0.25, alpha 1, total_added 5 and n_obs 10: (5 - 0.25) / 11, about
        // 0.432; the floor 0.001 keeps a prior positive.
        float prior = std::max((to_float(a.cloud.total_added) - discount) / (alpha + n_obs), 0.001f);
        float score = aff * prior;
        if (k == 0 || score > best_score) {
            best_score = score;
            best = k;
        }
        // amax tracks raw affinity apart from the prior-weighted score, because the birth test
        // uses affinity alone.
        if (k == 0 || aff > amax) amax = aff;
    }
    // n_obs already includes this query. Example with 2 archetypes: at n_obs 3, (1 + 0.5) / 4 =
    // 0.375 allows a birth; at n_obs 10, 1.5 / 11, about 0.136, does not.
    float p_new = std::max((alpha + discount * to_float(count)) / (alpha + n_obs), 0.01f);
    if (amax < 0.3f && p_new > 0.3f && count < kMaxArchetypes) return {birth_archetype(x), base_weights, true};

    QueryArchetype& a = archetypes[best];
    // The result holds the weights as they are before this query's outcome is recorded.
    PersonaAssignment out{a.id, a.weights, false};
    a.last_seen_tick = tick;
    a.cloud.add_particle(x);
    // total_added includes the particle added at birth; the kernel is refitted at each tenth
    // addition, and until the first refit the default kernel is used.
    if (a.cloud.total_added % 10 == 0) a.kernel = RbfKernel::silverman(a.cloud.particles);
    return out;
}

void QueryPersonaManifold::record_result(std::string_view id, const PersonaWeights& gradient, bool success) {
    // With no archetypes the call returns before recomputing stick weights.
    if (archetypes.empty()) return;
    auto it = std::find_if(archetypes.begin(), archetypes.end(), [&](const QueryArchetype& a) { return a.id == id; });
    if (it != archetypes.end()) {
        QueryArchetype& a = *it;
        a.total_uses += 1;
        if (success) {
            a.successes += 1;
            a.health = std::min(a.health + 0.05f, 1.0f);
        } else {
            a.health = std::max(a.health - 0.02f, 0.0f);
        }
        // The weight step, left out whole when it would take the optimizer's
        // covariance or a weight out of the finite range.
        PrismOptimizer4 prism = a.prism;
        std::array<double, 4> step = prism.compute_update(gradient);
        PersonaWeights weights = a.weights;
        bool finite = true;
        for (double v : prism.covariance.data) finite = finite && std::isfinite(v);
        double sum = 0.0;
        for (size_t i = 0; i < 4; ++i) {
            finite = finite && std::isfinite(step[i]);
            // Each weight is clamped before normalising: four weights at 0.6 sum to 2.4 and
            // normalise to 0.25 each.
            weights[i] = std::clamp(weights[i] + step[i], 0.05, 0.6);
            sum += weights[i];
        }
        if (finite) {
            if (sum > 0.0)
                for (double& w : weights) w /= sum;
            a.prism = prism;
            a.weights = weights;
        }
    }
    float n_obs = to_float(total_observations);
    // The same formula as the prior in assign, stored for every archetype.
    for (QueryArchetype& a : archetypes)
        a.stick_weight = std::max((to_float(a.cloud.total_added) - discount) / (alpha + n_obs), 0.001f);
}

namespace {

// Squared kernel MMD of two clouds; the largest finite float when either is
// empty (no fusion).
float squared_mmd(const ParticleCloud& p, const ParticleCloud& q, float gamma) {
    // FLT_MAX is never below the threshold, so an empty cloud never fuses.
    if (p.particles.empty() || q.particles.empty()) return FLT_MAX;
    auto weight = [](const ParticleCloud& c, size_t i) { return i < c.weights.size() ? c.weights[i] : 0.0f; };
    auto term = [&](const ParticleCloud& a, const ParticleCloud& b) {
        float s = 0.0f;
        for (size_t i = 0; i < a.particles.size(); ++i)
            for (size_t j = 0; j < b.particles.size(); ++j)
                s += weight(a, i) * weight(b, j) * std::exp(gamma * squared_distance(a.particles[i], b.particles[j]));
        return s;
    };
    // Weighted squared MMD: mean kernel within p, plus within q, minus twice across.
    return term(p, p) + term(q, q) - 2.0f * term(p, q);
}

}  // namespace

void QueryPersonaManifold::lifecycle_tick() {
    tick += 1;
    for (QueryArchetype& a : archetypes) {
        // idle is 0 if last_seen_tick is ahead of tick, so the unsigned subtraction cannot wrap.
        uint64_t idle = tick >= a.last_seen_tick ? tick - a.last_seen_tick : 0;
        // Example: idle 100 multiplies health by exp(-0.5), about 0.607.
        a.health = a.health * std::exp(-0.005f * to_float(idle));
    }
    size_t before = archetypes.size();
    std::erase_if(archetypes, [](const QueryArchetype& a) { return a.health < 0.05f; });
    total_deaths += before - archetypes.size();

    if (archetypes.size() < 2) return;
    std::vector<bool> fused(archetypes.size(), false);
    // Fused archetypes are only flagged inside the loop; erasing them at the end keeps indices and
    // the references into and from valid.
    for (size_t l = 0; l < archetypes.size(); ++l) {
        if (fused[l]) continue;
        for (size_t k = l + 1; k < archetypes.size(); ++k) {
            if (fused[k]) continue;
            QueryArchetype& into = archetypes[l];
            QueryArchetype& from = archetypes[k];
            // Uses the gamma of the wider of the two kernels.
            float gamma = into.kernel.bandwidth > from.kernel.bandwidth ? into.kernel.gamma : from.kernel.gamma;
            // The negated test makes a NaN distance count as no match.
            if (!(squared_mmd(into.cloud, from.cloud, gamma) < fusion_threshold)) continue;

            // Particles join through add_particle, so into's cloud is pruned as usual and its
            // total_added rises; into's kernel is not refitted here.
            for (const std::vector<float>& p : from.cloud.particles) into.cloud.add_particle(p);
            double ul = static_cast<double>(into.total_uses);
            double uk = static_cast<double>(from.total_uses);
            // Two archetypes never used keep the first one's weights: a
            // usage-weighted mean of nothing would zero every weight.
            if (ul + uk > 0.0)
                for (size_t i = 0; i < 4; ++i)
                    into.weights[i] = (into.weights[i] * ul + from.weights[i] * uk) / (ul + uk);
            into.health = std::max(into.health, from.health);
            into.successes += from.successes;
            into.total_uses += from.total_uses;
            // A flagged archetype is skipped both as a later source and as a target, while l can
            // absorb several later ones in one pass.
            fused[k] = true;
            total_fusions += 1;
        }
    }
    size_t i = 0;
    // The counter pairs each archetype with its fused flag by position.
    std::erase_if(archetypes, [&](const QueryArchetype&) { return fused[i++]; });
}

ManifoldStats QueryPersonaManifold::stats() const {
    ManifoldStats s;
    s.population = archetypes.size();
    s.total_births = total_births;
    s.total_deaths = total_deaths;
    s.total_fusions = total_fusions;
    s.tick = tick;
    for (const QueryArchetype& a : archetypes) {
        ArchetypeInfo info;
        info.id = a.id;
        info.health = a.health;
        size_t n = a.cloud.particles.size();
        info.particles = n;
        info.observations = a.cloud.total_added;
        info.stick_weight = a.stick_weight;
        // With fewer than two particles the support is simply the particle count.
        if (n < 2) {
            info.effective_support = to_float(n);
        } else {
            float h = 0.0f;
            for (const auto& p : a.cloud.particles) {
                float aff = a.cloud.affinity(p, a.kernel);
                // Affinities at or below 1e-9 are skipped so the logarithm stays finite.
                if (aff > 1e-9f) h -= aff * std::log(aff);
            }
            info.effective_support = std::min(std::exp(h), to_float(n));
        }
        info.weights = a.weights;
        info.successes = a.successes;
        info.total_uses = a.total_uses;
        info.success_rate =
            a.total_uses == 0 ? 0.0 : static_cast<double>(a.successes) / static_cast<double>(a.total_uses);
        s.total_particles += n;
        s.archetypes.push_back(std::move(info));
    }
    return s;
}

namespace query_persona {

QueryFeatures build_query_features(std::span<const double> term_weights, uint64_t length, uint64_t term_count,
                                   bool flag, double score) {
    QueryFeatures f{};
    // Term weights beyond the twelfth are ignored; missing ones stay 0 from f{}.
    for (size_t i = 0; i < 12 && i < term_weights.size(); ++i) f[i] = static_cast<float>(term_weights[i]);
    f[12] = static_cast<float>(score);
    // Example: length 25 gives 0.5; any length of 50 or more gives 1.
    f[13] = std::min(to_float(length) / 50.0f, 1.0f);
    f[14] = std::min(to_float(term_count) / 12.0f, 1.0f);
    f[15] = flag ? 1.0f : 0.0f;
    return f;
}

}  // namespace query_persona

}  // namespace corvane
