// The engine's fragment store: fragments by id in a hash map, an ordered
// index of the ids, what ingest derived once from each fragment, the
// information sample (the contents of the 50 smallest ids) gathered for
// the redundancy measure until its members change, and the BM25 index and
// path groups over every stored fragment, built on first use and then kept
// current as fragments come and go.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <optional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <memory>

#include "base/kept_order.h"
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
    static constexpr size_t kHead = 7;
    uint32_t begin = 0;
    uint32_t length = 0;
    char head[kHead] = {};      // the run's first bytes (fewer when it is shorter), so that
                                // most names are told apart without reading the content
    bool type_keyword = false;  // after "type "
};
std::vector<DefinitionSite> definition_sites(std::string_view content);
// Whether the content holds "class {s}", "def {s}", "struct {s}", "fn {s}",
// "trait {s}", "interface {s}" or "type {s} " for a name without white space,
// answered from its definition sites.
bool defines_name(std::string_view content, std::span<const DefinitionSite> sites, std::string_view name);

// A set of the first three bytes of the names a content may define, as 128
// bits: a name none of whose bits is set is defined nowhere in it (names
// are at least three bytes long).
struct DefinitionKeys {
    uint64_t bits[2] = {0, 0};

    // The bit of a name's first three bytes; none for a shorter name.
    static std::optional<uint32_t> bit_of(std::string_view name);
    void add(std::string_view name) {
        if (std::optional<uint32_t> b = bit_of(name)) bits[*b >> 6] |= uint64_t{1} << (*b & 63);
    }
    bool may_hold(uint32_t bit) const { return bits[bit >> 6] >> (bit & 63) & 1; }
};

// What queries read of a stored fragment, derived once from its content and
// source: its BM25 analysis and its definition sites; and, once a query
// compared the fragment by compression, the compressed size of its head.
struct FragmentLexicon {
    bm25::FragmentTerms terms;
    std::vector<DefinitionSite> definitions;
    DefinitionKeys definition_keys;  // of the runs after the definition sites
    mutable std::atomic<int64_t> head_compressed{-1};  // -1 until known
};

// The distinct lowercased source paths of the store, with what the query
// scoring reads of each: how many fragments share its base name, and its
// test-path factor. Numbers of paths stay as they are while the store
// changes; a path no fragment holds any more keeps its number with a count
// of 0 until the groups are built afresh.
struct PathGroups {
    std::vector<std::string> paths;            // each distinct lowercased path once
    std::vector<uint32_t> fragments_per_path;  // fragments with that path
    std::vector<double> test_factor;           // by path: 0.7 for test, example and benchmark paths, else 1
    std::vector<uint32_t> base_of;             // by path: the number of its base name
    std::vector<uint32_t> base_count;          // by base name: fragments with it

    // Fragments whose path has the base name of path k.
    uint32_t base_name_count(uint32_t k) const { return base_count[base_of[k]]; }
    uint32_t add(std::string_view lower_path);
    void remove(uint32_t k);

    // Calls f(k) for every path k that contains `needle`, in ascending order:
    // one search through all paths at once instead of one per path.
    template <class F>
    void for_each_containing(std::string_view needle, F&& f) const {
        if (needle.empty() || needle.find('\0') != std::string_view::npos) {
            for (size_t k = 0; k < paths.size(); ++k)
                if (paths[k].find(needle) != std::string::npos) f(k);
            return;
        }
        // A match holds no NUL, so it lies within the path it starts in.
        size_t from = 0;
        while (std::optional<size_t> at = find_in_joined(needle, from)) {
            size_t k = static_cast<size_t>(std::upper_bound(ends_.begin(), ends_.end(), *at) - ends_.begin());
            f(k);
            from = ends_[k] + 1;
        }
    }

private:
    std::optional<size_t> find_in_joined(std::string_view needle, size_t from) const;

