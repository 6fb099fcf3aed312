// Centrality and clusters over the dependency graph, and a three-level view
// of a whole codebase within a token budget: a map of every file with the
// names it defines, the skeletons of the dependency cluster around some seed
// fragments, and the full content of the most relevant fragments. Pure
// functions; none fails.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "code_analysis/depgraph.h"
#include "signals/fragment.h"

namespace corvane {

struct HierarchicalResult {
    std::string level1_map;  // one line per fragment, possibly cut to its budget
    uint32_t level1_tokens = 0;
    std::string level2_cluster;  // skeletons of the cluster, possibly cut
    uint32_t level2_tokens = 0;
    std::vector<size_t> level3_indices;  // positions in the fragment list, in the order chosen
    uint32_t level3_tokens = 0;
    std::vector<std::string> cluster_ids;  // identify_cluster(seeds, 2)
    size_t level1_files = 0;
    size_t level2_cluster_files = 0;
    size_t level3_full_files = 0;

    bool operator==(const HierarchicalResult&) const = default;
};

namespace hierarchical {

using RankMap = std::unordered_map<std::string, double>;

// PageRank of every id with damping 0.85 over `iterations` rounds (no
// convergence test): rank flows from a fragment to the fragments it depends
// on; a fragment without dependencies spreads its share over all ids, and
// the share sent to dependencies outside `ids` is dropped. Repeated ids
// count once per occurrence. Every rank is summed in the order of `ids`,
// exactly as the plain version below sums it.
RankMap compute_pagerank(const DepGraph& graph, std::span<const std::string> ids, uint32_t iterations);

// Breadth-first from the seeds over dependencies and dependents, up to
// max_depth edges: seeds first, then ids by depth, each once.
std::vector<std::string> identify_cluster(const DepGraph& graph, std::span<const std::string> seed_ids,
                                          uint32_t max_depth);

// The three-level view. entropy_mean only chooses the share of level 2.
HierarchicalResult hierarchical_compress(std::span<const ContextFragment* const> fragments, const DepGraph& graph,
                                         std::span<const std::string> seed_ids, uint32_t token_budget,
                                         double entropy_mean);
HierarchicalResult hierarchical_compress(std::span<const ContextFragment> fragments, const DepGraph& graph,
                                         std::span<const std::string> seed_ids, uint32_t token_budget,
                                         double entropy_mean);

// The names a skeleton defines, as the level-1 map lists them.
std::vector<std::string_view> defined_names(std::string_view skeleton);

namespace reference {
// PageRank exactly as first described: one dependency lookup per id per
// round, a dangling share added to every id one by one.
RankMap compute_pagerank(const DepGraph& graph, std::span<const std::string> ids, uint32_t iterations);
}  // namespace reference

}  // namespace hierarchical
}  // namespace corvane
