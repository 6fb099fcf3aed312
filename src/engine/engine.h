// The context engine: the record of one engine (its store, indexes,
// learners and cache, weights, turns, ids and the memory of its last
// selection) and the methods on it, grouped by file: construction.cpp,
// ingest.cpp, batch_ingest.cpp, optimize.cpp (with optimize_scoring.cpp and
// optimize_result.cpp), feedback.cpp, turns.cpp, recall.cpp, stats.cpp,
// reports.cpp, beliefs.cpp, state_json.cpp and index_file.cpp; the fragment
// store is in fragment_store.h. Methods return plain records; the Python
// class turns them into dicts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/host_section.h"
#include "cache/cache.h"
#include "code_analysis/depgraph.h"
#include "engine/fragment_store.h"
#include "signals/bm25.h"
#include "signals/dedup.h"
#include "signals/feedback.h"
#include "signals/fragment.h"
#include "signals/guardrails.h"
#include "signals/lsh.h"
#include "selection/causal.h"
#include "selection/hierarchical.h"
#include "selection/prism.h"
#include "selection/query_persona.h"
#include "selection/resonance.h"

namespace corvane {

// The sixteen constructor arguments, with their defaults.
struct EngineConfig {
    double w_recency = 0.30;
    double w_frequency = 0.25;
    double w_semantic = 0.25;
    double w_entropy = 0.20;
    uint32_t decay_half_life = 15;
    double min_relevance = 0.05;
    uint32_t hamming_threshold = 3;
    double exploration_rate = 0.1;
    uint64_t max_fragments = 10000;
    bool enable_ios = true;
    bool enable_ios_diversity = true;
    bool enable_ios_multi_resolution = true;
    double ios_skeleton_info_factor = 0.70;
    double ios_belief_info_factor = 0.50;
    double ios_reference_info_factor = 0.15;
    double ios_diversity_floor = 0.10;
};

// Why the last selection took a fragment or left it out.
enum class ScoreReason : uint8_t { PinnedCritical, Exploration, DepBoosted, KnapsackOptimal, BudgetExceeded,
                                   BelowMinRelevance };

// One fragment's score breakdown in the last selection. Its id and source
// are the snapshot's; its texts are built when read.
struct FragmentScore {
    double recency = 0, frequency = 0, semantic = 0, entropy = 0;
    double feedback_mult = 1.0;
    double dep_boost = 0;
    Criticality criticality = Criticality::Normal;
    double composite = 0;
    bool selected = false;
    ScoreReason reason = ScoreReason::KnapsackOptimal;
};

// "pinned/critical", "\u03b5-exploration", "dep-boosted (boost=0.42)" with the
// boost to 2 places, "knapsack-optimal", "budget exceeded" or "below min
// relevance".
std::string reason_text(const FragmentScore& s);

// What the engine keeps of its last selection that did not come from the cache.
struct OptimizationSnapshot {
    std::vector<FragmentScore> fragment_scores;  // one per stored fragment, in store order
    std::shared_ptr<const StoreNames> names;     // their ids and sources, by the same position
    std::vector<std::string> explored_ids;       // swapped in by exploration (at most one)
    double sufficiency = 0;

    std::string_view fragment_id(size_t i) const { return names->id(i); }
    std::string_view source(size_t i) const { return names->source(i); }
};

// The four weights of recall, in this order.
struct RecallWeights {
    double similarity = 0.45;
    double recency = 0.25;
    double entropy = 0.20;
    double frequency = 0.10;
};

struct CorvaneEngine {
    // ---- stores and owned components ----
    FragmentStore fragments;                      // fragment id -> fragment, with facts and id order
    std::vector<std::string> fragment_slot_ids;   // LSH slot number -> fragment id
    dedup::DedupIndex dedup_index{3};             // near-duplicate index over contents
    lsh::LshIndex lsh_index;                      // 12 tables of slots by fingerprint
    DepGraph dep_graph;                           // dependency links between fragments
    FeedbackTracker feedback;                     // per-fragment success and failure counts
    PrismOptimizer4 prism_optimizer;              // learner of the four weights
    PrismOptimizer5 prism_optimizer_5d;           // learner of the resonance weight
    ResonanceMatrix resonance_matrix;             // co-selection strengths of fragment pairs
    CausalContextGraph causal_graph;              // causal traces and estimates
    QueryPersonaManifold query_manifold;          // query personas
    cache::EgscCache cache;                       // semantic response cache

