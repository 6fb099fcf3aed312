// The response cache over an engine-sized id store: a full cache of
// `entries` selections stored under the set of all `ids` fragment ids, then
// `lookups` lookups (exact, near and missing queries mixed) and `stores`
// stores of new selections after a miss, as optimize makes them. Also the
// first lookup of a query never seen (its key hashes every id's bytes) and
// the heap bytes per entry for id stores of several sizes.
//
// Usage: bench_cache PIECES IDS ENTRIES LOOKUPS STORES; prints one JSON line.
// PIECES (bench_common's format) holds the queries: ENTRIES cached, ENTRIES
// absent, STORES fresh, min(STORES, 500) never looked up, then one piece of
// space-separated lookup picks into the workload (each cached query, its
// variant and an absent query, in turn).
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_common.h"
#include "cache/cache.h"

namespace {

using namespace corvane::cache;
using Clock = std::chrono::steady_clock;

const char* const kWords[] = {
    "parse",   "config",  "file",    "error",   "login",    "user",    "cache",   "query",   "render",  "page",
    "token",   "budget",  "select",  "fragment", "import",  "module",  "class",   "method",  "return",  "value",
    "list",    "map",     "index",   "search",  "score",    "weight",  "update",  "delete",  "insert",  "table",
    "server",  "client",  "request", "response", "header",  "body",    "stream",  "buffer",  "thread",  "lock",
    "queue",   "event",   "handler", "callback", "promise", "future",  "task",    "worker",  "pool",    "timer",
    "path",    "route",   "auth",    "session", "cookie",   "password", "hash",   "digest",  "encode",  "decode",
    "json",    "yaml",    "schema",  "field",   "record",   "struct",  "enum",    "trait",   "interface", "type",
    "test",    "assert",  "mock",    "fixture", "suite",    "bench",   "profile", "memory",  "leak",    "crash",
    "fix",     "bug",     "refactor", "explain", "document", "review", "rename",  "move",    "split",   "merge",
};
constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

std::string make_query(std::mt19937_64& rng) {
    std::string q;
    for (int i = 0; i < 7; ++i) {
        if (i) q += ' ';
        q += kWords[rng() % kWordCount];
    }
    return q;
}

// The same words capitalised with a question mark: another key, the same
// fingerprint.
std::string variant(const std::string& q) {
    std::string v = q;
    bool start = true;
    for (char& c : v) {
        if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        start = c == ' ';
    }
    return v + "?";
}

std::vector<std::string> engine_ids(size_t n) {
    std::vector<std::string> ids;
    ids.reserve(n);
    char buf[32];
    for (size_t i = 1; i <= n; ++i) {
        std::snprintf(buf, sizeof buf, "f3a9c01d_%06zx", i);
        ids.emplace_back(buf);
    }
    return ids;
}

// A cached selection of about 1 KB, like optimize's.
std::string selection(size_t k) {
    std::string s = "{\"budget_utilization\":0.93,\"method\":\"exact_dp\",\"selected_ids\":[";
    for (int i = 0; i < 20; ++i) {
        if (i) s += ',';
        s += "{\"id\":\"f3a9c01d_" + std::to_string(100000 + (k * 31 + i) % 9000) + "\",\"variant\":\"full\"}";
    }
    return s + "],\"total_tokens\":3712}";
}

std::vector<FragmentWeight> weights(std::mt19937_64& rng) {
    std::vector<FragmentWeight> w;
    for (int i = 0; i < 12; ++i) w.emplace_back(0.2 + static_cast<double>(rng() % 80) / 100.0, 50 + rng() % 400);
    return w;
}

size_t heap_in_use() { return mallinfo2().uordblks; }

double us_since(Clock::time_point t0, size_t n) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / static_cast<double>(n);
}

struct Memory {
    double per_entry;       // heap bytes per entry after the first, its response included
    double first_per_id;    // heap bytes per id of the first entry: the set's reverse map
    double set_per_id;      // heap bytes per id of the shared set itself (and the interned ids)
};

