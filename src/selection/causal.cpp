/*
 * CausalContextGraph learns from a stream of traces, each a turn's selected and explored fragment
 * ids with a numeric outcome. Per-id estimates split outcomes into interventional (explored) and
 * observational ones. Temporal links tie each id of the previous selection to each id of the new
 * one. An exponential base rate tracks all outcomes, and a mass map keeps ids whose effect times
 * confidence exceeds 0.001. record_trace changes all of this under an Undo record: it rolls back
 * on overflow or exception, and it leaves pruned links, dropped masses and the oldest trace for
 * finish. decay_tick expires old links, and the remaining methods turn the state into bonuses,
 * rankings and statistics.
 */
#include "selection/causal.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/finite.h"

namespace corvane {

namespace {

// Confidence r / (r + √3), with r = sqrt(count), reaches 0.5 at three interventional updates; with
// observational updates alone it is scaled by 0.3, so three give 0.15.
constexpr double kSqrt3 = 1.7320508075688772;
// 1 - 0.95 in 64-bit floating point: 0.050000000000000044.
constexpr double kBaseRateGain = 1.0 - 0.95;

// Saturates at 0 when last_updated is after turn, so the unsigned difference never wraps.
uint32_t age(uint32_t turn, uint32_t last_updated) { return turn >= last_updated ? turn - last_updated : 0; }

// Sort key "largest magnitude first": a NaN counts as largest, which keeps
// the comparison a strict order.
double magnitude(double x) { return std::isnan(x) ? std::numeric_limits<double>::infinity() : std::fabs(x); }

}  // namespace

namespace {

// Room for one more element, growing geometrically.
template <class T>
void room_for_one(std::vector<T>& v) {
    // Callers make room before changing a map, so the push_back that records the change cannot
    // fail afterwards and leave an entry that undo does not know about.
    if (v.size() == v.capacity()) v.reserve(std::max<size_t>(16, 2 * v.capacity()));
}

}  // namespace

void CausalContextGraph::record_trace(uint32_t turn, uint64_t query_hash, std::span<const std::string> selected_ids,
                                      std::span<const std::string> explored_ids, double outcome, Undo* given) {
    // An empty selection or a non-finite outcome records nothing. With given, the deferred
    // removals wait for the caller's own finish or undo; without it they happen at the end of this
    // call.
    if (selected_ids.empty() || !std::isfinite(outcome)) return;
    Undo own;
    Undo& u = given ? *given : own;
    u = Undo{};
    u.active = true;
    u.total_temporal_links = total_temporal_links;
    u.total_traces = total_traces;
    u.total_interventional_updates = total_interventional_updates;
    u.total_temporal_updates = total_temporal_updates;
    u.base_rate = base_rate;
    try {
        // Everything as it was, before anything changes.
        u.estimates.reserve(interventions.size());
        // Each entry is kept as a pointer to the live value plus a copy, so undo can write the old
        // value back in place.
        for (auto& [id, e] : interventions) u.estimates.emplace_back(&e, e);
        // links starts as the count of existing links and grows with each new one, so the pruning
        // list below can be reserved to the exact total.
        uint64_t links = 0;
        for (const auto& [source, inner] : temporal_links) links += inner.size();
        u.links.reserve(links);
        for (auto& [source, inner] : temporal_links)
            for (auto& [target, link] : inner) u.links.emplace_back(&link, link);
        u.masses.reserve(causal_mass.size());
        for (auto& [id, m] : causal_mass) u.masses.emplace_back(&m, m);

        // A sum that would leave the finite range leaves the trace out.
        bool overflow = false;

        // Interventions. A large explored list is looked up through a set.
        StringSet explored_set;
        // Up to 16 explored ids are scanned linearly; more go into a set first.
        bool use_set = explored_ids.size() > 16;
        if (use_set) explored_set.insert(explored_ids.begin(), explored_ids.end());
        auto explored = [&](const std::string& id) {
            if (use_set) return explored_set.contains(id);
            return std::find(explored_ids.begin(), explored_ids.end(), id) != explored_ids.end();
        };
        u.new_estimates.reserve(selected_ids.size());
        // A repeated id in selected_ids is counted once per occurrence, and explored ids that are
        // not selected get no estimate.
        for (const std::string& id : selected_ids) {
            auto it = interventions.find(id);
            if (it == interventions.end()) {
                InterventionEstimate fresh;
                fresh.last_updated = turn;
                // The undo list was reserved to selected_ids.size() above, so its push_back after
                // the insert cannot throw.
                keep_order_before_insert(u.kept_estimates, interventions, u.new_estimates.size());
                it = interventions.emplace(id, fresh).first;
                u.new_estimates.push_back(&it->first);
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
            overflow = overflow || !std::isfinite(e.total_outcome_sum) || !std::isfinite(e.int_outcome_sum) ||
                       !std::isfinite(e.obs_outcome_sum);
        }

        // Temporal links from the previous trace's selection to this one.
        if (!traces.empty()) {
            const CausalTrace& previous = traces.back();
            // Each previous id links to each new id except itself; the source's inner map is
            // looked up only once a target differs, so a previous [x] followed by a current [x]
            // creates no entry.
            for (const std::string& source : previous.selected_ids) {
                StringMap<TemporalLinkEntry>* inner = nullptr;
                for (const std::string& target : selected_ids) {
                    if (target == source) continue;
                    if (!inner) {
                        auto s = temporal_links.find(source);
                        if (s == temporal_links.end()) {
                            room_for_one(u.new_sources);
                            keep_order_before_insert(u.kept_sources, temporal_links, u.new_sources.size());
                            s = temporal_links.emplace(source, StringMap<TemporalLinkEntry>{}).first;
                            u.new_sources.push_back(&s->first);
                        }
                        inner = &s->second;
                    }
                    auto t = inner->find(target);
                    if (t == inner->end()) {
                        room_for_one(u.new_links);
                        keep_order_before_insert(u.kept_links, *inner, u.new_links.size());
                        TemporalLinkEntry fresh;
                        fresh.last_updated = turn;
                        t = inner->emplace(target, fresh).first;
                        u.new_links.emplace_back(inner, &t->first);
                        // The counter saturates at UINT64_MAX instead of wrapping.
                        if (total_temporal_links != UINT64_MAX) total_temporal_links += 1;
                        ++links;
                    }
                    TemporalLinkEntry& link = t->second;
                    link.co_occurrences += 1;
                    link.conditional_outcome_sum += outcome;
                    link.last_updated = turn;
                    total_temporal_updates += 1;
                    overflow = overflow || !std::isfinite(link.conditional_outcome_sum);
                }
            }
        }

        total_traces += 1;
        // Example: base rate 0.5 and outcome 1 give 0.95 × 0.5 + 0.05 × 1 = 0.525.
        base_rate = 0.95 * base_rate + kBaseRateGain * outcome;
        // Overflow rolls back every change, counters included, and returns without raising an
        // error.
        if (overflow || !std::isfinite(base_rate)) {
            undo(u);
            return;
        }

        // Pruning: back to 4500 links, least recently updated first. The
        // list holds the links there are, whatever the counter says (a state
        // read from outside may hold any counter).
        if (total_temporal_links > kPruneAbove) {
            using Outer = StringMap<StringMap<TemporalLinkEntry>>::iterator;
            using Inner = StringMap<TemporalLinkEntry>::iterator;
            struct Aged {
                Outer source;
                Inner link;
                uint32_t age;
            };
            std::vector<Aged> all;
            all.reserve(links);
            for (auto s = temporal_links.begin(); s != temporal_links.end(); ++s)
                for (auto t = s->second.begin(); t != s->second.end(); ++t)
                    all.push_back({s, t, age(turn, t->second.last_updated)});
            // Oldest first, with the stable sort keeping ties in map iteration order; remove is
            // capped at the links actually present, and the counter becomes the count that will
            // remain.
            std::stable_sort(all.begin(), all.end(), [](const Aged& l, const Aged& r) { return l.age > r.age; });
            uint64_t remove = std::min<uint64_t>(total_temporal_links - kPruneTo, all.size());
            // The links go at finish; until then the steps below only
            // rewrite their derived values, which undo puts back.
            u.pruned_links.reserve(remove);
            for (uint64_t i = 0; i < remove; ++i)
                u.pruned_links.push_back({&all[i].source->first, &all[i].source->second, &all[i].link->first});
            total_temporal_links = all.size() - remove;
        }

        // The ring: the new trace goes in now; the oldest goes out at finish.
        CausalTrace trace;
        trace.turn = turn;
        trace.query_hash = query_hash;
        trace.selected_ids.assign(selected_ids.begin(), selected_ids.end());
        trace.explored_ids.assign(explored_ids.begin(), explored_ids.end());
        trace.outcome = outcome;
        // drop_oldest is decided before the push: a full ring holds kMaxTraces + 1 traces until
        // finish pops the front, and meanwhile undo can pop the new trace from the back.
        u.drop_oldest = traces.size() >= kMaxTraces;
        traces.push_back(std::move(trace));
        u.trace_added = true;

        const double b = base_rate;
        for (auto& [id, e] : interventions) {
            // Every estimate, not only the selected ones, is refreshed against the new base rate.
            // Example: interventional mean 0.8, observational mean 0.6 and b = 0.5 give effect 0.3
            // and bias -0.2; an id with no interventional updates uses b as its mean, so its
            // effect is computed as 0.
            double int_mean = e.int_count > 0 ? e.int_outcome_sum / e.int_count : b;
            double obs_mean = e.obs_count > 0 ? e.obs_outcome_sum / e.obs_count : b;
            e.causal_effect = held_finite(int_mean - b);
            e.confounding_bias = held_finite(obs_mean - int_mean);
            if (e.int_count > 0) {
                double r = std::sqrt(static_cast<double>(e.int_count));
                e.confidence = r / (r + kSqrt3);
            } else {
                double r = std::sqrt(static_cast<double>(e.obs_count));
                e.confidence = 0.3 * r / (r + kSqrt3);
            }
        }

        recompute_temporal_effects();
        recompute_gravity_field(&u);
    } catch (...) {
        undo(u);
        throw;
    }
    if (!given) finish(u);
}

void CausalContextGraph::undo(Undo& u) noexcept {
    // An inactive record, such as one already undone or finished, makes this a no-op.
    if (!u.active) return;
    // The new trace is always last in the ring, since the oldest is only dropped at finish.
    if (u.trace_added) traces.pop_back();
    // Values first, then the entries added go, latest first, with the maps'
    // old tables (the links of a new source before the source): each step
    // finds the maps as the change it takes back left them, so nothing
    // allocates. What pruning and the gravity field would take out is still
    // in place.
    for (auto& [p, v] : u.estimates) *p = v;
    for (auto& [p, v] : u.links) *p = v;
    for (auto& [p, v] : u.masses) *p = v;
    take_back(u.new_masses.size(), u.kept_masses,
              [&](size_t i) { causal_mass.erase(causal_mass.find(*u.new_masses[i])); });
    take_back(u.new_links.size(), u.kept_links, [&](size_t i) {
        auto& [inner, target] = u.new_links[i];
        inner->erase(inner->find(*target));
    });
    take_back(u.new_sources.size(), u.kept_sources,
              [&](size_t i) { temporal_links.erase(temporal_links.find(*u.new_sources[i])); });
    take_back(u.new_estimates.size(), u.kept_estimates,
              [&](size_t i) { interventions.erase(interventions.find(*u.new_estimates[i])); });
    // Counters and base rate go back last; resetting u makes a second undo or a later finish do
    // nothing.
    total_temporal_links = u.total_temporal_links;
    total_traces = u.total_traces;
    total_interventional_updates = u.total_interventional_updates;
    total_temporal_updates = u.total_temporal_updates;
    base_rate = u.base_rate;
    u = Undo{};
}

void CausalContextGraph::finish(Undo& u) noexcept {
    if (u.active) {
        // A source goes once its last link is gone, so no later link names it.
        for (const Undo::PrunedLink& p : u.pruned_links) {
            // The stored key pointers are looked up again here, so the pruned entries must still
            // be in their maps when finish runs.
            p.inner->erase(p.inner->find(*p.target));
            if (p.inner->empty()) temporal_links.erase(temporal_links.find(*p.source));
        }
        for (const std::string* id : u.removed_masses) causal_mass.erase(causal_mass.find(*id));
        if (u.drop_oldest) traces.pop_front();
    }
    u = Undo{};
}

void CausalContextGraph::decay_tick(uint32_t turn) {
    // Links whose age reaches kLinkLifetime are erased, and sources left with no links go too; the
    // counter drops by the number erased, stopping at 0. The gravity field is then recomputed
    // without an Undo, so masses are erased at once.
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
            // The baseline is the target's mean outcome over the updates not counted in this link,
            // and the base rate when there are none. Example: a target with total 10 and sum 6,
            // and a link with 4 co-occurrences summing 3.2, give baseline 2.8 / 6 ≈ 0.467, effect
            // 0.8 − 0.467 ≈ 0.333 and confidence 2 / (2 + 2) = 0.5.
            if (e != interventions.end() && e->second.total_count > c) {
                baseline = held_finite(e->second.total_outcome_sum - link.conditional_outcome_sum) /
                           static_cast<double>(e->second.total_count - c);
            }
            link.temporal_effect = held_finite(link.conditional_outcome_sum / cd - baseline);
            double r = std::sqrt(cd);
            link.confidence = r / (r + 2.0);
        }
    }
}

