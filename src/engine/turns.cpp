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

namespace {

// The slot list and LSH tables of a rebuild, worked out (with room made for
// them) before the store changes: the ids of the fragments that stay, in
// ascending order (they live in the store's nodes, which never move), those
// past the current slot list as new texts, and the LSH refill.
struct SlotRebuild {
    std::vector<const std::string*> ids;
    std::vector<std::string> added;
    lsh::LshIndex::Refill refill;
};

// `leaving`: the ids about to leave the store, ascending (repeats and ids not
// stored do no harm).
SlotRebuild prepare_rebuild(CorvaneEngine& e, const std::vector<std::string>& leaving) {
    SlotRebuild r;
    std::vector<uint64_t> fingerprints;
    r.ids.reserve(e.fragments.size());
    fingerprints.reserve(e.fragments.size());
    std::vector<std::string>& slots = e.fragment_slot_ids;
    auto gone = leaving.begin();
    e.fragments.for_each_in_id_order([&](const ContextFragment& f) {
        while (gone != leaving.end() && *gone < f.fragment_id) ++gone;
        if (gone != leaving.end() && *gone == f.fragment_id) return;
        // Slot texts are overwritten in place, keeping their buffers.
        if (r.ids.size() < slots.size())
            slots[r.ids.size()].reserve(f.fragment_id.size());
        else
            r.added.push_back(f.fragment_id);
        r.ids.push_back(&f.fragment_id);
        fingerprints.push_back(f.simhash);
    });
    slots.reserve(r.ids.size());
    r.refill = e.lsh_index.prepare_refill(fingerprints);
    return r;
}

// Makes the rebuild once the store holds exactly the fragments it was
// worked out for; nothing here can fail.
void commit_rebuild(CorvaneEngine& e, SlotRebuild& r) noexcept {
    std::vector<std::string>& slots = e.fragment_slot_ids;
    const size_t kept = r.ids.size() - r.added.size();
    slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(kept), slots.end());
    for (size_t slot = 0; slot < kept; ++slot) slots[slot].assign(*r.ids[slot]);
    for (std::string& id : r.added) slots.push_back(std::move(id));
    e.lsh_index.refill(r.refill);
}

}  // namespace

void rebuild_lsh_index(CorvaneEngine& e) {
    SlotRebuild r = prepare_rebuild(e, {});
    commit_rebuild(e, r);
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
// What may fail (the groups, the rebuild's room) comes first.
void consolidate(CorvaneEngine& e) {
    std::vector<resonance::ConsolidationResult> groups = resonance::find_consolidation_groups(
        consolidation_candidates(e.fragments, e.feedback), e.consolidation_max_distance);
    if (groups.empty()) return;
    std::vector<std::string> leaving;
    for (const resonance::ConsolidationResult& g : groups) leaving.insert(leaving.end(), g.merge_ids.begin(), g.merge_ids.end());
    std::sort(leaving.begin(), leaving.end());
    SlotRebuild slots = prepare_rebuild(e, leaving);
    e.dedup_index.make_room_for_removals(leaving.size());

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
    commit_rebuild(e, slots);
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
    // keeps an id the other forgot. The eviction and the slot rebuild are
    // worked out, with room made for them, before either is made: a failure
    // (of memory) leaves the store and its indexes as they were.
    std::vector<std::string> evicted = eviction_candidates(e.fragments, e.min_relevance);
    std::vector<std::string> leaving = evicted;
    std::sort(leaving.begin(), leaving.end());
    SlotRebuild slots = prepare_rebuild(e, leaving);
    e.dedup_index.make_room_for_removals(evicted.size());
    for (const std::string& id : evicted) {
        e.dedup_index.remove(id);
        e.fragments.erase(id);
    }
    commit_rebuild(e, slots);

    if (e.query_personas_enabled) e.query_manifold.lifecycle_tick();
    e.cache.gc(0.15);
    if (e.resonance_enabled) e.resonance_matrix.decay();
    if (e.causal_enabled) e.causal_graph.decay_tick(e.current_turn);

    if (e.current_turn % 5 == 0 && e.fragments.size() > 10) consolidate(e);
}

}  // namespace corvane::engine
