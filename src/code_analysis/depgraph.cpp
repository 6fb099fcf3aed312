/*
 * Implements the dependency graph: fragment ids are interned to numbers by IdPool, and each edge
 * is written twice through store, into its source's outgoing list and its target's incoming list,
 * with its strength interned into a shared table. Every query reads the lists back through load,
 * which rebuilds the full Edge from the list key and the stored form. auto_link takes a snapshot
 * of every size that only grows in an Undo record before link runs. On failure, undo first
 * restores the touched lists in reverse order and then cuts everything back to the snapshot.
 */
#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <deque>
#include <unordered_set>

#include "base/vector_room.h"
#include "code_analysis/depgraph.h"

namespace corvane {

std::string_view dep_type_name(DepType t) {
    switch (t) {
        case DepType::Import: return "Import";
        case DepType::FunctionCall: return "FunctionCall";
        case DepType::TypeReference: return "TypeReference";
        case DepType::SameModule: return "SameModule";
        case DepType::TestOf: return "TestOf";
        case DepType::CrossLanguageFFI: return "CrossLanguageFFI";
    }
    // Reached only for a value outside the enumerators, which is named "Import".
    return "Import";
}

uint32_t DepGraph::IdPool::intern(std::string_view id) {
    uint32_t n = numbers_.intern(id);
    // The number equals the name count only when the text has no name yet, so it is appended and
    // names_[n] stays the text of number n; a known id leaves names_ unchanged.
    if (n == names_.size()) {
        try {
            names_.emplace_back(id);
        } catch (...) {
            // Dropping the just-interned number keeps numbers_ and names_ the same length.
            numbers_.truncate(n);  // a failure changes nothing
            throw;
        }
    }
    return n;
}

void DepGraph::IdPool::truncate(size_t n) noexcept {
    // A cut at or past the end forgets nothing, and numbers_ is left alone too.
    if (n >= names_.size()) return;
    numbers_.truncate(n);
    names_.erase(names_.begin() + static_cast<std::ptrdiff_t>(n), names_.end());
}

std::optional<uint32_t> DepGraph::IdPool::find(std::string_view id) const {
    uint32_t n = numbers_.find(id);
    if (n == InternTable::kAbsent) return std::nullopt;
    return n;
}

DepGraph::StoredEdge DepGraph::store(const Edge& e, const EdgeMap& map, uint32_t key) {
    // The near end is the source in an outgoing map and the target in an incoming one; only when
    // it equals the list key can the edge drop that end and keep just the other.
    uint32_t near = map.outgoing() ? e.source : e.target;
    if (near == key) {
        // Strengths are told apart by bit pattern, so 0.0 and -0.0 get separate entries, and a NaN
        // finds its own earlier entry despite comparing unequal.
        uint64_t bits = std::bit_cast<uint64_t>(e.strength);
        auto it = strength_index_.find(bits);
        if (it == strength_index_.end()) {
            // Room first: a failure changes nothing.
            make_room(strengths_);
            it = strength_index_.emplace(bits, static_cast<uint32_t>(strengths_.size())).first;
            strengths_.push_back(e.strength);
        }
        // A strength index above the 28-bit mask cannot fit in the code, so such an edge falls
        // through to the side table.
        if (it->second <= StoredEdge::kStrengthMask) {
            // For example, FunctionCall (1) with strength index 5 gives 1 << 28 | 5 = 0x10000005;
            // the highest kind, 5, gives 0x50000000, so the kWhole bit stays clear.
            uint32_t code = static_cast<uint32_t>(e.dep_type) << StoredEdge::kTypeShift | it->second;
            return StoredEdge{map.outgoing() ? e.target : e.source, code};
        }
    }
    // The side-table form keeps both ends, and `other` is the edge's index there.
    whole_edges_.push_back(e);
    return StoredEdge{static_cast<uint32_t>(whole_edges_.size() - 1), StoredEdge::kWhole};
}

DepGraph::Edge DepGraph::load(const EdgeMap& map, uint32_t key, StoredEdge s) const {
    // A side-table edge carries both ends itself, so the key is not used.
    if (s.code & StoredEdge::kWhole) return whole_edges_[s.other];
    auto type = static_cast<DepType>(s.code >> StoredEdge::kTypeShift);
    double strength = strengths_[s.code & StoredEdge::kStrengthMask];
    // An outgoing list's key is the source; an incoming list's key is the target.
    return map.outgoing() ? Edge{key, s.other, type, strength} : Edge{s.other, key, type, strength};
}

void DepGraph::append(std::vector<StoredEdge>& list, StoredEdge s) {
    // Growth is half the size plus 2: a full list of 4 reserves 8, one of 10 reserves 17.
    if (list.size() == list.capacity()) list.reserve(list.size() + list.size() / 2 + 2);
    list.push_back(s);
}

void DepGraph::add_edge(const Edge& e) {
    // Both stores look up the same bit pattern, so the second finds the strength the first may
    // have added.
    append(outgoing_.list(e.source).edges, store(e, outgoing_, e.source));
    append(incoming_.list(e.target).edges, store(e, incoming_, e.target));
}

size_t DepGraph::EdgeMap::memory_bytes() const {
    size_t bytes = lists_.capacity() * sizeof(EdgeList);
    for (const EdgeList& l : lists_) bytes += l.edges.capacity() * sizeof(StoredEdge);
    return bytes;
}

size_t DepGraph::edge_memory_bytes() const {
    // The map's share is an estimate: per node a key, a value and two pointers, plus one pointer
    // per bucket.
    return outgoing_.memory_bytes() + incoming_.memory_bytes() + strengths_.capacity() * sizeof(double) +
           strength_index_.size() * (sizeof(uint64_t) + sizeof(uint32_t) + 2 * sizeof(void*)) +
           strength_index_.bucket_count() * sizeof(void*) + whole_edges_.capacity() * sizeof(Edge);
}

void DepGraph::add_dependency(const Dependency& d) {
    // Both ends are interned before the edge is built, so its numbers are valid ids of the pool.
    uint32_t source = ids_.intern(d.source_id);
    uint32_t target = ids_.intern(d.target_id);
    add_edge(Edge{source, target, d.dep_type, d.strength});
}

void DepGraph::register_symbol(std::string_view symbol, std::string_view fragment_id) {
    register_symbol(symbol, fragment_id, nullptr);
}

void DepGraph::register_symbol(std::string_view symbol, std::string_view fragment_id, Undo* u) {
    // An owner registered before the change is noted before it is
    // overwritten; a symbol new to the change goes with the change.
    auto [at, added] = symbol_table_.index_or_add(symbol);
    // A symbol overwritten twice is noted twice; undo replays the notes in reverse, so the owner
    // from before the change is written last.
    if (!added && u && at < u->symbols_) u->symbols_before_.emplace_back(at, symbol_table_.value_at(at));
    symbol_table_.value_at(at).assign(fragment_id);
}

void DepGraph::register_export(std::string_view name, std::string_view fragment_id, std::string_view kind, Undo* u) {
    auto [at, added] = cross_lang_exports_.index_or_add(name);
    // Entries at or past the recorded count are new to the change and are dropped by truncation,
    // so they need no note.
    if (!added && u && at < u->exports_) u->exports_before_.emplace_back(at, cross_lang_exports_.value_at(at));
    CrossLangExport& e = cross_lang_exports_.value_at(at);
    e.fragment_id.assign(fragment_id);
    e.kind.assign(kind);
}

std::vector<DepGraph::StoredEdge>& DepGraph::edges_for_change(EdgeMap& map, uint32_t id, Undo* u) {
    // The state is taken before list() can make `id` a key, so undo can clear the listed flag
    // again.
    if (u) u->touches_.push_back({map.outgoing(), id, map.state(id)});
    return map.list(id).edges;
}

void DepGraph::auto_link(std::string_view fragment_id, std::string_view content, Undo* undo) {
    // Every change is noted in a record (the caller's, or one of its own)
    // before it is made: a failure on the way takes back the whole record.
    Undo own;
    Undo& u = undo ? *undo : own;
    // A record shared by several calls takes its snapshot only at first use; later links add only
    // to its notes.
    if (!u.active_) {
        u.active_ = true;
        u.ids_ = ids_.size();
        u.strengths_ = strengths_.size();
        u.whole_edges_ = whole_edges_.size();
        u.symbols_ = symbol_table_.size();
        u.exports_ = cross_lang_exports_.size();
        u.outgoing_lists_ = outgoing_.list_count();
        u.outgoing_keys_ = outgoing_.key_count();
        u.incoming_lists_ = incoming_.list_count();
        u.incoming_keys_ = incoming_.key_count();
    }
    try {
        link(fragment_id, content, u);
    } catch (...) {
        // The member is named through `this` because the parameter `undo` hides it. This takes
        // back everything in the record, including earlier links made with the same caller's
        // record.
        this->undo(u);
        throw;
    }
    // A caller's record stays active until the caller calls undo or finish.
    if (!undo) finish(own);
}

void DepGraph::undo(Undo& u) noexcept {
    if (!u.active_) return;
    // Walking the notes in reverse lets the earliest state of a list noted twice be the one that
    // stays.
    for (auto it = u.touches_.rbegin(); it != u.touches_.rend(); ++it)
        if (it->id < (it->outgoing ? outgoing_ : incoming_).list_count())
            (it->outgoing ? outgoing_ : incoming_).restore(it->id, it->was);
    // Restores come first; this then drops the lists created by the change and resets the key
    // count.
    outgoing_.truncate(u.outgoing_lists_, u.outgoing_keys_);
    incoming_.truncate(u.incoming_lists_, u.incoming_keys_);
    for (auto it = u.symbols_before_.rbegin(); it != u.symbols_before_.rend(); ++it)
        symbol_table_.value_at(it->first) = std::move(it->second);
    for (auto it = u.exports_before_.rbegin(); it != u.exports_before_.rend(); ++it)
        cross_lang_exports_.value_at(it->first) = std::move(it->second);
    symbol_table_.truncate(u.symbols_);
    cross_lang_exports_.truncate(u.exports_);
    // Index entries of strengths added by the change are erased before the table shrinks;
    // otherwise they would point past its end.
    for (size_t i = u.strengths_; i < strengths_.size(); ++i) strength_index_.erase(std::bit_cast<uint64_t>(strengths_[i]));
    strengths_.resize(u.strengths_);
    whole_edges_.resize(u.whole_edges_);
    ids_.truncate(u.ids_);
    // The record is emptied and inactive, ready for a new change.
    u = Undo{};
}

void DepGraph::finish(Undo& u) noexcept { u = Undo{}; }

std::vector<std::string> DepGraph::reverse_deps(std::string_view id) const {
    std::vector<std::string> out;
    auto n = ids_.find(id);
    if (!n) return out;
    // Sources come in insertion order, one per edge, so repeated edges repeat the name.
    if (const EdgeList* list = incoming_.find(*n)) {
        out.reserve(list->edges.size());
        for (StoredEdge e : list->edges) out.push_back(ids_.name(load(incoming_, *n, e).source));
    }
    return out;
}

size_t DepGraph::reverse_dep_count(std::string_view id) const {
    auto n = ids_.find(id);
    if (!n) return 0;
    const EdgeList* list = incoming_.find(*n);
    return list ? list->edges.size() : 0;
}

std::vector<std::string> DepGraph::transitive_deps(std::string_view id, size_t max_depth) const {
    std::vector<std::string> out;
    auto start = ids_.find(id);
    // A depth of 0 reaches nothing, so the result is empty.
    if (!start || max_depth == 0) return out;
    // The start is marked visited from the outset, so a cycle back to it never adds it to the
    // output.
    std::unordered_set<uint32_t> visited{*start};
    std::deque<std::pair<uint32_t, size_t>> queue{{*start, 0}};
    while (!queue.empty()) {
        auto [node, depth] = queue.front();
        queue.pop_front();
        if (depth > 0) out.push_back(ids_.name(node));
        // For example, with A→B→C and max_depth 1, B is output, but C is never queued because B
        // sits at depth 1.
        if (depth >= max_depth) continue;
        if (const EdgeList* list = outgoing_.find(node))
            for (StoredEdge s : list->edges) {
                uint32_t target = load(outgoing_, node, s).target;
                if (visited.insert(target).second) queue.emplace_back(target, depth + 1);
            }
    }
    return out;
}

std::vector<std::string_view> DepGraph::neighbourhood(std::span<const std::string> seeds,
                                                      uint32_t max_depth) const {
    std::vector<std::string_view> out;
    StringSet unknown;
    for (const std::string& s : seeds)
        if (!ids_.find(s) && unknown.insert(s).second) out.push_back(s);
    for (uint32_t node : neighbourhood_numbers(seeds, max_depth)) out.push_back(ids_.name(node));
    return out;
}

std::vector<uint32_t> DepGraph::neighbourhood_numbers(std::span<const std::string> seeds, uint32_t max_depth) const {
    // UINT32_MAX marks an unvisited id. The queue is never popped, so after the walk it holds
    // every reached id exactly once, seeds first.
    std::vector<uint32_t> depth(ids_.size(), UINT32_MAX);
    std::vector<uint32_t> queue;
    for (const std::string& s : seeds) {
        if (auto n = ids_.find(s); n && depth[*n] == UINT32_MAX) {
            depth[*n] = 0;
            queue.push_back(*n);
        }
    }
    for (size_t head = 0; head < queue.size(); ++head) {
        uint32_t node = queue[head];
        // Nodes at max_depth are returned but not expanded; max_depth 0 yields the seeds alone.
        if (depth[node] >= max_depth) continue;
        auto visit = [&](uint32_t next) {
            if (depth[next] == UINT32_MAX) {
                depth[next] = depth[node] + 1;
                queue.push_back(next);
            }
        };
        if (const EdgeList* list = outgoing_.find(node))
            for (StoredEdge s : list->edges) visit(load(outgoing_, node, s).target);
        if (const EdgeList* list = incoming_.find(node))
            for (StoredEdge s : list->edges) visit(load(incoming_, node, s).source);
    }
    return queue;
}

std::vector<uint32_t> DepGraph::neighbour_numbers(uint32_t node) const {
    std::vector<uint32_t> out;
    if (const EdgeList* list = outgoing_.find(node))
        for (StoredEdge s : list->edges) out.push_back(load(outgoing_, node, s).target);
    if (const EdgeList* list = incoming_.find(node))
        for (StoredEdge s : list->edges) out.push_back(load(incoming_, node, s).source);
    // Sorting and removing repeats merges edges found in both directions; a self-edge lists the
    // node itself.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

size_t DepGraph::node_count() const {
    std::vector<bool> seen(ids_.size());
    size_t count = 0;
    auto mark = [&](uint32_t n) {
        if (!seen[n]) {
            seen[n] = true;
            ++count;
        }
    };
    // Every edge also appears in an outgoing list, so keys and their targets cover every end of
    // every edge.
    outgoing_.for_each([&](uint32_t key, const std::vector<StoredEdge>& edges) {
        mark(key);
        for (StoredEdge e : edges) mark(load(outgoing_, key, e).target);
    });
    return count;
}

size_t DepGraph::edge_count() const {
    size_t count = 0;
    // Only outgoing lists are summed, so each edge is counted once.
    outgoing_.for_each([&](uint32_t, const std::vector<StoredEdge>& edges) { count += edges.size(); });
    return count;
}

std::unordered_map<std::string, double> DepGraph::compute_dep_boosts(std::span<const std::string> ids) const {
    std::unordered_map<std::string, double> out;
    if (outgoing_.empty() || ids.empty()) return out;
    std::unordered_map<uint32_t, double> sums;
    std::unordered_set<uint32_t> counted;  // the ids form a set
    for (const std::string& id : ids) {
        auto n = ids_.find(id);
        // A source named twice in `ids` adds its edges only once.
        if (!n || !counted.insert(*n).second) continue;
        if (const EdgeList* list = outgoing_.find(*n))
            for (StoredEdge s : list->edges) {
                Edge e = load(outgoing_, *n, s);
                sums[e.target] += e.strength;
            }
    }
    if (sums.empty()) return out;
    // A sum that overflowed is held at the largest finite value of its sign,
    // so that no ratio below is infinity over infinity.
    for (auto& [target, v] : sums) v = std::clamp(v, -DBL_MAX, DBL_MAX);
    // A sum that is not a number (infinities of both signs) cannot be compared:
    // it takes no part in the search for the largest and gives no boost.
    double m = -INFINITY;
    bool any = false;
    for (const auto& [target, v] : sums)
        if (!std::isnan(v) && (!any || v > m)) {
            m = v;
            any = true;
        }
    out.reserve(sums.size());
    for (const auto& [target, v] : sums) {
        double boost = v;
        if (std::isnan(v))
            boost = 0.0;
        else if (m > 0.0)
            boost = v == m ? 1.0 : std::min(v / m, 1.0);
        out.emplace(ids_.name(target), boost);
    }
    return out;
}

std::vector<Dependency> DepGraph::records(const EdgeMap& map, std::string_view id) const {
    std::vector<Dependency> out;
    auto n = ids_.find(id);
    // An unknown id and an id with no list both give an empty result.
    const EdgeList* list = n ? map.find(*n) : nullptr;
    if (!list) return out;
    out.reserve(list->edges.size());
    for (StoredEdge s : list->edges) {
        Edge e = load(map, *n, s);
        out.push_back(Dependency{ids_.name(e.source), ids_.name(e.target), e.dep_type, e.strength});
    }
    return out;
}

std::vector<Dependency> DepGraph::outgoing(std::string_view id) const { return records(outgoing_, id); }

std::vector<Dependency> DepGraph::incoming(std::string_view id) const { return records(incoming_, id); }

std::vector<std::string> DepGraph::keys(const EdgeMap& map) const {
    std::vector<std::string> out;
    // Keys come in ascending id number.
    map.for_each([&](uint32_t key, const std::vector<StoredEdge>&) { out.push_back(ids_.name(key)); });
    return out;
}

std::vector<std::string> DepGraph::outgoing_keys() const { return keys(outgoing_); }
std::vector<std::string> DepGraph::incoming_keys() const { return keys(incoming_); }

}  // namespace corvane