namespace {

double mass_of(const InterventionEstimate& e) {
    // Only a positive effect gives mass, while a negative or NaN effect gives 0; effect 0.3 at
    // confidence 0.5 gives 0.15.
    double effect = std::isnan(e.causal_effect) ? 0.0 : std::max(e.causal_effect, 0.0);
    return effect * e.confidence;
}

}  // namespace

// The field from scratch, updated in place: entries that keep a mass keep
// their node.
void CausalContextGraph::recompute_gravity_field(Undo* u) {
    // An entry whose id lost its estimate, or whose mass fell to 0.001 or below, leaves the map:
    // at once without u, otherwise listed for finish so that undo still finds it present.
    for (auto it = causal_mass.begin(); it != causal_mass.end();) {
        auto e = interventions.find(it->first);
        if (e != interventions.end() && mass_of(e->second) > 0.001) {
            ++it;
        } else if (u) {
            room_for_one(u->removed_masses);  // taken out at finish
            u->removed_masses.push_back(&it->first);
            ++it;
        } else {
            it = causal_mass.erase(it);
        }
    }
    // Ids above 0.001 are updated in place or inserted; record_trace has already snapshotted the
    // existing values, and an insert under u is recorded so that undo can erase it.
    for (const auto& [id, e] : interventions) {
        double mass = mass_of(e);
        if (!(mass > 0.001)) continue;
        auto it = causal_mass.find(id);
        if (it != causal_mass.end()) {
            it->second = mass;
            continue;
        }
        if (u) {
            room_for_one(u->new_masses);
            keep_order_before_insert(u->kept_masses, causal_mass, u->new_masses.size());
        }
        it = causal_mass.emplace(id, mass).first;
        if (u) u->new_masses.push_back(&it->first);
    }
}

