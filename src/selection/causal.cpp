#include "selection/causal.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvane {

namespace {

constexpr double kSqrt3 = 1.7320508075688772;
// 1 - 0.95 in 64-bit floating point: 0.050000000000000044.
constexpr double kBaseRateGain = 1.0 - 0.95;

uint32_t age(uint32_t turn, uint32_t last_updated) { return turn >= last_updated ? turn - last_updated : 0; }

// Sort key "largest magnitude first": a NaN counts as largest, which keeps
// the comparison a strict order.
double magnitude(double x) { return std::isnan(x) ? std::numeric_limits<double>::infinity() : std::fabs(x); }

}  // namespace

void CausalContextGraph::record_trace(uint32_t turn, uint64_t query_hash, std::span<const std::string> selected_ids,
                                      std::span<const std::string> explored_ids, double outcome) {
    if (selected_ids.empty() || !std::isfinite(outcome)) return;

    // Interventions. A large explored list is looked up through a set.
    StringSet explored_set;
    bool use_set = explored_ids.size() > 16;
    if (use_set) explored_set.insert(explored_ids.begin(), explored_ids.end());
    auto explored = [&](const std::string& id) {
        if (use_set) return explored_set.contains(id);
        return std::find(explored_ids.begin(), explored_ids.end(), id) != explored_ids.end();
    };
    for (const std::string& id : selected_ids) {
        auto it = interventions.find(id);
        if (it == interventions.end()) {
            InterventionEstimate fresh;
            fresh.last_updated = turn;
            it = interventions.emplace(id, fresh).first;
        }
        InterventionEstimate& e = it->second;
        e.total_count += 1;
        e.total_outcome_sum += outcome;
        e.last_updated = turn;
        if (explored(id)) {
            e.int_count += 1;
            e.int_outcome_sum += outcome;
            total_interventional_updates += 1;
        } else {
            e.obs_count += 1;
            e.obs_outcome_sum += outcome;
        }
    }

    // Temporal links from the previous trace's selection to this one.
    if (!traces.empty()) {
        const CausalTrace& previous = traces.back();
        for (const std::string& source : previous.selected_ids) {
            StringMap<TemporalLinkEntry>* inner = nullptr;
            for (const std::string& target : selected_ids) {
                if (target == source) continue;
                if (!inner) {
                    auto s = temporal_links.find(source);
                    if (s == temporal_links.end()) s = temporal_links.emplace(source, StringMap<TemporalLinkEntry>{}).first;
                    inner = &s->second;
                }
                auto t = inner->find(target);
                if (t == inner->end()) {
                    TemporalLinkEntry fresh;
                    fresh.last_updated = turn;
                    t = inner->emplace(target, fresh).first;
                    total_temporal_links += 1;
                }
                TemporalLinkEntry& link = t->second;
                link.co_occurrences += 1;
                link.conditional_outcome_sum += outcome;
                link.last_updated = turn;
                total_temporal_updates += 1;
            }
        }
    }

    // Pruning: back to 4500 links, least recently updated first.
    if (total_temporal_links > kPruneAbove) {
        using Outer = StringMap<StringMap<TemporalLinkEntry>>::iterator;
        using Inner = StringMap<TemporalLinkEntry>::iterator;
        struct Aged {
            Outer source;
            Inner link;
            uint32_t age;
        };
        std::vector<Aged> all;
        all.reserve(total_temporal_links);
        for (auto s = temporal_links.begin(); s != temporal_links.end(); ++s)
            for (auto t = s->second.begin(); t != s->second.end(); ++t)
                all.push_back({s, t, age(turn, t->second.last_updated)});
        std::stable_sort(all.begin(), all.end(), [](const Aged& l, const Aged& r) { return l.age > r.age; });
        uint64_t remove = std::min<uint64_t>(total_temporal_links - kPruneTo, all.size());
        // Erasing by iterator leaves the others valid; a source is erased
        // only once its last link is gone, so no later entry names it.
        for (uint64_t i = 0; i < remove; ++i) {
            all[i].source->second.erase(all[i].link);
            if (all[i].source->second.empty()) temporal_links.erase(all[i].source);
        }
        uint64_t count = 0;
        for (const auto& [source, inner] : temporal_links) count += inner.size();
        total_temporal_links = count;
    }

    // The ring. The dropped trace's lists are reused for the new one.
    CausalTrace trace;
    if (traces.size() >= kMaxTraces) {
        trace = std::move(traces.front());
        traces.pop_front();
    }
    trace.turn = turn;
    trace.query_hash = query_hash;
    trace.selected_ids.assign(selected_ids.begin(), selected_ids.end());
    trace.explored_ids.assign(explored_ids.begin(), explored_ids.end());
    trace.outcome = outcome;
    traces.push_back(std::move(trace));

    total_traces += 1;
    base_rate = 0.95 * base_rate + kBaseRateGain * outcome;

    const double b = base_rate;
    for (auto& [id, e] : interventions) {
        double int_mean = e.int_count > 0 ? e.int_outcome_sum / e.int_count : b;
        double obs_mean = e.obs_count > 0 ? e.obs_outcome_sum / e.obs_count : b;
        e.causal_effect = int_mean - b;
        e.confounding_bias = obs_mean - int_mean;
        if (e.int_count > 0) {
            double r = std::sqrt(static_cast<double>(e.int_count));
            e.confidence = r / (r + kSqrt3);
        } else {
            double r = std::sqrt(static_cast<double>(e.obs_count));
            e.confidence = 0.3 * r / (r + kSqrt3);
        }
    }

    recompute_temporal_effects();
    recompute_gravity_field();
}