    // ---- weights and learning state ----
    double w_recency = 0.30, w_frequency = 0.25, w_semantic = 0.25, w_entropy = 0.20;  // live weights
    double w_prior_recency = 0.30, w_prior_frequency = 0.25, w_prior_semantic = 0.25,
           w_prior_entropy = 0.20;               // anchor the learning pulls toward
    RecallWeights recall_weights;                // weights of recall
    double w_resonance = 0;                      // weight of the resonance bonus, in [0, 0.5]
    uint64_t n_feedback_events = 0;              // success or failure calls recorded
    double gradient_temperature = 2.0;           // temperature of the policy-gradient step
    double gradient_norm_ema = 0;                // running average of the gradient norm
    double reward_baseline_ema = 0;              // running reward baseline
    double last_lambda = 0;                      // dual price of the last knapsack selection
    double last_dual_gap = 0;                    // duality gap of the last knapsack selection

    // ---- turns, ids and limits ----
    uint32_t current_turn = 0;                   // advanced by advance_turn
    uint32_t decay_half_life = 15;               // recency half-life in turns (0 acts as 1)
    double min_relevance = 0.05;                 // eviction threshold on the recency score
    uint64_t max_fragments = 10000;              // capacity of the store
    uint64_t id_counter = 0;                     // last fragment number handed out
    uint64_t instance_tag = 0;                   // low 32 bits name the engine in fragment ids
    uint32_t consolidation_max_distance = 8;     // largest fingerprint distance in a consolidation group

    // ---- exploration and multi-resolution selection ----
    double exploration_rate = 0.1;               // probability of an exploring optimize, in [0, 1]
    uint64_t rng_state = 1;                      // xorshift state
    bool enable_ios = true, enable_ios_diversity = true, enable_ios_multi_resolution = true;
    double ios_skeleton_info_factor = 0.70;      // information kept by a skeleton
    double ios_belief_info_factor = 0.50;        // information kept by a belief (adapted by optimize)
    double ios_reference_info_factor = 0.15;     // information kept by a reference
    double ios_diversity_floor = 0.10;           // lower bound of the diversity factor
    double belief_factor_base = 0.50;            // running base of the belief factor
    double belief_util_ema = 0.5, full_util_ema = 0.5;  // running utilization of beliefs and full fragments

    // ---- switches ----
    bool query_personas_enabled = true;
    bool channel_coding_enabled = true;
    bool resonance_enabled = true;               // no setter
    bool causal_enabled = true;                  // no setter
    bool cache_eligible = false;                 // gates cache feedback

    // ---- counters ----
    uint64_t total_tokens_saved = 0;
    uint64_t total_optimizations = 0;
    uint64_t total_fragments_ingested = 0;
    uint64_t total_duplicates_caught = 0;
    uint64_t total_explorations = 0;
    uint64_t total_consolidations = 0;
    uint64_t consolidation_tokens_saved = 0;

    // ---- memory of the last optimize ----
    std::string last_query;
    uint32_t last_effective_budget = 0;
    std::optional<OptimizationSnapshot> last_optimization;
    std::optional<std::string> last_archetype_id;
    std::vector<std::string> trace_selected_ids, trace_explored_ids;
    // The id set of the key under which the last cache-eligible optimize
    // looked up and stored its selection (with last_query and
    // last_effective_budget); cache feedback rates the entry under it.
    cache::IdSetRef last_cache_ids;
    // The id set of every stored fragment, made by the cache from the store's
    // list of names `names`; optimize reuses it while that list is current.
    struct StoreIdSet {
        std::shared_ptr<const StoreNames> names;
        cache::IdSetRef ids;
    } store_id_set;
    uint64_t coverage_n1 = 0, coverage_n2 = 0, coverage_overlap = 0;
};

namespace engine {

// ---- construction (construction.cpp) ----

// The tag of the engine built with instance number v: the SplitMix64
// finaliser of v.
uint64_t instance_tag_for(uint64_t v);
// Builds the engine with the next instance number of the process (1 for the
// first engine); a build that fails takes no number.
CorvaneEngine make_engine(const EngineConfig& config);
// The same with a given instance number, for tests.
CorvaneEngine make_engine_with_instance(const EngineConfig& config, uint64_t instance);

// ---- ingest (ingest.cpp) ----

// Tokens of a text of L bytes: L / 5 when more than 40% of it (characters
// that are not alphabetic, over bytes) is not alphabetic, else L / 4; at
// least 1.
uint32_t estimate_tokens(std::string_view text);
// "f", the tag's low 32 bits as 8 hex digits, "_", the number as at least 6.
std::string format_fragment_id(uint64_t instance_tag, uint64_t number);
// The id (made by `format`) of the next number above the id counter that no
// stored fragment holds, and that number.
struct FreeId {
    std::string id;
    uint64_t number = 0;
};
FreeId next_free_id(const CorvaneEngine& e, std::string (*format)(uint64_t instance_tag, uint64_t number));
// Raises the id counter to the next number whose id no stored fragment
// holds, and returns that id.
std::string next_fragment_id(CorvaneEngine& e);

struct IngestResult {
    enum Status { Ingested, Duplicate, Rejected };
    Status status = Ingested;
    // Ingested
    std::string fragment_id;
    uint32_t token_count = 0;
    double entropy_score = 0;  // to 4 places
    Criticality criticality = Criticality::Normal;
    bool is_pinned = false;
    uint64_t total_fragments = 0;
    std::optional<uint32_t> skeleton_token_count;  // present when a skeleton was made
    // Duplicate
    std::string duplicate_of;
    uint32_t tokens_saved = 0;
    // Rejected
    uint64_t max_fragments = 0;

