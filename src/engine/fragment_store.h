// The engine's fragment store: fragments by id in a hash map, an ordered
// index of the ids, what ingest derived once from each fragment, the
// information sample (the contents of the 50 smallest ids) gathered for
// the redundancy measure until its members change, and the BM25 index over
// every stored fragment, kept until the store changes.
#pragma once

#include <cstddef>
#include <optional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <memory>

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

// Where a content may define a name: each place right after "class ",
// "def ", "struct ", "fn ", "trait ", "interface " (or "type "), with the
// length of the run of bytes up to the next ASCII white space.
struct DefinitionSite {
    uint32_t begin = 0;
    uint32_t length = 0;
    bool type_keyword = false;  // after "type "
};
std::vector<DefinitionSite> definition_sites(std::string_view content);
// Whether the content holds "class {s}", "def {s}", "struct {s}", "fn {s}",
// "trait {s}", "interface {s}" or "type {s} " for a name without white space,
// answered from its definition sites.
bool defines_name(std::string_view content, std::span<const DefinitionSite> sites, std::string_view name);

// What queries read of a stored fragment, derived once from its content and
// source: its BM25 analysis and its definition sites.
struct FragmentLexicon {
    bm25::FragmentTerms terms;
    std::vector<DefinitionSite> definitions;
};

// The distinct lowercased source paths of the store, with what the query
// scoring reads of each: how many fragments share its base name, and its
// test-path factor.
struct PathGroups {
    std::vector<std::string_view> paths;      // each distinct lowercased path once
    std::vector<uint32_t> fragments_per_path; // fragments with that path
    std::vector<uint32_t> group_of;           // store position -> path
    std::vector<uint32_t> base_name_count;    // by path: fragments sharing its base name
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

    // What a query scores of each fragment: its BM25 analysis (distinct
    // tokens, identifier pieces, lowercased path), made from its content and
    // source on first use and kept for its life, and the BM25 index over all
    // stored fragments in store order, built from those analyses on first use
    // after the store changed. f(position, fragment, facts, terms) is called
    // for every fragment in store order; positions are the index's documents.
    const BM25Index& lexical_index();
    template <class F>
    void for_each_lexical(F&& f) {
        ensure_terms();
        for (size_t i = 0; i < dense_.size(); ++i) f(i, dense_[i]->fragment, dense_[i]->facts, *dense_[i]->lexicon);
    }
    // The source paths grouped, by store position; built on first use after
    // the store changed.
    const PathGroups& path_groups();
    // Derived data of the store and the dependency graph together (such as
    // PageRank shares by store position) kept until either changes: the
    // store by any insert or erase, the graph as told by its counts.
    const std::vector<double>* graph_derived(size_t edges, size_t nodes) const {
        return graph_derived_ && graph_key_ == std::pair(edges, nodes) ? &*graph_derived_ : nullptr;
    }
    void keep_graph_derived(size_t edges, size_t nodes, std::vector<double> values) {
        graph_key_ = {edges, nodes};
        graph_derived_ = std::move(values);
    }

    // The contents of the first kSampleSize ids in ascending byte order,
    // gathered for the redundancy measure. Built on first use after its
    // members changed, then kept.
    const entropy::RedundancySample& information_sample();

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
        std::shared_ptr<const FragmentLexicon> lexicon;  // made on first use; contents never change
    };
    void invalidate_sample_for(std::string_view id);
    void ensure_terms();
    void reindex();

    StringMap<Entry> map_;
    // The entries as one array of pointers (map nodes never move): a walk
    // over the store reads it in sequence and loads the entries independently
    // of one another instead of chasing the map's node links.
    std::vector<Entry*> dense_;
    std::map<std::string_view, const Entry*> order_;  // views of map_'s keys, whose nodes never move
    std::optional<entropy::RedundancySample> sample_;
    std::string sample_last_;  // largest id in a full sample
    // Over dense_ in its order; reset when the store changes.
    std::optional<BM25Index> lexical_;
    std::optional<PathGroups> path_groups_;
    std::optional<std::vector<double>> graph_derived_;
    std::pair<size_t, size_t> graph_key_{0, 0};
    void reset_derived() {
        lexical_.reset();
        path_groups_.reset();
        graph_derived_.reset();
    }
};

}  // namespace corvane
