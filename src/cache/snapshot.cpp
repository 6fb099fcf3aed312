// The cache snapshot: its JSON form, and export and import of a cache's
// persistent state through it.
#include <algorithm>
#include <optional>
#include <unordered_map>

#include "base/json_record.h"
#include "cache/cache.h"

namespace corvane::cache {

namespace {

using json::Presence;
using json::Reader;
using json::Writer;

// Describes the cache snapshot as a tree of JSON record specs. Each field is a name, the Required
// flag and two lambdas, one reading it into the C++ struct and one writing it out;
// json::read_record and json::write_record walk these specs. export_cache copies the cache's
// entries, highest quality times hits first, plus its learned state into a CacheSnapshot and
// writes it as text. import_cache parses the whole text before touching the cache. It then builds
// id sets, replaces every entry and restores each model, config value, threshold and counter from
// the snapshot.
constexpr Presence R = Presence::Required;

// ---- field helpers ----

template <class T, size_t N>
void write_f64_array(Writer& w, const std::array<T, N>& a) {
    // Every element goes out as a double, whatever T is.
    w.begin_array();
    for (double x : a) w.f64(x);
    w.end_array();
}

// Exactly N numbers.
template <size_t N, class Read>
void read_fixed_array(Reader& rd, std::string_view expected, Read&& read_one) {
    rd.begin_array(expected);
    bool first = true;
    for (size_t i = 0; i < N; ++i) {
        // A short array fails at the first missing index: four numbers where five are expected
        // report "invalid length 4, expected an array of length 5".
        if (!rd.next_element(first))
            rd.fail("invalid length " + std::to_string(i) + ", expected " + std::string(expected));
        read_one(i);
    }
    rd.end_array();
}

// ---- the nested records ----

using Entry = CacheEntryRecord;
// One field per stored member of CacheEntryRecord. Fields read with read_u32 are written through
// w.u64, which widens them, so the text holds plain integers either way.
constexpr json::RecordSpec<Entry, 16> kEntrySpec{
    "CacheEntry",
    {{
        {"exact_hash", R, [](Reader& r, Entry& e) { e.exact_hash = r.read_u64(); },
         [](Writer& w, const Entry& e) { w.u64(e.exact_hash); }},
        {"query_simhash", R, [](Reader& r, Entry& e) { e.query_simhash = r.read_u64(); },
         [](Writer& w, const Entry& e) { w.u64(e.query_simhash); }},
        {"fragment_ids", R,
         [](Reader& r, Entry& e) {
             // Cleared first so a reused record holds only this array's ids, in array order, with
             // no leftovers.
             e.fragment_ids.clear();
             json::read_sequence(r, [&](Reader& rr) { e.fragment_ids.push_back(rr.read_string()); });
         },
         [](Writer& w, const Entry& e) {
             w.begin_array();
             for (const std::string& id : e.fragment_ids) w.string(id);
             w.end_array();
         }},
        {"effective_budget", R, [](Reader& r, Entry& e) { e.effective_budget = r.read_u32(); },
         [](Writer& w, const Entry& e) { w.u64(e.effective_budget); }},
        {"response", R, [](Reader& r, Entry& e) { e.response = r.read_string(); },
         [](Writer& w, const Entry& e) { w.string(e.response); }},
        {"response_tokens", R, [](Reader& r, Entry& e) { e.response_tokens = r.read_u32(); },
         [](Writer& w, const Entry& e) { w.u64(e.response_tokens); }},
        {"context_entropy", R, [](Reader& r, Entry& e) { e.context_entropy = r.read_f64(); },
         [](Writer& w, const Entry& e) { w.f64(e.context_entropy); }},
        {"quality_score", R, [](Reader& r, Entry& e) { e.quality_score = r.read_f64(); },
         [](Writer& w, const Entry& e) { w.f64(e.quality_score); }},
        {"hit_count", R, [](Reader& r, Entry& e) { e.hit_count = r.read_u64(); },
         [](Writer& w, const Entry& e) { w.u64(e.hit_count); }},
        {"created_at", R, [](Reader& r, Entry& e) { e.created_at = r.read_u32(); },
         [](Writer& w, const Entry& e) { w.u64(e.created_at); }},
        {"last_hit_at", R, [](Reader& r, Entry& e) { e.last_hit_at = r.read_u32(); },
         [](Writer& w, const Entry& e) { w.u64(e.last_hit_at); }},
        {"tokens_saved", R, [](Reader& r, Entry& e) { e.tokens_saved = r.read_u64(); },
         [](Writer& w, const Entry& e) { w.u64(e.tokens_saved); }},
        {"recompute_cost", R, [](Reader& r, Entry& e) { e.recompute_cost = r.read_f64(); },
         [](Writer& w, const Entry& e) { w.f64(e.recompute_cost); }},
        {"cascade_count", R, [](Reader& r, Entry& e) { e.cascade_count = r.read_u32(); },
         [](Writer& w, const Entry& e) { w.u64(e.cascade_count); }},
        {"successes", R, [](Reader& r, Entry& e) { e.successes = r.read_u32(); },
         [](Writer& w, const Entry& e) { w.u64(e.successes); }},
        {"failures", R, [](Reader& r, Entry& e) { e.failures = r.read_u32(); },
         [](Writer& w, const Entry& e) { w.u64(e.failures); }},
    }}};

// Stored as a nested object under the gate's "adaptive_alpha" field.
constexpr json::RecordSpec<AdaptiveAlpha, 7> kAlphaSpec{
    "AdaptiveAlpha",
    {{
        {"alpha", R, [](Reader& r, AdaptiveAlpha& a) { a.alpha = r.read_f64(); },
         [](Writer& w, const AdaptiveAlpha& a) { w.f64(a.alpha); }},
        {"lr", R, [](Reader& r, AdaptiveAlpha& a) { a.lr = r.read_f64(); },
         [](Writer& w, const AdaptiveAlpha& a) { w.f64(a.lr); }},
        {"hit_ema", R, [](Reader& r, AdaptiveAlpha& a) { a.hit_ema = r.read_f64(); },
         [](Writer& w, const AdaptiveAlpha& a) { w.f64(a.hit_ema); }},
        {"prev_alpha", R, [](Reader& r, AdaptiveAlpha& a) { a.prev_alpha = r.read_f64(); },
         [](Writer& w, const AdaptiveAlpha& a) { w.f64(a.prev_alpha); }},
        {"prev_hit_ema", R, [](Reader& r, AdaptiveAlpha& a) { a.prev_hit_ema = r.read_f64(); },
         [](Writer& w, const AdaptiveAlpha& a) { w.f64(a.prev_hit_ema); }},
        {"steps", R, [](Reader& r, AdaptiveAlpha& a) { a.steps = r.read_u32(); },
         [](Writer& w, const AdaptiveAlpha& a) { w.u64(a.steps); }},
        {"update_interval", R, [](Reader& r, AdaptiveAlpha& a) { a.update_interval = r.read_u32(); },
         [](Writer& w, const AdaptiveAlpha& a) { w.u64(a.update_interval); }},
    }}};

// Stored as a nested object under the gate's "sketch" field.
constexpr json::RecordSpec<EntropySketch, 3> kEntropySketchSpec{
    "EntropySketch",
    {{
        {"sum", R, [](Reader& r, EntropySketch& s) { s.sum = r.read_f64(); },
         [](Writer& w, const EntropySketch& s) { w.f64(s.sum); }},
        {"sum_sq", R, [](Reader& r, EntropySketch& s) { s.sum_sq = r.read_f64(); },
         [](Writer& w, const EntropySketch& s) { w.f64(s.sum_sq); }},
        {"count", R, [](Reader& r, EntropySketch& s) { s.count = r.read_u32(); },
         [](Writer& w, const EntropySketch& s) { w.u64(s.count); }},
    }}};

constexpr json::RecordSpec<CostModel, 3> kCostSpec{
    "CostModel",
    {{
        {"cost_per_token", R, [](Reader& r, CostModel& c) { c.cost_per_token = r.read_f64(); },
         [](Writer& w, const CostModel& c) { w.f64(c.cost_per_token); }},
        {"latency_saved_ms", R, [](Reader& r, CostModel& c) { c.latency_saved_ms = r.read_f64(); },
         [](Writer& w, const CostModel& c) { w.f64(c.latency_saved_ms); }},
        {"memory_cost_per_entry", R, [](Reader& r, CostModel& c) { c.memory_cost_per_entry = r.read_f64(); },
         [](Writer& w, const CostModel& c) { w.f64(c.memory_cost_per_entry); }},
    }}};

// Three fields are whole nested objects read and written through their own specs; the other four
// are plain numbers.
constexpr json::RecordSpec<ThompsonGate, 7> kGateSpec{
    "ThompsonGate",
    {{
        {"alpha_succ", R, [](Reader& r, ThompsonGate& g) { g.alpha_succ = r.read_f64(); },
         [](Writer& w, const ThompsonGate& g) { w.f64(g.alpha_succ); }},
        {"beta_fail", R, [](Reader& r, ThompsonGate& g) { g.beta_fail = r.read_f64(); },
         [](Writer& w, const ThompsonGate& g) { w.f64(g.beta_fail); }},
        {"adaptive_alpha", R,
         [](Reader& r, ThompsonGate& g) { g.adaptive_alpha = json::read_record(r, kAlphaSpec); },
         [](Writer& w, const ThompsonGate& g) { json::write_record(w, g.adaptive_alpha, kAlphaSpec); }},
        {"sketch", R, [](Reader& r, ThompsonGate& g) { g.sketch = json::read_record(r, kEntropySketchSpec); },
         [](Writer& w, const ThompsonGate& g) { json::write_record(w, g.sketch, kEntropySketchSpec); }},
        {"cost_model", R, [](Reader& r, ThompsonGate& g) { g.cost_model = json::read_record(r, kCostSpec); },
         [](Writer& w, const ThompsonGate& g) { json::write_record(w, g.cost_model, kCostSpec); }},
        {"total_decisions", R, [](Reader& r, ThompsonGate& g) { g.total_decisions = r.read_u64(); },
         [](Writer& w, const ThompsonGate& g) { w.u64(g.total_decisions); }},
        {"total_admitted", R, [](Reader& r, ThompsonGate& g) { g.total_admitted = r.read_u64(); },
         [](Writer& w, const ThompsonGate& g) { w.u64(g.total_admitted); }},
    }}};

constexpr json::RecordSpec<HitPredictor, 3> kPredictorSpec{
    "HitPredictor",
    {{
        {"weights", R,
         [](Reader& r, HitPredictor& p) {
             // weights must hold exactly five numbers; a shorter array fails inside
             // read_fixed_array.
             read_fixed_array<5>(r, "an array of length 5", [&](size_t i) { p.weights[i] = r.read_f64(); });
         },
         [](Writer& w, const HitPredictor& p) { write_f64_array(w, p.weights); }},
        {"lr", R, [](Reader& r, HitPredictor& p) { p.lr = r.read_f64(); },
         [](Writer& w, const HitPredictor& p) { w.f64(p.lr); }},
        {"updates", R, [](Reader& r, HitPredictor& p) { p.updates = r.read_u64(); },
         [](Writer& w, const HitPredictor& p) { w.u64(p.updates); }},
    }}};

// The sketch's stored form: rows of any length, cut or padded to 4 x 256 on
// reading.
constexpr json::RecordSpec<FrequencySketch, 3> kHelperSpec{
    "Helper",
    {{
        {"counters", R,
         [](Reader& r, FrequencySketch& s) {
             // Zeroing the whole table first is what pads: any cell the text does not reach, in a
             // short row or a missing row, stays 0.
             s.counters = {};
             size_t row = 0;
             json::read_sequence(r, [&](Reader& rr) {
                 size_t col = 0;
                 json::read_sequence(rr, [&](Reader& rc) {
                     uint32_t v = rc.read_u32("u8");
                     // The range check runs on every cell, including cells later dropped, so one
                     // 300 anywhere fails the whole read.
                     if (v > 255)
                         rc.fail("invalid value: integer `" + std::to_string(v) + "`, expected u8");
                     // Cells outside the table are read and discarded: a row of 300 values keeps
                     // its first 256, and a fifth row is ignored entirely.
                     if (row < FrequencySketch::kRows && col < FrequencySketch::kWidth)
                         s.counters[row][col] = static_cast<uint8_t>(v);
                     ++col;
                 });
                 ++row;
             });
         },
         [](Writer& w, const FrequencySketch& s) {
             // The writer always emits the full table, so a written sketch reads back cell for
             // cell.
             w.begin_array();
             for (const auto& row : s.counters) {
                 w.begin_array();
                 for (uint8_t c : row) w.u64(c);
                 w.end_array();
             }
             w.end_array();
         }},
        {"total", R, [](Reader& r, FrequencySketch& s) { s.total = r.read_u64(); },
         [](Writer& w, const FrequencySketch& s) { w.u64(s.total); }},
        {"halve_threshold", R, [](Reader& r, FrequencySketch& s) { s.halve_threshold = r.read_u64(); },
         [](Writer& w, const FrequencySketch& s) { w.u64(s.halve_threshold); }},
    }}};

using SD = ShiftDetector;
// Eight plain number fields; those read with read_u32 are widened to u64 on writing.
constexpr json::RecordSpec<SD, 8> kDetectorSpec{
    "ShiftDetector",
    {{
        {"hit_ema", R, [](Reader& r, SD& d) { d.hit_ema = r.read_f64(); },
         [](Writer& w, const SD& d) { w.f64(d.hit_ema); }},
        {"cusum_neg", R, [](Reader& r, SD& d) { d.cusum_neg = r.read_f64(); },
         [](Writer& w, const SD& d) { w.f64(d.cusum_neg); }},
        {"threshold", R, [](Reader& r, SD& d) { d.threshold = r.read_f64(); },
         [](Writer& w, const SD& d) { w.f64(d.threshold); }},
        {"allowance", R, [](Reader& r, SD& d) { d.allowance = r.read_f64(); },
         [](Writer& w, const SD& d) { w.f64(d.allowance); }},
        {"shifts_detected", R, [](Reader& r, SD& d) { d.shifts_detected = r.read_u32(); },
         [](Writer& w, const SD& d) { w.u64(d.shifts_detected); }},
        {"cooldown", R, [](Reader& r, SD& d) { d.cooldown = r.read_u32(); },
         [](Writer& w, const SD& d) { w.u64(d.cooldown); }},
        {"observations_since_reset", R, [](Reader& r, SD& d) { d.observations_since_reset = r.read_u32(); },
         [](Writer& w, const SD& d) { w.u64(d.observations_since_reset); }},
        {"total_resets", R, [](Reader& r, SD& d) { d.total_resets = r.read_u32(); },
         [](Writer& w, const SD& d) { w.u64(d.total_resets); }},
    }}};

// Only these five config values are part of the text; import assigns the whole struct read here.
constexpr json::RecordSpec<EgscConfig, 5> kConfigSpec{
    "EgscConfig",
    {{
        {"max_entries", R, [](Reader& r, EgscConfig& c) { c.max_entries = r.read_u64(); },
         [](Writer& w, const EgscConfig& c) { w.u64(c.max_entries); }},
        {"initial_hamming_threshold", R, [](Reader& r, EgscConfig& c) { c.initial_hamming_threshold = r.read_u32(); },
         [](Writer& w, const EgscConfig& c) { w.u64(c.initial_hamming_threshold); }},
        {"min_jaccard", R, [](Reader& r, EgscConfig& c) { c.min_jaccard = r.read_f64(); },
         [](Writer& w, const EgscConfig& c) { w.f64(c.min_jaccard); }},
        {"enable_entropy_gate", R, [](Reader& r, EgscConfig& c) { c.enable_entropy_gate = r.read_bool(); },
         [](Writer& w, const EgscConfig& c) { w.boolean(c.enable_entropy_gate); }},
        {"enable_submodular_eviction", R,
         [](Reader& r, EgscConfig& c) { c.enable_submodular_eviction = r.read_bool(); },
         [](Writer& w, const EgscConfig& c) { w.boolean(c.enable_submodular_eviction); }},
    }}};

// ---- the snapshot record ----

void read_entries(Reader& r, CacheSnapshot& s) {
    // entries is an array of two-element arrays, key first and the entry record second, e.g. [[42,
    // {...}], ...]. Pairs are appended in text order; repeated keys are kept here and resolved by
    // import_cache.
    s.entries.clear();
    json::read_sequence(r, [&](Reader& rr) {
        std::pair<uint64_t, CacheEntryRecord> pair;
        read_fixed_array<2>(rr, "a tuple of size 2", [&](size_t i) {
            if (i == 0)
                pair.first = rr.read_u64();
            else
                pair.second = json::read_record(rr, kEntrySpec);
        });
        s.entries.push_back(std::move(pair));
    });
}

// Mirrors read_entries: one [key, record] array per entry, in the snapshot's order.
void write_entries(Writer& w, const CacheSnapshot& s) {
    w.begin_array();
    for (const auto& [key, entry] : s.entries) {
        w.begin_array();
        w.u64(key);
        json::write_record(w, entry, kEntrySpec);
        w.end_array();
    }
    w.end_array();
}

// The value of a region key: decimal digits only (leading zeros allowed,
// any number of them) whose value is 0 to 65535; none otherwise.
std::optional<uint16_t> region_number(std::string_view key) {
    // Only plain digits pass, so an empty key, -1, +7 or a key with spaces gives none.
    if (key.empty() || key.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    size_t first = key.find_first_not_of('0');
    // A key of only zeros, such as 000, is region 0.
    if (first == std::string_view::npos) return 0;
    std::string_view digits = key.substr(first);
    // More than five significant digits cannot fit, and this cap keeps the loop below at most
    // 99999, far from overflowing uint32.
    if (digits.size() > 5) return std::nullopt;
    uint32_t value = 0;
    for (char c : digits) value = value * 10 + static_cast<uint32_t>(c - '0');
    // 65535 passes, 65536 gives none, and 00042 gives 42.
    if (value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

// Region numbers are object keys in decimal; a repeated region keeps the
// later threshold.
void read_thresholds(Reader& r, CacheSnapshot& s) {
    s.adaptive_thresholds.clear();
    // Records each region's first position, so the list follows the order regions first appear
    // while the later value wins.
    std::unordered_map<uint16_t, size_t> place;  // region -> its place in the list
    json::read_map(r, [&](std::string key, Reader& rr) {
        std::optional<uint16_t> region = region_number(key);
        // A key that is not a region number fails the whole read, with the key's text quoted in
        // the message.
        if (!region) rr.fail("invalid value: string \"" + json::quoted_part(key) + "\", expected u16");
        uint32_t threshold = rr.read_u32();
        // Example: {"7": 3, "07": 5} both name region 7 and leave the single pair (7, 5).
        auto [at, fresh] = place.try_emplace(*region, s.adaptive_thresholds.size());
        if (fresh)
            s.adaptive_thresholds.emplace_back(*region, threshold);
        else
            s.adaptive_thresholds[at->second].second = threshold;
    });
}

void write_thresholds(Writer& w, const CacheSnapshot& s) {
    w.begin_object();
    for (const auto& [region, threshold] : s.adaptive_thresholds) {
        // Regions go out in plain decimal without leading zeros, in list order.
        w.key(std::to_string(region));
        w.u64(threshold);
    }
    w.end_object();
}

using S = CacheSnapshot;
// Expands to one Required field named after the counter, reading and writing s.counters.name as
// u64.
#define CORVANE_COUNTER(name)                                                          \
    {#name, R, [](Reader& r, S& s) { s.counters.name = r.read_u64(); }, \
     [](Writer& w, const S& s) { w.u64(s.counters.name); }}

// The top-level record: 22 fields, each Required, covering entries, the nested models, config,
// thresholds, the turn and the counters listed.
constexpr json::RecordSpec<S, 22> kSnapshotSpec{
    "CacheSnapshot",
    {{
        {"entries", R, read_entries, write_entries},
        {"thompson_gate", R, [](Reader& r, S& s) { s.thompson_gate = json::read_record(r, kGateSpec); },
         [](Writer& w, const S& s) { json::write_record(w, s.thompson_gate, kGateSpec); }},
        {"hit_predictor", R, [](Reader& r, S& s) { s.hit_predictor = json::read_record(r, kPredictorSpec); },
         [](Writer& w, const S& s) { json::write_record(w, s.hit_predictor, kPredictorSpec); }},
        {"freq_sketch", R, [](Reader& r, S& s) { s.freq_sketch = json::read_record(r, kHelperSpec); },
         [](Writer& w, const S& s) { json::write_record(w, s.freq_sketch, kHelperSpec); }},
        {"shift_detector", R, [](Reader& r, S& s) { s.shift_detector = json::read_record(r, kDetectorSpec); },
         [](Writer& w, const S& s) { json::write_record(w, s.shift_detector, kDetectorSpec); }},
        {"config", R, [](Reader& r, S& s) { s.config = json::read_record(r, kConfigSpec); },
         [](Writer& w, const S& s) { json::write_record(w, s.config, kConfigSpec); }},
        {"adaptive_thresholds", R, read_thresholds, write_thresholds},
        {"current_turn", R, [](Reader& r, S& s) { s.current_turn = r.read_u32(); },
         [](Writer& w, const S& s) { w.u64(s.current_turn); }},
        CORVANE_COUNTER(total_lookups),
        CORVANE_COUNTER(exact_hits),
        CORVANE_COUNTER(semantic_hits),
        CORVANE_COUNTER(misses),
        CORVANE_COUNTER(total_tokens_saved),
        CORVANE_COUNTER(total_admissions),
        CORVANE_COUNTER(total_rejections),
        CORVANE_COUNTER(total_evictions),
        CORVANE_COUNTER(total_invalidations),
        CORVANE_COUNTER(freq_admissions),
        CORVANE_COUNTER(freq_rejections),
        {"invalidation_depth_counts", R,
         [](Reader& r, S& s) {
             // Exactly four depth counts; fewer fail the read.
             read_fixed_array<4>(r, "an array of length 4",
                                 [&](size_t i) { s.counters.invalidation_depth_counts[i] = r.read_u64(); });
         },
         [](Writer& w, const S& s) {
             w.begin_array();
             for (uint64_t c : s.counters.invalidation_depth_counts) w.u64(c);
             w.end_array();
         }},
        CORVANE_COUNTER(hard_invalidations),
        CORVANE_COUNTER(soft_invalidations),
    }}};

#undef CORVANE_COUNTER

// Stable merge sort by product, highest first. Written out because a
// product that is not a number compares equal to everything, which the
// standard sorts do not allow.
void sort_by_product(std::vector<std::pair<double, size_t>>& items) {
    // Bottom-up: each pass merges runs of the current width from items into buffer. The right
    // element is taken only when the left is strictly smaller, so ties keep their order and a NaN,
    // false in both comparisons, never moves. Trace of 2, NaN, 5: width 1 gives 2, NaN then 5;
    // width 2 takes 5 first, giving 5, 2, NaN.
    std::vector<std::pair<double, size_t>> buffer(items.size());
    for (size_t width = 1; width < items.size(); width *= 2) {
        for (size_t lo = 0; lo < items.size(); lo += 2 * width) {
            size_t mid = std::min(lo + width, items.size()), hi = std::min(lo + 2 * width, items.size());
            size_t a = lo, b = mid, out = lo;
            while (a < mid && b < hi) buffer[out++] = items[a].first < items[b].first ? items[b++] : items[a++];
            while (a < mid) buffer[out++] = items[a++];
            while (b < hi) buffer[out++] = items[b++];
        }
        // Each pass writes every position of buffer, so after the swap items holds the full pass
        // and buffer is free scratch for the next one.
        items.swap(buffer);
    }
}

}  // namespace

void write_cache_snapshot(Writer& w, const CacheSnapshot& snapshot) {
    json::write_record(w, snapshot, kSnapshotSpec);
}

// finish runs only after the whole record is read; a json::ParseError from either step escapes to
// the caller, and import_cache catches it.
CacheSnapshot read_cache_snapshot(std::string_view text) {
    Reader rd(text);
    CacheSnapshot s = json::read_record(rd, kSnapshotSpec);
    rd.finish();
    return s;
}

// Entries are listed best first by quality_score times hit_count: quality 0.5 with 4 hits (2.0)
// comes before 0.9 with 1 hit (0.9). entry_keys_ is read at the same index as entries_.
std::string EgscCache::export_cache(uint64_t* non_finite) const {
    CacheSnapshot s;
    std::vector<std::pair<double, size_t>> order;
    order.reserve(entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i)
        order.emplace_back(entries_[i].quality_score * static_cast<double>(entries_[i].hit_count), i);
    sort_by_product(order);
    s.entries.reserve(order.size());
    for (const auto& [product, i] : order) {
        const CacheEntry& e = entries_[i];
        CacheEntryRecord r;
        r.exact_hash = e.exact_hash;
        r.query_simhash = e.query_simhash;
        // The set is stored as its strings, already in byte order, so the text does not depend on
        // this pool's handle numbers.
        r.fragment_ids = e.fragment_ids->to_strings();
        r.effective_budget = e.effective_budget;
        r.response = e.response;
        r.response_tokens = e.response_tokens;
        r.context_entropy = e.context_entropy;
        r.quality_score = e.quality_score;
        r.hit_count = e.hit_count;
        r.created_at = e.created_at;
        r.last_hit_at = e.last_hit_at;
        r.tokens_saved = e.tokens_saved;
        r.recompute_cost = e.recompute_cost;
        r.cascade_count = e.cascade_count;
        r.successes = e.successes;
        r.failures = e.failures;
        s.entries.emplace_back(entry_keys_[i], std::move(r));
    }
    s.thompson_gate = gate_;
    s.hit_predictor = predictor_;
    s.freq_sketch = sketch_;
    s.shift_detector = detector_;
    s.config = config_;
    // Threshold pairs are copied in the map's own iteration order.
    s.adaptive_thresholds.assign(thresholds_.begin(), thresholds_.end());
    s.current_turn = current_turn_;
    s.counters = counters_;
    std::string text;
    Writer w(text);
    write_cache_snapshot(w, s);
    // Filled only when a pointer is given, with the writer's non_finite() value after the whole
    // snapshot is written.
    if (non_finite) *non_finite = w.non_finite();
    return text;
}

Outcome<uint64_t> EgscCache::import_cache(std::string_view json_text) {
    Outcome<uint64_t> out;
    CacheSnapshot s;
    try {
        // On a ParseError the cache is untouched; only out.error is set, prefixed with "Cache
        // deserialization failed: ".
        s = read_cache_snapshot(json_text);
    } catch (const json::ParseError& e) {
        out.error = std::string("Cache deserialization failed: ") + e.what();
        return out;
    }
    // Sets first: interning allocates, and the cache must stay whole should
    // that fail.
    std::vector<IdSetRef> sets;
    sets.reserve(s.entries.size());
    for (const auto& [key, r] : s.entries) sets.push_back(make_id_set(r.fragment_ids));

    // From here the old entries are gone; every entry comes from the snapshot.
    reset_entries();
    for (size_t i = 0; i < s.entries.size(); ++i) {
        // Bound by reference so the response string can be moved out of the snapshot instead of
        // copied.
        auto& [key, r] = s.entries[i];
        CacheEntry e;
        e.exact_hash = r.exact_hash;
        e.query_simhash = r.query_simhash;
        e.fragment_ids = std::move(sets[i]);
        e.effective_budget = r.effective_budget;
        e.response = std::move(r.response);
        e.response_tokens = r.response_tokens;
        e.context_entropy = r.context_entropy;
        e.quality_score = r.quality_score;
        e.hit_count = r.hit_count;
        e.created_at = r.created_at;
        e.last_hit_at = r.last_hit_at;
        e.tokens_saved = r.tokens_saved;
        e.recompute_cost = r.recompute_cost;
        e.cascade_count = r.cascade_count;
        e.successes = r.successes;
        e.failures = r.failures;
        // Read before e is moved into insert_entry.
        uint64_t fp = e.query_simhash;
        // A key given twice keeps its later entry; both slots lead to it.
        if (auto it = index_of_.find(key); it != index_of_.end()) remove_entry(it->second);
        insert_entry(key, std::move(e));
        uint64_t slot = slots_.size();
        // Every record gets a new slot filed in lsh_ under its simhash, even when its key replaced
        // an earlier record.
        slots_.push_back(Slot{key, fp, true});
        lsh_.insert(fp, slot);
        ++filed_slots_;
    }
    gate_ = s.thompson_gate;
    predictor_ = s.hit_predictor;
    sketch_ = s.freq_sketch;
    detector_ = s.shift_detector;
    config_ = s.config;
    thresholds_.clear();
    // Rebuilt as a map keyed by region; read_thresholds has already merged repeated regions.
    for (const auto& [region, threshold] : s.adaptive_thresholds) thresholds_[region] = threshold;
    current_turn_ = s.current_turn;
    counters_ = s.counters;
    // Counts records read, repeats included: three records with one key given twice report 3 while
    // 2 entries remain.
    out.value = s.entries.size();
    return out;
}

}  // namespace corvane::cache
