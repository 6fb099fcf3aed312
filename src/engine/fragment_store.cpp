/*
 * Keeps fragments in a map keyed by id, with `dense_` giving each entry a position in store order
 * and `order_` indexing the same entries by id. Several views are derived lazily and dropped
 * whenever the contents change, then rebuilt on next use: the lexical index with its path groups,
 * the name table, the information sample and graph-derived data. `insert` and `erase` can record
 * their changes in an `Undo`. `undo` takes every recorded change back, and `finish` lets the
 * changes stand. Both leave the record empty.
 */
#include "engine/fragment_store.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/vector_room.h"
#include "code_analysis/depgraph.h"
#include "engine/optimize_internal.h"

namespace corvane {

// `dense_` and `order_` hold pointers into the map, so they cannot be copied. `reindex` rebuilds
// them over this copy's own entries.
FragmentStore::FragmentStore(const FragmentStore& other)
    : map_(other.map_), sample_(other.sample_), sample_last_(other.sample_last_) {
    reindex();
}

FragmentStore& FragmentStore::operator=(const FragmentStore& other) {
    if (this != &other) {
        map_ = other.map_;
        sample_ = other.sample_;
        sample_last_ = other.sample_last_;
        reindex();
    }
    return *this;
}

// Positions follow the map's iteration order, so they can differ from the source store's. Every
// entry is marked as absent from any lexical index, since that index is dropped here.
void FragmentStore::reindex() {
    // Positions are renumbered; what is derived from them is made afresh.
    lexical_.reset();
    reset_graph_derived();
    names_.reset();
    dense_.clear();
    order_.clear();
    for (auto& [id, e] : map_) {
        e.lexical_doc = e.path_group = kNone;
        e.dense_index = dense_.size();
        dense_.push_back(&e);
        order_.emplace(std::string_view(id), &e);
    }
}

ContextFragment* FragmentStore::find(std::string_view id) {
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : &it->second.fragment;
}

const ContextFragment* FragmentStore::find(std::string_view id) const {
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : &it->second.fragment;
}

const FragmentFacts* FragmentStore::facts(std::string_view id) const {
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : &it->second.facts;
}

// A sample with fewer than kSampleSize texts holds every stored id, so any
// change touches it; a full one changes only by ids up to its largest.
void FragmentStore::invalidate_sample_for(std::string_view id) {
    if (!sample_) return;
    if (sample_->size() < kSampleSize || id <= std::string_view(sample_last_)) sample_.reset();
}

void FragmentStore::forget_derived_of(std::string_view id) {
    invalidate_sample_for(id);
    reset_graph_derived();
    names_.reset();
}

// A duplicate id returns false and changes nothing. Without an undo record, the kept orders live
// in `own` and are released once the insert stands.
bool FragmentStore::insert(ContextFragment fragment, FragmentFacts facts, Undo* undo) {
    if (map_.find(fragment.fragment_id) != map_.end()) return false;
    std::vector<KeptAt<StringMap<Entry>>> own;
    std::vector<KeptAt<StringMap<Entry>>>& kept = undo ? undo->kept_ : own;
    StringMap<Entry>::iterator it;
    try {
        // Room first, then the map's insert and the order index's: should
        // the latter fail, the map's entry is erased again and its order
        // kept (a failure changes nothing).
        std::string id = fragment.fragment_id;
        // Reserving room here lets the `push_back` calls after the map change run without
        // allocating, so they cannot throw once the store has changed.
        make_room(dense_);
        if (lexical_) make_room(lexical_->pending);
        if (undo) make_room(undo->steps_);
        keep_order_before_insert(kept, map_, undo ? undo->steps_.size() : 0);
        it = map_.try_emplace(std::move(id), Entry{std::move(fragment), facts}).first;
        try {
            order_.emplace(std::string_view(it->first), &it->second);
        } catch (...) {
            map_.erase(it);
            throw;
        }
    } catch (...) {
        // As every recorded change: a failure takes back the whole record.
        if (undo)
            this->undo(*undo);
        else
            take_back(0, own, [](size_t) {});
        throw;
    }
    for (KeptAt<StringMap<Entry>>& k : own) k.order.release();
    Entry* e = &it->second;
    // The new entry takes the last position. While a lexical index exists, the entry waits in
    // `pending` until `ensure_lexical` adds it.
    e->dense_index = dense_.size();
    dense_.push_back(e);
    forget_derived_of(it->first);
    if (lexical_) lexical_->pending.push_back(e);
    if (undo) undo->steps_.push_back({e});
    return true;
}

// An unknown id returns false and changes nothing.
bool FragmentStore::erase(std::string_view id, Undo* undo) {
    auto it = map_.find(id);
    if (it == map_.end()) return false;
    if (undo) {
        try {
            make_room(undo->steps_);
            keep_order_before_erase(undo->kept_, map_, undo->steps_.size());
        } catch (...) {
            this->undo(*undo);
            throw;
        }
        it = map_.find(id);
    }
    forget_derived_of(id);
    if (lexical_) remove_lexical(&it->second);
    // Swap-remove. With `dense_` = [A,B,C], erasing A (at 0) moves C to 0, sets its `dense_index`
    // to 0 and leaves [C,B].
    size_t at = it->second.dense_index;
    dense_[at] = dense_.back();
    dense_[at]->dense_index = at;
    dense_.pop_back();
    // The entry moved into the freed place keeps its index number.
    if (lexical_ && at < dense_.size() && dense_[at]->lexical_doc != kNone)
        lexical_->positions[dense_[at]->lexical_doc] = static_cast<uint32_t>(at);
    auto order_it = order_.find(std::string_view(it->first));
    if (undo) {
        // The entry stays where it is, in its node, until the change stands.
        Entry* e = &it->second;
        // Extracting both nodes keeps `e` pointing at a live entry, which `undo` can put back.
        // Without a record, both nodes are destroyed at once.
        auto order_node = order_.extract(order_it);
        undo->steps_.push_back({e, at, map_.extract(it), std::move(order_node)});
    } else {
        order_.erase(order_it);
        map_.erase(it);
    }
    return true;
}

// Each step is either an insert (its node handle is empty) or a removal (the node handle holds the
// map entry taken out).
void FragmentStore::undo(Undo& u) noexcept {
    take_back(u.steps_.size(), u.kept_, [&](size_t i) {
        Undo::Step& step = u.steps_[i];
        Entry* e = step.entry;
        if (step.node.empty()) {
            // An insert: its entry is the last in store order.
            forget_derived_of(std::string_view(e->fragment.fragment_id));
            if (lexical_) {
                // An entry still at the back of `pending` is just popped. Otherwise the index
                // already holds it, so the whole index is dropped and rebuilt later.
                if (e->lexical_doc == kNone && !lexical_->pending.empty() && lexical_->pending.back() == e)
                    lexical_->pending.pop_back();
                else
                    drop_lexical();
            }
            dense_.pop_back();
            auto it = map_.find(e->fragment.fragment_id);
            order_.erase(std::string_view(it->first));
            map_.erase(it);
            return;
        }
        // A removal: the entry goes back to its place, the one moved there
        // back to the end. The lexical index took the entry out: it is made
        // afresh.
        drop_lexical();
        map_.insert(std::move(step.node));
        order_.insert(std::move(step.order_node));
        // Reverses the swap-remove. With [C,B] and A's place 0, C goes to the end as index 2 and A
        // returns to 0, giving [A,B,C].
        if (step.place == dense_.size()) {
            dense_.push_back(e);
        } else {
            Entry* moved = dense_[step.place];
            dense_.push_back(moved);
            moved->dense_index = dense_.size() - 1;
            dense_[step.place] = e;
        }
        e->dense_index = step.place;
        forget_derived_of(std::string_view(e->fragment.fragment_id));
    });
    // Clearing the record makes it ready for the next series of changes.
    u = Undo{};
}

// Clearing the record destroys the extracted nodes, so erased entries are freed only here.
void FragmentStore::finish(Undo& u) noexcept {
    for (KeptAt<Undo::Map>& k : u.kept_) k.order.release();
    u = Undo{};
}

// Gives 0 for an empty store.
uint32_t FragmentStore::max_access_count() const {
    uint32_t m = 0;
    for (const Entry* e : dense_) m = std::max(m, e->fragment.access_count);
    return m;
}

void FragmentStore::clear() {
    dense_.clear();
    order_.clear();
    map_.clear();
    sample_.reset();
    lexical_.reset();
    reset_graph_derived();
    names_.reset();
}

// Terms and definition sites are computed once per entry and kept in its shared lexicon. The
// definition keys are also copied onto the entry itself.
void FragmentStore::ensure_terms(Entry* e) {
    if (e->lexicon) return;
    auto lexicon = std::make_shared<FragmentLexicon>();
    lexicon->terms = bm25::analyze_fragment(e->fragment.content, e->fragment.source, depgraph::is_identifier_token);
    lexicon->definitions = definition_sites(e->fragment.content);
    for (const DefinitionSite& d : lexicon->definitions)
        lexicon->definition_keys.add(std::string_view(e->fragment.content).substr(d.begin, d.length));
    e->definition_keys = lexicon->definition_keys;
    e->lexicon = std::move(lexicon);
}

// Returns the group number of a path and counts one more fragment under it. A new path is appended
// to `joined_` with a '\0' after it, and its end offset is stored in `ends_`. Paths whose
// `base_name` is the same share one base group. Adding two such paths makes that group's count 2.
uint32_t PathGroups::add(std::string_view lower_path) {
    auto [it, added] = by_path_.try_emplace(std::string(lower_path), static_cast<uint32_t>(paths.size()));
    const uint32_t k = it->second;
    if (added) {
        paths.emplace_back(lower_path);
        joined_.append(lower_path);
        ends_.push_back(joined_.size());
        joined_.push_back('\0');
        fragments_per_path.push_back(0);
        test_factor.push_back(engine::opt::test_path_factor(lower_path));
        auto [b, new_base] =
            by_base_.try_emplace(std::string(engine::opt::base_name(lower_path)), static_cast<uint32_t>(base_count.size()));
        if (new_base) base_count.push_back(0);
        base_of.push_back(b->second);
    }
    ++fragments_per_path[k];
    ++base_count[base_of[k]];
    return k;
}

// Searches the bytes of `joined_` from offset `from` and returns the offset where `needle` starts.
// `memmem` is a POSIX/GNU extension rather than standard C++.
std::optional<size_t> PathGroups::find_in_joined(std::string_view needle, size_t from) const {
    if (from >= joined_.size()) return std::nullopt;
    const void* at = memmem(joined_.data() + from, joined_.size() - from, needle.data(), needle.size());
    if (at == nullptr) return std::nullopt;
    return static_cast<size_t>(static_cast<const char*>(at) - joined_.data());
}

// Only the counts drop. The path stays in `paths` and `joined_`, so group numbers stay valid.
void PathGroups::remove(uint32_t k) {
    --fragments_per_path[k];
    --base_count[base_of[k]];
}

void FragmentStore::add_lexical(Entry* e) {
    ensure_terms(e);
    Lexical& x = *lexical_;
    e->lexical_doc = x.index.add(e->lexicon->terms);
    x.docs.push_back(e);
    x.positions.push_back(static_cast<uint32_t>(e->dense_index));
    e->path_group = x.groups.add(e->lexicon->terms.lower_path);
}

// Takes a fragment out of the index and the path groups. A removal walks the
// postings of the fragment's terms and leaves its paths and terms in place;
// when many fragments have left since the index was made (an eviction of
// many, or a long run of turns), building afresh at the next use costs less
// and drops what they left behind.
void FragmentStore::remove_lexical(Entry* e) {
    // A fragment that was never indexed only sits in `pending`.
    Lexical& x = *lexical_;
    if (e->lexical_doc == kNone) {
        x.pending.erase(std::find(x.pending.begin(), x.pending.end(), e));
        return;
    }
    // The threshold grows with the index. With 1000 documents it is 64 + 62 = 126, so the 127th
    // removal drops the index.
    if (++x.removed > 64 + x.docs.size() / 16) {
        drop_lexical();
        return;
    }
    // The last document takes the freed number, and its position moves with it. Doc numbers
    // therefore stay dense in 0..docs.size()-1.
    const uint32_t doc = e->lexical_doc;
    Entry* last = x.docs.back();
    x.index.remove(doc, e->lexicon->terms, last->lexicon->terms);
    x.docs[doc] = last;
    x.positions[doc] = x.positions.back();
    last->lexical_doc = doc;
    x.docs.pop_back();
    x.positions.pop_back();
    x.groups.remove(e->path_group);
    e->lexical_doc = e->path_group = kNone;
}

// Marks every entry as unindexed. The next `ensure_lexical` builds the index again from `dense_`,
// in store order.
void FragmentStore::drop_lexical() {
    for (Entry* e : dense_) e->lexical_doc = e->path_group = kNone;
    lexical_.reset();
}

// The index is either built whole or updated with the pending fragments. `settle` then runs in
// both cases.
void FragmentStore::ensure_lexical() {
    try {
        if (!lexical_) {
            lexical_.emplace();
            lexical_->removed = 0;
            lexical_->docs.reserve(dense_.size());
            for (Entry* e : dense_) add_lexical(e);
        } else {
            for (Entry* e : lexical_->pending) add_lexical(e);
            lexical_->pending.clear();
        }
        lexical_->index.settle();
    } catch (...) {
        // Out of memory part way: an index missing some fragments would be
        // read as complete, so none is kept; the next use builds it afresh.
        drop_lexical();
        throw;
    }
}

const PathGroups& FragmentStore::path_groups() {
    ensure_lexical();
    return lexical_->groups;
}

// Names shorter than 3 bytes get no bit. Otherwise the first three bytes are mixed by one
// multiply, and the top 7 bits are kept, giving a bit in 0..127.
std::optional<uint32_t> DefinitionKeys::bit_of(std::string_view name) {
    if (name.size() < 3) return std::nullopt;
    uint32_t key = static_cast<uint32_t>(static_cast<unsigned char>(name[0])) |
                   static_cast<uint32_t>(static_cast<unsigned char>(name[1])) << 8 |
                   static_cast<uint32_t>(static_cast<unsigned char>(name[2])) << 16;
    return (key * 0x9E3779B1u) >> 25;
}

// A site is the run after a keyword up to the next whitespace or the end of content. For "struct
// Foo {", begin falls after "struct " and the length is 3. Sites come grouped by keyword, not in
// text order.
std::vector<DefinitionSite> definition_sites(std::string_view content) {
    static constexpr std::string_view kKeywords[] = {"class ", "def ",   "struct ", "fn ",
                                                     "trait ", "interface ", "type "};
    std::vector<DefinitionSite> sites;
    for (std::string_view k : kKeywords) {
        for (size_t at = content.find(k); at != std::string_view::npos; at = content.find(k, at + 1)) {
            size_t begin = at + k.size();
            size_t end = content.find_first_of(" \t\n\v\f\r", begin);
            if (end == std::string_view::npos) end = content.size();
            DefinitionSite& d = sites.emplace_back();
            d.begin = static_cast<uint32_t>(begin);
            d.length = static_cast<uint32_t>(end - begin);
            content.copy(d.head, std::min(end - begin, DefinitionSite::kHead), begin);
            d.type_keyword = k == "type ";
        }
    }
    return sites;
}

// The stored head is compared first, and the content is read only for the part of the name beyond
// it. For "class Foobar", the name "Foo" matches. After "type ", the name must match the run
// exactly and a space must follow it: "type Foo = int" defines "Foo".
bool defines_name(std::string_view content, std::span<const DefinitionSite> sites, std::string_view name) {
    const size_t in_head = std::min(name.size(), DefinitionSite::kHead);
    for (const DefinitionSite& s : sites) {
        if (s.length < name.size() || (s.type_keyword && s.length != name.size())) continue;
        if (in_head > 0 && std::memcmp(s.head, name.data(), in_head) != 0) continue;
        // The run starts with the name (equals it, after "type ").
        if (name.size() > in_head &&
            content.substr(s.begin + in_head, name.size() - in_head) != name.substr(in_head))
            continue;
        if (!s.type_keyword) return true;
        if (s.begin + s.length < content.size() && content[s.begin + s.length] == ' ') return true;
    }
    return false;
}

// Built lazily, in store order, with two end offsets per entry: one after its id, one after its
// source. Ids "a" and "bc" with sources "x" and "y" give text "axbcy" and ends [1,2,4,5].
std::shared_ptr<const StoreNames> FragmentStore::names() {
    if (!names_) {
        auto n = std::make_shared<StoreNames>();
        size_t bytes = 0;
        for (const Entry* e : dense_) bytes += e->fragment.fragment_id.size() + e->fragment.source.size();
        n->text.reserve(bytes);
        n->ends.reserve(2 * dense_.size());
        for (const Entry* e : dense_) {
            n->text += e->fragment.fragment_id;
            n->ends.push_back(n->text.size());
            n->text += e->fragment.source;
            n->ends.push_back(n->text.size());
        }
        names_ = std::move(n);
    }
    return names_;
}

// The index scores by its own doc numbers. These are turned into store positions through
// `positions`.
std::vector<BM25Hit> FragmentStore::lexical_scores(std::span<const std::string> terms) {
    ensure_lexical();
    std::vector<BM25Hit> hits = lexical_->index.score_all(terms);
    const uint32_t* positions = lexical_->positions.data();
    for (BM25Hit& h : hits) h.doc = positions[h.doc];
    return hits;
}

// Takes texts in `order_`'s order until `kSampleSize` are collected. `sample_last_` ends as the id
// of the last text taken, which is what `invalidate_sample_for` compares against.
const entropy::RedundancySample& FragmentStore::information_sample() {
    if (!sample_) {
        std::vector<std::string_view> texts;
        texts.reserve(kSampleSize);
        sample_last_.clear();
        for (const auto& [id, e] : order_) {
            if (texts.size() == kSampleSize) break;
            texts.push_back(e->fragment.content);
            sample_last_.assign(id);
        }
        sample_.emplace(texts);
    }
    return *sample_;
}

}  // namespace corvane