void CausalContextGraph::decay_tick(uint32_t turn) {
    uint64_t removed = 0;
    for (auto s = temporal_links.begin(); s != temporal_links.end();) {
        StringMap<TemporalLinkEntry>& inner = s->second;
        removed += std::erase_if(inner, [&](const auto& entry) {
            return age(turn, entry.second.last_updated) >= kLinkLifetime;
        });
        if (inner.empty())
            s = temporal_links.erase(s);
        else
            ++s;
    }
    total_temporal_links = total_temporal_links > removed ? total_temporal_links - removed : 0;
    recompute_temporal_effects();
    recompute_gravity_field();
}

void CausalContextGraph::recompute_temporal_effects() {
    for (auto& [source, inner] : temporal_links) {
        for (auto& [target, link] : inner) {
            uint32_t c = link.co_occurrences;
            if (c == 0) {
                link.temporal_effect = 0.0;
                link.confidence = 0.0;
                continue;
            }
            double cd = static_cast<double>(c);
            double baseline = base_rate;
            auto e = interventions.find(target);
            if (e != interventions.end() && e->second.total_count > c) {
                baseline = (e->second.total_outcome_sum - link.conditional_outcome_sum) /
                           static_cast<double>(e->second.total_count - c);
            }
            link.temporal_effect = link.conditional_outcome_sum / cd - baseline;
            double r = std::sqrt(cd);
            link.confidence = r / (r + 2.0);
        }
    }
}

namespace {

double mass_of(const InterventionEstimate& e) {
    double effect = std::isnan(e.causal_effect) ? 0.0 : std::max(e.causal_effect, 0.0);
    return effect * e.confidence;
}

}  // namespace

// The field from scratch, updated in place: entries that keep a mass keep
// their node.
void CausalContextGraph::recompute_gravity_field() {
    std::erase_if(causal_mass, [&](const auto& entry) {
        auto e = interventions.find(entry.first);
        return e == interventions.end() || !(mass_of(e->second) > 0.001);
    });
    for (const auto& [id, e] : interventions) {
        double mass = mass_of(e);
        if (!(mass > 0.001)) continue;
        auto it = causal_mass.find(id);
        if (it == causal_mass.end())
            causal_mass.emplace(id, mass);
        else
            it->second = mass;
    }
}

