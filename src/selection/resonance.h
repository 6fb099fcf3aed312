// Pair resonance: a learned strength for unordered pairs of fragments that
// were selected together, raised or lowered by each outcome's reward and
// decayed every turn, turned into a bonus for candidates during scoring.
// Beside it: the capture-recapture coverage estimate of a selection and the
// grouping of near-duplicate fragments by fingerprint distance.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/kept_order.h"
#include "base/string_map.h"

namespace corvane {

// An unordered pair of fragment ids: `a` is the smaller one in byte-wise
// order (a proper prefix is smaller), `b` the larger; equal ids give (x, x).
struct PairKey {
    std::string a;
    std::string b;

    PairKey() = default;
    PairKey(std::string_view x, std::string_view y);

    // The text before the first "::" and the text after it, ordered; none
    // when the text holds no "::".
    static std::optional<PairKey> from_key_string(std::string_view text);

    // Whether an id can take part in a pair. The key "a::b" is read back by
    // splitting at its first "::", which gives the same two ids exactly when
    // the first does not hold "::" and does not end in ':'. An id that holds
    // "::" or ends in ':' (feedback takes any id from the host) therefore
    // takes part in no pair: its pairs are never learned, and a stored pair
    // key that would name one is skipped on reading. Every other id keeps
    // the plain "a::b" form.
    static bool pairable(std::string_view id);

    // "a::b".
    std::string to_key_string() const;

    bool operator==(const PairKey&) const = default;
};

// A pair looked up without building its key: the two ids already ordered.
struct PairKeyView {
    std::string_view a;
    std::string_view b;
    PairKeyView(std::string_view x, std::string_view y);
};

struct PairKeyHash {
    using is_transparent = void;
    size_t operator()(const PairKey& k) const { return hash(k.a, k.b); }
    size_t operator()(const PairKeyView& k) const { return hash(k.a, k.b); }
    static size_t hash(std::string_view a, std::string_view b);
};

struct PairKeyEqual {
    using is_transparent = void;
    template <class L, class R>
    bool operator()(const L& l, const R& r) const {
        return l.a == r.a && l.b == r.b;
    }
};

// What is known about one pair.
struct ResonanceEntry {
    double strength = 0.0;          // accumulated reward; may be negative
    uint32_t last_update_turn = 0;  // turn of the last outcome that touched it
    uint32_t co_selections = 0;     // outcomes that selected both (wraps)

    bool operator==(const ResonanceEntry&) const = default;
};

// One row of top_pairs.
struct ResonancePair {
    std::string a;
    std::string b;
    double strength = 0.0;
    uint32_t co_selections = 0;

    bool operator==(const ResonancePair&) const = default;
};

class ResonanceMatrix {
public:
    struct Slot;
    using PairMap = std::unordered_map<PairKey, Slot, PairKeyHash, PairKeyEqual>;
    using Node = std::pair<const PairKey, Slot>;

    // A pair's entry with its place in the update order (kept by the matrix).
    struct Slot : ResonanceEntry {
        Node* older = nullptr;
        Node* newer = nullptr;
        uint32_t number_a = 0;  // the ids' numbers in the partner lists
        uint32_t number_b = 0;
        uint32_t at_a = 0;      // the pair's places in those lists
        uint32_t at_b = 0;
        explicit Slot(const ResonanceEntry& e = {}) : ResonanceEntry(e) {}
        // A pair of an id with itself: one partner list, one edge.
        bool self() const { return number_a == number_b && at_a == at_b; }
        bool operator==(const Slot& o) const {
            return static_cast<const ResonanceEntry&>(*this) == static_cast<const ResonanceEntry&>(o);
        }
    };

    double eta = 0.1;         // strength change per unit of reward
    double decay_rate = 0.98; // factor applied to every strength each turn
    uint64_t max_pairs = 10000;  // size above which an outcome evicts one pair

    ResonanceMatrix() = default;
    ResonanceMatrix(const ResonanceMatrix& o);
    ResonanceMatrix& operator=(const ResonanceMatrix& o);
    ResonanceMatrix(ResonanceMatrix&& o) noexcept;
    ResonanceMatrix& operator=(ResonanceMatrix&& o) noexcept;

