// The engine's fragment store: fragments by id in a hash map, an ordered
// index of the ids, what ingest derived once from each fragment, the
// information sample (the contents of the 50 smallest ids) gathered for
// the redundancy measure until its members change, and the BM25 index over
// every stored fragment, kept until the store changes.
#pragma once

#include <cstddef>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/string_map.h"
#include "signals/bm25.h"
#include "signals/entropy.h"
#include "signals/fragment.h"
#include "signals/guardrails.h"

namespace corvane {

// Kept beside a stored fragment: facts derived from it once, at ingest, that
// later calls read instead of recomputing them from the content or source.
struct FragmentFacts {
    Criticality criticality = Criticality::Normal;  // of the fragment's source path
};

// Contents and sources of stored fragments are not changed in place: the
// facts and the information sample are derived from them. Every other
// field of a stored fragment may be changed through find().
class FragmentStore {
public:
    // The number of smallest ids whose contents form the information sample.
    static constexpr size_t kSampleSize = 50;

    FragmentStore() = default;
    FragmentStore(FragmentStore&&) = default;
    FragmentStore& operator=(FragmentStore&&) = default;
    // A copy indexes its own entries.
    FragmentStore(const FragmentStore& other);
    FragmentStore& operator=(const FragmentStore& other);

    size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    bool contains(std::string_view id) const { return map_.find(id) != map_.end(); }

    ContextFragment* find(std::string_view id);
    // The place of a stored id in store order (the order of for_each), valid
    // until the store changes; none when the id is not stored.
    std::optional<size_t> position_of(std::string_view id) const {
        auto it = map_.find(id);
        if (it == map_.end()) return std::nullopt;
        return it->second.dense_index;
    }
    const ContextFragment* find(std::string_view id) const;
    const FragmentFacts* facts(std::string_view id) const;

    // Stores the fragment under its id. An id that is held already keeps its
    // fragment: nothing changes and the answer is false.
    bool insert(ContextFragment fragment, FragmentFacts facts);
    // Removes the fragment; false when the id is not stored.
    bool erase(std::string_view id);
    void clear();

    // Calls f(fragment) (or f(fragment, facts)) for every stored fragment, in
    // store order: unspecified, and changed by removals.
    template <class F>
    void for_each(F&& f) const {
        for (const Entry* e : dense_) f(e->fragment);
    }
    template <class F>
    void for_each_mutable(F&& f) {
        // Entries lie apart in memory: the ones a few steps ahead are
        // fetched while this one is worked on.
        constexpr size_t kAhead = 6;
        const size_t n = dense_.size();
        for (size_t i = 0; i < n; ++i) {
            if (i + kAhead < n) prefetch(dense_[i + kAhead]);
            f(dense_[i]->fragment);
        }
    }
    template <class F>
    void for_each_with_facts(F&& f) const {
        for (const Entry* e : dense_) f(e->fragment, e->facts);
    }

    // The largest access count of the stored fragments; 0 when empty.
    uint32_t max_access_count() const;

    // Calls f(fragment) for every stored fragment in ascending byte order of
    // the ids.
    template <class F>
    void for_each_in_id_order(F&& f) const {
        for (const auto& [id, e] : order_) f(e->fragment);
    }

    // The contents of the first kSampleSize ids in ascending byte order,
    // gathered for the redundancy measure. Built on first use after its
    // members changed, then kept.
    const entropy::RedundancySample& information_sample();

    // The BM25 index over every stored fragment (content and source), its
    // documents in store order (a document is a fragment's position). Each
    // fragment's terms are analysed once and kept; the index is built from
    // them on first use after the store's members changed, then kept, so
    // that it always equals an index built afresh over the store.
    const BM25Index& lexical_index();
    // The fragment at a position of store order; valid until the store
    // changes.
    const ContextFragment& fragment_at(size_t position) const { return dense_[position]->fragment; }

private:
    struct Entry;
    // Asks for the cache lines of an entry's fragment (its first member)
    // that whole-store walks read and write: the token count and the four
    // scores (bytes 64 to 143), and the trace at its end.
    static void prefetch(const Entry* e) {
        const char* p = reinterpret_cast<const char*>(e);
        __builtin_prefetch(p + 64, 1);
        __builtin_prefetch(p + 143, 1);
        __builtin_prefetch(p + sizeof(ContextFragment) - 8, 1);
    }
    struct Entry {
        ContextFragment fragment;
        FragmentFacts facts;
        size_t dense_index = 0;  // its place in dense_
        std::optional<bm25::FragmentTerms> terms;  // analysed on first use by lexical_index()
    };
    void invalidate_sample_for(std::string_view id);
    void reindex();

    StringMap<Entry> map_;
    // The entries as one array of pointers (map nodes never move): a walk
    // over the store reads it in sequence and loads the entries independently
    // of one another instead of chasing the map's node links.
    std::vector<Entry*> dense_;
    std::map<std::string_view, const Entry*> order_;  // views of map_'s keys, whose nodes never move
    std::optional<entropy::RedundancySample> sample_;
    std::string sample_last_;  // largest id in a full sample
    std::optional<BM25Index> lexical_;  // over dense_ in its order; dropped by every insert, erase and clear
};

}  // namespace corvane
