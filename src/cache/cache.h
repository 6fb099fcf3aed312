// The semantic response cache: earlier context selections kept under a key
// of (query, fragment id set, token budget) and found again by that exact key
// or by a near query fingerprint over a similar id set with the same budget.
// Beside its entries the cache learns: an admission gate (a Beta prior with
// an adaptive Rényi order and a cost model per LLM), a logistic hit
// predictor, a count-min frequency sketch of keys and a CUSUM detector of
// hit-rate drops. Its time is its own turn counter.
//
// Fragment id sets are interned and shared: every set is built by the cache
// (make_id_set) as a sorted list of interned ids, and sets of the same ids
// are one object, so an entry costs the same memory whatever the number of
// ids it was computed over. A reverse map from id to the sets holding it
// serves invalidation.
//
// No operation fails: unknown keys, empty queries and empty sets are ordinary
// inputs. Only the snapshot reader reports errors, as text.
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
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/intern_table.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/kept_order.h"
#include "base/string_map.h"
#include "signals/lsh.h"

namespace corvane::cache {

// ---- settings and learned sub-models -----------------------------------------

struct EgscConfig {
    uint64_t max_entries = 1024;             // a store evicts first at this many entries
    uint32_t initial_hamming_threshold = 8;  // threshold of a region without a learned one
    double min_jaccard = 0.7;                // least id-set similarity of a semantic hit
    bool enable_entropy_gate = true;
    bool enable_submodular_eviction = true;

    bool operator==(const EgscConfig&) const = default;
};

// What one cached token is worth.
struct CostModel {
    double cost_per_token = 0.000015;
    double latency_saved_ms = 2000.0;
    double memory_cost_per_entry = 0.001;

    // The price of a model by name: the name is lowercased and tested
    // against a fixed table of name pieces, the first match deciding;
    // 0.000015 per token when nothing matches.
    static CostModel for_model(std::string_view model_name);

    bool operator==(const CostModel&) const = default;
};

// Secant ascent of the smoothed hit rate over the gate's Rényi order.
struct AdaptiveAlpha {
    double alpha = 2.0;  // kept in [0.5, 8] by every update
    double lr = 0.05;
    double hit_ema = 0.0;
    double prev_alpha = 2.0;
    double prev_hit_ema = 0.0;
    uint32_t steps = 0;
    uint32_t update_interval = 50;

    bool operator==(const AdaptiveAlpha&) const = default;
};

// Sums of the last context-entropy computation over more than 20 weights.
struct EntropySketch {
    double sum = 0.0;
    double sum_sq = 0.0;
    uint32_t count = 0;

    bool operator==(const EntropySketch&) const = default;
};

// The admission gate: a Beta(alpha_succ, beta_fail) belief that a cached
// response will be useful.
struct ThompsonGate {
    double alpha_succ = 2.0;
    double beta_fail = 2.0;
    AdaptiveAlpha adaptive_alpha;
    EntropySketch sketch;
    CostModel cost_model;
    uint64_t total_decisions = 0;
    uint64_t total_admitted = 0;

    // One outcome: the prior, the smoothed hit rate and (every
    // update_interval outcomes) the Rényi order move; the prior decays by
    // 0.95 once its mass exceeds 500.
    void update(bool success);
    // A cache hit, counted as a success.
    void observe_outcome() { update(true); }

    bool operator==(const ThompsonGate&) const = default;
};

// A logistic model of hits over four features and a bias (the fifth
// weight); reported, never consulted.
struct HitPredictor {
    std::array<double, 5> weights{0.1, 0.05, 0.05, 0.1, 0.3};
    double lr = 0.01;
    uint64_t updates = 0;

    void update(const std::array<double, 4>& features, bool hit);

    bool operator==(const HitPredictor&) const = default;
};

// Count-min sketch of keys: 4 rows of 256 saturating byte counters, halved
// after every halve_threshold increments.
struct FrequencySketch {
    static constexpr size_t kRows = 4;
    static constexpr size_t kWidth = 256;
    static constexpr std::array<uint64_t, kRows> kMultipliers{0x9e3779b97f4a7c15ULL, 0x517cc1b727220a95ULL,
                                                               0x6c62272e07bb0142ULL, 0x94d049bb133111ebULL};

    std::array<std::array<uint8_t, kWidth>, kRows> counters{};
    uint64_t total = 0;  // increments since the last halving
    uint64_t halve_threshold = 2048;