    StringMap<uint32_t> by_path_, by_base_;
    std::string joined_;       // the paths in order, each followed by a NUL byte
    std::vector<size_t> ends_;  // where each path ends in joined_
};

// The ids and sources of the stored fragments in store order, back to back
// in one text.
struct StoreNames {
    std::string text;
    std::vector<size_t> ends;  // fragment i's id ends at ends[2 i], its source at ends[2 i + 1]

    std::string_view id(size_t i) const { return part(2 * i); }
    std::string_view source(size_t i) const { return part(2 * i + 1); }

private:
    std::string_view part(size_t k) const {
        size_t begin = k == 0 ? 0 : ends[k - 1];
        return std::string_view(text).substr(begin, ends[k] - begin);
    }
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

    // What inserts and removals changed, kept so that a caller whose later
    // steps fail can take them back (undo) or let them stand (finish).
    class Undo;

    // Stores the fragment under its id. An id that is held already keeps its
    // fragment: nothing changes and the answer is false. A failure (of
    // memory) changes nothing; with an undo record the insert is kept there,
    // and a failure takes back everything the record holds.
    bool insert(ContextFragment fragment, FragmentFacts facts, Undo* undo = nullptr);
    // Removes the fragment; false when the id is not stored. Without an undo
    // record it cannot fail. With one the fragment is kept there, to be put
    // back in its place, and the first removal keeps the map's order, which
    // may fail (of memory) as insert's failures do.
    bool erase(std::string_view id, Undo* undo = nullptr);
    // Takes back what the record holds, latest first; the record is emptied.
    // What the store derived (the lexical index, the names, the sample, the
    // graph values) is made afresh at its next use.
    void undo(Undo& undo) noexcept;
    // Lets the recorded changes stand; the record is emptied.
    static void finish(Undo& undo) noexcept;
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
    // source on first use and kept for its life; the BM25 index over all
    // stored fragments and the path groups, built from those analyses on
    // first use, then kept current: a stored fragment is added at the next
    // use, a removed one leaves at once.
    //
    // The index's scores of the fragments a query reaches (BM25Index::score_all),
    // each numbered by its position in store order.
    std::vector<BM25Hit> lexical_scores(std::span<const std::string> terms);
    // f(position, fragment, facts, lexicon, path, keys) is called for every
    // fragment in store order, path being its number in path_groups() and
    // keys its definition keys.
    template <class F>
    void for_each_lexical(F&& f) {
        for_each_lexical_in(0, prepare_lexical(), f);
    }
    // The number of stored fragments, their analyses made as for
    // for_each_lexical. After it, for_each_lexical_in(from, to, f) calls f
    // for the positions [from, to) alone and changes nothing in the store,
    // so that disjoint ranges may be walked on several threads at once.
    size_t prepare_lexical() {
        ensure_lexical();
        return dense_.size();
    }
    template <class F>
    void for_each_lexical_in(size_t from, size_t to, F&& f) {
        constexpr size_t kAhead = 8;
        for (size_t i = from; i < to; ++i) {
            if (i + kAhead < to) prefetch_read(dense_[i + kAhead]);
            Entry& e = *dense_[i];
            f(i, e.fragment, e.facts, *e.lexicon, e.path_group, e.definition_keys);
        }
    }
    const PathGroups& path_groups();
    // Values by store position derived from the store and the dependency
    // graph together (PageRank shares, which fragments define a symbol,
    // fragments' numbers in the graph), each kept under a key the caller
    // derives from the graph's counts, until the store or the key changes.
    // Ingest links a fragment into the graph and stores it in one call, so a
    // changed graph comes with a changed store; the key guards the rest.
    template <class T>
    class GraphKept {
    public:
        std::vector<T>* get(size_t a, size_t b) { return values_ && key_ == std::pair(a, b) ? &*values_ : nullptr; }
        const std::vector<T>& keep(size_t a, size_t b, std::vector<T> values) {
            key_ = {a, b};
            values_ = std::move(values);
            return *values_;
        }
        void reset() { values_.reset(); }

