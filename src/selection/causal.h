// Causal context graph: learns from the outcomes of earlier selections which
// fragments help when selected (interventional appearances, brought in by
// exploration, against observational ones) and which fragments do well right
// after others were selected (temporal links between consecutive traces).
// It gives two score bonuses (gravity and temporal) and summary figures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/kept_order.h"
#include "base/string_map.h"

namespace corvane {

// One piece of feedback: the selection, the part exploration brought in and
// the outcome.
struct CausalTrace {
    uint32_t turn = 0;
    uint64_t query_hash = 0;  // stored and exported only
    std::vector<std::string> selected_ids;
    std::vector<std::string> explored_ids;
    double outcome = 0.0;

    bool operator==(const CausalTrace&) const = default;
};

// Outcome statistics of one fragment over every trace that selected it.
struct InterventionEstimate {
    double obs_outcome_sum = 0.0;
    uint32_t obs_count = 0;
    double int_outcome_sum = 0.0;
    uint32_t int_count = 0;
    double total_outcome_sum = 0.0;
    uint32_t total_count = 0;
    double causal_effect = 0.0;     // derived
    double confounding_bias = 0.0;  // derived
    double confidence = 0.0;        // derived, [0, 1)
    uint32_t last_updated = 0;      // turn of the last trace that selected it

    bool operator==(const InterventionEstimate&) const = default;
};

// The ordered pair (source, target): target selected in the trace after one
// that selected source.
struct TemporalLinkEntry {
    uint32_t co_occurrences = 0;
    double conditional_outcome_sum = 0.0;
    double temporal_effect = 0.0;  // derived
    double confidence = 0.0;       // derived, [0, 1)
    uint32_t last_updated = 0;

    bool operator==(const TemporalLinkEntry&) const = default;
};

struct CausalStats {
    uint64_t total_traces = 0;
    uint64_t stored_traces = 0;
    uint64_t tracked_fragments = 0;
    uint64_t interventional_fragments = 0;  // estimates with int_count above 2
    uint64_t temporal_links = 0;            // the counter, not a fresh count
    uint64_t gravity_sources = 0;           // causal masses above 0.005
    double mean_causal_mass = 0.0;
    double base_rate = 0.0;
    uint64_t total_interventional_updates = 0;
    uint64_t total_temporal_updates = 0;

    bool operator==(const CausalStats&) const = default;
};

// Row of top_causal_fragments.
struct CausalFragmentEffect {
    std::string fragment_id;
    double causal_effect = 0.0;
    double confounding_bias = 0.0;
    double confidence = 0.0;

    bool operator==(const CausalFragmentEffect&) const = default;
};

// Row of top_temporal_chains.
struct TemporalChain {
    std::string source_id;
    std::string target_id;
    double temporal_effect = 0.0;
    double confidence = 0.0;

    bool operator==(const TemporalChain&) const = default;
};

struct CausalContextGraph {
    static constexpr size_t kMaxTraces = 200;
    static constexpr uint64_t kPruneAbove = 5000;   // links
    static constexpr uint64_t kPruneTo = 4500;
    static constexpr uint32_t kLinkLifetime = 50;   // turns without an update

    std::deque<CausalTrace> traces;  // oldest first
    StringMap<InterventionEstimate> interventions;
    StringMap<StringMap<TemporalLinkEntry>> temporal_links;  // source -> target -> link
    uint64_t total_temporal_links = 0;
    StringMap<double> causal_mass;  // only values above 0.001
    double base_rate = 0.0;
    uint64_t total_traces = 0;
    uint64_t total_interventional_updates = 0;
    uint64_t total_temporal_updates = 0;