    static size_t cell(size_t row, uint64_t key) { return static_cast<size_t>((key * kMultipliers[row]) >> 56); }
    void increment(uint64_t key);
    uint8_t estimate(uint64_t key) const;
    void halve();
    void reset();

    bool operator==(const FrequencySketch&) const = default;
};

// One-sided CUSUM on the hit rate.
struct ShiftDetector {
    enum class Shift { None, Soft, Hard };

    double hit_ema = 0.5;
    double cusum_neg = 0.0;
    double threshold = 3.0;
    double allowance = 0.05;
    uint32_t shifts_detected = 0;
    uint32_t cooldown = 0;
    uint32_t observations_since_reset = 0;
    uint32_t total_resets = 0;

    // One lookup outcome; says whether a drop was detected and of which
    // kind. The caller reacts to a detection only on a miss.
    Shift observe(bool hit);

    bool operator==(const ShiftDetector&) const = default;
};

// ---- fragment id sets ------------------------------------------------------------

// The text of every fragment id that a cache's sets name, each stored once.
// Append-only, so the sets of a pool stay valid for the pool's life. A copy
// of a cache shares its pool, and with it the numbering of sets.
struct IdPool {
    InternTable table;
    uint64_t next_serial = 1;
};

// An immutable set of fragment ids in ascending byte order (a prefix before
// the longer id), shared by every entry and caller that names the same ids.
// Built only by EgscCache::make_id_set.
class IdSet {
public:
    size_t size() const { return ids_.size(); }
    bool empty() const { return ids_.empty(); }
    // The i-th id in ascending byte order.
    std::string_view at(size_t i) const { return pool_->table.at(ids_[i]); }
    bool contains(std::string_view id) const;
    std::vector<std::string> to_strings() const;

    // Interned handles in ascending byte order of their ids.
    const std::vector<uint32_t>& handles() const { return ids_; }
    const IdPool* pool() const { return pool_.get(); }
    // Unique among the sets of one pool.
    uint64_t serial() const { return serial_; }

private:
    friend class EgscCache;
    std::shared_ptr<const IdPool> pool_;
    std::vector<uint32_t> ids_;
    uint64_t content_hash_ = 0;
    uint64_t serial_ = 0;
    // Cache keys already computed over this set, by the key's state before
    // the ids (query, budget and separators hashed): the ids' bytes are the
    // bulk of a key's input and the same query comes back.
    mutable std::unordered_map<uint64_t, uint64_t> key_memo_;
};

using IdSetRef = std::shared_ptr<const IdSet>;

// ---- entries, results, statistics -------------------------------------------------

// One cached response. Ids is IdSetRef inside the cache and a plain list of
// texts in the snapshot.
template <class Ids>
struct BasicCacheEntry {
    uint64_t exact_hash = 0;
    uint64_t query_simhash = 0;
    Ids fragment_ids{};
    uint32_t effective_budget = 0;
    std::string response;
    uint32_t response_tokens = 0;
    double context_entropy = 0.0;
    double quality_score = 0.5;
    uint64_t hit_count = 0;
    uint32_t created_at = 0;
    uint32_t last_hit_at = 0;
    uint64_t tokens_saved = 0;
    double recompute_cost = 0.0;
    uint32_t cascade_count = 0;
    uint32_t successes = 0;
    uint32_t failures = 0;
};

using CacheEntry = BasicCacheEntry<IdSetRef>;
using CacheEntryRecord = BasicCacheEntry<std::vector<std::string>>;

struct CacheLookup {
    enum class Kind { Miss, ExactHit, SemanticHit };
    Kind kind = Kind::Miss;
    std::string response;          // hits: a copy of the entry's
    uint32_t response_tokens = 0;  // hits
    double jaccard = 0.0;          // semantic hit: similarity of the id sets
    uint32_t hamming = 0;          // semantic hit: distance of the query fingerprints

    bool hit() const { return kind != Kind::Miss; }
};

// The cache's own counters (who raises each: see the operations).
struct CacheCounters {
    uint64_t total_lookups = 0;
    uint64_t exact_hits = 0;
    uint64_t semantic_hits = 0;
    uint64_t misses = 0;
    uint64_t total_tokens_saved = 0;
    uint64_t total_admissions = 0;
    uint64_t total_rejections = 0;
    uint64_t total_evictions = 0;
    uint64_t total_invalidations = 0;
    uint64_t freq_admissions = 0;
    uint64_t freq_rejections = 0;
    std::array<uint64_t, 4> invalidation_depth_counts{};  // depth 0, 1, 2, 3 or more
    uint64_t hard_invalidations = 0;                      // depth 0
    uint64_t soft_invalidations = 0;                      // depth 1 or more

