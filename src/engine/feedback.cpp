// Feedback and reward: one outcome call feeds the feedback counts, the
// cache entry of the last cache-eligible optimize, the reward baseline, pair
// resonance, the causal graph and one policy-gradient step of the scoring
// weights, the resonance weight and the last query's persona.
#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include "engine/engine.h"

namespace corvane::engine {

namespace {

// Plain comparisons, so that a NaN passes through unchanged.
double clamp_plain(double v, double lo, double hi) {
    if (v < lo) return lo;
    if (v > hi) return hi;
    return v;
}

template <size_t N>
bool all_finite(const std::array<double, N>& values) {
    for (double v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

enum class Kind { Success, Failure, Reward };

// The reward of an outcome. With channel coding, a success is worth more
// and a failure less the more sufficient the engine judged its last
// selection (0.7 without a snapshot).
double outcome_reward(const CorvaneEngine& e, Kind kind, double reward) {
    if (kind == Kind::Reward) return std::isfinite(reward) ? reward : 0.0;
    bool success = kind == Kind::Success;
    if (!e.channel_coding_enabled) return success ? 1.0 : -1.0;
    double s = e.last_optimization ? e.last_optimization->sufficiency : 0.7;
    if (!std::isfinite(s)) return success ? 0.75 : -1.0;
    s = clamp_plain(s, 0.0, 1.0);
    return success ? 0.5 + 0.5 * s : -(1.5 - s);
}

// The policy-gradient step over every stored fragment for the given ids and
// advantage. Everything is computed first and committed only when every
// new value is finite, so that no NaN or infinity reaches a weight, a trace
// or an optimizer (a huge reward or a non-finite weight set by the host
// skips the step). What it allocates it allocates before the first change,
// and nothing after that change can fail.
void learning_step(CorvaneEngine& e, std::span<const std::string> ids, double advantage) {
    if (e.fragments.empty()) return;
    const double temperature = std::max(e.gradient_temperature, 0.01);
    const double lambda = e.last_lambda;
    const std::array<double, 4> w{e.w_recency, e.w_frequency, e.w_semantic, e.w_entropy};

    // The given ids that are stored, by place in store order; an id listed
    // twice weighs twice in the entropy mass.
    const size_t n = e.fragments.size();
    std::vector<uint8_t> chosen(n, 0);
    double mass = 0.0;
    for (const std::string& id : ids)
        if (std::optional<size_t> at = e.fragments.position_of(id)) {
            chosen[*at] = 1;
            mass += std::max(e.fragments.find(id)->entropy_score, 0.01);
        }
    mass = std::max(mass, 0.01);

    // Resonance bonuses of the stored fragments toward the given ids; only
    // fragments paired with one of them have a bonus above 0.
    std::vector<double> bonus;
    if (e.resonance_enabled) {
        bonus.assign(n, 0.0);
        for (const auto& [id, b] : e.resonance_matrix.resonance_bonuses(ids))
            if (std::optional<size_t> at = e.fragments.position_of(id)) bonus[*at] = b;
    }

    std::array<double, 4> g{};
    std::array<double, 5> g5{};
    // One pass writes the new traces in place; the old ones are kept to be
    // put back should the step turn out not to be finite.
    std::vector<double> old_traces;
    old_traces.reserve(e.fragments.size());
    bool finite = true;
    size_t at = 0;
    e.fragments.for_each_mutable([&](ContextFragment& f) {
        const double r = f.recency_score, fr = f.frequency_score, s = f.semantic_score, en = f.entropy_score;
        double h = (w[0] * r + w[1] * fr + w[2] * s + w[3] * en - lambda * static_cast<double>(f.token_count)) /
                   temperature;
        h = clamp_plain(h, -500.0, 500.0);
        double p = h < 0.0 ? std::exp(h) / (1.0 + std::exp(h)) : 1.0 / (1.0 + std::exp(-h));
        bool y = chosen[at] != 0;
        double u = y ? clamp_plain(std::max(en, 0.01) / mass, 0.1, 3.0) : 1.0;
        double z = p * (1.0 - p) / temperature * ((y ? 1.0 : 0.0) - p) + 0.7 * f.eligibility_trace;
        finite = finite && std::isfinite(z);
        old_traces.push_back(f.eligibility_trace);
        f.eligibility_trace = z;
        double q = advantage * u * z;
        g[0] += q * r;
        g[1] += q * fr;
        g[2] += q * s;
        g[3] += q * en;
        if (e.resonance_enabled) {
            double b = bonus[at];
            g5[0] += q * r;
            g5[1] += q * fr;
            g5[2] += q * s;
            g5[3] += q * en;
            g5[4] += q * b;
        }
        ++at;
    });
    const double norm = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2] + g[3] * g[3]);

    // Temperature, from the values before this step.
    double new_temperature;
    if (e.gradient_norm_ema > 0.00000001 && norm > 3.0 * e.gradient_norm_ema) {
        new_temperature = 2.0;
    } else if (e.last_dual_gap > 0.0 && n > 1) {
        double c = clamp_plain(0.5 * e.prism_optimizer.condition_number(), 0.5, 4.0);
        double x = clamp_plain(e.last_dual_gap / (static_cast<double>(n) * std::log(2.0)) * c, 0.1, 2.0);
        new_temperature = std::max(0.1 * x + 0.9 * e.gradient_temperature, 0.1);
    } else {
        new_temperature = std::max(0.998 * e.gradient_temperature, 0.1);
    }
    const double new_norm_ema = 0.05 * norm + 0.95 * e.gradient_norm_ema;

    // Pull toward the priors, weaker as successes and failures accumulate.
    const double rho = 0.1 / (1.0 + static_cast<double>(e.n_feedback_events) / 50.0);
    const std::array<double, 4> prior{e.w_prior_recency, e.w_prior_frequency, e.w_prior_semantic, e.w_prior_entropy};
    for (size_t k = 0; k < 4; ++k) g[k] -= rho * (w[k] - prior[k]);

    PrismOptimizer4 optimizer = e.prism_optimizer;
    std::array<double, 4> delta = optimizer.compute_update(g);
    std::array<double, 4> next{};
    for (size_t k = 0; k < 4; ++k) next[k] = w[k] + delta[k];

    PrismOptimizer5 optimizer5 = e.prism_optimizer_5d;
    double w_resonance = e.w_resonance;
    if (e.resonance_enabled) {
        std::array<double, 5> delta5 = optimizer5.compute_update(g5);
        w_resonance = clamp_plain(e.w_resonance + delta5[4], 0.0, 0.5);
    }

    double sum = 0.0;
    for (double& v : next) {
        v = clamp_plain(v, 0.05, 0.8);
        sum += v;
    }
    for (double& v : next) v /= sum;

    finite = finite && std::isfinite(norm) && std::isfinite(new_temperature) && std::isfinite(new_norm_ema) &&
             all_finite(g) && all_finite(next) && std::isfinite(w_resonance) &&
             all_finite(optimizer.covariance.data) && all_finite(optimizer5.covariance.data);
    if (!finite) {
        size_t i = 0;
        e.fragments.for_each_mutable([&](ContextFragment& f) { f.eligibility_trace = old_traces[i++]; });
        return;
    }
    e.gradient_temperature = new_temperature;
    e.gradient_norm_ema = new_norm_ema;
    e.prism_optimizer = optimizer;
    if (e.resonance_enabled) {
        e.prism_optimizer_5d = optimizer5;
        e.w_resonance = w_resonance;
    }
    e.w_recency = next[0];
    e.w_frequency = next[1];
    e.w_semantic = next[2];
    e.w_entropy = next[3];
    e.recall_weights = RecallWeights{e.w_semantic, e.w_recency, e.w_entropy, e.w_frequency};

    if (e.query_personas_enabled && e.last_archetype_id)
        e.query_manifold.record_result(*e.last_archetype_id, PersonaWeights{g[0], g[1], g[2], g[3]}, advantage > 0.0);
}

void record_outcome(CorvaneEngine& e, std::span<const std::string> ids, Kind kind, double reward) {
    const double r = outcome_reward(e, kind, reward);
    const bool success = kind == Kind::Reward ? r >= 0.0 : kind == Kind::Success;
    const double advantage = r - e.reward_baseline_ema;
    const double baseline = 0.1 * r + 0.9 * e.reward_baseline_ema;

    // Each learner keeps what it changed in its record until the call is
    // sure to succeed: a failure (of memory) on the way takes every change
    // back, so a call that fails changes nothing. The learning step comes
    // last; it allocates before it changes anything, and nothing after that
    // can fail.
    const uint64_t events = e.n_feedback_events;
    const double old_baseline = e.reward_baseline_ema;
    FeedbackTracker::Undo counts;
    cache::EgscCache::FeedbackUndo rated;
    ResonanceMatrix::Undo pairs;
    CausalContextGraph::Undo traced;
    try {
        if (kind != Kind::Reward) e.n_feedback_events += 1;
        if (success)
            e.feedback.record_success(ids, &counts);
        else
            e.feedback.record_failure(ids, &counts);
        // The entry the last cache-eligible optimize looked up or stored,
        // under its own key; the ids given here would almost never form it.
        if (e.cache_eligible && e.last_cache_ids)
            e.cache.record_feedback_with_budget(e.last_query, e.last_cache_ids, e.last_effective_budget, success,
                                                &rated);
        if (std::isfinite(baseline)) e.reward_baseline_ema = baseline;
        // An advantage that overflowed would spread to the strengths and the
        // traces; the steps that learn from it are left out then.
        if (std::isfinite(advantage)) {
            if (e.resonance_enabled) e.resonance_matrix.record_outcome(ids, e.current_turn, advantage, &pairs);
            if (e.causal_enabled)
                e.causal_graph.record_trace(e.current_turn, dedup::simhash(e.last_query), e.trace_selected_ids,
                                            e.trace_explored_ids, advantage, &traced);
            learning_step(e, ids, advantage);
        }
    } catch (...) {
        e.causal_graph.undo(traced);
        e.resonance_matrix.undo(pairs);
        e.reward_baseline_ema = old_baseline;
        e.cache.undo_feedback(rated);
        e.feedback.undo(counts);
        e.n_feedback_events = events;
        throw;
    }
    e.causal_graph.finish(traced);
    e.resonance_matrix.finish(pairs);
}

}  // namespace

void record_success(CorvaneEngine& e, std::span<const std::string> fragment_ids) {
    record_outcome(e, fragment_ids, Kind::Success, 0.0);
}

void record_failure(CorvaneEngine& e, std::span<const std::string> fragment_ids) {
    record_outcome(e, fragment_ids, Kind::Failure, 0.0);
}

void record_reward(CorvaneEngine& e, std::span<const std::string> fragment_ids, double reward) {
    record_outcome(e, fragment_ids, Kind::Reward, reward);
}

void set_weights(CorvaneEngine& e, double w_recency, double w_frequency, double w_semantic, double w_entropy) {
    std::array<double, 4> v{w_recency, w_frequency, w_semantic, w_entropy};
    const std::array<double, 4> prior{e.w_prior_recency, e.w_prior_frequency, e.w_prior_semantic, e.w_prior_entropy};
    double sum = 0.0;
    for (size_t k = 0; k < 4; ++k) {
        // A NaN would pass the clamp and the sum test and reach every weight.
        v[k] = std::isnan(v[k]) ? prior[k] : clamp_plain(v[k], 0.05, 0.8);
        sum += v[k];
    }
    if (sum > 0.0)
        for (double& x : v) x /= sum;
    e.w_prior_recency = v[0];
    e.w_prior_frequency = v[1];
    e.w_prior_semantic = v[2];
    e.w_prior_entropy = v[3];
    if (e.n_feedback_events == 0) {
        e.w_recency = v[0];
        e.w_frequency = v[1];
        e.w_semantic = v[2];
        e.w_entropy = v[3];
        e.recall_weights = RecallWeights{v[2], v[0], v[3], v[1]};
    }
}

}  // namespace corvane::engine
