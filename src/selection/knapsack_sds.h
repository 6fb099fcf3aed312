// Multi-resolution selection (IOS): fills a token budget by information per
// token, taking a fragment whole or, once it no longer fits whole, as its
// skeleton, its belief or a short reference to its source; candidates that
// resemble what is already chosen (by fingerprint) are damped.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/string_map.h"
#include "selection/knapsack.h"
#include "signals/fragment.h"

namespace corvane {

// The form in which a selected fragment enters the context.
enum class FragmentResolution : uint8_t { Full = 0, Skeleton = 1, Belief = 2, Reference = 3 };

// "full", "skeleton", "belief", "reference".
std::string_view resolution_name(FragmentResolution r);

struct IosResult {
    // (position in the fragment list, resolution), in the order chosen.
    std::vector<std::pair<uint64_t, FragmentResolution>> selected;
    // Token cost of the selection at the chosen resolutions, held at 2^32 - 1.
    uint32_t total_tokens = 0;
    // Summed information value, rounded to 4 places.
    double info_score = 0.0;
    // Mean pairwise fingerprint distance / 64, rounded to 4 places; 1.0 with
    // fewer than two fingerprints or for a selection of pinned fragments only.
    double diversity_score = 1.0;

    bool operator==(const IosResult&) const = default;
};

namespace knapsack_sds {

// The caller's settings (the engine's defaults).
struct IosOptions {
    bool enable_diversity = true;
    bool enable_multi_resolution = true;
    double skeleton_factor = 0.70;
    double belief_factor = 0.50;
    double reference_factor = 0.15;
    knapsack::Weights weights;
    double diversity_floor = 0.10;
    double min_relevance = 0.05;
};

// What IOS reads of one fragment, with its feedback multiplier.
struct IosItem : knapsack::Item {
    uint64_t simhash = 0;
    std::optional<uint32_t> skeleton_token_count;
    std::optional<uint32_t> belief_token_count;
    size_t source_bytes = 0;  // only the length of the source is read
};

// The items of `fragments`, multipliers looked up by id (1.0 when absent).
std::vector<IosItem> ios_items_of(std::span<const ContextFragment> fragments, const StringMap<double>& multipliers);

// The token cost of a reference to a source of `source_bytes` bytes:
// min(max(floor(L / 4), 3), 10).
uint32_t reference_cost(size_t source_bytes);

IosResult ios_select(std::span<const IosItem> items, uint32_t token_budget, const IosOptions& options);
// The same for a caller that has computed each item's capped relevance with
// the options' weights already (knapsack::capped_relevance), one per item.
IosResult ios_select(std::span<const IosItem> items, uint32_t token_budget, const IosOptions& options,
                     std::span<const double> relevance);

// The engine's form: fragments, budget, multipliers by id, the switches,
// the three info factors, the weights, the diversity floor and min_relevance.
IosResult ios_select(std::span<const ContextFragment> fragments, uint32_t token_budget,
                     const StringMap<double>& multipliers, bool enable_diversity, bool enable_multi_resolution,
                     double skeleton_factor, double belief_factor, double reference_factor,
                     const knapsack::Weights& weights, double diversity_floor, double min_relevance);

// The greedy passes as their steps read: every pass scores every candidate
// against every selected fingerprint. A test oracle of ios_select.
IosResult ios_select_reference(std::span<const IosItem> items, uint32_t token_budget, const IosOptions& options);

}  // namespace knapsack_sds
}  // namespace corvane