    // What a trace changed, kept so that a caller whose later steps fail
    // can take it back (undo); finish ends the trace. Pointers name map
    // nodes, which never move.
    struct Undo {
        // A link pruning takes out: its source, the source's links, its target.
        struct PrunedLink {
            const std::string* source = nullptr;
            StringMap<TemporalLinkEntry>* inner = nullptr;
            const std::string* target = nullptr;
        };
        bool active = false;
        uint64_t total_temporal_links = 0, total_traces = 0, total_interventional_updates = 0,
                 total_temporal_updates = 0;
        double base_rate = 0.0;
        // Every estimate, link and mass as it was: a trace rewrites the
        // derived values of all of them.
        std::vector<std::pair<InterventionEstimate*, InterventionEstimate>> estimates;
        std::vector<std::pair<TemporalLinkEntry*, TemporalLinkEntry>> links;
        std::vector<std::pair<double*, double>> masses;
        // Entries the trace added, by the key in their node.
        std::vector<const std::string*> new_estimates;
        std::vector<const std::string*> new_sources;
        std::vector<std::pair<StringMap<TemporalLinkEntry>*, const std::string*>> new_links;
        std::vector<const std::string*> new_masses;
        // Entries pruning and the gravity field take out, left in their maps
        // until finish: taken out and put back, a node would go to the front
        // of its bucket, changing the map's order.
        std::vector<PrunedLink> pruned_links;
        std::vector<const std::string*> removed_masses;
        // Maps an insert may rehash, kept in their old order; each counts
        // the entries of its list above added before it engaged.
        std::vector<KeptAt<StringMap<InterventionEstimate>>> kept_estimates;
        std::vector<KeptAt<StringMap<StringMap<TemporalLinkEntry>>>> kept_sources;
        std::vector<KeptAt<StringMap<TemporalLinkEntry>>> kept_links;
        std::vector<KeptAt<StringMap<double>>> kept_masses;
        bool trace_added = false;
        bool drop_oldest = false;  // the ring was full: finish drops its oldest trace
    };

    // Records one trace and brings every derived value up to date. No
    // selected ids, or an outcome that is not finite, change nothing; nor
    // does an outcome that would take a sum or the base rate out of the
    // finite range (derived values are held at the largest finite value). A
    // failure (of memory) changes nothing. With an undo record the changes
    // are kept there until undo or finish.
    void record_trace(uint32_t turn, uint64_t query_hash, std::span<const std::string> selected_ids,
                      std::span<const std::string> explored_ids, double outcome, Undo* undo = nullptr);
    // Takes back the trace recorded in undo; the record is emptied.
    void undo(Undo& undo) noexcept;
    // Ends the trace recorded in undo: the links pruned and the masses
    // dropped go, the ring drops its oldest trace when it was full, and what
    // undo held is let go.
    void finish(Undo& undo) noexcept;

    // Removes the links not updated for 50 turns, then re-derives.
    void decay_tick(uint32_t turn);

    // 1 - exp(-2 m) for each candidate whose causal mass m is above 0.005.
    StringMap<double> gravity_bonuses(std::span<const std::string> candidates) const;

    // The confidence-weighted mean temporal effect of the links (r, t), r in
    // recent_ids, for each candidate t; only links of confidence above 0.2
    // and at least 2 co-occurrences count; |bonus| above 0.005.
    StringMap<double> temporal_bonuses(std::span<const std::string> candidates,
                                       std::span<const std::string> recent_ids) const;

    // Estimates with confidence above 0.1, by |causal_effect|, largest first.
    std::vector<CausalFragmentEffect> top_causal_fragments(size_t k) const;
    // Links with confidence above 0.15 and |temporal_effect| above 0.005, by
    // |temporal_effect|, largest first.
    std::vector<TemporalChain> top_temporal_chains(size_t k) const;

    CausalStats stats() const;

    // The two derivation steps, run in this order after a record or decay.
    // With an undo record the masses added are kept there, and those that
    // drop out stay in the map until finish.
    void recompute_temporal_effects();
    void recompute_gravity_field(Undo* undo = nullptr);

    bool operator==(const CausalContextGraph&) const = default;
};

// JSON form: the nine fields as one compact object; non-finite numbers as
// null.
void write_causal_context_graph(json::Writer& w, const CausalContextGraph& g);
// Reads the object or array form of the graph and of its records, every key
// required; the graph is used as read, nothing recomputed.
CausalContextGraph read_causal_context_graph(json::Reader& rd);

}  // namespace corvane
