// The passes of optimize, shared by its files and tested on their own. A
// call works on candidates: light records of the stored fragments, in store
// order, that point at the fragment and carry the call's working scores.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "engine/engine.h"
#include "selection/knapsack.h"
#include "selection/knapsack_sds.h"

namespace corvane::engine::opt {

// One stored fragment in a call: where it lives, its working copy of the
// scores and pin, and the fields the passes read, copied once when the call
// begins (the texts are read through `f`, never copied).
struct Candidate {
    ContextFragment* f = nullptr;
    const FragmentLexicon* lexicon = nullptr;
    Criticality criticality = Criticality::Normal;
    uint32_t path_group = 0;  // its path's number in the store's path groups
    double recency = 0, frequency = 0, semantic = 0, entropy = 0;
    bool pinned = false;
    double multiplier = 1.0;  // the feedback multiplier of the call
    uint32_t tokens = 0;      // the fragment's token count
    std::optional<uint32_t> skeleton_tokens, belief_tokens;  // as stored when the call began
    uint64_t simhash = 0;
    size_t source_bytes = 0;
    DefinitionKeys definition_keys;  // of its lexicon

    knapsack::Item item() const { return {tokens, pinned, recency, frequency, semantic, entropy, multiplier}; }
};

// relevance: 0.85 tanh(m x weighted mean / 0.85), 0 when the weights sum to 0.
double relevance(const Candidate& c, const knapsack::Weights& w);

// ---- lexical and feedback inputs ----

// ln((N - df + 0.5) / (df + 0.5) + 1) per lowercased term; a repeated term
// keeps one entry.
std::unordered_map<std::string, double> path_term_weights(std::span<const std::string> terms,
                                                          std::span<const std::string_view> lower_paths);
// The ids of the first 10 ranking entries, in order, up to the first whose
// score is 0.5 or less.
std::vector<std::string> cluster_seed_ids(std::span<const std::pair<std::string_view, double>> ranking);
bool is_identifier_like(std::string_view word);
std::vector<std::string_view> identifier_words(std::string_view query);
// Whether the content defines the symbol: "class {}", "def {}", "struct {}",
// "fn {}", "trait {}", "interface {}" or "type {} " (the variants with "(" or
// ":" after the name are contained in these).
bool defines_symbol(std::string_view content, std::string_view symbol);
// 0.7 for test, example and benchmark paths (lowercased), else 1.0.
double test_path_factor(std::string_view lower_path);
// The lowercased text after the last '/' or '\'.
std::string_view base_name(std::string_view path);

// ---- selection-stage passes ----

// (index, m x raw weighted sum) of every unpinned candidate with tokens and
// a positive value; m is the multiplier floored at 0.01.
std::vector<knapsack::Candidate> lambda_items(std::span<const Candidate> cands, const knapsack::Weights& w);
// The same over the candidates' selection items.
std::vector<knapsack::Candidate> lambda_items(std::span<const knapsack::Item> items, const knapsack::Weights& w);

// ---- ordering, totals and result records ----

// min(reverse deps, 20) + relevance + 100 when pinned + criticality bonus.
double selection_order_key(const Candidate& c, const DepGraph& graph, const knapsack::Weights& w);

// The "selected_ids" entries: the full list as "full", then the others by
// their resolution ("skeleton" when they have none).
struct SelectedId {
    std::string_view id;
    std::string_view variant;
};

// The selection kept in the response cache, as the engine reads it back.
struct CachedSelection {
    // The scalar members in ascending byte order of their keys, typed as they
    // are reported; nulls, arrays and objects are not kept.
    std::vector<std::pair<std::string, ResultValue>> scalars;
    // The elements of "selected_ids": the id when it is a string, the variant
    // when it is a string.
    std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> selected_ids;
};
// Reads a cached selection; none when the text is not one JSON value. A
// value other than an object reads as a selection without members.
std::optional<CachedSelection> read_cached_selection(std::string_view json);
std::vector<SelectedEntry> rebuild_selected(CorvaneEngine& e, const CachedSelection& cached);

// The archetype factor of a lowercased query.
double archetype_factor(std::string_view lower_query);

}  // namespace corvane::engine::opt
