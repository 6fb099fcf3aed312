// Semantic redundancy: which fragments add little to those already accepted,
// by shared three-word sequences and shared identifiers, and how many tokens
// dropping them would save. Nothing is removed from any store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "signals/fragment.h"

namespace corvane::semantic_dedup {

inline constexpr double kDefaultThreshold = 0.3;

struct DedupStats {
    std::vector<size_t> kept;   // kept positions, in the order they were kept
    size_t removed = 0;         // length of the order minus the kept count
    uint32_t tokens_saved = 0;  // token counts of the entries not kept, modulo 2^32
};

// Similarity of two texts in [0, 1]: the mean of the Jaccard index of their
// sets of three-word windows (words split at white space, kept as written;
// 0 for a text of fewer than 3 words) and that of their identifier sets
// (0 when either has none).
double similarity(std::string_view x, std::string_view y);

// Walks `order` (positions into `fragments`, each below its size, repeats
// allowed): the first position is kept, and every further one is kept when
// 1 - its largest similarity to a kept fragment is at least the threshold
// (0.3 when absent). Then counts the removed entries and the tokens of the
// entries whose position was never kept.
//
// Only kept fragments that share a feature with the candidate can decide its
// outcome, and for a threshold t in (0, 1] only those whose word or
// identifier Jaccard index can exceed 1 - t: both feature sets are ordered
// rarest first, and a kept fragment is compared only when its leading
// features meet the candidate's (prefix filtering, exact for that bound).
// A comparison ends once its bound shows it cannot drop the candidate, and
// the candidate's comparisons end with the first that drops it. The texts
// are read into features on the worker pool; the result does not depend on
// the number of workers.
DedupStats semantic_deduplicate_with_stats(std::span<const ContextFragment> fragments, std::span<const size_t> order,
                                           std::optional<double> threshold = std::nullopt);

namespace detail {
// |A ∩ B| / (|A| + |B| - |A ∩ B|), 0 when the denominator is 0.
inline double jaccard(size_t common, size_t a, size_t b) {
    size_t all = a + b - common;
    return all == 0 ? 0.0 : static_cast<double>(common) / static_cast<double>(all);
}
inline double combine(double word_similarity, double identifier_similarity) {
    return 0.5 * word_similarity + 0.5 * identifier_similarity;
}
// Fills `removed` and `tokens_saved` of stats whose kept list is complete.
void count_removed(std::span<const ContextFragment> fragments, std::span<const size_t> order, DedupStats& stats);
}  // namespace detail

namespace reference {
// The plain walk: every candidate compared with every kept fragment by
// `similarity`. The test oracle of the indexed walk.
DedupStats semantic_deduplicate_with_stats(std::span<const ContextFragment> fragments, std::span<const size_t> order,
                                           std::optional<double> threshold = std::nullopt);
}  // namespace reference

}  // namespace corvane::semantic_dedup