    bool operator==(const CacheCounters&) const = default;
};

struct CacheStats {
    uint64_t entries = 0;
    uint64_t lookups = 0;
    uint64_t exact_hits = 0;
    uint64_t semantic_hits = 0;
    uint64_t misses = 0;
    double hit_rate = 0.0;
    uint64_t tokens_saved = 0;
    uint64_t admissions = 0;
    uint64_t rejections = 0;
    uint64_t evictions = 0;
    uint64_t invalidations = 0;
    double admission_rate = 0.0;
    double entropy_threshold = 0.0;
    uint32_t shifts_detected = 0;
    double avg_quality = 0.0;
    double adaptive_alpha = 0.0;
    double thompson_alpha = 0.0;
    double thompson_beta = 0.0;
    uint64_t freq_admissions = 0;
    uint64_t freq_rejections = 0;
    double p50_cost_saved = 0.0;
    double p95_cost_saved = 0.0;
    double p99_cost_saved = 0.0;
    uint64_t hard_invalidations = 0;
    uint64_t soft_invalidations = 0;
    std::array<uint64_t, 4> invalidation_depth_counts{};
    uint32_t total_resets = 0;
    double hit_rate_ema = 0.0;
    std::array<double, 5> predictor_weights{};
};

// A value, or the error text that took its place.
template <class T>
struct Outcome {
    std::optional<T> value;
    std::string error;

    explicit operator bool() const { return value.has_value(); }
};

// (score, token count) of one selected fragment; its weight is the product.
using FragmentWeight = std::pair<double, uint32_t>;

// ---- the cache ------------------------------------------------------------------------

class EgscCache {
public:
    // Quality below which a semantic candidate is never returned.
    static constexpr double kMinSemanticQuality = 0.15;

    EgscCache();
    explicit EgscCache(const EgscConfig& config);

    // The shared set of the given ids (repeats kept once). Sets with the same
    // ids that are still alive come back as the same object, so a caller may
    // build its set anew for every call.
    IdSetRef make_id_set(std::span<const std::string_view> ids);
    IdSetRef make_id_set(std::span<const std::string> ids);
    IdSetRef make_id_set(const StringSet& ids);
    // Whether the set was made by this cache (or a copy sharing its pool).
    bool holds(const IdSetRef& set) const { return set && set->pool() == pool_.get(); }

    // The key: 64-bit FNV-1a over the query's bytes, 0xFF, the budget as 4
    // bytes (least significant first), 0xFD, then each id in ascending byte
    // order followed by 0xFE.
    uint64_t exact_hash_with_budget(std::string_view query, const IdSet& ids, uint32_t budget) const;

    // Exact key first, then the near fingerprints of the LSH index in slot
    // order; counts, learns and advances the cache's turn.
    CacheLookup lookup_with_budget(std::string_view query, const IdSetRef& ids, uint32_t budget);
    // True when the key is cached afterwards (newly or already), false when
    // the admission gate or the frequency test refused it.
    bool store_with_budget(std::string_view query, const IdSetRef& ids, std::span<const FragmentWeight> weights,
                           std::string response, uint32_t response_tokens, uint32_t turn, uint32_t budget);
    // What a feedback call changed, kept so that a caller whose later steps
    // fail can take it back (undo_feedback).
    struct FeedbackUndo {
        bool applied = false;
        uint64_t key = 0;
        uint32_t successes = 0, failures = 0;
        double quality_score = 0.0;
        ThompsonGate gate;
        uint16_t region = 0;
        std::optional<uint32_t> threshold;  // none: the region had no threshold
        std::vector<KeptAt<std::unordered_map<uint16_t, uint32_t>>> kept;  // the thresholds' order
    };
    // Rates the entry under the key, if any: its quality becomes the Wilson
    // bound of its outcomes; the gate and the region's Hamming threshold
    // learn. Changes nothing when it fails; with an undo record it keeps
    // what it changed there.
    void record_feedback_with_budget(std::string_view query, const IdSetRef& ids, uint32_t budget, bool success,
                                     FeedbackUndo* undo = nullptr);
    // Puts back what the feedback recorded in undo had changed (nothing when
    // it changed nothing); the record is emptied.
    void undo_feedback(FeedbackUndo& undo) noexcept;

