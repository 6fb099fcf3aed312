// Builds a BM25 index over the fragments a bench script prepared (content and
// source alternating) and scores its queries, printing the best times.
//   bench_bm25 PIECES_FILE QUERIES_FILE [REPEATS]
#include <cstdio>

#include "bench_common.h"
#include "code_analysis/depgraph.h"
#include "signals/bm25.h"

using namespace corvane;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_bm25 PIECES_FILE QUERIES_FILE [REPEATS]\n");
        return 2;
    }
    int repeats = argc > 3 ? std::atoi(argv[3]) : 5;
    std::vector<std::string> pieces = bench::read_pieces(argv[1]);
    std::vector<std::string> queries = bench::read_pieces(argv[2]);
    std::vector<ContextFragment> fragments;
    size_t bytes = 0;
    for (size_t i = 0; i + 1 < pieces.size(); i += 2) {
        bytes += pieces[i].size();
        fragments.push_back(fragment::make("f", pieces[i], 0, pieces[i + 1]));
    }

    // Whole build: analyse every fragment, then index.
    BM25Index index = BM25Index::build({}, depgraph::is_identifier_token);
    double build_s = bench::best_seconds(repeats, [&] { index = BM25Index::build(fragments, depgraph::is_identifier_token); });

    // Index only, from analyses made once beforehand.
    std::vector<bm25::FragmentTerms> analysed;
    for (const ContextFragment& f : fragments) analysed.push_back(bm25::analyze_fragment(f.content, f.source, depgraph::is_identifier_token));
    double index_s = bench::best_seconds(repeats, [&] {
        BM25Index::Builder b;
        for (const bm25::FragmentTerms& t : analysed) b.add(t);
        index = std::move(b).finish();
    });

    // Queries: tokenize, score every fragment, keep the best ten.
    double checksum = 0.0;
    double queries_s = bench::best_seconds(repeats, [&] {
        checksum = 0.0;
        for (const std::string& q : queries)
            for (const BM25Hit& h : index.score_top(bm25::tokenize_code(q), 10)) checksum += h.score.relevance;
    });
    // How many fragments a query reaches (scored above zero), counted apart.
    size_t hits = 0;
    for (const std::string& q : queries) hits += index.score_all(bm25::tokenize_code(q)).size();
    std::printf(
        "{\"fragments\":%zu,\"bytes\":%zu,\"queries\":%zu,\"build_s\":%.9f,\"index_s\":%.9f,\"query_s\":%.9f,"
        "\"mean_hits\":%.1f,\"checksum\":%.6f}\n",
        fragments.size(), bytes, queries.size(), build_s, index_s, queries_s / static_cast<double>(queries.size()),
        static_cast<double>(hits) / static_cast<double>(queries.size()), checksum);
    return 0;
}