    private:
        std::optional<std::vector<T>> values_;
        std::pair<size_t, size_t> key_{0, 0};
    };
    GraphKept<double> pagerank_shares;
    GraphKept<uint8_t> symbol_definers;
    GraphKept<uint32_t> graph_numbers;
    // By graph number (not store position): the distinct neighbours of an
    // id, made when first needed (an empty list may be one not made yet).
    GraphKept<std::vector<uint32_t>> graph_neighbours;

    // The ids and sources of the stored fragments in store order, built on
    // first use after the store changed and shared until then.
    std::shared_ptr<const StoreNames> names();

    // Drops the kept index, path groups and graph values; the next use
    // builds them afresh from the stored fragments (the plain road that
    // tests hold the kept ones against).
    void forget_derived() {
        drop_lexical();
        reset_graph_derived();
        names_.reset();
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
    // The lines of an entry that a lexical walk reads: from the token count
    // to the end of the entry.
    static void prefetch_read(const Entry* e) {
        const char* p = reinterpret_cast<const char*>(e);
        for (size_t at = 64; at < sizeof(Entry); at += 64) __builtin_prefetch(p + at, 0);
        __builtin_prefetch(p + sizeof(Entry) - 1, 0);
    }
    static constexpr uint32_t kNone = UINT32_MAX;
    struct Entry {
        ContextFragment fragment;
        FragmentFacts facts;
        size_t dense_index = 0;  // its place in dense_
        std::shared_ptr<const FragmentLexicon> lexicon;  // made on first use; contents never change
        uint32_t lexical_doc = kNone;  // its number in the BM25 index, while it is in it
        uint32_t path_group = kNone;   // its path's number in the path groups, likewise
        DefinitionKeys definition_keys;  // the lexicon's, kept beside it for walks over the store
    };
    // The BM25 index and path groups of the store; every stored fragment is
    // in them or pending.
    struct Lexical {
        BM25Index index;
        PathGroups groups;
        std::vector<Entry*> docs;     // index number -> entry
        std::vector<uint32_t> positions;  // index number -> the entry's place in store order
        std::vector<Entry*> pending;  // stored since the last use
        size_t removed;               // fragments removed since it was made
    };
    void invalidate_sample_for(std::string_view id);
    void forget_derived_of(std::string_view id);
    void ensure_terms(Entry* e);
    void ensure_lexical();
    void add_lexical(Entry* e);
    void remove_lexical(Entry* e);
    void drop_lexical();
    void reindex();

    StringMap<Entry> map_;
    // The entries as one array of pointers (map nodes never move): a walk
    // over the store reads it in sequence and loads the entries independently
    // of one another instead of chasing the map's node links.
    std::vector<Entry*> dense_;
    std::map<std::string_view, const Entry*> order_;  // views of map_'s keys, whose nodes never move
    std::optional<entropy::RedundancySample> sample_;
    std::string sample_last_;  // largest id in a full sample
    std::optional<Lexical> lexical_;
    std::shared_ptr<const StoreNames> names_;
    void reset_graph_derived() {
        pagerank_shares.reset();
        symbol_definers.reset();
        graph_numbers.reset();
        graph_neighbours.reset();
    }
};

class FragmentStore::Undo {
public:
    Undo() = default;
    Undo(Undo&&) noexcept = default;
    Undo& operator=(Undo&&) noexcept = default;

private:
    friend class FragmentStore;
    using Map = StringMap<Entry>;
    // One insert (no node) or one removal: the entry's nodes and its place
    // in store order.
    struct Step {
        Entry* entry = nullptr;
        size_t place = 0;
        Map::node_type node;
        std::map<std::string_view, const Entry*>::node_type order_node;
    };
    std::vector<Step> steps_;
    std::vector<KeptAt<Map>> kept_;
};

}  // namespace corvane