    // The same operations over plain id lists (a set is made first).
    CacheLookup lookup_with_budget(std::string_view query, std::span<const std::string> ids, uint32_t budget) {
        return lookup_with_budget(query, make_id_set(ids), budget);
    }
    bool store_with_budget(std::string_view query, std::span<const std::string> ids,
                           std::span<const FragmentWeight> weights, std::string response, uint32_t response_tokens,
                           uint32_t turn, uint32_t budget) {
        return store_with_budget(query, make_id_set(ids), weights, std::move(response), response_tokens, turn,
                                 budget);
    }
    void record_feedback_with_budget(std::string_view query, std::span<const std::string> ids, uint32_t budget,
                                     bool success) {
        record_feedback_with_budget(query, make_id_set(ids), budget, success);
    }

    // Lowers the quality of every entry holding changed ids, by
    // 2^(-W / its id count) with W the sum of 1 / max(depth, 1) over its
    // changed ids (an id without a depth counts as depth 1); returns the
    // number of entries lowered. Every depth given is counted in the
    // statistics.
    uint32_t invalidate_weighted(const StringSet& changed_ids, const StringMap<uint32_t>& depth_by_id);
    // invalidate_weighted in two parts, for a caller that must work out
    // everything before it changes anything: the summed weight of the
    // changed ids per set in use (changes nothing), then the lowering, which
    // allocates nothing, with the weights made since the cache last changed.
    struct InvalidationWeights {
        std::vector<double> weight;
        std::vector<uint8_t> matched;
    };
    InvalidationWeights invalidation_weights(const StringSet& changed_ids,
                                             const StringMap<uint32_t>& depth_by_id) const;
    uint32_t apply_invalidation(const InvalidationWeights& weights, const StringMap<uint32_t>& depth_by_id);
    // Removes the entries of quality below the threshold; returns how many.
    uint32_t gc(double threshold);
    // Sorts the savings list (hence not const).
    CacheStats stats();
    // The entry a full cache would give up; none when empty.
    std::optional<uint64_t> find_victim() const;
    // find_victim computed in the plainest way, every pair of entries
    // compared: the test oracle of find_victim.
    std::optional<uint64_t> find_victim_reference() const;
    // Empties the entries, the LSH tables, the slots and the learned
    // thresholds; counters, turn, sub-models and savings stay. A failure (of
    // memory) changes nothing.
    void clear();
    size_t len() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    // The snapshot as JSON text. A number that is not finite is written as
    // null; when non_finite is given it receives how many there were. The
    // writer has no failure of its own: running out of memory throws
    // std::bad_alloc, the cache unchanged.
    std::string export_cache(uint64_t* non_finite = nullptr) const;
    // Replaces the cache's state with a snapshot's; the number of entries
    // read, or "Cache deserialization failed: {}" with the cache unchanged.
    Outcome<uint64_t> import_cache(std::string_view json);

    // ---- state, for the engine's accessors and for tests ----
    const EgscConfig& config() const { return config_; }
    EgscConfig& config() { return config_; }
    const ThompsonGate& thompson_gate() const { return gate_; }
    ThompsonGate& thompson_gate() { return gate_; }
    const HitPredictor& hit_predictor() const { return predictor_; }
    HitPredictor& hit_predictor() { return predictor_; }
    const FrequencySketch& freq_sketch() const { return sketch_; }
    FrequencySketch& freq_sketch() { return sketch_; }
    const ShiftDetector& shift_detector() const { return detector_; }
    ShiftDetector& shift_detector() { return detector_; }
    const CacheCounters& counters() const { return counters_; }
    uint32_t current_turn() const { return current_turn_; }
    const std::vector<double>& savings() const { return savings_; }
    void set_cost_per_token(double cost) { gate_.cost_model.cost_per_token = cost; }

    // The entry under a key, or null; the keys in the cache's order.
    const CacheEntry* find(uint64_t key) const;
    std::vector<uint64_t> keys() const;
    // The learned Hamming threshold of a fingerprint region (top 16 bits).
    std::optional<uint32_t> adaptive_threshold(uint16_t region) const;
    const std::unordered_map<uint16_t, uint32_t>& adaptive_thresholds() const { return thresholds_; }
    // Slot number to key, the keys of removed entries included.
    std::vector<uint64_t> slot_keys() const;

private:
    // Tests reach the entries through it to set up states (qualities, hit
    // counts, turns) that the operations take long to reach.
    friend struct EgscCacheTestAccess;

    struct Slot {
        uint64_t key;
        uint64_t fingerprint;  // as filed in the LSH tables
        bool filed;            // still in the LSH tables (see compact_lsh)
    };
    // A set in use by entries, and how many use it.
    struct SetUse {
        IdSetRef set;
        uint32_t entries = 0;
    };
    struct PairHash {
        size_t operator()(const std::pair<uint64_t, uint64_t>& p) const {
            return std::hash<uint64_t>{}(p.first * 0x9e3779b97f4a7c15ULL ^ p.second);
        }
    };

