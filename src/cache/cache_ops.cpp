// The cache's operations: lookup, store with admission and eviction,
// feedback, weighted invalidation, garbage collection, statistics, clear.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/finite.h"
#include "cache/cache.h"
#include "signals/dedup.h"
#include "signals/entropy.h"

namespace corvane::cache {

namespace {

// One past the largest Hamming distance between two 64-bit fingerprints (0..64), so it marks an
// entry with no neighbour, loses to every real distance in the nearest-neighbour updates, and
// still fits the uint8_t kept in nearest_.
constexpr uint8_t kNoNeighbour = 65;

// A not-a-number x comes out as lo, since fmax prefers the number: clamp(NaN, 0, 1) is 0.
double clamp(double x, double lo, double hi) { return std::fmin(std::fmax(x, lo), hi); }

// std::fmax without the library call (the larger value; a number over not
// a number): the victim search runs it three times per entry.
inline double max_number(double a, double b) { return (a >= b || b != b) ? a : b; }

// cos(pi d / 64) for d = 0..64.
const std::array<double, 65>& cosine_table() {
    // Built on the first call only; a function-local static is initialised once, even with
    // concurrent callers.
    static const std::array<double, 65> table = [] {
        std::array<double, 65> t{};
        for (size_t d = 0; d <= 64; ++d) t[d] = std::cos(std::numbers::pi * static_cast<double>(d) / 64.0);
        return t;
    }();
    return table;
}

// Cosine similarity of two fingerprints from their Hamming distance, floored at zero: distance 0
// gives 1, 16 gives about 0.707, and 32 or more gives 0. kNoNeighbour is tested first because the
// table covers only indices 0..64.
double redundancy(uint8_t nearest) {
    return nearest == kNoNeighbour ? 0.0 : std::fmax(cosine_table()[nearest], 0.0);
}

// exp(-0.02 age) for the common small ages, computed once: a victim search
// scores every entry, and the exponential would be most of its cost.
constexpr size_t kAgeTable = 4096;
// Expects an age of zero or more, which keep_score ensures. Example: age 50 reads table[50] =
// exp(-1), about 0.368; age 5000 is past the table and is computed directly.
double age_decay(int64_t age) {
    static const std::array<double, kAgeTable> table = [] {
        std::array<double, kAgeTable> t{};
        for (size_t a = 0; a < kAgeTable; ++a) t[a] = std::exp(-0.02 * static_cast<double>(a));
        return t;
    }();
    return age < static_cast<int64_t>(kAgeTable) ? table[static_cast<size_t>(age)]
                                                 : std::exp(-0.02 * static_cast<double>(age));
}

// 0.5 to the power of the cascade count, capped at four halvings: the same values
// find_victim_reference gets from std::pow.
constexpr double kCascadeFactor[5] = {1.0, 0.5, 0.25, 0.125, 0.0625};

// Natural log of the id count, scaled by 1/5 as a predictor feature: 0 or 1 id give 0, and 20 ids
// give about 0.6.
double ln_ids_feature(size_t n) { return n == 0 ? 0.0 : std::fmax(std::log(static_cast<double>(n)), 0.0) / 5.0; }

}  // namespace

EgscCache::EgscCache() : EgscCache(EgscConfig{}) {}

// Entries live in parallel vectors indexed by position (entries_, entry_keys_, entry_fps_,
// entry_hashes_, nearest_, nearest_count_), and index_of_ maps a key to that position. slots_
// records every key and fingerprint filed in the LSH tables.
EgscCache::EgscCache(const EgscConfig& config)
    : config_(config), lsh_(lsh::build_lsh_tables()), pool_(std::make_shared<IdPool>()) {
    slots_.reserve(1024);
    index_of_.reserve(1024);
}

// ---- entries ----------------------------------------------------------------------------

const CacheEntry* EgscCache::find(uint64_t key) const {
    // The pointer is into entries_, so it stays meaningful only until the next store, removal or
    // clear moves or drops entries.
    auto it = index_of_.find(key);
    return it == index_of_.end() ? nullptr : &entries_[it->second];
}

// A copy in position order; removals reshuffle that order by moving the last entry into the gap.
std::vector<uint64_t> EgscCache::keys() const { return entry_keys_; }

// Regions are the top 16 bits of a query's simhash. A region has a value only once feedback has
// touched it; otherwise lookups use the configured initial threshold.
std::optional<uint32_t> EgscCache::adaptive_threshold(uint16_t region) const {
    auto it = thresholds_.find(region);
    if (it == thresholds_.end()) return std::nullopt;
    return it->second;
}

// Includes slots whose key has since been removed, because slots are dropped only when all entries
// are reset.
std::vector<uint64_t> EgscCache::slot_keys() const {
    std::vector<uint64_t> out;
    out.reserve(slots_.size());
    for (const Slot& s : slots_) out.push_back(s.key);
    return out;
}

// Scans every entry for the smallest Hamming distance to the one at index, and returns through
// count how many entries share it. With no candidate it returns kNoNeighbour and a count of zero.
// skip lets remove_entry leave out the entry it is about to drop while that entry is still in the
// vectors.
uint32_t EgscCache::nearest_distance(size_t index, size_t skip, uint32_t* count) const {
    uint32_t best = kNoNeighbour;
    uint32_t n = 0;
    uint64_t fp = entry_fps_[index];
    uint64_t own = entry_hashes_[index];
    for (size_t j = 0; j < entries_.size(); ++j) {
        // Entries with the same exact hash are never counted as neighbours, here or in
        // insert_entry and remove_entry, so all three agree on what nearest_ holds.
        if (j == index || j == skip || entry_hashes_[j] == own) continue;
        uint32_t d = dedup::hamming_distance(fp, entry_fps_[j]);
        if (d < best) {
            best = d;
            n = 1;
        } else if (d == best) {
            ++n;
        }
    }
    *count = n;
    return best;
}

// Appends the entry to every parallel vector, then keeps nearest_ and nearest_count_ exact in one
// pass. The same loop finds the newcomer's nearest distance and tie count and lowers or ties each
// older entry's record.
void EgscCache::insert_entry(uint64_t key, CacheEntry entry) {
    // The fragment set is retained for as long as the entry lives; remove_entry and reset_entries
    // release it.
    retain_set(entry.fragment_ids);
    size_t i = entries_.size();
    entry_keys_.push_back(key);
    entry_fps_.push_back(entry.query_simhash);
    entry_hashes_.push_back(entry.exact_hash);
    entries_.push_back(std::move(entry));
    index_of_[key] = static_cast<uint32_t>(i);
    // The new entry is the nearest neighbour of some others.
    uint32_t best = kNoNeighbour, count = 0;
    uint64_t fp = entry_fps_[i], own = entry_hashes_[i];
    for (size_t j = 0; j < i; ++j) {
        if (entry_hashes_[j] == own) continue;
        uint32_t d = dedup::hamming_distance(fp, entry_fps_[j]);
        if (d < best) {
            best = d;
            count = 1;
        } else if (d == best) {
            ++count;
        }
        // Example: an older entry with nearest_ 5 and count 2 goes to count 3 if the newcomer is
        // at distance 5, becomes distance 3 with count 1 if it is at 3, and is unchanged if it is
        // at 7.
        if (d < nearest_[j]) {
            nearest_[j] = static_cast<uint8_t>(d);
            nearest_count_[j] = 1;
        } else if (d == nearest_[j]) {
            ++nearest_count_[j];
        }
    }
    // Pushed after the loop, which reads nearest_ only for older entries. 65 is stored when no
    // other entry qualifies.
    nearest_.push_back(static_cast<uint8_t>(best));
    nearest_count_.push_back(count);
}

// Undoes insert_entry in an order that matters. Neighbour records are repaired while the removed
// entry's fingerprint and index are still valid. Then its set and key are dropped, and the last
// row moves into its place so the vectors stay dense.
void EgscCache::remove_entry(size_t index) {
    uint64_t fp = entry_fps_[index], own = entry_hashes_[index];
    for (size_t j = 0; j < entries_.size(); ++j) {
        if (j == index || entry_hashes_[j] == own) continue;
        uint32_t d = dedup::hamming_distance(fp, entry_fps_[j]);
        // Only entries that counted the removed one among their nearest need work. Their tie count
        // drops, and a full rescan runs only when it reaches zero. Example: nearest_ 3 with count
        // 2 falls to count 1 with no rescan; a second removal at distance 3 triggers the rescan.
        if (d != nearest_[j]) continue;
        if (--nearest_count_[j] == 0) {
            uint32_t count = 0;
            // The rescan passes index as skip, because the removed entry is still in the vectors
            // at this point.
            nearest_[j] = static_cast<uint8_t>(nearest_distance(j, index, &count));
            nearest_count_[j] = count;
        }
    }
    release_set(*entries_[index].fragment_ids);
    index_of_.erase(entry_keys_[index]);
    size_t last = entries_.size() - 1;
    // The moved row's nearest record stays correct, since only its position changes; index_of_ is
    // pointed at the new position.
    if (index != last) {
        entry_keys_[index] = entry_keys_[last];
        entries_[index] = std::move(entries_[last]);
        entry_fps_[index] = entry_fps_[last];
        entry_hashes_[index] = entry_hashes_[last];
        nearest_[index] = nearest_[last];
        nearest_count_[index] = nearest_count_[last];
        index_of_[entry_keys_[index]] = static_cast<uint32_t>(index);
    }
    entry_keys_.pop_back();
    entries_.pop_back();
    entry_fps_.pop_back();
    entry_hashes_.pop_back();
    nearest_.pop_back();
    nearest_count_.pop_back();
}

// Slots are append-only, and a slot's number is what the LSH tables store. A key stored again
// after removal gets another slot, so one key can own several.
void EgscCache::add_slot(uint64_t key, uint64_t fingerprint) {
    // Slots of this key taken out of the tables while it was gone lead to it
    // again.
    if (auto it = unfiled_.find(key); it != unfiled_.end()) {
        for (uint32_t s : it->second) {
            slots_[s].filed = true;
            lsh_.insert(slots_[s].fingerprint, s);
            ++filed_slots_;
        }
        unfiled_.erase(it);
    }
    uint64_t slot = slots_.size();
    slots_.push_back(Slot{key, fingerprint, true});
    lsh_.insert(fingerprint, slot);
    ++filed_slots_;
    // Rebuilds when filed slots outgrow the live entries. With 100 entries, the rebuild runs once
    // the filed count reaches 1225.
    if (filed_slots_ > 2 * entries_.size() + 1024) compact_lsh();
}

// Rebuilds the tables from slots_ in slot order. A filed slot whose key is present goes back in,
// and one whose key is gone moves to unfiled_ under its key. Slots already unfiled stay there, and
// filed_slots_ ends as the count now in the tables.
void EgscCache::compact_lsh() {
    // Lookups skip slots whose key is gone; taking them out of the tables
    // keeps the candidate lists short without changing any result, since
    // add_slot files them again should their key come back.
    lsh_.clear();
    filed_slots_ = 0;
    for (uint32_t s = 0; s < slots_.size(); ++s) {
        Slot& slot = slots_[s];
        if (!slot.filed) continue;
        if (index_of_.contains(slot.key)) {
            lsh_.insert(slot.fingerprint, s);
            ++filed_slots_;
        } else {
            slot.filed = false;
            unfiled_[slot.key].push_back(s);
        }
    }
}

// Drops every entry and slot but keeps the per-region thresholds and all counters and learned
// state; slot numbering restarts at zero.
void EgscCache::reset_entries() {
    // The reverse map is made afresh at the end, over no set in use: with
    // its room made first, nothing after can fail.
    list_heads_.reserve(pool_->table.size());
    // Releases each entry's set, balancing the retain in insert_entry.
    for (const CacheEntry& e : entries_) release_set(*e.fragment_ids, false);
    entries_.clear();
    entry_keys_.clear();
    entry_fps_.clear();
    entry_hashes_.clear();
    nearest_.clear();
    nearest_count_.clear();
    index_of_.clear();
    // The tables go with the slots, because slot numbers from before would point at slots a later
    // store reuses.
    lsh_.clear();
    slots_.clear();
    unfiled_.clear();
    filed_slots_ = 0;
    rebuild_reverse_map();
}

// Like reset_entries, but also forgets the per-region thresholds, so every region goes back to the
// configured initial threshold. Counters, gate, sketch, detector, predictor and savings are kept.
void EgscCache::clear() {
    reset_entries();
    thresholds_.clear();
}

// ---- lookup ---------------------------------------------------------------------------

void EgscCache::record_hit(CacheEntry& e, std::string_view query, const IdSet& ids) {
    // Used by both exact and semantic hits. Besides the entry's count, recency and saved tokens,
    // each hit adds one price sample to savings_ for the percentiles in stats. It also gives the
    // detector and predictor a positive outcome.
    e.hit_count += 1;
    e.last_hit_at = current_turn_;
    e.tokens_saved += e.response_tokens;
    counters_.total_tokens_saved += e.response_tokens;
    savings_.push_back(gate_.cost_model.cost_per_token * static_cast<double>(e.response_tokens));
    gate_.observe_outcome();
    detector_.observe(true);
    // Features are scaled to roughly unit range: entropy by 6, log id count by 5 inside
    // ln_ids_feature, query bytes by 500 and response tokens by 2000.
    predictor_.update({e.context_entropy / 6.0, ln_ids_feature(ids.size()), static_cast<double>(query.size()) / 500.0,
                       static_cast<double>(e.response_tokens) / 2000.0},
                      true);
}

// Tries the exact key first, then semantic candidates from the LSH tables; on a miss it reacts to
// a detected shift. The key covers query, id set and budget, so the same query under another
// budget never hits exactly.
CacheLookup EgscCache::lookup_with_budget(std::string_view query, const IdSetRef& ids_ref, uint32_t budget) {
    IdSetRef ids = adopt(ids_ref);
    counters_.total_lookups += 1;
    // Each lookup advances the turn that ages entries in keep_score; store_with_budget sets the
    // turn from its argument instead.
    current_turn_ += 1;
    uint64_t key = exact_hash_with_budget(query, *ids, budget);
    // Counted on lookup as well as on store, so the frequency check in store_with_budget also sees
    // how often a key was asked for.
    sketch_.increment(key);

    CacheLookup out;
    if (auto it = index_of_.find(key); it != index_of_.end()) {
        CacheEntry& e = entries_[it->second];
        record_hit(e, query, *ids);
        counters_.exact_hits += 1;
        out.kind = CacheLookup::Kind::ExactHit;
        out.response = e.response;
        out.response_tokens = e.response_tokens;
        return out;
    }

    uint64_t f = dedup::simhash(query);
    uint32_t threshold = config_.initial_hamming_threshold;
    if (auto it = thresholds_.find(static_cast<uint16_t>(f >> 48)); it != thresholds_.end()) threshold = it->second;
    // The first candidate that passes every check wins, in the order the tables return them, which
    // need not be the closest.
    for (uint64_t slot : lsh_.query(f)) {
        // The tables can name slots whose key was removed. Those are skipped here, and only
        // compact_lsh takes them out.
        if (slot >= slots_.size()) continue;
        auto it = index_of_.find(slots_[slot].key);
        if (it == index_of_.end()) continue;
        CacheEntry& e = entries_[it->second];
        uint32_t h = dedup::hamming_distance(f, e.query_simhash);
        if (h > threshold) continue;
        // Only an entry stored with exactly this budget may answer.
        if (e.effective_budget != budget) continue;
        double j = jaccard(*ids, *e.fragment_ids);
        if (j < config_.min_jaccard) continue;
        // An entry whose feedback pulled its quality below kMinSemanticQuality can still hit
        // exactly, but never semantically.
        if (e.quality_score < kMinSemanticQuality) continue;
        record_hit(e, query, *ids);
        counters_.semantic_hits += 1;
        out.kind = CacheLookup::Kind::SemanticHit;
        out.response = e.response;
        out.response_tokens = e.response_tokens;
        out.jaccard = j;
        out.hamming = h;
        return out;
    }

    counters_.misses += 1;
    // A soft shift halves the sketch and the gate's success and failure counts. That keeps their
    // mean but widens their spread: 10 and 4 become 5 and 2, the mean stays 5/7, and the variance
    // rises from about 0.0136 to 0.0255. A hard shift empties the sketch and sets both counts to
    // 2.
    switch (detector_.observe(false)) {
        case ShiftDetector::Shift::Soft:
            sketch_.halve();
            gate_.alpha_succ *= 0.5;
            gate_.beta_fail *= 0.5;
            break;
        case ShiftDetector::Shift::Hard:
            sketch_.reset();
            gate_.alpha_succ = 2.0;
            gate_.beta_fail = 2.0;
            break;
        case ShiftDetector::Shift::None:
            break;
    }
    // Same features as in record_hit, with zeros where an entry would supply the entropy and the
    // token count.
    predictor_.update({0.0, ln_ids_feature(ids->size()), static_cast<double>(query.size()) / 500.0, 0.0}, false);
    return out;
}

// ---- store ----------------------------------------------------------------------------

double EgscCache::context_entropy(std::span<const FragmentWeight> weights) {
    // Entropy of the products first × second; no weights give zero. Up to 20 weights use the Rényi
    // entropy at the gate's adaptive order, while more weights use the order-2 entropy from
    // running sums, so the order differs between the two paths.
    size_t n = weights.size();
    if (n == 0) return 0.0;
    // Weights, sums and the entropy stay finite also for huge scores: the
    // entry and the sketch are written to the snapshot.
    if (n <= 20) {
        // The fixed stack array of 20 is why the short path stops at 20 weights.
        std::array<double, 20> w{};
        double largest = 0.0;
        for (size_t i = 0; i < n; ++i) {
            w[i] = held_finite(weights[i].first * static_cast<double>(weights[i].second));
            if (w[i] > largest) largest = w[i];
        }
        std::span<const double> ws(w.data(), n);
        double h = entropy::renyi_entropy_alpha(ws, gate_.adaptive_alpha.alpha);
        if (!std::isfinite(h)) {
            // Weights whose total overflows: the same shares, scaled down.
            for (size_t i = 0; i < n; ++i) w[i] /= largest;
            h = entropy::renyi_entropy_alpha(ws, gate_.adaptive_alpha.alpha);
        }
        // A result that is still not finite counts as zero entropy.
        return std::isfinite(h) ? h : 0.0;
    }
    // The running sums live in gate_.sketch and are overwritten on each call. Products that are
    // not positive, or not a number, are skipped.
    EntropySketch& s = gate_.sketch;
    s = EntropySketch{};
    for (const FragmentWeight& p : weights) {
        double w = held_finite(p.first * static_cast<double>(p.second));
        if (!(w > 0.0)) continue;
        s.count += 1;
        s.sum = add_held(s.sum, w);
        s.sum_sq = add_held(s.sum_sq, held_finite(w * w));
    }
    if (s.count < 2 || s.sum <= 0.0 || s.sum_sq <= 0.0) return 0.0;
    // log2(sum² / sum of squares) is the order-2 entropy of the normalised weights: 25 equal
    // weights give log2 25, about 4.64.
    return 2.0 * std::log2(s.sum) - std::log2(s.sum_sq);
}

// Returns true when the key has an entry afterwards, and false when admission turns the response
// away. A key already present is left untouched and not counted again. Otherwise the entropy gate
// runs, then eviction with a frequency check, then the insert.
bool EgscCache::store_with_budget(std::string_view query, const IdSetRef& ids_ref,
                                  std::span<const FragmentWeight> weights, std::string response,
                                  uint32_t response_tokens, uint32_t turn, uint32_t budget) {
    IdSetRef ids = adopt(ids_ref);
    current_turn_ = turn;
    uint64_t key = exact_hash_with_budget(query, *ids, budget);
    if (index_of_.contains(key)) return true;
    uint64_t f = dedup::simhash(query);

    sketch_.increment(key);
    // The newcomer's frequency estimate, taken before the eviction step compares it with the
    // victim's.
    uint8_t n_new = sketch_.estimate(key);

    std::optional<double> entropy;
    if (config_.enable_entropy_gate) {
        gate_.total_decisions += 1;
        entropy = context_entropy(weights);
        double n = static_cast<double>(weights.size());
        // Entropy divided by its maximum for n weights, log2 n. Under two weights that divisor
        // would be zero, so e is 0. Example: 8 weights with entropy 1.5 give e = 1.5 / 3 = 0.5.
        double e = weights.size() >= 2 ? clamp(*entropy / std::log2(n), 0.0, 2.0) : 0.0;
        double a = gate_.alpha_succ, b = gate_.beta_fail;
        // m and v are the mean and variance of a Beta(a, b) over past outcomes, and u adds one
        // standard deviation per unit of e. Example: a = b = 2 gives m = 0.5 and v = 0.05, so e =
        // 1 makes u about 0.724.
        double m = a / (a + b);
        double v = a * b / ((a + b) * (a + b) * (a + b + 1.0));
        double u = clamp(m + std::sqrt(v) * e, 0.0, 1.0);
        const CostModel& c = gate_.cost_model;
        // Expected worth of keeping the response: the price of its tokens plus the saved latency
        // in seconds, weighted by m, minus the per-entry memory cost, clamped to 0..1.
        double w = clamp(m * (c.cost_per_token * static_cast<double>(response_tokens) + c.latency_saved_ms * 0.001) -
                             c.memory_cost_per_entry,
                         0.0, 1.0);
        // Written as a negation so that a not-a-number score rejects. With u = 0.724 and w = 0,
        // 0.6u is about 0.434 and the response is admitted. With e = 0, u = 0.5 scores 0.3, so w
        // must exceed 0.125.
        if (!(0.6 * u + 0.4 * w > 0.35)) {
            counters_.total_rejections += 1;
            return false;
        }
        gate_.total_admitted += 1;
    }

    if (entries_.size() >= config_.max_entries) {
        if (std::optional<uint64_t> victim = find_victim()) {
            // Under submodular eviction, a newcomer seen fewer times than the victim is turned
            // away and the victim stays.
            if (config_.enable_submodular_eviction && n_new < sketch_.estimate(*victim)) {
                counters_.freq_rejections += 1;
                counters_.total_rejections += 1;
                return false;
            }
            // The victim's key comes from entry_keys_, so at() finds it.
            remove_entry(index_of_.at(*victim));
            counters_.total_evictions += 1;
            if (config_.enable_submodular_eviction) counters_.freq_admissions += 1;
        }
    }

    CacheEntry entry;
    entry.exact_hash = key;
    entry.query_simhash = f;
    entry.fragment_ids = ids;
    entry.effective_budget = budget;
    entry.response = std::move(response);
    entry.response_tokens = response_tokens;
    // The gate's computation when it ran: the rule gives the same value again.
    entry.context_entropy = entropy ? *entropy : context_entropy(weights);
    // A neutral start; the first feedback replaces it with a Wilson bound.
    entry.quality_score = 0.5;
    entry.created_at = turn;
    entry.last_hit_at = turn;
    // Example: 2000 tokens give 20, which acts as a floor under the value term in keep_score.
    entry.recompute_cost = static_cast<double>(response_tokens) * 0.01;
    // The entry goes in before its slot, because add_slot may compact the tables and compaction
    // keeps only slots whose key is already in index_of_.
    insert_entry(key, std::move(entry));
    add_slot(key, f);
    counters_.total_admissions += 1;
    return true;
}

// ---- eviction -------------------------------------------------------------------------

double EgscCache::keep_score(size_t index) const {
    // Eviction priority: the lowest score is evicted. Example: quality 0.5, age 0, no hits, value
    // 2 and no neighbour give 0.5 × 1 × 3.2 = 1.6, and two cascades cut that to 0.4.
    const CacheEntry& e = entries_[index];
    const CostModel& c = gate_.cost_model;
    double q = e.quality_score;
    // Age counts from the later of creation and last hit; a current turn before that point is
    // treated as age 0.
    int64_t age = static_cast<int64_t>(current_turn_) - std::max<int64_t>(e.created_at, e.last_hit_at);
    if (age < 0) age = 0;
    // max_number keeps the number over a NaN, so a NaN value term falls back to zero or to
    // recompute_cost.
    double value = max_number(
        max_number(q * (c.cost_per_token * static_cast<double>(e.response_tokens) + c.latency_saved_ms * 0.001) -
                       c.memory_cost_per_entry,
                   0.0),
        e.recompute_cost);
    // An entry close to another loses up to 0.2 of its distinctness bonus; at distance 0 the bonus
    // is gone entirely.
    double s = redundancy(nearest_[index]);
    return max_number(q, 0.01) * age_decay(age) *
           (static_cast<double>(e.hit_count) + 1.0 + value + 0.2 * (1.0 - s)) *
           kCascadeFactor[std::min<uint32_t>(e.cascade_count, 4)];
}

// Scans all entries once. With submodular eviction it picks the lowest keep_score, otherwise the
// oldest last hit; ties go to the earlier position.
std::optional<uint64_t> EgscCache::find_victim() const {
    if (entries_.empty()) return std::nullopt;
    size_t best = 0;
    if (config_.enable_submodular_eviction) {
        double best_score = keep_score(0);
        for (size_t i = 1; i < entries_.size(); ++i) {
            double k = keep_score(i);
            if (k < best_score) {
                best_score = k;
                best = i;
            }
        }
    } else {
        for (size_t i = 1; i < entries_.size(); ++i)
            if (entries_[i].last_hit_at < entries_[best].last_hit_at) best = i;
    }
    return entry_keys_[best];
}

// Makes the same choice from scratch: redundancy comes from an all-pairs scan, exp and pow replace
// the tables, and nearest_ is not used. The cost grows with the square of the entry count.
std::optional<uint64_t> EgscCache::find_victim_reference() const {
    if (entries_.empty()) return std::nullopt;
    if (!config_.enable_submodular_eviction) {
        size_t best = 0;
        for (size_t i = 1; i < entries_.size(); ++i)
            if (entries_[i].last_hit_at < entries_[best].last_hit_at) best = i;
        return entry_keys_[best];
    }
    const CostModel& c = gate_.cost_model;
    size_t best = 0;
    double best_score = 0.0;
    for (size_t i = 0; i < entries_.size(); ++i) {
        const CacheEntry& e = entries_[i];
        double s = 0.0;
        for (size_t j = 0; j < entries_.size(); ++j) {
            if (j == i || entries_[j].exact_hash == e.exact_hash) continue;
            double d = dedup::hamming_distance(e.query_simhash, entries_[j].query_simhash);
            // s starts at 0, so distances past 32, whose cosine is negative, add no redundancy, as
            // in redundancy().
            s = std::fmax(s, std::cos(std::numbers::pi * d / 64.0));
        }
        double q = e.quality_score;
        double age = std::fmax(static_cast<double>(current_turn_) -
                                   static_cast<double>(std::max(e.created_at, e.last_hit_at)),
                               0.0);
        double value = std::fmax(std::fmax(q * (c.cost_per_token * e.response_tokens + c.latency_saved_ms * 0.001) -
                                               c.memory_cost_per_entry,
                                           0.0),
                                 e.recompute_cost);
        double k = std::fmax(q, 0.01) * std::exp(-0.02 * age) *
                   (static_cast<double>(e.hit_count) + 1.0 + value + 0.2 * (1.0 - s)) *
                   std::pow(0.5, std::min(e.cascade_count, 4u));
        // i == 0 seeds the minimum, and the strict < keeps the earliest entry on ties, as
        // find_victim does.
        if (i == 0 || k < best_score) {
            best_score = k;
            best = i;
        }
    }
    return entry_keys_[best];
}

// ---- feedback, invalidation, collection ------------------------------------------------

void EgscCache::record_feedback_with_budget(std::string_view query, const IdSetRef& ids_ref, uint32_t budget,
                                            bool success, FeedbackUndo* undo) {
    // A key with no entry is ignored. The region comes from the query's simhash, the same one its
    // lookups use.
    IdSetRef ids = adopt(ids_ref);
    uint64_t key = exact_hash_with_budget(query, *ids, budget);
    auto it = index_of_.find(key);
    if (it == index_of_.end()) return;
    uint64_t f = dedup::simhash(query);
    uint16_t region = static_cast<uint16_t>(f >> 48);
    // The steps that allocate come first: a failure changes nothing. With a
    // record, a table the new region would grow keeps its old order for undo.
    std::vector<KeptAt<std::unordered_map<uint16_t, uint32_t>>> kept;
    // The table's prior order needs keeping only when there is an undo record and the region is
    // new; take_back restores it.
    if (undo && !thresholds_.contains(region)) keep_order_before_insert(kept, thresholds_, 0);
    std::pair<std::unordered_map<uint16_t, uint32_t>::iterator, bool> placed;
    try {
        placed = thresholds_.try_emplace(region, config_.initial_hamming_threshold);
    } catch (...) {
        // An insert that throws is rolled back before the exception is rethrown, so the call
        // leaves no trace.
        take_back(0, kept, [](size_t) {});
        throw;
    }
    auto [t, fresh] = placed;
    CacheEntry& e = entries_[it->second];
    // Snapshots the counts, quality, whole gate and the region's prior threshold (none when just
    // created) before anything changes, so undo_feedback can restore them.
    if (undo) {
        *undo = FeedbackUndo{true, key, e.successes, e.failures, e.quality_score, gate_, region,
                             fresh ? std::nullopt : std::optional<uint32_t>(t->second), std::move(kept)};
    }
    if (success)
        e.successes += 1;
    else
        e.failures += 1;
    double n = static_cast<double>(e.successes) + static_cast<double>(e.failures);
    double p = static_cast<double>(e.successes) / n;
    constexpr double z = 1.96, z2 = 3.8416;
    // Lower Wilson score bound at z = 1.96, with z2 its square. One success (p = 1, n = 1) gives
    // 1.0 / 4.8416, about 0.21, below the starting 0.5. Ten successes give about 0.72.
    double wilson = (p + z2 / (2.0 * n) - z * std::sqrt((p * (1.0 - p) + z2 / (4.0 * n)) / n)) / (1.0 + z2 / n);
    e.quality_score = clamp(wilson, 0.0, 1.0);
    gate_.update(success);
    // Success widens the region's threshold by one up to 12, and failure narrows it by one down to
    // 2.
    if (success) {
        if (t->second < 12) t->second += 1;
    } else {
        if (t->second > 2) t->second -= 1;
    }
}

// Restores what record_feedback_with_budget saved. The entry's fields come back only if its key
// still has an entry. Then the gate is restored, the region threshold is reset or the
// feedback-created region erased, and last the table order is restored.
void EgscCache::undo_feedback(FeedbackUndo& u) noexcept {
    if (!u.applied) return;
    if (auto it = index_of_.find(u.key); it != index_of_.end()) {
        CacheEntry& e = entries_[it->second];
        e.successes = u.successes;
        e.failures = u.failures;
        e.quality_score = u.quality_score;
    }
    gate_ = u.gate;
    if (auto t = thresholds_.find(u.region); t != thresholds_.end()) {
        if (u.threshold)
            t->second = *u.threshold;
        else
            thresholds_.erase(t);
    }
    take_back(0, u.kept, [](size_t) {});
    u = FeedbackUndo{};
}

// Two phases: the weights are computed without changing anything, then applied.
uint32_t EgscCache::invalidate_weighted(const StringSet& changed_ids, const StringMap<uint32_t>& depth_by_id) {
    return apply_invalidation(invalidation_weights(changed_ids, depth_by_id), depth_by_id);
}

// Returns empty vectors, meaning no change, when no ids changed or the cache is empty. Each
// changed id adds 1/depth to every set in use that contains it, with a missing depth or depth 0
// counting as 1. Example: an id at depth 2 adds 0.5.
EgscCache::InvalidationWeights EgscCache::invalidation_weights(const StringSet& changed_ids,
                                                               const StringMap<uint32_t>& depth_by_id) const {
    InvalidationWeights w;
    if (changed_ids.empty() || entries_.empty()) return w;
    // Per set in use: the summed weight of its changed ids, found through
    // the reverse map from id to sets.
    w.weight.assign(set_uses_.size(), 0.0);
    w.matched.assign(set_uses_.size(), 0);
    for (const std::string& id : changed_ids) {
        uint32_t h = pool_->table.find(id);
        // An id that was never interned, or lies beyond the reverse map, belongs to no set.
        if (h == InternTable::kAbsent || h >= list_heads_.size()) continue;
        uint32_t depth = 1;
        if (auto d = depth_by_id.find(id); d != depth_by_id.end()) depth = d->second;
        double weight = 1.0 / static_cast<double>(std::max<uint32_t>(depth, 1));
        // Walks the id's linked list of set nodes, which ends at UINT32_MAX; sets no longer in use
        // are passed over.
        for (uint32_t n = list_heads_[h]; n != UINT32_MAX; n = list_nodes_[n].next) {
            uint32_t s = list_nodes_[n].set;
            if (!set_uses_[s].set) continue;
            w.weight[s] += weight;
            w.matched[s] = 1;
        }
    }
    return w;
}

// Each matched entry's quality shrinks by 2^(-weight / set size). Example: a 4-id set with changes
// at depths 1 and 2 has weight 1.5, giving a factor of 2^-0.375, about 0.771. The fourth and later
// cascades halve quality again.
uint32_t EgscCache::apply_invalidation(const InvalidationWeights& w, const StringMap<uint32_t>& depth_by_id) {
    uint32_t count = 0;
    if (!w.matched.empty()) {
        for (CacheEntry& e : entries_) {
            const IdSet& ids = *e.fragment_ids;
            if (ids.empty()) continue;
            // Entries can share sets, so the weight is found through the set's serial.
            uint32_t s = set_slot_.at(ids.serial());
            if (!w.matched[s]) continue;
            double factor = std::exp2(-w.weight[s] / static_cast<double>(ids.size()));
            // A factor not below 1 leaves the entry untouched and uncounted.
            if (!(factor < 1.0)) continue;
            e.quality_score *= factor;
            e.cascade_count += 1;
            if (e.cascade_count >= 4) e.quality_score *= 0.5;
            ++count;
        }
    }
    counters_.total_invalidations += count;
    // Depth statistics count every id in depth_by_id, changed or not, in buckets 0, 1, 2 and
    // 3-or-more; depth 0 counts as hard and the rest as soft.
    for (const auto& [id, depth] : depth_by_id) {
        counters_.invalidation_depth_counts[std::min<uint32_t>(depth, 3)] += 1;
        if (depth == 0)
            counters_.hard_invalidations += 1;
        else
            counters_.soft_invalidations += 1;
    }
    return count;
}

// Walks from the end because remove_entry moves the last row into the gap, and that row has
// already been checked. Returns how many entries fell below threshold.
uint32_t EgscCache::gc(double threshold) {
    uint32_t removed = 0;
    for (size_t i = entries_.size(); i-- > 0;) {
        if (entries_[i].quality_score < threshold) {
            remove_entry(i);
            ++removed;
        }
    }
    return removed;
}

// ---- statistics -------------------------------------------------------------------------

CacheStats EgscCache::stats() {
    // stats() is not const because the percentiles sort savings_ in place.
    CacheStats s;
    const CacheCounters& c = counters_;
    s.entries = entries_.size();
    s.lookups = c.total_lookups;
    s.exact_hits = c.exact_hits;
    s.semantic_hits = c.semantic_hits;
    s.misses = c.misses;
    s.hit_rate = c.total_lookups == 0 ? 0.0
                                      : static_cast<double>(c.exact_hits + c.semantic_hits) /
                                            static_cast<double>(c.total_lookups);
    s.tokens_saved = c.total_tokens_saved;
    s.admissions = c.total_admissions;
    s.rejections = c.total_rejections;
    s.evictions = c.total_evictions;
    s.invalidations = c.total_invalidations;
    // Counts only stores that reached the entropy gate, and is 0 before the first one.
    s.admission_rate = gate_.total_decisions == 0 ? 0.0
                                                  : static_cast<double>(gate_.total_admitted) /
                                                        static_cast<double>(gate_.total_decisions);
    // entropy_threshold and adaptive_alpha both report the gate's adaptive order.
    s.entropy_threshold = gate_.adaptive_alpha.alpha;
    s.shifts_detected = detector_.shifts_detected;
    if (!entries_.empty()) {
        double sum = 0.0;
        for (const CacheEntry& e : entries_) sum += e.quality_score;
        s.avg_quality = sum / static_cast<double>(entries_.size());
    }
    s.adaptive_alpha = gate_.adaptive_alpha.alpha;
    s.thompson_alpha = gate_.alpha_succ;
    s.thompson_beta = gate_.beta_fail;
    s.freq_admissions = c.freq_admissions;
    s.freq_rejections = c.freq_rejections;
    if (!savings_.empty()) {
        // Not-a-number savings (from a price set so) sort last.
        std::sort(savings_.begin(), savings_.end(), [](double a, double b) {
            if (std::isnan(a)) return false;
            if (std::isnan(b)) return true;
            return a < b;
        });
        // Nearest-rank percentiles: with 10 samples, last is 9, so p50 picks index round(4.5) = 5,
        // and p95 and p99 both pick 9. fmin keeps the index within range.
        double last = static_cast<double>(savings_.size() - 1);
        auto at = [&](double p) {
            double i = std::round(last * p);  // halves away from zero
            return savings_[static_cast<size_t>(std::fmin(i, last))];
        };
        s.p50_cost_saved = at(0.5);
        s.p95_cost_saved = at(0.95);
        s.p99_cost_saved = at(0.99);
    }
    s.hard_invalidations = c.hard_invalidations;
    s.soft_invalidations = c.soft_invalidations;
    s.invalidation_depth_counts = c.invalidation_depth_counts;
    s.total_resets = detector_.total_resets;
    s.hit_rate_ema = detector_.hit_ema;
    s.predictor_weights = predictor_.weights;
    return s;
}

}  // namespace corvane::cache
