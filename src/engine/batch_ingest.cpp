// Batch ingest: the items are measured on the worker pool (phase 1: tokens,
// fingerprint, criticality, safety signal, compression entropy, language,
// skeleton estimate; phase 2: the entropy score against a fixed novelty
// sample), then stored one by one on the calling thread (phase 3), with no
// skeleton text, dependency links or per-fragment cache invalidation.
// Path stubs: placeholder fragments made from a path and a size alone.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <utility>

#include "base/text.h"
#include "base/vector_room.h"
#include "base/worker_pool.h"
#include "engine/engine.h"
#include "signals/entropy.h"

namespace corvane::engine {
namespace {

// Suffix tables, matched on the lower-cased path's trailing bytes; the
// suffixes of one table never overlap, so the first match is the only one.
template <class V>
struct SuffixRow {
    std::string_view suffix;
    V value;
};

constexpr SuffixRow<double> kCharsPerToken[] = {
    {".py", 3.0},   {".pyw", 3.0},   {".rs", 3.5},   {".ts", 3.2},    {".tsx", 3.2},   {".js", 3.2},
    {".jsx", 3.2},  {".mjs", 3.2},   {".sh", 3.2},   {".bash", 3.2},  {".rb", 3.2},    {".go", 3.3},
    {".java", 3.5}, {".kt", 3.5},    {".cs", 3.5},   {".swift", 3.5}, {".sql", 3.5},   {".c", 3.8},
    {".cpp", 3.8},  {".cc", 3.8},    {".h", 3.8},    {".hpp", 3.8},   {".json", 2.8},  {".yaml", 3.0},
    {".yml", 3.0},  {".toml", 3.0},  {".md", 4.5},   {".txt", 4.5},   {".rst", 4.5},   {".html", 3.0},
    {".css", 3.0},  {".scss", 3.0},  {".php", 3.0},
};

// The share of a file's tokens estimated for its skeleton; a path matching no row gets 0.0 from
// skeleton_ratio, and precompute_item then sets no estimate.
constexpr SuffixRow<double> kSkeletonRatio[] = {
    {".py", 0.20},  {".pyw", 0.20},  {".go", 0.20},   {".sh", 0.20},   {".bash", 0.20}, {".js", 0.22},
    {".ts", 0.22},  {".tsx", 0.22},  {".jsx", 0.22},  {".mjs", 0.22},  {".mts", 0.22},  {".rs", 0.25},
    {".java", 0.25}, {".kt", 0.25},  {".cs", 0.25},   {".swift", 0.25}, {".rb", 0.25},  {".php", 0.25},
    {".vue", 0.28}, {".svelte", 0.28}, {".c", 0.30},  {".cpp", 0.30},  {".cc", 0.30},   {".h", 0.30},
    {".hpp", 0.30}, {".html", 0.30}, {".css", 0.30},  {".scss", 0.30},
};

constexpr SuffixRow<std::string_view> kLanguages[] = {
    {".py", "python"},     {".pyw", "python"},   {".rs", "rust"},      {".ts", "typescript"},
    {".tsx", "typescript"}, {".js", "javascript"}, {".jsx", "javascript"}, {".mjs", "javascript"},
    {".go", "go"},         {".java", "java"},    {".kt", "kotlin"},    {".cs", "csharp"},
    {".c", "c"},           {".h", "c"},          {".cpp", "cpp"},      {".cc", "cpp"},
    {".hpp", "cpp"},       {".rb", "ruby"},      {".php", "php"},      {".swift", "swift"},
    {".sh", "shell"},      {".bash", "shell"},   {".json", "json"},    {".yaml", "yaml"},
    {".yml", "yaml"},      {".toml", "toml"},    {".md", "markdown"},  {".rst", "markdown"},
    {".html", "html"},     {".css", "css"},      {".scss", "css"},     {".sql", "sql"},
};

// A linear scan in table order; the returned pointer points into a static table, so it stays valid
// for the whole program, and nullptr means no row matched.
template <class V, size_t N>
const V* match_suffix(const SuffixRow<V> (&table)[N], std::string_view lower_path) {
    for (const SuffixRow<V>& row : table)
        if (lower_path.ends_with(row.suffix)) return &row.value;
    return nullptr;
}

// Expects a path already lower-cased, as every caller here passes. With a known suffix the count
// is bytes divided by the table's ratio, at least 1: an empty or 2-byte ".rs" text gives 1, and a
// 7000-byte one gives 2000.
uint32_t tokens_for(std::string_view content, std::string_view lower_path) {
    std::optional<double> c = chars_per_token(lower_path);
    if (!c) return estimate_tokens(content);  // 5 or 4 bytes per token by the non-alphabetic share
    double tokens = std::max(static_cast<double>(content.size()) / *c, 1.0);
    // Values at or above UINT32_MAX are clamped before the cast, since converting a double that
    // does not fit into uint32_t is undefined.
    return tokens >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(tokens);
}

uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    auto d = std::chrono::steady_clock::now() - start;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// What a batch or a run of stubs changed, kept so that a failure part way
// takes it all back: the store's and the duplicate index's records, the LSH
// inserts (fingerprint, largest slot before), the slot list's length, the
// stored duplicates whose access fields moved and the counters as they were.
struct StoreUndo {
    explicit StoreUndo(const CorvaneEngine& e)
        : slots(e.fragment_slot_ids.size()),
          id_counter(e.id_counter),
          total_fragments_ingested(e.total_fragments_ingested),
          total_duplicates_caught(e.total_duplicates_caught),
          total_tokens_saved(e.total_tokens_saved) {}