StringMap<double> CausalContextGraph::gravity_bonuses(std::span<const std::string> candidates) const {
    StringMap<double> out;
    if (candidates.empty() || causal_mass.empty()) return out;
    for (const std::string& id : candidates) {
        auto it = causal_mass.find(id);
        // The bonus 1 − exp(−2m) lies between 0 and 1, and m = 0.5 gives about 0.632; candidates
        // with no mass above 0.005 get no entry.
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
        // Each candidate gets the confidence-weighted mean effect. Example: links to t with
        // confidence 0.5 and effect 0.2, and with confidence 0.25 and effect −0.1, give 0.075 /
        // 0.75 = 0.1; means within 0.005 of zero are left out.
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
    // Sorted by absolute effect, with ties kept in map order; k = 0 returns an empty list.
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
    // Reports the counter, not a fresh count of the stored links.
    s.temporal_links = total_temporal_links;
    double sum = 0.0;
    for (const auto& [id, m] : causal_mass) {
        if (m > 0.005) ++s.gravity_sources;
        sum += m;
    }
    // The mean runs over every mass entry, including those at 0.005 or below that are not counted
    // as gravity sources.
    s.mean_causal_mass = causal_mass.empty() ? 0.0 : sum / static_cast<double>(causal_mass.size());
    s.base_rate = base_rate;
    s.total_interventional_updates = total_interventional_updates;
    s.total_temporal_updates = total_temporal_updates;
    return s;
}

}  // namespace corvane
