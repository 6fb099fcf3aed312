// Turn advance: recency decay, eviction, the LSH rebuild, the learners'
// clocks and the consolidation of near-duplicate fragments.
#include <algorithm>
#include <cmath>

#include "engine/engine.h"

namespace corvane::engine {

std::vector<std::string> eviction_candidates(const FragmentStore& store, double min_relevance) {
    std::vector<std::string> ids;
    store.for_each([&](const ContextFragment& f) {
        if (!f.is_pinned && f.recency_score < min_relevance) ids.push_back(f.fragment_id);
    });
    return ids;
}

void rebuild_lsh_index(CorvaneEngine& e) {
    size_t n = e.fragments.size();
    std::vector<uint64_t> fingerprints;
    fingerprints.reserve(n);
    // Slot texts are overwritten in place, keeping their buffers.
    e.fragment_slot_ids.resize(n);
    size_t slot = 0;
    e.fragments.for_each_in_id_order([&](const ContextFragment& f) {
        e.fragment_slot_ids[slot++].assign(f.fragment_id);
        fingerprints.push_back(f.simhash);
    });
    // Table by table, so that one table's buckets stay in cache while it fills.
    e.lsh_index.clear();
    for (lsh::LshTable& table : e.lsh_index.tables)
        for (size_t i = 0; i < n; ++i) table.insert(fingerprints[i], i);
}

std::vector<resonance::ConsolidationCandidate> consolidation_candidates(const FragmentStore& store,
                                                                       const FeedbackTracker& feedback) {
    std::vector<resonance::ConsolidationCandidate> out;
    out.reserve(store.size());
    store.for_each([&](const ContextFragment& f) {
        out.push_back({f.fragment_id, f.simhash, feedback.learned_value(f.fragment_id), f.is_pinned, f.token_count});
    });
    return out;
}

namespace {

// Merges each group of near-duplicates into its keeper: the keeper takes the
// others' access counts, the others leave the store and the duplicate index.
void consolidate(CorvaneEngine& e) {
    std::vector<resonance::ConsolidationResult> groups = resonance::find_consolidation_groups(
        consolidation_candidates(e.fragments, e.feedback), e.consolidation_max_distance);
    for (const resonance::ConsolidationResult& g : groups) {
        uint32_t accesses = 0;
        for (const std::string& id : g.merge_ids)
            if (const ContextFragment* f = e.fragments.find(id)) accesses += f->access_count;  // wraps
        if (ContextFragment* keeper = e.fragments.find(g.keep_id)) keeper->access_count += accesses;
        for (const std::string& id : g.merge_ids) {
            e.fragments.erase(id);
            e.dedup_index.remove(id);
        }
        e.total_consolidations += g.merge_ids.size();
        e.consolidation_tokens_saved += g.tokens_saved;
    }
    if (!groups.empty()) rebuild_lsh_index(e);
}

}  // namespace

void advance_turn(CorvaneEngine& e) {
    e.current_turn += 1;

    double h = static_cast<double>(std::max<uint32_t>(e.decay_half_life, 1));
    double rate = std::log(2.0) / h;
    uint32_t turn = e.current_turn;
    e.fragments.for_each_mutable([&](ContextFragment& f) {
        double d = f.turn_last_accessed > turn ? 0.0 : static_cast<double>(turn - f.turn_last_accessed);
        f.recency_score = std::exp(-rate * d);
    });

    // One predicate for the store and the duplicate index, so that neither
    // keeps an id the other forgot.
    for (const std::string& id : eviction_candidates(e.fragments, e.min_relevance)) {
        e.dedup_index.remove(id);
        e.fragments.erase(id);
    }
    rebuild_lsh_index(e);

    if (e.query_personas_enabled) e.query_manifold.lifecycle_tick();
    e.cache.gc(0.15);
    if (e.resonance_enabled) e.resonance_matrix.decay();
    if (e.causal_enabled) e.causal_graph.decay_tick(e.current_turn);

    if (e.current_turn % 5 == 0 && e.fragments.size() > 10) consolidate(e);
}

}  // namespace corvane::engine
