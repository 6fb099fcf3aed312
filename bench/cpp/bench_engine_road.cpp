// The engine's main road, timed natively on the fragments a bench script
// prepared (content and source alternating): single ingests into a growing
// store, optimize for a list of queries, and recall_bm25 on an unchanged store
// and right after one more ingest. Under valgrind --tool=callgrind the timed
// parts alone are instrumented (run with --instr-atstart=no), so that the
// instruction counts are those of the named operation.
//   bench_engine_road ingest PIECES_FILE [WINDOW]
//   bench_engine_road optimize PIECES_FILE QUERIES_FILE BUDGET [CALLS]
//   bench_engine_road recall PIECES_FILE QUERIES_FILE [CALLS [unchanged|after]]
// (recall instruments the queries on the unchanged store, those right after
// an ingest, or both when the last argument is absent)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "bench_common.h"
#include "engine/engine.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define MEASURE_ON() CALLGRIND_TOGGLE_COLLECT
#define MEASURE_OFF() CALLGRIND_TOGGLE_COLLECT
#else
#define MEASURE_ON() ((void)0)
#define MEASURE_OFF() ((void)0)
#endif

using namespace corvane;

namespace {

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

CorvaneEngine make(size_t capacity) {
    EngineConfig c;
    c.exploration_rate = 0.0;
    c.max_fragments = capacity;
    return engine::make_engine(c);
}

// Ingests pieces [from, to) and returns the seconds they took.
double ingest_range(CorvaneEngine& e, const std::vector<std::string>& pieces, size_t from, size_t to,
                    bool measured) {
    double t0 = now_s();
    if (measured) MEASURE_ON();
    for (size_t i = from; i < to; ++i) engine::ingest(e, pieces[2 * i], pieces[2 * i + 1], 0, false);
    if (measured) MEASURE_OFF();
    return now_s() - t0;
}

int run_ingest(const std::vector<std::string>& pieces, size_t window) {
    size_t n = pieces.size() / 2;
    if (n < window) window = n;
    CorvaneEngine e = make(n * 2);
    double before = ingest_range(e, pieces, 0, n - window, false);
    double timed = ingest_range(e, pieces, n - window, n, true);
    std::printf("{\"stored\":%zu,\"window\":%zu,\"window_s\":%.9f,\"rate\":%.1f,\"before_s\":%.6f}\n",
                e.fragments.size(), window, timed, static_cast<double>(window) / timed, before);
    return 0;
}

int run_optimize(const std::vector<std::string>& pieces, const std::vector<std::string>& queries, uint32_t budget,
                 size_t calls) {
    size_t n = pieces.size() / 2;
    CorvaneEngine e = make(n + 10);
    ingest_range(e, pieces, 0, n, false);
    engine::optimize(e, budget, "warm up the store");
    std::vector<double> times;
    size_t hits = 0;
    for (size_t k = 0; k < calls; ++k) {
        // A fresh budget for each round keeps the cache from answering.
        uint32_t b = budget + static_cast<uint32_t>(k / queries.size()) + 1;
        double t0 = now_s();
        MEASURE_ON();
        engine::OptimizeResult r = engine::optimize(e, b, queries[k % queries.size()]);
        MEASURE_OFF();
        // A cache hit runs no selection: left out, as the Python benchmark does.
        if (r.cache_hit)
            ++hits;
        else
            times.push_back(now_s() - t0);
    }
    if (times.empty()) return 2;
    std::sort(times.begin(), times.end());
    std::printf("{\"stored\":%zu,\"calls\":%zu,\"cache_hits\":%zu,\"median_s\":%.9f,\"min_s\":%.9f}\n",
                e.fragments.size(), calls, hits, times[times.size() / 2], times.front());
    return 0;
}

int run_recall(const std::vector<std::string>& pieces, const std::vector<std::string>& queries, size_t calls,
               std::string_view measured) {
    const bool measure_unchanged = measured != "after", measure_after = measured != "unchanged";
    size_t n = pieces.size() / 2;
    if (n < calls + 1) return 2;
    // The last `calls` pieces are ingested one before each timed query.
    CorvaneEngine e = make(n + 10);
    ingest_range(e, pieces, 0, n - calls, false);
    engine::recall_bm25(e, queries[0], 10);
    double unchanged = 0, after = 0, ingest_s = 0;
    for (size_t k = 0; k < calls; ++k) {
        const std::string& q = queries[k % queries.size()];
        double t0 = now_s();
        if (measure_unchanged) MEASURE_ON();
        engine::recall_bm25(e, q, 10);
        if (measure_unchanged) MEASURE_OFF();
        unchanged += now_s() - t0;
        ingest_s += ingest_range(e, pieces, n - calls + k, n - calls + k + 1, false);
        t0 = now_s();
        if (measure_after) MEASURE_ON();
        engine::recall_bm25(e, q, 10);
        if (measure_after) MEASURE_OFF();
        after += now_s() - t0;
    }
    double c = static_cast<double>(calls);
    std::printf("{\"stored\":%zu,\"calls\":%zu,\"unchanged_s\":%.9f,\"after_ingest_s\":%.9f,\"ingest_s\":%.9f}\n",
                e.fragments.size(), calls, unchanged / c, after / c, ingest_s / c);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_engine_road ingest|optimize|recall PIECES_FILE ...\n");
        return 2;
    }
    std::string_view mode = argv[1];
    std::vector<std::string> pieces = bench::read_pieces(argv[2]);
    if (mode == "ingest") return run_ingest(pieces, argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1000);
    if (argc < 4) return 2;
    std::vector<std::string> queries = bench::read_pieces(argv[3]);
    if (queries.empty()) return 2;
    if (mode == "optimize")
        return run_optimize(pieces, queries, argc > 4 ? static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)) : 8000,
                            argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 100);
    if (mode == "recall")
        return run_recall(pieces, queries, argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 20, argc > 5 ? argv[5] : "");
    return 2;
}
