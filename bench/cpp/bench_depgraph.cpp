// Links source files into one dependency graph, one file at a time as ingest
// does, timing every call. Every run starts from an empty graph, so file i
// meets the same graph in each run: its time is the best over the runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "bench_common.h"
#include "code_analysis/depgraph.h"
#include "selection/hierarchical.h"

using namespace corvane;

namespace {

struct Run {
    std::vector<double> seconds;  // per file, in order
    double total = 0.0;
    size_t edges = 0, nodes = 0, symbols = 0, exports = 0;
    size_t edge_bytes = 0;  // held by the edge lists and tables
    long rss_growth_kb = 0;  // growth of the resident size with the whole graph built
};

// The resident size of the process now, in KB.
long rss_kb() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

Run link_all(const std::vector<std::string>& files) {
    Run run;
    run.seconds.reserve(files.size());
    long rss_before = rss_kb();
    DepGraph graph;
    char id[32];
    for (size_t i = 0; i < files.size(); ++i) {
        std::snprintf(id, sizeof id, "f89025cc1_%06zx", i + 1);
        auto t0 = std::chrono::steady_clock::now();
        graph.auto_link(id, files[i]);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        run.seconds.push_back(s);
        run.total += s;
    }
    run.edges = graph.edge_count();
    run.nodes = graph.node_count();
    run.symbols = graph.symbol_table().size();
    run.exports = graph.cross_lang_exports().size();
    run.edge_bytes = graph.edge_memory_bytes();
    run.rss_growth_kb = rss_kb() - rss_before;  // the graph is still alive
    return run;
}

// PageRank over the whole linked graph, every file an id, with the 15 rounds
// of optimize and the 20 of the engine's compute_pagerank; then with as many
// ids again that have no dependencies (pieces of documentation, say), whose
// shares go to every id. Against the plain version (one dependency lookup
// per id per round, each dangling share added to every id); the two must
// agree to the last bit.
void print_pagerank(const std::vector<std::string>& files) {
    DepGraph graph;
    std::vector<std::string> ids;
    char id[32];
    for (size_t i = 0; i < files.size(); ++i) {
        std::snprintf(id, sizeof id, "f89025cc1_%06zx", i + 1);
        graph.auto_link(id, files[i]);
        ids.emplace_back(id);
    }
    for (const char* set : {"files", "docs"}) {
        if (set[0] == 'd')
            for (size_t i = 0; i < files.size(); ++i) {
                std::snprintf(id, sizeof id, "f89025cc1_%06zx", files.size() + i + 1);
                ids.emplace_back(id);
            }
        size_t dangling = 0;
        for (const std::string& i : ids) dangling += graph.transitive_deps(i, 1).empty();
        std::printf(",\"pagerank_%s_ids\":%zu,\"pagerank_%s_dangling\":%zu", set, ids.size(), set, dangling);
        for (uint32_t rounds : {15u, 20u}) {
            hierarchical::RankMap fast, plain;
            double fast_s = bench::best_seconds(3, [&] { fast = hierarchical::compute_pagerank(graph, ids, rounds); });
            double plain_s =
                bench::best_seconds(1, [&] { plain = hierarchical::reference::compute_pagerank(graph, ids, rounds); });
            std::printf(",\"pagerank_%s_%u_s\":%.9f,\"pagerank_%s_plain_%u_s\":%.9f,\"pagerank_%s_same_%u\":%d", set,
                        rounds, fast_s, set, rounds, plain_s, set, rounds, fast == plain ? 1 : 0);
        }
    }
}

// Seconds per file and per MB over files [begin, end).
void print_span(const char* name, const Run& run, const std::vector<std::string>& files, size_t begin, size_t end) {
    double s = 0.0, bytes = 0.0;
    for (size_t i = begin; i < end; ++i) {
        s += run.seconds[i];
        bytes += static_cast<double>(files[i].size());
    }
    std::printf(",\"%s_per_file_s\":%.9f,\"%s_per_mb_s\":%.9f", name, s / static_cast<double>(end - begin), name,
                s / (bytes / 1e6));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_depgraph FILES [REPEATS]\n");
        return 2;
    }
    int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
    std::vector<std::string> files = bench::read_pieces(argv[1]);
    if (files.size() < 10) return 2;
    Run best;
    for (int r = 0; r < repeats; ++r) {
        Run run = link_all(files);
        if (r == 0) {
            best = std::move(run);
            continue;
        }
        best.total = std::min(best.total, run.total);
        for (size_t i = 0; i < files.size(); ++i) best.seconds[i] = std::min(best.seconds[i], run.seconds[i]);
    }
    size_t bytes = 0;
    for (const std::string& f : files) bytes += f.size();
    size_t tenth = files.size() / 10;
    std::printf("{\"files\":%zu,\"bytes\":%zu,\"total_s\":%.9f,\"edges\":%zu,\"nodes\":%zu,\"symbols\":%zu,"
                "\"exports\":%zu,\"edge_bytes\":%zu,\"rss_growth_kb\":%ld",
                files.size(), bytes, best.total, best.edges, best.nodes, best.symbols, best.exports, best.edge_bytes,
                best.rss_growth_kb);
    print_span("first10", best, files, 0, tenth);
    print_span("last10", best, files, files.size() - tenth, files.size());
    print_span("all", best, files, 0, files.size());
    print_pagerank(files);
    std::printf("}\n");
    return 0;
}
