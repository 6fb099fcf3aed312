// Budgeted selection by knapsack: pinned fragments first, then the unpinned
// ones by one of five methods chosen from the input ("empty", "pinned_only",
// "soft_bisection", "greedy_approx", "exact_dp"), and the soft method's dual
// price on its own.
//
// Every function comes in two forms: over ContextFragment records with a map
// of feedback multipliers by fragment id, and over light `Item` records that
// carry their multiplier already (what a caller that scores many candidates
// per call builds once). Positions index the list passed in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/string_map.h"
#include "signals/fragment.h"

namespace corvane {

// The outcome of a knapsack selection.
struct KnapsackResult {
    // Positions in the fragment list: the method's picks in the method's
    // order, then every pinned fragment in list order.
    std::vector<uint64_t> selected;
    // "empty", "pinned_only", "soft_bisection", "greedy_approx" or "exact_dp".
    std::string_view method = "empty";
    // Sum of the capped relevance of every selected fragment.
    double total_value = 0.0;
    // The soft method's dual price per token and duality gap; 0 otherwise.
    double lambda = 0.0;
    double dual_gap = 0.0;
    // Sum of token_count over the selection, held at 2^32 - 1.
    uint32_t total_tokens = 0;

    bool operator==(const KnapsackResult&) const = default;
};

namespace knapsack {

// The four scoring weights, in the order recency, frequency, semantic, entropy.
struct Weights {
    double recency = 0.30;
    double frequency = 0.25;
    double semantic = 0.25;
    double entropy = 0.20;

    double sum() const { return recency + frequency + semantic + entropy; }
};

// What the knapsack reads of one fragment, with its feedback multiplier.
struct Item {
    uint32_t token_count = 0;
    bool is_pinned = false;
    double recency_score = 0.0;
    double frequency_score = 0.0;
    double semantic_score = 0.0;
    double entropy_score = 0.0;
    double multiplier = 1.0;
};

// An unpinned fragment that may be chosen: its position and its score.
struct Candidate {
    uint64_t position = 0;
    double score = 0.0;

    bool operator==(const Candidate&) const = default;
};

// Temperatures at or above this run the soft method.
inline constexpr double kSoftTemperature = 0.05;
// Hard mode uses the exact method up to this many candidates, greedy above.
inline constexpr size_t kExactLimit = 2000;

// The items of `fragments`, multipliers looked up by id (1.0 when absent).
std::vector<Item> items_of(std::span<const ContextFragment> fragments, const StringMap<double>& multipliers);

// The weighted sum of the four scores (not divided by the weight total).
double weighted_sum(const Item& item, const Weights& w);
// 0.85 * tanh(m * weighted_sum / W / 0.85); 0 when W is 0.
double capped_relevance(const Item& item, const Weights& w);

KnapsackResult knapsack_optimize(std::span<const Item> items, uint32_t token_budget, const Weights& weights,
                                 double temperature);
KnapsackResult knapsack_optimize(std::span<const ContextFragment> fragments, uint32_t token_budget,
                                 const Weights& weights, const StringMap<double>& multipliers, double temperature);

// Density-ordered greedy fill of `budget`: the positions taken, in the order
// taken. A candidate that does not fit is passed over; the walk stops when
// the budget is used exactly.
std::vector<uint64_t> knapsack_greedy(std::span<const Candidate> candidates, std::span<const Item> items,
                                      uint32_t budget);
std::vector<uint64_t> knapsack_greedy(std::span<const Candidate> candidates,
                                      std::span<const ContextFragment> fragments, uint32_t budget);

// The soft method's dual price for these candidates; 0 when the budget is 0,
// there is no candidate, the temperature is below 0.05, or every candidate
// fits at price 0 or no finite price brings the expected tokens under budget.
double compute_lambda_star(std::span<const Candidate> candidates, std::span<const Item> items,
                           uint32_t token_budget, double temperature);
double compute_lambda_star(std::span<const Candidate> candidates, std::span<const ContextFragment> fragments,
                           uint32_t token_budget, double temperature);

// ---- plain reference forms, test oracles of the fast paths ----------------

// compute_lambda_star with every expected-token sum of the bisection
// computed term by term (the fast form decides most tests from an estimate).
double compute_lambda_star_reference(std::span<const Candidate> candidates, std::span<const Item> items,
                                     uint32_t token_budget, double temperature);

namespace detail {
// The forms of the soft method's estimate of its expected-token sums: four
// lanes on the baseline instruction set, the same compiled for AVX2 and FMA, and
// eight lanes in AVX-512 registers. The soft method runs the widest one the
// processor has; these force one, for the tests.
enum class EstimateForm { Lanes4, Avx2, Avx512 };
// Whether the processor runs the form (Lanes4 runs everywhere).
bool estimate_form_runs(EstimateForm form);
// The estimate of the sum of sigma((score - lambda tokens) inv_tau) tokens by
// one form; `bad` is set when a term is not a number. None where the
// processor lacks the form.
std::optional<double> estimate_expected_tokens(EstimateForm form, std::span<const double> score,
                                               std::span<const double> tokens, double lambda, double inv_tau,
                                               bool& bad);
// compute_lambda_star with its estimates made by one form; none where the
// processor lacks it.
std::optional<double> compute_lambda_star_with(EstimateForm form, std::span<const Candidate> candidates,
                                               std::span<const Item> items, uint32_t token_budget,
                                               double temperature);
}  // namespace detail

// The exact method as its steps read: a value row copied per item and a
// table of take flags. Returns the pick (small items, then table items in
// traceback order) for candidates over `items` and a remaining budget.
std::vector<uint64_t> exact_pick_reference(std::span<const Candidate> candidates, std::span<const Item> items,
                                           uint32_t budget);
// The same computed by the fast path.
std::vector<uint64_t> exact_pick(std::span<const Candidate> candidates, std::span<const Item> items,
                                 uint32_t budget);

}  // namespace knapsack
}  // namespace corvane
