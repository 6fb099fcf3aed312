// The context engine: the record of one engine (its store, indexes,
// learners and cache, weights, turns, ids and the memory of its last
// selection) and the methods on it, grouped by file: construction.cpp,
// ingest.cpp, turns.cpp, stats.cpp, beliefs.cpp, state_json.cpp,
// index_file.cpp. Methods return plain records; the Python class turns them
// into dicts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache.h"
#include "code_analysis/depgraph.h"
#include "engine/fragment_store.h"
#include "signals/dedup.h"
#include "signals/feedback.h"
#include "signals/fragment.h"
#include "signals/guardrails.h"
#include "signals/lsh.h"
#include "selection/causal.h"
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

// One fragment's score breakdown in the last selection.
struct FragmentScore {
    std::string fragment_id;
    std::string source;
    double recency = 0, frequency = 0, semantic = 0, entropy = 0;
    double feedback_mult = 1.0;
    double dep_boost = 0;
    std::string criticality;
    double composite = 0;
    bool selected = false;
    std::string reason;
};

// What the engine keeps of its last selection that did not come from the cache.
struct OptimizationSnapshot {
    std::vector<FragmentScore> fragment_scores;  // one per stored fragment, in store order
    std::vector<std::string> explored_ids;       // swapped in by exploration (at most one)
    double sufficiency = 0;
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
    uint64_t coverage_n1 = 0, coverage_n2 = 0, coverage_overlap = 0;
};

namespace engine {

// ---- construction (construction.cpp) ----

// The tag of the engine built with instance number v: the SplitMix64
// finaliser of v.
uint64_t instance_tag_for(uint64_t v);
// Takes the next instance number of the process (1 for the first engine)
// and builds the engine.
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
};

IngestResult ingest(CorvaneEngine& e, std::string_view content, std::string_view source, uint32_t token_count,
                    bool is_pinned);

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
// number attached.
uint64_t load_vault_beliefs(CorvaneEngine& e, const std::string& vault_dir);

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
};

// Reads the (decompressed) file content; strings must be valid UTF-8.
// Throws json::ParseError with the line and column.
IndexSnapshot read_index_snapshot(std::string_view bytes);
// The record's JSON text for the engine; IOError naming a number that is
// not finite.
std::string index_snapshot_json(const CorvaneEngine& e);
// The file content as JSON: gunzipped when it begins with 1f 8b, else as it
// is. IOError "gzip decompression failed: {}" for a bad stream.
std::string decode_index_file(std::string data);

// Writes the index file through "{path}.tmp" and a rename; IOError with the
// system's text on any failure, the target left as it was.
void persist_index(const CorvaneEngine& e, const std::string& path);
// Replaces the store, slot list, live weights, totals and gradient values by
// the file's and rebuilds the indexes over them; returns the number of
// fragments. IOError (file, gzip) or ValueError (content) leave the engine
// as it was.
uint64_t load_index(CorvaneEngine& e, const std::string& path);
// load_index on file content already read.
uint64_t load_index_content(CorvaneEngine& e, std::string data);

// Replaces the engine's store by `fragments` (each stored under its key) and
// rebuilds what is derived from a store: a fresh duplicate index of the given
// threshold filled in ascending id order, and, when `slots` is none, the
// slot list in ascending id order with the LSH tables over it. Everything is
// built before the engine changes. Shared by the state import and the index
// load.
void replace_store(CorvaneEngine& e, FragmentMap fragments, uint32_t hamming_threshold,
                   std::optional<std::vector<std::string>> slots);

}  // namespace engine
}  // namespace corvane
