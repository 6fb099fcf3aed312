// Statistics and the small accessors and setters.
#include <algorithm>
#include <cmath>

#include "base/number_format.h"
#include "engine/engine.h"

namespace corvane::engine {
namespace {

double r4(double x) { return round_to(x, 4); }

}  // namespace

std::vector<std::string> last_selected_ids(const std::optional<OptimizationSnapshot>& snapshot) {
    std::vector<std::string> ids;
    if (!snapshot) return ids;
    for (const FragmentScore& s : snapshot->fragment_scores)
        if (s.selected) ids.push_back(s.fragment_id);
    return ids;
}

EngineStats stats(CorvaneEngine& e) {
    EngineStats s;

    SessionStats& session = s.session;
    session.current_turn = e.current_turn;
    session.total_fragments = e.fragments.size();
    double entropy_sum = 0;
    e.fragments.for_each([&](const ContextFragment& f) {
        session.total_tokens_tracked += f.token_count;  // kept in 32 bits, wrapping
        entropy_sum += f.entropy_score;
        session.pinned += f.is_pinned;
    });
    session.avg_entropy = e.fragments.empty() ? 0.0 : r4(entropy_sum / static_cast<double>(e.fragments.size()));

    SavingsStats& savings = s.savings;
    savings.total_tokens_saved = e.total_tokens_saved;
    savings.total_duplicates_caught = e.total_duplicates_caught;
    savings.total_optimizations = e.total_optimizations;
    savings.total_fragments_ingested = e.total_fragments_ingested;
    savings.estimated_cost_saved_usd = r4(static_cast<double>(e.total_tokens_saved) * 3e-6);

    s.dedup.indexed_fragments = e.dedup_index.size();
    s.dedup.duplicates_detected = e.dedup_index.duplicates_detected();

    PolicyStats& policy = s.policy;
    uint64_t n = e.feedback.total_observations;
    policy.configured_exploration_rate = r4(e.exploration_rate);
    policy.adaptive_exploration_rate = r4(2.0 / std::log(static_cast<double>(n) + 2.718281828459045));
    policy.feedback_observations = n;
    policy.total_explorations = e.total_explorations;
    policy.total_exploitations =
        e.total_optimizations > e.total_explorations ? e.total_optimizations - e.total_explorations : 0;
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

    s.last_selected_ids = last_selected_ids(e.last_optimization);
    s.consolidation.total_consolidations = e.total_consolidations;
    s.consolidation.tokens_saved = e.consolidation_tokens_saved;
    return s;
}

DepGraphStats dep_graph_stats(const CorvaneEngine& e) {
    return DepGraphStats{e.dep_graph.node_count(), e.dep_graph.edge_count()};
}

void set_exploration_rate(CorvaneEngine& e, double rate) {
    if (rate < 0.0) rate = 0.0;
    if (rate > 1.0) rate = 1.0;
    e.exploration_rate = rate;
}

void update_belief_utilization(CorvaneEngine& e, double belief_util, double full_util) {
    if (std::isfinite(belief_util))
        e.belief_util_ema = 0.1 * std::clamp(belief_util, 0.0, 1.0) + 0.9 * e.belief_util_ema;
    if (std::isfinite(full_util)) e.full_util_ema = 0.1 * std::clamp(full_util, 0.0, 1.0) + 0.9 * e.full_util_ema;
}

TaskClassification classify_task(std::string_view query) {
    TaskType t = TaskType::classify(query);
    return TaskClassification{t.name(), t.budget_multiplier()};
}

}  // namespace corvane::engine