    bool operator==(const IngestResult&) const = default;
};

IngestResult ingest(CorvaneEngine& e, std::string_view content, std::string_view source, uint32_t token_count,
                    bool is_pinned);

// An ingest in two parts, so that a caller can build its answer before the
// engine changes: prepare_ingest works out the result and everything to
// store (the engine keeps what it holds; only what the store derives for
// itself may be made), commit_ingest then makes the change. The engine must
// not change between the two. A commit that fails (of memory) changes
// nothing.
struct PreparedIngest {
    IngestResult result;
    uint32_t tokens = 0;
    uint64_t id_number = 0;
    uint64_t fingerprint = 0, content_hash = 0;
    ContextFragment fragment;
    FragmentFacts facts;
    std::string slot_id;
};
PreparedIngest prepare_ingest(CorvaneEngine& e, std::string_view content, std::string_view source,
                              uint32_t token_count, bool is_pinned);
void commit_ingest(CorvaneEngine& e, PreparedIngest& prepared);

// ---- batch ingest and path stubs (batch_ingest.cpp) ----

// One item of a batch: a text, its source path and its token count (0: estimate it).
struct BatchItem {
    std::string content;
    std::string source;
    uint32_t token_count = 0;
};

// What the first parallel phase measures of one item; content and source
// are moved in from the item.
struct PreComputed {
    std::string content;
    std::string source;
    uint32_t token_count = 0;
    uint64_t simhash = 0;
    uint64_t content_hash = 0;  // for the duplicate index, measured beside the fingerprint
    Criticality criticality = Criticality::Normal;
    bool has_safety_signal = false;
    double kolmogorov_entropy = 0;
    std::string_view language;  // a static name
    std::optional<uint32_t> skeleton_token_estimate;  // present only when below token_count
};

// Bytes per token by the lower-cased path's suffix; none for other paths.
std::optional<double> chars_per_token(std::string_view lower_path);
// Expected skeleton size as a share of the tokens; 0 for other paths.
double skeleton_ratio(std::string_view lower_path);
// The language named by the lower-cased path's suffix, "unknown" for others.
std::string_view language_for_path(std::string_view lower_path);
// max(bytes / chars_per_token, 1); for other paths the estimate of ingest.
uint32_t estimate_item_tokens(std::string_view content, std::string_view source);

PreComputed precompute_item(BatchItem item);
// Up to 25 fingerprints of stored fragments that have one (store order),
// then those of the records at 0, s, 2s, ... (s = max(n / 25, 1)), at most 25.
std::vector<uint64_t> novelty_sample(const FragmentStore& store, const std::vector<PreComputed>& records);
// The entropy score of a record, in [0, 1]: its compression entropy, mixed
// with its novelty against the sample when use_novelty is on, times the
// source's type multiplier and a length factor.
double batch_entropy_score(const PreComputed& record, const std::vector<uint64_t>& sample, bool use_novelty);
// Source -> id of every stored path stub (no fingerprint, id starting "sh");
// of two stubs of one source the later in store order wins.
StringMap<std::string> stub_ids_by_source(const FragmentStore& store);

struct BatchIngestResult {
    bool empty_batch = false;  // an empty list: only the first three counts and duration_ms are reported
    uint64_t ingested = 0;
    uint64_t total_tokens = 0;
    uint64_t duplicates = 0;
    uint64_t total_fragments = 0;
    uint64_t duration_ms = 0, phase1_ms = 0, phase2_ms = 0, phase3_ms = 0;
};

// Stores the items in input order after measuring them on the worker pool;
// a stored path stub of an item's source gives way to it; items beyond the
// store's capacity are dropped. Empties a non-empty response cache. The
// host's lock, if any, is given up while the workers run; the calling thread
// works on the tasks meanwhile and touches nothing of the host's. A failure
// (of memory) changes nothing; `answer`, when given, is called with the
// result before the change stands, so that what it builds from the result
// may fail the call as well.
BatchIngestResult batch_ingest(CorvaneEngine& e, std::vector<BatchItem> items, HostSection* host = nullptr,
                               const std::function<void(const BatchIngestResult&)>& answer = {});

struct PathSize {
    std::string path;
    uint64_t size = 0;
};
struct StubsResult {
    uint64_t shadows_created = 0;
    uint64_t total_input = 0;
    uint64_t skipped = 0;
};

// "sh", the tag's low 32 bits as 8 hex digits, "_", the number as at least 6.
std::string format_stub_id(uint64_t instance_tag, uint64_t number);
// Stores a placeholder fragment per path, named after the file and sized by
// its bytes, until the store is full. Failures and `answer` as for
// batch_ingest.
StubsResult ingest_paths_stubs(CorvaneEngine& e, const std::vector<PathSize>& paths_sizes,
                               const std::function<void(const StubsResult&)>& answer = {});
// ---- feedback and reward (feedback.cpp) ----

// Outcome calls: each feeds the feedback counts, the cache entry of the last
// cache-eligible optimize, the reward baseline, pair resonance, the causal
// graph and one policy-gradient step of the weights. They raise nothing of
// their own, and a call that fails (memory) changes nothing; a reward that
// is not finite counts as 0.
void record_success(CorvaneEngine& e, std::span<const std::string> fragment_ids);
void record_failure(CorvaneEngine& e, std::span<const std::string> fragment_ids);
void record_reward(CorvaneEngine& e, std::span<const std::string> fragment_ids, double reward);
// Moves the prior weights (and the live and recall weights while no success
// or failure was recorded): each clamped to [0.05, 0.8], then normalised.
// A value that is not a number keeps that prior as it is.
void set_weights(CorvaneEngine& e, double w_recency, double w_frequency, double w_semantic, double w_entropy);

// ---- turns (turns.cpp) ----

void advance_turn(CorvaneEngine& e);
// Rebuilds the slot list and the LSH tables from the store, slots in
// ascending id order.
void rebuild_lsh_index(CorvaneEngine& e);
// Unpinned fragments whose recency is below min_relevance (a NaN threshold
// selects none), in store order.
std::vector<std::string> eviction_candidates(const FragmentStore& store, double min_relevance);
// One record per stored fragment, in store order, for the near-duplicate
// grouping of consolidation.
std::vector<resonance::ConsolidationCandidate> consolidation_candidates(const FragmentStore& store,
                                                                       const FeedbackTracker& feedback);

// ---- recall (recall.cpp) ----

// A ranked fragment; the pointer is valid until the store changes.
struct RecallHit {
    const ContextFragment* fragment = nullptr;
    double relevance = 0;  // unrounded
};
struct Bm25RecallHit {
    const ContextFragment* fragment = nullptr;
    BM25Score score;  // unrounded
};

// The fragment under a slot number; null when the slot is beyond the slot
// list or its id is no longer stored.
const ContextFragment* slot_fragment(const CorvaneEngine& e, uint64_t slot);
// min(L x ((1 - d / 64) ws + r wr + e we + u wf), 1) with recall_weights,
// d the fingerprint distance to the query and L the learned feedback value.
double recall_score(const CorvaneEngine& e, const ContextFragment& f, uint64_t query_fingerprint);
// The fragments behind the slots, in slot order, stale slots skipped.
std::vector<RecallHit> score_lsh_candidates(const CorvaneEngine& e, std::span<const uint64_t> slots,
                                            uint64_t query_fingerprint);
// Every stored fragment, in store order.
std::vector<RecallHit> score_all_fragments(const CorvaneEngine& e, uint64_t query_fingerprint);

// Best first (relevance descending, ties and NaN by id ascending), at most
// top_k. Changes nothing.
std::vector<RecallHit> recall(const CorvaneEngine& e, std::string_view query, uint64_t top_k);
// BM25 with path and identifier tiers over every stored fragment; the same
// order. Takes the engine mutably only to build or reuse the store's index.
std::vector<Bm25RecallHit> recall_bm25(CorvaneEngine& e, std::string_view query, uint64_t top_k);
// recall_bm25 scoring each fragment from its own texts against an index
// built afresh: the test oracle of recall_bm25.
std::vector<Bm25RecallHit> recall_bm25_reference(const CorvaneEngine& e, std::string_view query, uint64_t top_k);

// ---- statistics and small accessors (stats.cpp) ----

struct SessionStats {
    uint32_t current_turn = 0;
    uint64_t total_fragments = 0;
    uint32_t total_tokens_tracked = 0;
    double avg_entropy = 0;
    uint64_t pinned = 0;
};
struct SavingsStats {
    uint64_t total_tokens_saved = 0, total_duplicates_caught = 0, total_optimizations = 0,
             total_fragments_ingested = 0;
    double estimated_cost_saved_usd = 0;
};
struct DedupStats {
    uint64_t indexed_fragments = 0;
    uint64_t duplicates_detected = 0;
};
struct PolicyStats {
    double configured_exploration_rate = 0;
    double adaptive_exploration_rate = 0;
    uint64_t feedback_observations = 0;
    uint64_t total_explorations = 0;
    uint64_t total_exploitations = 0;
    double explore_ratio = 0, exploit_ratio = 0;
};
struct PrismStats {
    double w_recency = 0, w_frequency = 0, w_semantic = 0, w_entropy = 0;
    double gradient_temperature = 0, reward_baseline_ema = 0, gradient_norm_ema = 0;
    double condition_number = 0;
};
struct ConsolidationStats {
    uint64_t total_consolidations = 0;
    uint64_t tokens_saved = 0;
};

struct ManifoldSummary {
    uint64_t population = 0, total_births = 0, total_deaths = 0, total_fusions = 0, tick = 0,
             total_particles = 0;
};
struct ResonancePairReport {
    std::string a, b;
    double strength = 0;
    uint32_t co_selections = 0;
};
struct ResonanceStats {
    uint64_t tracked_pairs = 0;
    double mean_strength = 0;
    double w_resonance = 0;
    double resonance_energy_fraction = 0, resonance_eigenvalue = 0, resonance_alignment = 0;
    bool is_calibrated = false;
    double condition_number_5d = 0;
    std::vector<ResonancePairReport> top_pairs;
};
struct CausalFragmentReport {
    std::string id;
    double causal_effect = 0, confounding_bias = 0, confidence = 0;
};
struct CausalChainReport {
    std::string source, target;
    double temporal_effect = 0, confidence = 0;
};
struct CausalStatsReport {
    uint64_t total_traces = 0, stored_traces = 0, tracked_fragments = 0, interventional_fragments = 0,
             temporal_links = 0, gravity_sources = 0;
    double mean_causal_mass = 0, base_rate = 0;
    uint64_t total_interventional_updates = 0, total_temporal_updates = 0;
    std::vector<CausalFragmentReport> top_fragments;
    std::vector<CausalChainReport> top_chains;
};

// The statistics as reported, values rounded as they are shown. The
// optional sections are present while their learning switch is on.
struct EngineStats {
    SessionStats session;
    SavingsStats savings;
    DedupStats dedup;
    PolicyStats policy;
    PrismStats prism;
    cache::CacheStats cache;
    std::vector<std::string> last_selected_ids;
    std::optional<ManifoldSummary> query_manifold;
    std::optional<ResonanceStats> resonance;
    ConsolidationStats consolidation;
    std::optional<CausalStatsReport> causal;
};

EngineStats stats(CorvaneEngine& e);
// The selected ids of the snapshot in entry order; empty without one.
std::vector<std::string> last_selected_ids(const std::optional<OptimizationSnapshot>& snapshot);

struct ArchetypeReport {
    std::string id;
    double health = 0;
    uint64_t particles = 0, observations = 0;
    double stick_weight = 0, effective_support = 0;
    std::array<double, 4> weights{};
    uint64_t successes = 0, total_uses = 0;
    double success_rate = 0;  // to 4 places
};
struct ManifoldReport {
    bool enabled = true;
    uint64_t population = 0, total_births = 0, total_deaths = 0, total_fusions = 0, tick = 0,
             total_particles = 0;
    std::vector<ArchetypeReport> archetypes;
    std::optional<std::string> last_archetype_id;  // present when the engine holds one
};
// The personas, whatever the persona switch says.
ManifoldReport query_manifold_stats(const CorvaneEngine& e);

// The cache's hit rate, unrounded (computing it sorts the cache's savings).
double cache_hit_rate(CorvaneEngine& e);
// The cost per token of the named model's pricing.
void set_model(CorvaneEngine& e, std::string_view model_name);

struct DepGraphStats {
    uint64_t nodes = 0;
    uint64_t edges = 0;
};
DepGraphStats dep_graph_stats(const CorvaneEngine& e);

void set_exploration_rate(CorvaneEngine& e, double rate);
void update_belief_utilization(CorvaneEngine& e, double belief_util, double full_util);

struct TaskClassification {
    std::string_view task_type;
    double budget_multiplier = 1.0;
};
TaskClassification classify_task(std::string_view query);

// ---- report methods (reports.cpp) ----

// The security scan of one stored fragment as JSON; KeyError "Fragment '{}'
// not found" for an id that is not stored.
std::string scan_fragment(const CorvaneEngine& e, std::string_view fragment_id);
// Every fragment scanned; totals, findings by category, the most vulnerable
// fragment and the fragments with findings, riskiest first.
std::string security_report(const CorvaneEngine& e);
std::string analyze_health(const CorvaneEngine& e);
std::string entropy_anomalies(const CorvaneEngine& e);
std::string score_utilization(const CorvaneEngine& e, std::string_view response);
std::string semantic_dedup_report(const CorvaneEngine& e);
// Fragment id to PageRank over the dependency graph (20 rounds), to 4 places.
std::vector<std::pair<std::string, double>> compute_pagerank(const CorvaneEngine& e);

struct CompressedFragment {
    const ContextFragment* fragment = nullptr;  // valid until the store changes
    std::string preview;  // the content, or its first 100 bytes to a character boundary and "..."
};
struct CompressionReport {
    bool empty = true;  // no fragment stored: only the "empty" answer
    HierarchicalResult result;
    double budget_utilization = 0;  // to 4 places
    std::vector<CompressedFragment> level3_fragments;
};
CompressionReport hierarchical_compress(const CorvaneEngine& e, uint32_t token_budget, std::string_view query);
// The ids of the first 10 ranked (index, similarity) pairs whose similarity
// is above 0.1, in order.
std::vector<std::string> compression_seed_ids(std::span<const std::pair<size_t, double>> ranked,
                                              std::span<const ContextFragment* const> fragments);
// The text itself when at most `limit` bytes, else its first `limit` bytes
// extended to the next UTF-8 character boundary, then "...".
std::string preview_text(std::string_view text, size_t limit = 100);
// ---- optimize (optimize.cpp, optimize_scoring.cpp, optimize_result.cpp) ----

// One entry of a selection as reported. Texts are views into the store (or,
// for a reference, into `reference_text`), valid until the engine changes.
struct SelectedEntry {
    std::string_view id;
    std::string_view source;
    uint32_t token_count = 0;
    std::string variant;        // "full", "skeleton", "belief", "reference" or a cached text
    double relevance = 0;       // to 4 places
    double entropy_score = 0;   // to 4 places
    std::string preview;        // the text up to about 100 bytes, then "..."
    std::string_view content;   // the whole text
    std::string reference_text; // "[ref] {source}" for a reference; content views it
    bool rebuilt = false;       // from a cached selection: keys in the cache hit's order

