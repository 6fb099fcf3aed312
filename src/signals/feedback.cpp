#include <cmath>

#include "base/finite.h"
#include "signals/feedback.h"

namespace corvane {

namespace {

template <class V>
V value_or(const StringMap<V>& map, std::string_view id, V fallback) {
    auto it = map.find(id);
    return it == map.end() ? fallback : it->second;
}

void reserve_for(FeedbackTracker::Undo& u, size_t ids) {
    u.counts.reserve(u.counts.size() + 2 * ids);
    u.values.reserve(u.values.size() + 2 * ids);
    u.new_counts.reserve(u.new_counts.size() + 2 * ids);
    u.new_values.reserve(u.new_values.size() + 2 * ids);
}

// The value of the id in the map, added as 0 when absent; `old` learns what
// an entry held and `added` which entries the outcome made (room for both was
// reserved, so recording cannot fail), `kept` the map's order when the insert
// may rehash it.
template <class V>
V& entry_of(StringMap<V>& map, const std::string& id, std::vector<std::pair<V*, V>>& old,
            std::vector<std::pair<StringMap<V>*, const std::string*>>& added, std::vector<KeptAt<StringMap<V>>>& kept) {
    auto it = map.find(id);
    if (it != map.end()) {
        old.emplace_back(&it->second, it->second);
        return it->second;
    }
    keep_order_before_insert(kept, map, added.size());
    it = map.emplace(id, V{}).first;
    added.emplace_back(&map, &it->first);
    return it->second;
}

uint32_t& count_of(StringMap<uint32_t>& map, const std::string& id, FeedbackTracker::Undo& u) {
    return entry_of(map, id, u.counts, u.new_counts, u.kept_counts);
}

double& value_of(StringMap<double>& map, const std::string& id, FeedbackTracker::Undo& u) {
    return entry_of(map, id, u.values, u.new_values, u.kept_values);
}

template <class V>
void erase_new(std::vector<std::pair<StringMap<V>*, const std::string*>>& added,
               std::vector<KeptAt<StringMap<V>>>& kept) noexcept {
    take_back(added.size(), kept, [&](size_t i) { added[i].first->erase(added[i].first->find(*added[i].second)); });
}

// Counts stop at the top of their range rather than wrapping to 0.
void increment(uint32_t& n) {
    if (n != UINT32_MAX) ++n;
}

// Runs the change with a record (the caller's, or one of its own); should the
// change fail, what it did is taken back before the failure goes on.
template <class Change>
void recorded(FeedbackTracker& t, FeedbackTracker::Undo* given, Change&& change) {
    FeedbackTracker::Undo own;
    FeedbackTracker::Undo& u = given ? *given : own;
    if (!u.active) {
        u.active = true;
        u.total_observations = t.total_observations;
    }
    try {
        change(u);
    } catch (...) {
        t.undo(u);
        throw;
    }
}

}  // namespace

void FeedbackTracker::record_success(std::span<const std::string> ids, Undo* undo) {
    recorded(*this, undo, [&](Undo& u) {
        reserve_for(u, ids.size());
        for (const std::string& id : ids) increment(count_of(success_counts, id, u));
        record_reward_signal(ids, 1.0, &u);
    });
}

void FeedbackTracker::record_failure(std::span<const std::string> ids, Undo* undo) {
    recorded(*this, undo, [&](Undo& u) {
        reserve_for(u, ids.size());
        for (const std::string& id : ids) increment(count_of(failure_counts, id, u));
        record_reward_signal(ids, 0.0, &u);
    });
}

void FeedbackTracker::record_reward_signal(std::span<const std::string> ids, double reward, Undo* undo) {
    recorded(*this, undo, [&](Undo& u) {
        reserve_for(u, ids.size());
        ++total_observations;
        for (const std::string& id : ids) {
            uint32_t& visits = count_of(visit_counts, id, u);
            increment(visits);
            double n = static_cast<double>(visits);
            double& mean = value_of(welford_means, id, u);
            double& m2 = value_of(welford_m2s, id, u);
            double delta = reward - mean;
            mean += delta / n;
            m2 = add_held(m2, delta * (reward - mean));
        }
    });
}

void FeedbackTracker::undo(Undo& u) noexcept {
    if (!u.active) return;
    // Values first, latest change first, so that a value changed twice gets
    // its first old value; then the entries the outcome added, whose values
    // no longer matter, latest first, with the maps' old tables.
    for (auto it = u.counts.rbegin(); it != u.counts.rend(); ++it) *it->first = it->second;
    for (auto it = u.values.rbegin(); it != u.values.rend(); ++it) *it->first = it->second;
    erase_new(u.new_counts, u.kept_counts);
    erase_new(u.new_values, u.kept_values);
    total_observations = u.total_observations;
    u = Undo{};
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