    struct Accessed {
        std::string id;
        uint32_t access_count;
        uint32_t turn_last_accessed;
    };
    FragmentStore::Undo store;
    dedup::DedupIndex::Undo index;
    std::vector<std::pair<uint64_t, uint64_t>> lsh;
    std::vector<Accessed> accessed;
    size_t slots;
    uint64_t id_counter, total_fragments_ingested, total_duplicates_caught, total_tokens_saved;

    // Undoes in the reverse of the order of the changes: LSH inserts last to first, the slot list
    // cut back, then store and index, and only then the duplicates' access fields, looked up in
    // the restored store.
    void take_back(CorvaneEngine& e) noexcept {
        for (auto it = lsh.rbegin(); it != lsh.rend(); ++it) e.lsh_index.take_back(it->first, it->second);
        e.fragment_slot_ids.erase(e.fragment_slot_ids.begin() + static_cast<std::ptrdiff_t>(slots),
                                  e.fragment_slot_ids.end());
        e.fragments.undo(store);
        e.dedup_index.undo(index);
        // With the store as it was: a fragment stored by the call is gone
        // and needs nothing back.
        for (auto it = accessed.rbegin(); it != accessed.rend(); ++it)
            if (ContextFragment* f = e.fragments.find(it->id)) {
                f->access_count = it->access_count;
                f->turn_last_accessed = it->turn_last_accessed;
            }
        e.id_counter = id_counter;
        e.total_fragments_ingested = total_fragments_ingested;
        e.total_duplicates_caught = total_duplicates_caught;
        e.total_tokens_saved = total_tokens_saved;
    }
    // Called only once every change has succeeded, handing the store's and the index's undo
    // records back to them.
    void finish(CorvaneEngine& e) noexcept {
        FragmentStore::finish(store);
        e.dedup_index.finish(index);
    }
};

// Phase 3 for one record: true when it was stored, false for a duplicate.
// What may fail comes before the change it would interrupt, and every change
// is kept in the record.
bool store_record(CorvaneEngine& e, PreComputed& r, double entropy_score, const StringMap<std::string>& stubs,
                  StoreUndo& u) {
    // Every step that may throw comes here, before the first counter moves: the free id, and room
    // in both undo lists and in the slot list.
    FreeId next = next_free_id(e, format_fragment_id);
    make_room(u.accessed);
    make_room(u.lsh);
    make_room(e.fragment_slot_ids);
    // The ingest counter and the id number advance for duplicates too, so a duplicate uses up an
    // id it never stores.
    e.total_fragments_ingested += 1;
    e.id_counter = next.number;
    const std::string& id = next.id;

    // A stub for the same source is removed before the duplicate check, so it is gone even when
    // this record turns out to be a duplicate.
    if (auto stub = stubs.find(r.source); stub != stubs.end()) {
        e.fragments.erase(stub->second, &u.store);
        e.dedup_index.remove(stub->second, &u.index);
    }

    // A returned id names the stored fragment this one duplicates; the record is dropped and its
    // tokens are counted as saved.
    if (std::optional<std::string> dup = e.dedup_index.insert_hashed(id, r.simhash, r.content_hash, &u.index)) {
        e.total_duplicates_caught += 1;
        e.total_tokens_saved += r.token_count;
        if (ContextFragment* d = e.fragments.find(*dup)) {
            u.accessed.push_back({std::move(*dup), d->access_count, d->turn_last_accessed});
            d->access_count += 1;
            d->turn_last_accessed = e.current_turn;
        }
        return false;
    }

    // Any criticality but Normal sets a floor of 0.5: a score of 0.2 becomes 0.5, and 0.8 stays as
    // it is.
    if (r.criticality != Criticality::Normal) entropy_score = std::max(entropy_score, 0.5);
    // As in ingest, Critical and Safety paths pin unless the content carries
    // the safety signal (a private key, a secret assignment): pinned
    // fragments go into every selection, and so to the LLM.
    bool pinned = (r.criticality == Criticality::Critical || r.criticality == Criticality::Safety) &&
                  !r.has_safety_signal;

    ContextFragment f;
    f.fragment_id = id;
    f.content = std::move(r.content);
    f.token_count = r.token_count;
    f.source = std::move(r.source);
    f.recency_score = 1.0;
    f.frequency_score = 0.0;
    f.semantic_score = 0.0;
    f.entropy_score = entropy_score;
    f.turn_created = e.current_turn;
    f.turn_last_accessed = e.current_turn;
    f.access_count = 1;
    f.is_pinned = pinned;
    f.simhash = r.simhash;
    f.has_simhash = true;
    f.skeleton_token_count = r.skeleton_token_estimate;
    f.language = std::string(r.language);
    f.eligibility_trace = 0.0;

    // The largest slot is read before the insert so take_back can return the LSH index to it; the
    // new slot is the slot list's current length, where the id is pushed below.
    const uint64_t max_slot = e.lsh_index.max_slot();
    e.lsh_index.insert(r.simhash, e.fragment_slot_ids.size());
    u.lsh.emplace_back(r.simhash, max_slot);
    e.fragments.insert(std::move(f), FragmentFacts{r.criticality}, &u.store);
    // Room was made: nothing below can fail.
    e.fragment_slot_ids.push_back(std::move(next.id));
    return true;
}

}  // namespace

std::optional<double> chars_per_token(std::string_view lower_path) {
    if (const double* c = match_suffix(kCharsPerToken, lower_path)) return *c;
    return std::nullopt;
}

double skeleton_ratio(std::string_view lower_path) {
    const double* r = match_suffix(kSkeletonRatio, lower_path);
    return r != nullptr ? *r : 0.0;
}

std::string_view language_for_path(std::string_view lower_path) {
    const std::string_view* name = match_suffix(kLanguages, lower_path);
    return name != nullptr ? *name : std::string_view("unknown");
}

uint32_t estimate_item_tokens(std::string_view content, std::string_view source) {
    return tokens_for(content, text::to_lower(source));
}

// Runs on worker threads and reads only its own item, never engine state; a nonzero token count
// from the caller is kept as given.
PreComputed precompute_item(BatchItem item) {
    PreComputed r;
    std::string lower = text::to_lower(item.source);
    std::string_view content = item.content;
    r.token_count = item.token_count != 0 ? item.token_count : tokens_for(content, lower);
    r.simhash = dedup::simhash(content);
    r.content_hash = dedup::content_hash(content);
    r.criticality = guardrails::file_criticality(item.source);
    r.has_safety_signal = guardrails::has_safety_signal(content);
    r.kolmogorov_entropy = entropy::kolmogorov_entropy(content);
    r.language = language_for_path(lower);
    double ratio = skeleton_ratio(lower);
    // An estimate needs a known ratio and at least 11 tokens, is at least 3, and is kept only if
    // below the full count: 100 ".py" tokens give 20, and 11 give 2.2, which is raised to 3.
    if (ratio > 0 && r.token_count >= 11) {
        auto estimate = static_cast<uint32_t>(std::max(ratio * static_cast<double>(r.token_count), 3.0));
        if (estimate < r.token_count) r.skeleton_token_estimate = estimate;
    }
    // Moved last, because content is a view into item.content and is read by every step above.
    r.content = std::move(item.content);
    r.source = std::move(item.source);
    return r;
}

// Up to 25 fingerprints come from the store, the first with a simhash in for_each order, and up to
// 25 from the batch at an even step: 100 records give step 4 and indexes 0 to 96, and 10 records
// give all 10.
std::vector<uint64_t> novelty_sample(const FragmentStore& store, const std::vector<PreComputed>& records) {
    constexpr size_t kPerSide = 25;
    std::vector<uint64_t> sample;
    sample.reserve(2 * kPerSide);
    store.for_each([&](const ContextFragment& f) {
        if (f.has_simhash && sample.size() < kPerSide) sample.push_back(f.simhash);
    });
    size_t n = records.size();
    size_t step = std::max<size_t>(n / kPerSide, 1);
    for (size_t i = 0, taken = 0; i < n && taken < kPerSide; i += step, ++taken) sample.push_back(records[i].simhash);
    return sample;
}

// Worked through: entropy 0.6 with nearest distance 8 gives novelty 0.125, penalty 0.0375 and base
// 0.42; 80 tokens give a length factor of 0.65, and the product with the source multiplier is
// clamped to 0..1.
double batch_entropy_score(const PreComputed& record, const std::vector<uint64_t>& sample, bool use_novelty) {
    double k = record.kolmogorov_entropy;
    double base = k;
    if (use_novelty) {
        double novelty;
        if (record.simhash == 0) {
            novelty = 0.5;
        } else {
            // Zero fingerprints (texts without words) say nothing about
            // novelty and are left out.
            uint32_t nearest = 65;
            for (uint64_t fp : sample)
                if (fp != 0) nearest = std::min(nearest, dedup::hamming_distance(fp, record.simhash));
            // 65 lies above any 64-bit distance and marks that no nonzero fingerprint was found;
            // that case gets a novelty of 0.7.
            novelty = nearest == 65 ? 0.7 : static_cast<double>(nearest) / 64.0;
        }
        double d = 2.0 * (1.0 - novelty);
        // The penalty applies only below novelty 0.25, that is, when the nearest fingerprint is
        // under 16 bits away, and reaches at most 0.075, at distance 0.
        double penalty = d > 1.5 ? std::min(d - 1.5, 1.0) * 0.15 : 0.0;
        base = std::clamp(0.3 * novelty + 0.7 * k - penalty, 0.0, 1.0);
    }
    // The length factor grows from 0.3 at zero tokens toward 1.
    double t = static_cast<double>(record.token_count);
    double length_factor = 0.3 + 0.7 * t / (t + 80.0);
    return std::clamp(base * entropy::source_type_multiplier(record.source) * length_factor, 0.0, 1.0);
}

// A stub is recognised by having no simhash and an id starting with "sh", as ingest_paths_stubs
// makes them; when two stubs share a source, the last one visited wins.
StringMap<std::string> stub_ids_by_source(const FragmentStore& store) {
    StringMap<std::string> stubs;
    store.for_each([&](const ContextFragment& f) {
        const std::string& id = f.fragment_id;
        if (!f.has_simhash && id.size() > 1 && id.starts_with("sh")) stubs[f.source] = id;
    });
    return stubs;
}

// Phases 1 and 2 write per-index slots of preallocated vectors, so no two workers share an
// element; phase 3 runs in input order on this thread.
BatchIngestResult batch_ingest(CorvaneEngine& e, std::vector<BatchItem> items, HostSection* host,
                               const std::function<void(const BatchIngestResult&)>& answer) {
    BatchIngestResult result;
    if (items.empty()) {
        result.empty_batch = true;
        if (answer) answer(result);
        return result;
    }
    auto start = std::chrono::steady_clock::now();
    size_t n = items.size();

    std::vector<PreComputed> records(n);
    outside_host(host, [&] {
        worker_pool::for_each_index(n, [&](size_t i) { records[i] = precompute_item(std::move(items[i])); });
    });
    items = {};
    result.phase1_ms = elapsed_ms(start);

    std::vector<uint64_t> sample = novelty_sample(e.fragments, records);
    // With fewer than 5 sampled fingerprints, the scores use compression entropy alone.
    bool use_novelty = sample.size() >= 5;
    std::vector<double> scores(n);
    outside_host(host, [&] {
        worker_pool::for_each_index(n, [&](size_t i) { scores[i] = batch_entropy_score(records[i], sample, use_novelty); });
    });
    uint64_t through_phase2 = elapsed_ms(start);
    result.phase2_ms = through_phase2 - std::min(through_phase2, result.phase1_ms);

    StringMap<std::string> stubs = stub_ids_by_source(e.fragments);
    StoreUndo u(e);
    try {
        // Storing stops at max_fragments; the records left over count neither as ingested nor as
        // duplicates.
        for (size_t i = 0; i < n && e.fragments.size() < e.max_fragments; ++i) {
            PreComputed& r = records[i];
            uint32_t tokens = r.token_count;
            if (store_record(e, r, scores[i], stubs, u)) {
                result.ingested += 1;
                result.total_tokens += tokens;
            } else {
                result.duplicates += 1;
            }
        }
        // One clearing instead of an invalidation per stored fragment.
        if (!e.cache.empty()) e.cache.clear();

        result.total_fragments = e.fragments.size();
        result.duration_ms = elapsed_ms(start);
        uint64_t parallel = result.phase1_ms + result.phase2_ms;
        result.phase3_ms = result.duration_ms > parallel ? result.duration_ms - parallel : 0;
        // The answer runs inside the try, so if it throws, the whole batch is taken back.
        if (answer) answer(result);
    } catch (...) {
        // The cache was cleared last; a failure clearing it changed nothing.
        u.take_back(e);
        throw;
    }
    u.finish(e);
    return result;
}

// Builds "sh", then the tag's low 32 bits as 8 hex digits, then "_", then the number in at least 6
// hex digits: tag 0x1234ABCD5678EF01 with number 26 gives "sh5678ef01_00001a", and the longest
// result, 27 bytes, fits in the buffer.
std::string format_stub_id(uint64_t instance_tag, uint64_t number) {
    char buf[40];
    int n = std::snprintf(buf, sizeof buf, "sh%08x_%06llx", static_cast<unsigned>(instance_tag & 0xFFFFFFFFu),
                          static_cast<unsigned long long>(number));
    return std::string(buf, static_cast<size_t>(n));
}

// Stores one placeholder per path, with no fingerprint, duplicate check or LSH entry, until the
// store is full; skipped counts the paths left over, and a throwing answer takes back every stub.
StubsResult ingest_paths_stubs(CorvaneEngine& e, const std::vector<PathSize>& paths_sizes,
                               const std::function<void(const StubsResult&)>& answer) {
    StubsResult result;
    result.total_input = paths_sizes.size();
    StoreUndo u(e);
    try {
        for (const PathSize& p : paths_sizes) {
            if (e.fragments.size() >= e.max_fragments) break;
            FreeId next = next_free_id(e, format_stub_id);
            std::string_view name = p.path;
            name = name.substr(name.rfind('/') + 1);  // npos + 1 == 0: the whole path
            name = name.substr(name.rfind('\\') + 1);
            // Tokens are size / 4.5, at least 2: 9000 bytes give 2000, and 5 bytes give 2.
            double tokens = std::max(static_cast<double>(p.size) / 4.5, 2.0);

            ContextFragment f;
            f.fragment_id = next.id;
            f.content = "// ";
            f.content += name;
            f.token_count = tokens >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(tokens);
            // A later batch item replaces this stub only if its source is exactly this "file:"
            // string.
            f.source = "file:" + p.path;
            f.recency_score = 0.2;
            f.frequency_score = 0.0;
            f.semantic_score = 0.0;
            f.entropy_score = 0.35;
            f.turn_created = e.current_turn;
            f.turn_last_accessed = e.current_turn;
            f.access_count = 0;
            f.is_pinned = false;
            f.simhash = 0;
            f.has_simhash = false;
            f.eligibility_trace = 0.0;
            Criticality c = guardrails::file_criticality(f.source);

            // Room is made before the insert, so the push_back after it cannot leave a stored
            // fragment without a slot.
            make_room(e.fragment_slot_ids);
            e.fragments.insert(std::move(f), FragmentFacts{c}, &u.store);
            e.id_counter = next.number;
            e.fragment_slot_ids.push_back(std::move(next.id));
            result.shadows_created += 1;
        }
        result.skipped = result.total_input - result.shadows_created;
        if (answer) answer(result);
    } catch (...) {
        u.take_back(e);
        throw;
    }
    u.finish(e);
    return result;
}

}  // namespace corvane::engine