    std::string_view text() const { return reference_text.empty() ? content : std::string_view(reference_text); }
};

// A value of an optimize result, typed as it is reported.
using ResultValue = std::variant<bool, int64_t, uint64_t, double, std::string, std::vector<std::string>,
                                 std::vector<SelectedEntry>>;

// The result of optimize: its keys in order, with their values.
struct OptimizeResult {
    std::vector<std::pair<std::string, ResultValue>> items;
    bool cache_hit = false;

    template <class V>
    void add(std::string key, V&& value) {
        items.emplace_back(std::move(key), ResultValue(std::forward<V>(value)));
    }
    const ResultValue* find(std::string_view key) const {
        for (const auto& [k, v] : items)
            if (k == key) return &v;
        return nullptr;
    }
};

// Selects the context for a query under a token budget (see optimize.cpp).
// The live weights are the same after the call as before it, however it ends.
OptimizeResult optimize(CorvaneEngine& e, uint32_t token_budget, std::string_view query);

// The "preview" of a text: itself up to 100 bytes, else its first bytes up to
// the first character boundary at or after byte 100, then "...".
std::string preview_of(std::string_view text);
// The tokens of a reference to a source: min(max(bytes / 4, 3), 10).
uint32_t reference_tokens(std::string_view source);

// The entries of a cached selection (its "selected_ids") rebuilt from the
// current store; malformed elements and ids no longer stored are skipped.
std::vector<SelectedEntry> rebuild_selected_list(CorvaneEngine& e, std::string_view cached_json);

// The explanation of the last selection.
struct Explanation {
    bool has_snapshot = false;
    double sufficiency = 0;                          // to 4 places
    const OptimizationSnapshot* snapshot = nullptr;  // valid until the next optimize
    std::vector<size_t> included, excluded;          // positions in the snapshot
    std::vector<std::string> explored;
};
Explanation explain_selection(const CorvaneEngine& e);

// ---- vault beliefs (beliefs.cpp) ----

// Whether every character is an ASCII hexadecimal digit (true for "").
bool is_hex_suffix(std::string_view text);
// The key of a belief file stem: the stem without its last "_" part when
// that part is 8 or more hexadecimal digits, else the whole stem.
std::string_view belief_key_from_stem(std::string_view stem);
// The body of a belief file: the text after the front matter, trimmed, or
// the whole text when it has no front matter.
std::string_view belief_body(std::string_view text);

bool set_belief(CorvaneEngine& e, std::string_view fragment_id, std::string_view belief_content,
                uint32_t belief_token_count);
// Attaches the beliefs of the *.md files directly in vault_dir to the
// fragments without one whose source stem equals a file's key; returns the
// number attached. A directory or file that cannot be read is passed over
// (file_reads::passes_over); running out of memory, descriptors or the like
// throws before any fragment changes. `answer`, when given, is called with
// the number before the change stands, so that what it builds from it may
// fail the call as well.
uint64_t load_vault_beliefs(CorvaneEngine& e, const std::string& vault_dir,
                            const std::function<void(uint64_t)>& answer = {});

// ---- state export and import (state_json.cpp) ----

// The engine state as its JSON text holds it, read whole before an import
// changes anything. Initial values are the defaults of absent keys.
struct OwnedEngineState {
    FragmentMap fragments;
    dedup::DedupIndex dedup_index{3};
    DepGraph dep_graph;
    FeedbackTracker feedback;
    std::optional<PrismOptimizer4> prism_optimizer;
    double w_recency = 0.3, w_frequency = 0.25, w_semantic = 0.25, w_entropy = 0.2;
    double w_prior_recency = 0.3, w_prior_frequency = 0.25, w_prior_semantic = 0.25, w_prior_entropy = 0.2;
    uint64_t n_feedback_events = 0;
    uint32_t current_turn = 0;
    uint64_t id_counter = 0;
    uint64_t max_fragments = 10000;
    uint64_t total_tokens_saved = 0, total_optimizations = 0, total_fragments_ingested = 0,
             total_duplicates_caught = 0, total_explorations = 0;
    uint64_t rng_state = 1;
    double gradient_temperature = 2.0;
    double gradient_norm_ema = 0.0;
    std::optional<std::string> cache_snapshot;  // the cache's own JSON text, parsed by the cache
    std::optional<ResonanceMatrix> resonance_matrix;
    std::optional<PrismOptimizer5> prism_optimizer_5d;
    double w_resonance = 0.0;
    uint64_t total_consolidations = 0, consolidation_tokens_saved = 0;
    std::optional<CausalContextGraph> causal_graph;
};

// Reads one whole state text (object or array form, nothing but white space
// around it); throws json::ParseError with the line and column.
OwnedEngineState read_engine_state(std::string_view text);

// The 32-key state as compact JSON. A number that is not finite could not
// be read back: RuntimeError "Serialization failed: {}" naming where it is.
std::string export_state(const CorvaneEngine& e);

struct ImportStateResult {
    // The line for standard error about the cache snapshot (with its line
    // feed); none when the state holds no snapshot.
    std::optional<std::string> cache_line;
};
// Replaces the engine's stored and learned state by the text's. A text that
// cannot be read raises RuntimeError "Deserialization failed: {}" and the
// engine keeps everything; a cache snapshot that cannot be restored only
// gives its line.
ImportStateResult import_state(CorvaneEngine& e, std::string_view text);

// ---- index file (index_file.cpp) ----

// The index file's record: the store, the slot list, the live weights, four
// totals and the two gradient values.
struct IndexSnapshot {
    FragmentMap fragments;
    std::vector<std::string> fragment_slot_ids;
    double w_recency = 0, w_frequency = 0, w_semantic = 0, w_entropy = 0;
    uint64_t total_tokens_saved = 0, total_optimizations = 0, total_fragments_ingested = 0,
             total_duplicates_caught = 0;
    double gradient_temperature = 2.0;
    double gradient_norm_ema = 0.0;
    bool operator==(const IndexSnapshot&) const = default;
};

// Reads the (decompressed) file content; strings must be valid UTF-8.
// Throws json::ParseError with the line and column.
IndexSnapshot read_index_snapshot(std::string_view bytes);
// The record's JSON text for the engine; IOError naming a number that is
// not finite.
std::string index_snapshot_json(const CorvaneEngine& e);
// The file content as JSON: gunzipped when it begins with 1f 8b, else as it
// is. IOError "gzip decompression failed: {}" for a bad stream;
// std::bad_alloc when memory runs out, in zlib too.
std::string decode_index_file(std::string data);
// The file content read as it is decompressed, its text handed to the
// reader in pieces of at most `piece` bytes (tests make them small), so that
// memory follows what the text holds, not its length: the outcome of
// read_index_snapshot(decode_index_file(data)), a bad gzip stream reported
// before anything wrong in its text. Run outside the host, it lets the host
// check between pieces.
IndexSnapshot read_index_content(std::string_view data, size_t piece = SIZE_MAX, HostChecks* checks = nullptr);

// Writes the index file through "{path}.tmp" (FixedTempFile, waited for
// through `host` as long as it takes) and a rename, both in the folder of
// `path` opened once; IOError with the system's text on any failure but
// memory (std::bad_alloc, also inside zlib), naming the temporary path when
// it cannot be had; the target left as it was. A device, a FIFO, a
// directory or a socket at `path` (looked at in that folder before the
// temporary file is made and again just before the rename) is never
// replaced: IOError "not a regular file". A symbolic link there is
// replaced itself.
void persist_index(const CorvaneEngine& e, const std::string& path, HostSection* host = nullptr);
// Replaces the store, slot list, live weights, totals and gradient values by
// the file's and rebuilds the indexes over them; returns the number of
// fragments. IOError (file, gzip) or ValueError (content) leave the engine
// as it was, and so does any other failure (of memory: std::bad_alloc, also
// inside zlib). The file is read, decompressed and parsed in pieces, a plain
// file as it is read and gzip content as it is decompressed, so that memory
// follows what the text holds; that and the building of the new store run
// outside the host, which checks between pieces and once more at the end,
// before the engine changes: whatever its check throws ends the call, the
// engine unchanged. `answer`, when given, is called with the number before
// the engine changes, so that what it builds from it may fail the call as
// well; nothing after it can fail.
uint64_t load_index(CorvaneEngine& e, const std::string& path, HostSection* host = nullptr,
                    const std::function<void(uint64_t)>& answer = {});
// load_index on file content already read. Content of `stream_from` bytes
// or more (plain, or gzip by its trailer) is read in a pipeline on the
// worker pool, through a window of the text that holds up to
// `window_limit` bytes; other content, and any that does not go to plan, is
// read by read_index_content; outside the host as load_index. (Tests lower
// both bounds.)
constexpr size_t kIndexStreamFrom = size_t{1} << 20;
constexpr size_t kIndexWindowLimit = size_t{64} << 20;
uint64_t load_index_content(CorvaneEngine& e, std::string data, size_t stream_from = kIndexStreamFrom,
                            size_t window_limit = kIndexWindowLimit, HostSection* host = nullptr);

// A fragment read for a new store, under the key it was read with, and what
// its text and source give: its duplicate-index hashes and its criticality.
struct LoadedFragment {
    std::string id;
    ContextFragment fragment;
    uint64_t fingerprint = 0;
    uint64_t content_hash = 0;
    Criticality criticality = Criticality::Normal;
};
void derive_hashes_and_criticality(LoadedFragment& f);
// The map's fragments with their hashes and criticality, worked out in
// parallel; with `checks` (the work runs outside the host), the host checks
// between them.
std::vector<LoadedFragment> loaded_fragments(FragmentMap fragments, HostChecks* checks = nullptr);
// The fragments in the order of a fragment map filled with them one after
// another (each id once, with its later record): the order in which a store
// made from a map read member by member holds them.
std::vector<LoadedFragment> in_map_order(std::vector<LoadedFragment> fragments);
// A new store of fragments of distinct ids whose hashes and criticality are
// worked out already, held in the order given, and what is derived from it:
// a fresh duplicate index of the given threshold filled in ascending id
// order, and, when `slots` is none or does not name every fragment once, the
// slot list in ascending id order, with the LSH tables over it. Shared by
// the state import and the index load, in two parts: prepare_store builds
// it all (the engine untouched; with `checks`, the host checks between its
// steps and between fragments), commit_store puts it in the engine's place,
// which cannot fail.
struct PreparedStore {
    FragmentStore store;
    dedup::DedupIndex index;
    std::vector<std::string> slot_ids;
    lsh::LshIndex tables;
};
PreparedStore prepare_store(std::vector<LoadedFragment> fragments, uint32_t hamming_threshold,
                            std::optional<std::vector<std::string>> slots, HostChecks* checks = nullptr);
void commit_store(CorvaneEngine& e, PreparedStore prepared) noexcept;

}  // namespace engine
}  // namespace corvane