    const PairMap& pairs() const { return pairs_; }
    size_t size() const { return pairs_.size(); }
    // The entry of the pair of x and y (either order), or null.
    const ResonanceEntry* find(std::string_view x, std::string_view y) const;
    // Inserts the pair or replaces its entry.
    void set_pair(PairKey key, const ResonanceEntry& entry);
    // Replaces every pair by the given ones; of two naming the same pair the
    // later wins.
    void assign_pairs(std::vector<std::pair<PairKey, ResonanceEntry>> entries);

    // What an outcome changed, kept so that a caller whose later steps fail
    // can take it back (undo); finish ends the outcome. Pointers name map
    // nodes, which never move.
    struct Undo {
        struct Touch {
            Node* pair = nullptr;
            ResonanceEntry before;
            Node* older = nullptr;  // its neighbours in the update order before it moved
            Node* newer = nullptr;
            bool added = false;
            bool moved = false;
        };
        // The place the evicted pair left in one partner list.
        struct Side {
            uint32_t number = 0;
            uint32_t at = 0;
            bool emptied = false;  // the list emptied: its id's number was given up
            StringMap<uint32_t>::node_type id_node;
        };
        bool active = false;
        std::vector<Touch> touches;
        // The evicted pair, out of the update order and the partner lists
        // but left in the map until finish: taken out and put back, a node
        // would go to the front of its bucket, changing the map's order.
        Node* evicted = nullptr;
        Node* evicted_newer = nullptr;
        Side sides[2];
        size_t side_count = 0;
        // The map of pairs when a new pair may rehash it, with the number
        // of touches before.
        std::vector<KeptAt<PairMap>> kept;
    };

    // For every index pair i < j of ids (repeats not collapsed, an id
    // repeated pairs with itself) whose ids are both pairable:
    // co_selections += 1, last_update_turn = turn, strength += eta * reward.
    // Then, when more than max_pairs pairs are held, removes one pair of the
    // smallest last_update_turn (which one among equals is unspecified, as
    // the map's order is). Fewer than 2 ids do nothing, and so does an
    // outcome that would take a strength out of the finite range. A failure
    // (of memory) changes nothing. With an undo record the changes are kept
    // there until undo or finish.
    void record_outcome(std::span<const std::string> ids, uint32_t turn, double reward, Undo* undo = nullptr);
    // Takes back the outcome recorded in undo; the record is emptied.
    void undo(Undo& undo) noexcept;
    // Takes the evicted pair out of the map and lets go of what undo kept;
    // the record is emptied.
    void finish(Undo& undo) noexcept;

    // Mean of the strengths of the known pairs (candidate, s), s in
    // selected, each weighted by 1 - 1 / (co_selections + 1); 0 when none
    // is known.
    double resonance_bonus(std::string_view candidate, std::span<const std::string> selected) const;

    // resonance_bonus of every id that has a known pair with a selected id,
    // in one walk over the selected ids' pairs (bit for bit the same values);
    // every other id's bonus is 0 and has no entry.
    StringMap<double> resonance_bonuses(std::span<const std::string> selected) const;

    // Mean |strength|; 0 when empty.
    double mean_strength() const;

    // Up to k pairs by |strength|, largest first (stable over map order).
    std::vector<ResonancePair> top_pairs(size_t k) const;

    // Multiplies every strength by decay_rate, then removes the pairs whose
    // |strength| is not above 0.001 (NaN included).
    void decay();

    // Same pairs and parameters.
    bool operator==(const ResonanceMatrix& o) const {
        return eta == o.eta && decay_rate == o.decay_rate && max_pairs == o.max_pairs && pairs_ == o.pairs_;
    }

private:
    // Inserts a pair that is not held; a failure leaves the matrix as it was.
    Node& insert_new(PairKey key, const ResonanceEntry& entry);
    void erase(PairMap::iterator it);
    // Takes the least recently updated pair out, keeping it and its places
    // in undo.
    void evict_oldest(Undo& undo);
    // Update order: a list from the least to the most recently updated pair,
    // sorted by last_update_turn.
    void unlink(Node& n);
    void link_by_turn(Node& n);
    void link_between(Node& n, Node* older, Node* newer);
    // Rebuilds the update order and the partner lists from the pairs alone.
    void rebuild_indexes();

