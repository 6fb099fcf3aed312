#include <algorithm>
#include <cfloat>
#include <cmath>
#include <deque>
#include <unordered_set>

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
    return "Import";
}

uint32_t DepGraph::IdPool::intern(std::string_view id) {
    auto it = numbers_.find(id);
    if (it != numbers_.end()) return it->second;
    auto n = static_cast<uint32_t>(names_.size());
    numbers_.emplace(std::string(id), n);
    names_.emplace_back(id);
    return n;
}

std::optional<uint32_t> DepGraph::IdPool::find(std::string_view id) const {
    auto it = numbers_.find(id);
    if (it == numbers_.end()) return std::nullopt;
    return it->second;
}

void DepGraph::add_edge(const Edge& e) {
    outgoing_.list(e.source).edges.push_back(e);
    incoming_.list(e.target).edges.push_back(e);
}

void DepGraph::add_dependency(const Dependency& d) {
    uint32_t source = ids_.intern(d.source_id);
    uint32_t target = ids_.intern(d.target_id);
    add_edge(Edge{source, target, d.dep_type, d.strength});
}

void DepGraph::register_symbol(std::string_view symbol, std::string_view fragment_id) {
    symbol_table_[symbol].assign(fragment_id);
}

std::vector<std::string> DepGraph::reverse_deps(std::string_view id) const {
    std::vector<std::string> out;
    auto n = ids_.find(id);
    if (!n) return out;
    if (const EdgeList* list = incoming_.find(*n)) {
        out.reserve(list->edges.size());
        for (const Edge& e : list->edges) out.push_back(ids_.name(e.source));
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
    if (!start || max_depth == 0) return out;
    std::unordered_set<uint32_t> visited{*start};
    std::deque<std::pair<uint32_t, size_t>> queue{{*start, 0}};
    while (!queue.empty()) {
        auto [node, depth] = queue.front();
        queue.pop_front();
        if (depth > 0) out.push_back(ids_.name(node));
        if (depth >= max_depth) continue;
        if (const EdgeList* list = outgoing_.find(node))
            for (const Edge& e : list->edges)
                if (visited.insert(e.target).second) queue.emplace_back(e.target, depth + 1);
    }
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
    outgoing_.for_each([&](uint32_t key, const std::vector<Edge>& edges) {
        mark(key);
        for (const Edge& e : edges) mark(e.target);
    });
    return count;
}

size_t DepGraph::edge_count() const {
    size_t count = 0;
    outgoing_.for_each([&](uint32_t, const std::vector<Edge>& edges) { count += edges.size(); });
    return count;
}

std::unordered_map<std::string, double> DepGraph::compute_dep_boosts(std::span<const std::string> ids) const {
    std::unordered_map<std::string, double> out;
    if (outgoing_.empty() || ids.empty()) return out;
    std::unordered_map<uint32_t, double> sums;
    std::unordered_set<uint32_t> counted;  // the ids form a set
    for (const std::string& id : ids) {
        auto n = ids_.find(id);
        if (!n || !counted.insert(*n).second) continue;
        if (const EdgeList* list = outgoing_.find(*n))
            for (const Edge& e : list->edges) sums[e.target] += e.strength;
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

std::vector<Dependency> DepGraph::records(const EdgeList* list) const {
    std::vector<Dependency> out;
    if (!list) return out;
    out.reserve(list->edges.size());
    for (const Edge& e : list->edges)
        out.push_back(Dependency{ids_.name(e.source), ids_.name(e.target), e.dep_type, e.strength});
    return out;
}

std::vector<Dependency> DepGraph::outgoing(std::string_view id) const {
    auto n = ids_.find(id);
    return n ? records(outgoing_.find(*n)) : std::vector<Dependency>{};
}

std::vector<Dependency> DepGraph::incoming(std::string_view id) const {
    auto n = ids_.find(id);
    return n ? records(incoming_.find(*n)) : std::vector<Dependency>{};
}

std::vector<std::string> DepGraph::keys(const EdgeMap& map) const {
    std::vector<std::string> out;
    map.for_each([&](uint32_t key, const std::vector<Edge>&) { out.push_back(ids_.name(key)); });
    return out;
}

std::vector<std::string> DepGraph::outgoing_keys() const { return keys(outgoing_); }
std::vector<std::string> DepGraph::incoming_keys() const { return keys(incoming_); }

}  // namespace corvane
