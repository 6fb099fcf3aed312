#include <cmath>

#include "signals/feedback.h"

namespace corvane {

namespace {

template <class V>
V value_or(const StringMap<V>& map, std::string_view id, V fallback) {
    auto it = map.find(id);
    return it == map.end() ? fallback : it->second;
}

// Counts stop at the top of their range rather than wrapping to 0.
void increment(StringMap<uint32_t>& map, const std::string& id) {
    uint32_t& n = map[id];
    if (n != UINT32_MAX) ++n;
}

}  // namespace

void FeedbackTracker::record_success(std::span<const std::string> ids) {
    for (const std::string& id : ids) increment(success_counts, id);
    record_reward_signal(ids, 1.0);
}

void FeedbackTracker::record_failure(std::span<const std::string> ids) {
    for (const std::string& id : ids) increment(failure_counts, id);
    record_reward_signal(ids, 0.0);
}

void FeedbackTracker::record_reward_signal(std::span<const std::string> ids, double reward) {
    ++total_observations;
    for (const std::string& id : ids) {
        increment(visit_counts, id);
        double n = static_cast<double>(visit_counts[id]);
        double& mean = welford_means[id];
        double& m2 = welford_m2s[id];
        double delta = reward - mean;
        mean += delta / n;
        m2 += delta * (reward - mean);
    }
}

double FeedbackTracker::learned_value(std::string_view id) const {
    double s = value_or<uint32_t>(success_counts, id, 0);
    double f = value_or<uint32_t>(failure_counts, id, 0);
    double n = s + f;
    if (n == 0.0) return 1.0;
    const double z = 1.96;
    const double z2 = z * z;  // 3.8415999999999997
    double p = s / n;
    double lower = ((p + z2 / (2.0 * n)) - z * std::sqrt((z2 / (4.0 * n) + p * (1.0 - p)) / n)) / (z2 / n + 1.0);
    return lower * 1.5 + 0.5;
}

double FeedbackTracker::ucb_score(std::string_view id, double c) const {
    double mean = value_or(welford_means, id, 0.5);
    uint32_t n = value_or<uint32_t>(visit_counts, id, 0);
    double variance = 1.0;
    if (n >= 2) {
        variance = value_or(welford_m2s, id, 0.0) / static_cast<double>(n - 1);
        if (variance < 0.001) variance = 0.001;
        if (variance > 1.0) variance = 1.0;
    }
    const double e = 2.718281828459045;
    return mean + std::sqrt(variance / (static_cast<double>(n) + 1.0)) *
                      (c / std::log(static_cast<double>(total_observations) + e));
}

}  // namespace corvane