    // Partner lists: every id of a pair has a number, and the list under
    // that number holds the pairs it takes part in (a pair of an id with
    // itself once). Numbers of ids without pairs are reused. The map of
    // numbers is only looked up, never walked, so its order shows nowhere
    // and an outcome taken back need not keep it.
    // Each pair in a list carries a copy of its strength and count, so the
    // bonuses of a whole store read one contiguous list per selected id.
    struct Edge {
        Node* pair = nullptr;
        uint32_t other = 0;          // the number of the pair's other id
        uint32_t co_selections = 0;
        double strength = 0.0;
    };
    struct Partners {
        const std::string* id = nullptr;  // the key in numbers_
        std::vector<Edge> pairs;
    };
    // The number of an id, given a new one (a free one, or a new list)
    // when it has none; a failure changes nothing.
    struct NumberClaim {
        uint32_t number = 0;
        bool created = false;
        bool reused = false;  // taken from free_numbers_
    };
    NumberClaim claim_number(const std::string& id);
    // Gives back a number claimed just before (the latest claim first).
    void release_number(const NumberClaim& claim) noexcept;
    // Appends the pair to the list of the number; room must be there.
    void attach(Node& n, bool side_a, uint32_t number) noexcept;
    void add_partner(Node& n, bool side_a);
    void add_other_side(Node& n);
    void drop_partner(Node& n, bool side_a);
    // drop_partner keeping what undo needs to put the pair back.
    void detach_partner(Node& n, bool side_a, Undo::Side& side) noexcept;
    void reattach_partner(Node& n, bool side_a, Undo::Side& side) noexcept;
    // The pair's place in the list on one side, after the list's last pair
    // moved into `at`.
    void moved_to(Node& moved, uint32_t number, uint32_t at) noexcept;
    // Copies the pair's strength and count into its edges.
    void sync_edges(const Node& n);

    PairMap pairs_;
    Node* oldest_ = nullptr;
    Node* newest_ = nullptr;
    StringMap<uint32_t> numbers_;
    std::vector<Partners> partners_;
    std::vector<uint32_t> free_numbers_;
};

// JSON form: {"pairs":{"a::b":{"strength":..,"last_update_turn":..,
// "co_selections":..},..},"eta":..,"decay_rate":..,"max_pairs":..}.
void write_resonance_matrix(json::Writer& w, const ResonanceMatrix& m);
// Reads the object or array form; every key required. A pair key without
// "::" fails with "invalid pair key: {key}"; a key naming an id that cannot
// take part in a pair (PairKey::pairable) is skipped; two members naming one
// pair keep the later one.
ResonanceMatrix read_resonance_matrix(json::Reader& rd);

namespace resonance {

// Capture-recapture estimate of how much of the relevant context was seen.
struct CoverageEstimate {
    std::string risk;              // "unknown", "low", "medium" or "high"
    double coverage = 0.0;         // [0, 1]
    double estimated_missing = 0.0;
    double confidence = 0.0;       // [0, 1]

    bool operator==(const CoverageEstimate&) const = default;
};

// Chapman's bias-corrected Lincoln-Petersen estimate with its variance.
CoverageEstimate estimate_coverage(uint64_t observed, uint64_t first_sample, uint64_t second_sample,
                                   uint64_t overlap);

// One fragment offered for consolidation.
struct ConsolidationCandidate {
    std::string fragment_id;
    uint64_t simhash = 0;
    double value = 0.0;      // learned feedback value
    bool is_pinned = false;
    uint32_t token_count = 0;
};

// One group of near-duplicates.
struct ConsolidationResult {
    std::string keep_id;
    std::vector<std::string> merge_ids;  // in candidate order
    uint32_t tokens_saved = 0;           // their token counts summed

    bool operator==(const ConsolidationResult&) const = default;
};

// Greedy groups: each unused, unpinned seed in order gathers the later
// unused, unpinned candidates within max_distance bits of its own
// fingerprint. The keeper has the highest value, then the fewer tokens, then
// the later position. Groups in the order of their seeds.
std::vector<ConsolidationResult> find_consolidation_groups(std::span<const ConsolidationCandidate> candidates,
                                                           uint32_t max_distance);

}  // namespace resonance

}  // namespace corvane