// Heap use of a cache filled with `entries` selections over a store of `n`
// ids, the id set built first, as the engine keeps it.
Memory memory(size_t n, size_t entries) {
    std::mt19937_64 rng(5);
    std::vector<std::string> ids = engine_ids(n);
    std::vector<std::string> queries;
    for (size_t i = 0; i < entries; ++i) queries.push_back(make_query(rng));
    std::vector<FragmentWeight> w = weights(rng);
    size_t start = heap_in_use();
    EgscCache cache;
    IdSetRef set = cache.make_id_set(ids);
    size_t before = heap_in_use();
    cache.store_with_budget(queries[0], set, w, selection(0), 800, 0, 8000);
    size_t first = heap_in_use();
    for (size_t i = 1; i < entries; ++i)
        cache.store_with_budget(queries[i], set, w, selection(i), 800, static_cast<uint32_t>(i), 8000);
    size_t after = heap_in_use();
    return Memory{static_cast<double>(after - first) / static_cast<double>(cache.len() - 1),
                  static_cast<double>(first - before) / static_cast<double>(n),
                  static_cast<double>(before - start) / static_cast<double>(n)};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: bench_cache PIECES IDS ENTRIES LOOKUPS STORES\n");
        return 2;
    }
    std::vector<std::string> pieces = bench::read_pieces(argv[1]);
    size_t n_ids = std::stoul(argv[2]), n_entries = std::stoul(argv[3]);
    size_t n_lookups = std::stoul(argv[4]), n_stores = std::stoul(argv[5]);
    size_t cold_n = std::min<size_t>(n_stores, 500);
    if (pieces.size() != 2 * n_entries + n_stores + cold_n + 1) {
        std::fprintf(stderr, "bench_cache: %zu pieces do not fit the counts\n", pieces.size());
        return 2;
    }
    auto piece = pieces.begin();
    std::vector<std::string> cached(piece, piece + n_entries);
    piece += n_entries;
    std::vector<std::string> absent(piece, piece + n_entries);
    piece += n_entries;
    std::vector<std::string> fresh(piece, piece + n_stores);
    piece += n_stores;
    std::vector<std::string> cold(piece, piece + cold_n);
    std::vector<uint32_t> picks;
    std::istringstream pick_text(pieces.back());
    for (uint32_t p; pick_text >> p;) picks.push_back(p);
    if (picks.size() != n_lookups) {
        std::fprintf(stderr, "bench_cache: %zu picks for %zu lookups\n", picks.size(), n_lookups);
        return 2;
    }
    std::mt19937_64 rng(42);
    std::vector<std::string> ids = engine_ids(n_ids);

    EgscCache cache;
    auto t0 = Clock::now();
    IdSetRef set = cache.make_id_set(ids);
    double set_us = us_since(t0, 1);

    // A full cache.
    std::vector<FragmentWeight> w = weights(rng);
    uint32_t turn = 0;
    t0 = Clock::now();
    for (size_t i = 0; i < n_entries; ++i) cache.store_with_budget(cached[i], set, w, selection(i), 800, ++turn, 8000);
    double fill_us = us_since(t0, n_entries);

    // First lookups of every query of the workload: each key is new.
    std::vector<std::string> workload;
    for (size_t i = 0; i < n_entries; ++i) {
        workload.push_back(cached[i]);
        workload.push_back(variant(cached[i]));
        workload.push_back(absent[i]);
    }
    t0 = Clock::now();
    for (const std::string& q : workload) cache.lookup_with_budget(q, set, 8000);
    double cold_lookup_us = us_since(t0, workload.size());

    // The timed lookups: exact, near and missing queries in equal parts.
    t0 = Clock::now();
    size_t hits = 0;
    for (uint32_t p : picks) hits += cache.lookup_with_budget(workload[p], set, 8000).hit();
    double lookup_us = us_since(t0, n_lookups);

    // Each kind alone.
    auto time_kind = [&](size_t offset) {
        auto t = Clock::now();
        size_t n = 0;
        for (size_t rep = 0; rep < 10; ++rep)
            for (size_t i = offset; i < workload.size(); i += 3, ++n) cache.lookup_with_budget(workload[i], set, 8000);
        return us_since(t, n);
    };
    double exact_us = time_kind(0), semantic_us = time_kind(1), miss_us = time_kind(2);

    // Stores of new selections on the full cache, each after its miss (the
    // key is then known to the set), as optimize stores them; timed apart by
    // outcome: admitted (evicting a victim) or refused by the frequency test.
    double admitted_total = 0.0, refused_total = 0.0;
    size_t admitted = 0, refused = 0;
    for (size_t i = 0; i < n_stores; ++i) {
        cache.lookup_with_budget(fresh[i], set, 8000);
        std::string response = selection(i);
        auto t = Clock::now();
        bool ok = cache.store_with_budget(fresh[i], set, w, std::move(response), 800, ++turn, 8000);
        double us = std::chrono::duration<double, std::micro>(Clock::now() - t).count();
        (ok ? admitted_total : refused_total) += us;
        ++(ok ? admitted : refused);
    }
    double store_us = (admitted_total + refused_total) / static_cast<double>(n_stores);
    double admitted_us = admitted ? admitted_total / static_cast<double>(admitted) : 0.0;
    double refused_us = refused ? refused_total / static_cast<double>(refused) : 0.0;

    // Stores whose key was never computed (no lookup before).
    t0 = Clock::now();
    for (size_t i = 0; i < cold_n; ++i) cache.store_with_budget(cold[i], set, w, selection(i), 800, ++turn, 8000);
    double cold_store_us = us_since(t0, cold_n);

    Memory small = memory(1000, n_entries), mid = memory(n_ids, n_entries), large = memory(100000, n_entries);

    std::printf(
        "{\"ids\":%zu,\"entries\":%zu,\"lookups\":%zu,\"stores\":%zu,\"set_build_us\":%.1f,\"fill_store_us\":%.3f,"
        "\"cold_lookup_us\":%.3f,\"lookup_us\":%.3f,\"lookup_hit_share\":%.4f,\"exact_us\":%.3f,\"semantic_us\":%.3f,"
        "\"miss_us\":%.3f,\"store_us\":%.3f,\"store_admitted_us\":%.3f,\"store_refused_us\":%.3f,"
        "\"cold_store_us\":%.3f,\"store_admitted\":%zu,\"store_refused\":%zu,"
        "\"response_bytes\":%zu,\"per_entry_1k\":%.0f,\"per_entry_mid\":%.0f,\"per_entry_100k\":%.0f,"
        "\"set_per_id\":%.1f,\"reverse_map_per_id\":%.1f,\"len\":%zu}\n",
        n_ids, n_entries, n_lookups, n_stores, set_us, fill_us, cold_lookup_us, lookup_us,
        static_cast<double>(hits) / static_cast<double>(n_lookups), exact_us, semantic_us, miss_us, store_us,
        admitted_us, refused_us, cold_store_us, admitted, refused, selection(0).size(), small.per_entry,
        mid.per_entry, large.per_entry, mid.set_per_id, mid.first_per_id, cache.len());
    return 0;
}