    IdSetRef intern_sorted(std::vector<uint32_t> handles);
    IdSetRef adopt(const IdSetRef& ids);
    double jaccard(const IdSet& a, const IdSet& b);
    double context_entropy(std::span<const FragmentWeight> weights);
    void record_hit(CacheEntry& entry, std::string_view query, const IdSet& ids);
    void insert_entry(uint64_t key, CacheEntry entry);
    void remove_entry(size_t index);
    void add_slot(uint64_t key, uint64_t fingerprint);
    void compact_lsh();
    void retain_set(const IdSetRef& set);
    // Lets go of one use of the set; with may_rebuild the reverse map is
    // made afresh once released sets fill too much of it.
    void release_set(const IdSet& set, bool may_rebuild = true);
    void rebuild_reverse_map();
    void reset_entries();
    uint32_t nearest_distance(size_t index, size_t skip, uint32_t* count) const;
    double keep_score(size_t index) const;

    EgscConfig config_;
    lsh::LshIndex lsh_;
    std::vector<Slot> slots_;
    std::vector<double> savings_;
    // Entries densely (removal moves the last one in), with their keys, and
    // per entry its query fingerprint and exact_hash beside for fast scans.
    std::vector<uint64_t> entry_keys_;
    std::vector<CacheEntry> entries_;
    std::vector<uint64_t> entry_fps_;
    std::vector<uint64_t> entry_hashes_;
    // Per entry: the smallest fingerprint distance to another entry of a
    // different exact_hash (65 when none) and how many entries lie at it;
    // this keeps eviction's redundancy term linear per store.
    std::vector<uint8_t> nearest_;
    std::vector<uint32_t> nearest_count_;
    std::unordered_map<uint64_t, uint32_t> index_of_;
    std::unordered_map<uint16_t, uint32_t> thresholds_;
    ThompsonGate gate_;
    HitPredictor predictor_;
    FrequencySketch sketch_;
    ShiftDetector detector_;
    CacheCounters counters_;
    uint32_t current_turn_ = 0;
    // Slots of removed keys taken out of the LSH tables, by key: filed again
    // when the key is stored again, so that they lead to it as before.
    std::unordered_map<uint64_t, std::vector<uint32_t>> unfiled_;
    size_t filed_slots_ = 0;

    // Id sets.
    std::shared_ptr<IdPool> pool_;
    std::unordered_map<uint64_t, std::vector<std::weak_ptr<const IdSet>>> registry_;  // by content hash
    size_t registry_size_ = 0;
    size_t registry_sweep_at_ = 64;
    std::unordered_map<uint64_t, uint32_t> set_slot_;  // set serial -> index in set_uses_
    std::vector<SetUse> set_uses_;                     // released ones hold no set
    // The reverse map: per pool handle the head of a list, in list_nodes_,
    // of the sets in use (indices in set_uses_) that hold the id.
    struct ListNode {
        uint32_t set;
        uint32_t next;
    };
    std::vector<uint32_t> list_heads_;
    std::vector<ListNode> list_nodes_;
    size_t live_set_ids_ = 0;                          // ids of the sets in use, summed
    size_t dead_set_ids_ = 0;                          // ids of released sets still listed
    std::unordered_map<std::pair<uint64_t, uint64_t>, double, PairHash> jaccard_memo_;
    std::vector<uint32_t> marks_;  // per pool handle, for intersections
    uint32_t mark_ = 0;
};

// ---- the snapshot ---------------------------------------------------------------------

// The persistent state of a cache as its JSON text holds it.
struct CacheSnapshot {
    std::vector<std::pair<uint64_t, CacheEntryRecord>> entries;  // slot order on import
    ThompsonGate thompson_gate;
    HitPredictor hit_predictor;
    FrequencySketch freq_sketch;
    ShiftDetector shift_detector;
    EgscConfig config;
    std::vector<std::pair<uint16_t, uint32_t>> adaptive_thresholds;
    uint32_t current_turn = 0;
    CacheCounters counters;
};

void write_cache_snapshot(json::Writer& w, const CacheSnapshot& snapshot);
// Reads one whole text (nothing but white space after the object); throws
// json::ParseError.
CacheSnapshot read_cache_snapshot(std::string_view text);

}  // namespace corvane::cache
