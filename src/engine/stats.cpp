// Statistics and the small accessors and setters.
#include <algorithm>
#include <cmath>

#include "base/number_format.h"
#include "engine/engine.h"

namespace corvane::engine {
namespace {

// r4 passes 4 and r2 passes 2 as the digit count to round_to, and every rounded figure in the
// reports below goes through one of them.
double r4(double x) { return round_to(x, 4); }
double r2(double x) { return round_to(x, 2); }

// Works on a copy of the cache's own stats. Thompson alpha and beta keep two places, and the
// rates, threshold, quality and cost percentiles keep four.
cache::CacheStats reported_cache_stats(cache::EgscCache& cache) {
    cache::CacheStats c = cache.stats();
    c.hit_rate = r4(c.hit_rate);
    c.admission_rate = r4(c.admission_rate);
    c.entropy_threshold = r4(c.entropy_threshold);
    c.avg_quality = r4(c.avg_quality);
    c.adaptive_alpha = r4(c.adaptive_alpha);
    c.thompson_alpha = r2(c.thompson_alpha);
    c.thompson_beta = r2(c.thompson_beta);
    c.p50_cost_saved = r4(c.p50_cost_saved);
    c.p95_cost_saved = r4(c.p95_cost_saved);
    c.p99_cost_saved = r4(c.p99_cost_saved);
    c.hit_rate_ema = r4(c.hit_rate_ema);
    return c;  // predictor weights as they are
}

// Mixes two sources: the pair count, mean strength and top pairs come from the resonance matrix,
// and the energy, eigenvalue, alignment and calibration come from the 5-D prism optimizer. It is
// filled only when resonance is enabled.
ResonanceStats resonance_stats(const CorvaneEngine& e) {
    ResonanceStats r;
    r.tracked_pairs = e.resonance_matrix.size();
    r.mean_strength = r4(e.resonance_matrix.mean_strength());
    r.w_resonance = r4(e.w_resonance);
    ResonanceDiagnostics d = resonance_diagnostics(e.prism_optimizer_5d);
    r.resonance_energy_fraction = r4(d.energy_fraction);
    r.resonance_eigenvalue = r4(d.eigenvalue);
    r.resonance_alignment = r4(d.alignment);
    r.is_calibrated = d.is_calibrated;
    r.condition_number_5d = r2(e.prism_optimizer_5d.condition_number());
    // Only strength is rounded; a and b and the co-selection count are copied as they are.
    for (const ResonancePair& p : e.resonance_matrix.top_pairs(5))
        r.top_pairs.push_back({p.a, p.b, r4(p.strength), p.co_selections});
    return r;
}

// Copies the causal graph's counters unchanged and rounds only its means and rates. It then
// appends the fragments and chains that the graph returns for a count of 5, with their effects and
// confidences rounded.
CausalStatsReport causal_stats(const CorvaneEngine& e) {
    CausalStats c = e.causal_graph.stats();
    CausalStatsReport r;
    r.total_traces = c.total_traces;
    r.stored_traces = c.stored_traces;
    r.tracked_fragments = c.tracked_fragments;
    r.interventional_fragments = c.interventional_fragments;
    r.temporal_links = c.temporal_links;
    r.gravity_sources = c.gravity_sources;
    r.mean_causal_mass = r4(c.mean_causal_mass);
    r.base_rate = r4(c.base_rate);
    r.total_interventional_updates = c.total_interventional_updates;
    r.total_temporal_updates = c.total_temporal_updates;
    for (const CausalFragmentEffect& f : e.causal_graph.top_causal_fragments(5))
        r.top_fragments.push_back({f.fragment_id, r4(f.causal_effect), r4(f.confounding_bias), r4(f.confidence)});
    for (const TemporalChain& t : e.causal_graph.top_temporal_chains(5))
        r.top_chains.push_back({t.source_id, t.target_id, r4(t.temporal_effect), r4(t.confidence)});
    return r;
}

}  // namespace

// Walks the snapshot's scores by index and keeps the id at each selected position, in score order.
// For example, scores [selected, not, selected] give the ids at 0 and 2. With no snapshot the
// result is empty.
std::vector<std::string> last_selected_ids(const std::optional<OptimizationSnapshot>& snapshot) {
    std::vector<std::string> ids;
    if (!snapshot) return ids;
    for (size_t i = 0; i < snapshot->fragment_scores.size(); ++i)
        if (snapshot->fragment_scores[i].selected) ids.emplace_back(snapshot->fragment_id(i));
    return ids;
}

// The manifold, resonance and causal sections are filled only while their feature flag is on;
// otherwise they keep their defaults.
EngineStats stats(CorvaneEngine& e) {
    EngineStats s;

    SessionStats& session = s.session;
    session.current_turn = e.current_turn;
    session.total_fragments = e.fragments.size();
    double entropy_sum = 0;
    // One pass over the store sums tokens and entropy and counts pins, since a bool adds 0 or 1.
    e.fragments.for_each([&](const ContextFragment& f) {
        session.total_tokens_tracked += f.token_count;  // kept in 32 bits, wrapping
        entropy_sum += f.entropy_score;
        session.pinned += f.is_pinned;
    });
    // Guards the empty store against dividing by zero. For example, entropies 0.2, 0.4 and 0.9
    // give 1.5 / 3 = 0.5.
    session.avg_entropy = e.fragments.empty() ? 0.0 : r4(entropy_sum / static_cast<double>(e.fragments.size()));

    SavingsStats& savings = s.savings;
    savings.total_tokens_saved = e.total_tokens_saved;
    savings.total_duplicates_caught = e.total_duplicates_caught;
    savings.total_optimizations = e.total_optimizations;
    savings.total_fragments_ingested = e.total_fragments_ingested;
    // Uses a flat 3e-6 USD per token, so 1,000,000 saved tokens report 3.0.
    savings.estimated_cost_saved_usd = r4(static_cast<double>(e.total_tokens_saved) * 3e-6);

    s.dedup.indexed_fragments = e.dedup_index.size();
    s.dedup.duplicates_detected = e.dedup_index.duplicates_detected();

    PolicyStats& policy = s.policy;
    uint64_t n = e.feedback.total_observations;
    policy.configured_exploration_rate = r4(e.exploration_rate);
    // Computes 2 / ln(n + e) with no clamp. For n = 0 this gives 2.0, and for n = 100 it gives 2 /
    // ln(102.72) ≈ 0.4318. The value stays above 1 while n < e² − e ≈ 4.67.
    policy.adaptive_exploration_rate = r4(2.0 / std::log(static_cast<double>(n) + 2.718281828459045));
    policy.feedback_observations = n;
    policy.total_explorations = e.total_explorations;
    // Floors the difference at zero so that the unsigned subtraction cannot wrap when explorations
    // outnumber optimizations.
    policy.total_exploitations =
        e.total_optimizations > e.total_explorations ? e.total_optimizations - e.total_explorations : 0;
    // The ratios are set only after at least one optimization. For example, 40 optimizations with
    // 10 explorations give 0.25 and 0.75.
    if (e.total_optimizations > 0) {
        double total = static_cast<double>(e.total_optimizations);
        policy.explore_ratio = r4(static_cast<double>(e.total_explorations) / total);
        policy.exploit_ratio = r4(static_cast<double>(policy.total_exploitations) / total);
    }

    PrismStats& prism = s.prism;
    prism.w_recency = r4(e.w_recency);
    prism.w_frequency = r4(e.w_frequency);
    prism.w_semantic = r4(e.w_semantic);
    prism.w_entropy = r4(e.w_entropy);
    prism.gradient_temperature = r4(e.gradient_temperature);
    prism.reward_baseline_ema = r4(e.reward_baseline_ema);
    prism.gradient_norm_ema = r4(e.gradient_norm_ema);
    // This is the main prism optimizer; the resonance section reports the 5-D one separately.
    prism.condition_number = r2(e.prism_optimizer.condition_number());

    s.cache = reported_cache_stats(e.cache);
    s.last_selected_ids = last_selected_ids(e.last_optimization);
    // Only the counters reach the summary; the archetype detail is in query_manifold_stats.
    if (e.query_personas_enabled) {
        ManifoldStats m = e.query_manifold.stats();
        s.query_manifold = ManifoldSummary{m.population,    m.total_births, m.total_deaths,
                                           m.total_fusions, m.tick,         m.total_particles};
    }
    if (e.resonance_enabled) s.resonance = resonance_stats(e);
    s.consolidation.total_consolidations = e.total_consolidations;
    s.consolidation.tokens_saved = e.consolidation_tokens_saved;
    if (e.causal_enabled) s.causal = causal_stats(e);
    return s;
}

// Unlike stats, this always reads the manifold and reports the flag in enabled. Archetypes are
// copied whole, with only success_rate rounded.
ManifoldReport query_manifold_stats(const CorvaneEngine& e) {
    ManifoldStats m = e.query_manifold.stats();
    ManifoldReport r;
    r.enabled = e.query_personas_enabled;
    r.population = m.population;
    r.total_births = m.total_births;
    r.total_deaths = m.total_deaths;
    r.total_fusions = m.total_fusions;
    r.tick = m.tick;
    r.total_particles = m.total_particles;
    for (const ArchetypeInfo& a : m.archetypes)
        r.archetypes.push_back({a.id, a.health, a.particles, a.observations, a.stick_weight, a.effective_support,
                                a.weights, a.successes, a.total_uses, r4(a.success_rate)});
    r.last_archetype_id = e.last_archetype_id;
    return r;
}

// Returns the raw hit rate, without the four-place rounding that stats applies.
double cache_hit_rate(CorvaneEngine& e) { return e.cache.stats().hit_rate; }

// Changes only the cache's cost per token, taken from the cost model looked up by name.
void set_model(CorvaneEngine& e, std::string_view model_name) {
    e.cache.set_cost_per_token(cache::CostModel::for_model(model_name).cost_per_token);
}

DepGraphStats dep_graph_stats(const CorvaneEngine& e) {
    return DepGraphStats{e.dep_graph.node_count(), e.dep_graph.edge_count()};
}

// Clamps to [0, 1], so 1.5 becomes 1.0 and -0.2 becomes 0.0.
void set_exploration_rate(CorvaneEngine& e, double rate) {
    if (rate < 0.0) rate = 0.0;
    if (rate > 1.0) rate = 1.0;
    e.exploration_rate = rate;
}

// Each utilization updates its own EMA with weight 0.1 after clamping to [0, 1], and a non-finite
// input leaves that EMA untouched. For example, an EMA of 0.5 with input 0.9 becomes 0.09 + 0.45 =
// 0.54, and input 1.7 counts as 1, giving 0.55.
void update_belief_utilization(CorvaneEngine& e, double belief_util, double full_util) {
    if (std::isfinite(belief_util))
        e.belief_util_ema = 0.1 * std::clamp(belief_util, 0.0, 1.0) + 0.9 * e.belief_util_ema;
    if (std::isfinite(full_util)) e.full_util_ema = 0.1 * std::clamp(full_util, 0.0, 1.0) + 0.9 * e.full_util_ema;
}

// Returns the name and budget multiplier of the task type that TaskType::classify picks for the
// query.
TaskClassification classify_task(std::string_view query) {
    TaskType t = TaskType::classify(query);
    return TaskClassification{t.name(), t.budget_multiplier()};
}

}  // namespace corvane::engine
