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
    e.lsh_index.clear();
    e.fragment_slot_ids.clear();
    e.fragment_slot_ids.reserve(e.fragments.size());
    uint64_t slot = 0;
    for (std::string_view id : e.fragments.ordered_ids()) {
        e.lsh_index.insert(e.fragments.find(id)->simhash, slot++);
        e.fragment_slot_ids.emplace_back(id);
    }
}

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
}

}  // namespace corvane::engine