StringMap<double> CausalContextGraph::gravity_bonuses(std::span<const std::string> candidates) const {
    StringMap<double> out;
    if (candidates.empty() || causal_mass.empty()) return out;
    for (const std::string& id : candidates) {
        auto it = causal_mass.find(id);
        if (it != causal_mass.end() && it->second > 0.005) out.insert_or_assign(id, 1.0 - std::exp(-2.0 * it->second));
    }
    return out;
}

StringMap<double> CausalContextGraph::temporal_bonuses(std::span<const std::string> candidates,
                                                       std::span<const std::string> recent_ids) const {
    StringMap<double> out;
    if (recent_ids.empty() || temporal_links.empty() || candidates.empty()) return out;
    // Sums per target over the recent ids in their order (a repeated id
    // counts again), walking each recent id's links once instead of looking
    // up every (recent, candidate) pair.
    struct Sums {
        double s = 0.0;
        double w = 0.0;
    };
    StringMap<Sums> sums;
    for (const std::string& r : recent_ids) {
        auto inner = temporal_links.find(r);
        if (inner == temporal_links.end()) continue;
        for (const auto& [target, link] : inner->second) {
            if (!(link.confidence > 0.2) || link.co_occurrences < 2) continue;
            auto it = sums.find(target);
            if (it == sums.end()) it = sums.emplace(target, Sums{}).first;
            it->second.w += link.confidence;
            it->second.s += link.confidence * link.temporal_effect;
        }
    }
    if (sums.empty()) return out;
    for (const std::string& t : candidates) {
        auto it = sums.find(t);
        if (it == sums.end()) continue;
        const Sums& sw = it->second;
        if (sw.w > 0.0 && std::fabs(sw.s / sw.w) > 0.005) out.insert_or_assign(t, sw.s / sw.w);
    }
    return out;
}

std::vector<CausalFragmentEffect> CausalContextGraph::top_causal_fragments(size_t k) const {
    std::vector<CausalFragmentEffect> all;
    for (const auto& [id, e] : interventions)
        if (e.confidence > 0.1) all.push_back({id, e.causal_effect, e.confounding_bias, e.confidence});
    std::stable_sort(all.begin(), all.end(), [](const CausalFragmentEffect& l, const CausalFragmentEffect& r) {
        return magnitude(l.causal_effect) > magnitude(r.causal_effect);
    });
    if (all.size() > k) all.resize(k);
    return all;
}

std::vector<TemporalChain> CausalContextGraph::top_temporal_chains(size_t k) const {
    std::vector<TemporalChain> all;
    for (const auto& [source, inner] : temporal_links)
        for (const auto& [target, link] : inner)
            if (link.confidence > 0.15 && std::fabs(link.temporal_effect) > 0.005)
                all.push_back({source, target, link.temporal_effect, link.confidence});
    std::stable_sort(all.begin(), all.end(), [](const TemporalChain& l, const TemporalChain& r) {
        return magnitude(l.temporal_effect) > magnitude(r.temporal_effect);
    });
    if (all.size() > k) all.resize(k);
    return all;
}

CausalStats CausalContextGraph::stats() const {
    CausalStats s;
    s.total_traces = total_traces;
    s.stored_traces = traces.size();
    s.tracked_fragments = interventions.size();
    for (const auto& [id, e] : interventions)
        if (e.int_count > 2) ++s.interventional_fragments;
    s.temporal_links = total_temporal_links;
    double sum = 0.0;
    for (const auto& [id, m] : causal_mass) {
        if (m > 0.005) ++s.gravity_sources;
        sum += m;
    }
    s.mean_causal_mass = causal_mass.empty() ? 0.0 : sum / static_cast<double>(causal_mass.size());
    s.base_rate = base_rate;
    s.total_interventional_updates = total_interventional_updates;
    s.total_temporal_updates = total_temporal_updates;
    return s;
}

}  // namespace corvane
