// Times the three codebase reports (entropy anomalies, health, semantic
// redundancy) over the first n fragments of the given pieces, for each n
// asked, and the plain versions of their fast passes where those finish in
// reasonable time. Fragments are built as ingest would: token estimate,
// fingerprint, entropy score, and a dependency graph linked one fragment at
// a time.
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>

#include "bench_common.h"
#include "code_analysis/anomaly.h"
#include "code_analysis/health.h"
#include "code_analysis/semantic_dedup.h"
#include "signals/dedup.h"
#include "signals/entropy.h"

using namespace corvane;

namespace {

// Each fragment is owned by fragments, refs holds pointers into that vector for the report calls,
// and graph holds the dependency links added while the fragments were built.
struct Corpus {
    std::vector<ContextFragment> fragments;
    std::vector<const ContextFragment*> refs;
    DepGraph graph;
};

// pieces alternate: content, source path.
Corpus build(const std::vector<std::string>& pieces, size_t n) {
    // Reads pieces[2 * i] as content and pieces[2 * i + 1] as source path, so the caller must keep
    // 2 * n within pieces.size().
    Corpus c;
    char id[32];
    for (size_t i = 0; i < n; ++i) {
        // Ids are 1-based hexadecimal with six digits, e.g. i = 0 gives "frag_000001" and i = 26
        // gives "frag_00001b".
        std::snprintf(id, sizeof id, "frag_%06zx", i + 1);
        ContextFragment f = fragment::make(id, pieces[2 * i], 0, pieces[2 * i + 1]);
        f.simhash = dedup::simhash(f.content);
        f.has_simhash = true;
        f.entropy_score = entropy::kolmogorov_entropy(f.content);
        // Links go into the graph in fragment order, and this happens before the move below
        // because it reads f.content.
        c.graph.auto_link(f.fragment_id, f.content);
        c.fragments.push_back(std::move(f));
    }
    // The pointers are taken only after every push_back, because a push_back that reallocates
    // would leave earlier pointers dangling.
    for (const ContextFragment& f : c.fragments) c.refs.push_back(&f);
    return c;
}

// Gives the identity order 0..n-1, e.g. n = 3 gives {0, 1, 2}, used as the visiting order for the
// redundancy walk.
std::vector<size_t> iota(size_t n) {
    std::vector<size_t> v(n);
    std::iota(v.begin(), v.end(), size_t{0});
    return v;
}

// first drops the leading comma so that the entries for each size join into one JSON object.
void run(const std::vector<std::string>& pieces, size_t n, int repeats, bool first) {
    Corpus c = build(pieces, n);
    size_t bytes = 0;
    for (const ContextFragment& f : c.fragments) bytes += f.content.size();
    const std::vector<size_t> order = iota(n);

    anomaly::AnomalyReport anomalies;
    // Each lambda assigns its result, so after timing, the last run's report is left for the
    // serialization timings and the printed counts.
    double t_anomaly = bench::best_seconds(repeats, [&] { anomalies = anomaly::scan_anomalies(c.refs); });
    std::string anomaly_json = anomalies.serialize();
    double t_anomaly_json = bench::best_seconds(repeats, [&] { anomaly_json = anomalies.serialize(); });

    health::HealthReport health;
    double t_health = bench::best_seconds(repeats, [&] { health = health::analyze_health(c.refs, c.graph); });
    std::string health_json;
    double t_health_json = bench::best_seconds(repeats, [&] { health_json = health.serialize(); });
    size_t clones = 0, plain_clones = 0, dead = 0, plain_dead = 0;
    // The detail passes are timed against the reference passes over the same refs and graph.
    double t_clones = bench::best_seconds(repeats, [&] { clones = health::detail::clone_pairs(c.refs).size(); });
    double t_plain_clones =
        bench::best_seconds(repeats, [&] { plain_clones = health::reference::clone_pairs(c.refs).size(); });
    double t_dead = bench::best_seconds(repeats, [&] { dead = health::detail::dead_symbols(c.refs, c.graph).size(); });
    double t_plain_dead =
        bench::best_seconds(repeats, [&] { plain_dead = health::reference::dead_symbols(c.refs, c.graph).size(); });
    // Only the result sizes are compared. A mismatch exits with status 1 before this size's entry
    // is printed.
    if (clones != plain_clones || dead != plain_dead) {
        std::fprintf(stderr, "fast and plain passes disagree\n");
        std::exit(1);
    }

    semantic_dedup::DedupStats stats;
    // The redundancy walk takes the fragment values and the identity order rather than refs.
    double t_dedup = bench::best_seconds(
        repeats, [&] { stats = semantic_dedup::semantic_deduplicate_with_stats(c.fragments, order); });

    // The key is the size n as a quoted string. groups_analyzed is cast so that it matches %llu.
    std::printf("%s\"%zu\":{\"bytes\":%zu,\"symbols\":%zu,\"anomaly_s\":%.9f,\"anomaly_json_s\":%.9f,"
                "\"anomalies\":%zu,\"groups\":%llu,\"health_s\":%.9f,\"health_json_s\":%.9f,\"clone_pairs\":%zu,"
                "\"clones_s\":%.9f,\"plain_clones_s\":%.9f,\"dead_s\":%.9f,\"plain_dead_s\":%.9f,\"score\":%.1f,"
                "\"dedup_s\":%.9f,\"kept\":%zu,\"removed\":%zu}",
                first ? "" : ",", n, bytes, c.graph.symbol_table().size(), t_anomaly, t_anomaly_json,
                anomalies.anomalies.size(), static_cast<unsigned long long>(anomalies.groups_analyzed), t_health,
                t_health_json, health.clone_pairs.size(), t_clones, t_plain_clones, t_dead, t_plain_dead,
                health.code_health_score, t_dedup, stats.kept.size(), stats.removed);
}

// The indexed and the plain redundancy walk over the first n fragments.
void run_plain_dedup(const std::vector<std::string>& pieces, size_t n) {
    // Uses its own corpus of n fragments. The reference walk is timed once against three runs of
    // the indexed one.
    Corpus c = build(pieces, n);
    const std::vector<size_t> order = iota(n);
    semantic_dedup::DedupStats fast, plain;
    double t_fast =
        bench::best_seconds(3, [&] { fast = semantic_dedup::semantic_deduplicate_with_stats(c.fragments, order); });
    double t_plain = bench::best_seconds(
        1, [&] { plain = semantic_dedup::reference::semantic_deduplicate_with_stats(c.fragments, order); });
    // The two walks must keep exactly the same fragments, in the same order, not merely the same
    // number of them.
    if (fast.kept != plain.kept) {
        std::fprintf(stderr, "indexed and plain redundancy walks disagree\n");
        std::exit(1);
    }
    std::printf(",\"plain_dedup\":{\"n\":%zu,\"dedup_s\":%.9f,\"plain_s\":%.9f,\"removed\":%zu}", n, t_fast, t_plain,
                plain.removed);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_reports PIECES REPEATS PLAIN_N N...\n");
        return 2;
    }
    // Arguments are the pieces file, the repeat count, the size for the plain redundancy walk, and
    // then one or more sizes for the reports.
    std::vector<std::string> pieces = bench::read_pieces(argv[1]);
    int repeats = std::atoi(argv[2]);
    size_t plain_n = std::strtoull(argv[3], nullptr, 10);
    std::printf("{\"sizes\":{");
    // Sizes start at argv[4], so a == 4 marks the first entry and gets no leading comma.
    for (int a = 4; a < argc; ++a) {
        size_t n = std::strtoull(argv[a], nullptr, 10);
        // A size needing more pieces than were read ends the program with status 2.
        if (2 * n > pieces.size()) return 2;
        run(pieces, n, repeats, a == 4);
    }
    // Closes "sizes" and then appends "plain_dedup" as a sibling key in the outer object.
    std::printf("}");
    run_plain_dedup(pieces, plain_n);
    std::printf("}\n");
    return 0;
}
