// Channel ordering: the passes that shape a budgeted selection before it is
// sent. The trailing pass fills left-over budget with fragments that bring
// new content; the contradiction guard drops one of two fragments that look
// like two versions of one file; the semantic interleave orders by
// dependency level; bookend calibration moves each level's best fragments
// to the positions nearest the start or the end of the context.
//
// Positions index the fragment list passed in; a position outside it is a
// caller error.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "code_analysis/depgraph.h"
#include "signals/fragment.h"

namespace corvane::channel {

// The hash of the byte triple (b0, b1, b2): b0 * 1099511628211 XOR
// b1 * 16777619 XOR b2, wrapping. It is one-to-one on triples.
constexpr uint64_t trigram_hash(uint8_t b0, uint8_t b1, uint8_t b2) {
    return (uint64_t{b0} * 1099511628211ULL) ^ (uint64_t{b1} * 16777619ULL) ^ uint64_t{b2};
}

// Fills the remaining budget with unselected fragments of 1 to `remaining`
// tokens, best first by bonus (1.5 for a fragment that defines a symbol not
// yet defined in the selection) x novelty (share of its byte triples not in
// the selection) x entropy_score / token_count. Returns the positions added,
// in the order added.
std::vector<uint64_t> channel_trailing_pass(std::span<const ContextFragment> fragments,
                                            std::span<const uint64_t> selection, uint32_t remaining,
                                            const DepGraph& graph);
// The same with, for each fragment, whether the graph's symbol table names it
// as the definer of some symbol (what the form above derives from `graph`).
std::vector<uint64_t> channel_trailing_pass(std::span<const ContextFragment> fragments,
                                            std::span<const uint64_t> selection, uint32_t remaining,
                                            std::span<const uint8_t> defines_symbol);

// What the trailing pass reads of a fragment, borrowed from it.
struct TrailingItem {
    std::string_view fragment_id;
    std::string_view content;
    uint32_t token_count = 0;
    double entropy_score = 0.0;
};
// The same over borrowed fields, so that a caller need not copy fragments
// (their contents above all) to hand them over.
std::vector<uint64_t> channel_trailing_pass(std::span<const TrailingItem> fragments,
                                            std::span<const uint64_t> selection, uint32_t remaining,
                                            std::span<const uint8_t> defines_symbol);

// The kept selection and how many were removed (one per contradiction).
struct GuardResult {
    std::vector<uint64_t> kept;
    size_t removed = 0;
    size_t contradictions = 0;

    bool operator==(const GuardResult&) const = default;
};

// The pieces of a source path between "/", "\", ".", "_", "-" and ":",
// ASCII-lowercased, each once, in ascending byte order.
std::vector<std::string> path_tokens(std::string_view source);

// For two selected fragments whose path token sets are alike (Jaccard
// similarity at least `path_threshold`) but whose fingerprint similarity is
// lower by more than `margin`, drops the lower-scored one (the later one on
// equal scores). scores[k] belongs to selection[k]; missing scores are 0.
GuardResult contradiction_guard(std::span<const ContextFragment> fragments, std::span<const uint64_t> selection,
                                std::span<const double> scores, double margin, double path_threshold);

// The guard comparing every pair, path tokens as texts: a test oracle.
GuardResult contradiction_guard_reference(std::span<const ContextFragment> fragments,
                                          std::span<const uint64_t> selection, std::span<const double> scores,
                                          double margin, double path_threshold);

// Topological layers of an order: level[i] for order[i] (0 for indices on
// or behind a dependency cycle), and the number of layers.
struct DependencyLevels {
    std::vector<uint32_t> level;
    uint32_t count = 0;
};
DependencyLevels dependency_levels(std::span<const ContextFragment> fragments, std::span<const uint64_t> order,
                                   const DepGraph& graph);

// The order by dependency level, then by score x criticality factor, best
// first (stable); the deepest level goes last, its best fragment last.
// scores[k] belongs to order[k]; missing scores are 0.5.
std::vector<uint64_t> semantic_interleave(std::span<const ContextFragment> fragments, std::span<const uint64_t> order,
                                          std::span<const double> scores, const DepGraph& graph);

// Keeps the levels in order, each in a block of consecutive positions, and
// puts the best-scored members of a level of three or more at its block's
// positions nearest the two ends of the whole order. Scores by fragment
// position; 0.5 when absent.
std::vector<uint64_t> bookend_calibrate(std::span<const uint64_t> order, std::span<const ContextFragment> fragments,
                                        const std::unordered_map<uint64_t, double>& scores, const DepGraph& graph);

// The trailing pass's novelty of a content against the byte triples of the
// selected contents, from a plain hash set: a test oracle.
double novelty_reference(std::string_view content, std::span<const std::string_view> selected_contents);

}  // namespace corvane::channel
