// LSH index over fingerprints: files every stored fingerprint in the 12
// tables, then times the queries. Prints one JSON line.
//   bench_fingerprint STORED QUERIES REPEATS
// STORED and QUERIES hold little-endian 64-bit fingerprints; slot i is the
// i-th stored fingerprint.
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_common.h"
#include "signals/lsh.h"

namespace {

std::vector<uint64_t> read_fingerprints(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot open ") + path);
    std::vector<uint64_t> out;
    uint64_t v = 0;
    while (in.read(reinterpret_cast<char*>(&v), 8)) out.push_back(v);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_fingerprint STORED QUERIES REPEATS\n");
        return 2;
    }
    std::vector<uint64_t> stored = read_fingerprints(argv[1]);
    std::vector<uint64_t> queries = read_fingerprints(argv[2]);
    int repeats = std::stoi(argv[3]);

    corvane::lsh::LshIndex index;
    double build_s = bench::best_seconds(repeats, [&] {
        index = corvane::lsh::build_lsh_tables();
        for (size_t i = 0; i < stored.size(); ++i) index.insert(stored[i], i);
    });

    size_t candidates = 0, found = 0;
    std::vector<std::vector<uint64_t>> results(queries.size());
    double query_s = bench::best_seconds(repeats, [&] {
        for (size_t q = 0; q < queries.size(); ++q) results[q] = index.query(queries[q]);
    });
    // The floor of a query: the same buckets' slots gathered into a buffer
    // kept across queries, then one bitmap pass (set the bits, read them
    // back in order) over a bitmap kept zeroed across queries. No key
    // computation is saved: the keys come from the same tables.
    static constexpr uint32_t kProbes[] = {0, 1, 2, 4};
    std::vector<uint64_t> gathered, bits(stored.size() / 64 + 1), sorted;
    gathered.reserve(1 << 16);
    sorted.reserve(1 << 16);
    size_t bare_candidates = 0;
    double bare_s = bench::best_seconds(repeats, [&] {
        bare_candidates = 0;
        for (size_t q = 0; q < queries.size(); ++q) {
            gathered.clear();
            for (const corvane::lsh::LshTable& t : index.tables) {
                uint32_t k = t.key(queries[q]);
                for (uint32_t flip : kProbes) {
                    auto b = t.bucket(k ^ flip);
                    gathered.insert(gathered.end(), b.begin(), b.end());
                }
            }
            for (uint64_t s : gathered) bits[s >> 6] |= uint64_t{1} << (s & 63);
            sorted.clear();
            for (size_t i = 0; i < bits.size(); ++i) {
                for (uint64_t w = bits[i]; w != 0; w &= w - 1) sorted.push_back(i * 64 + __builtin_ctzll(w));
                bits[i] = 0;
            }
            bare_candidates += sorted.size();
        }
    });
    for (const auto& r : results) candidates += r.size();
    if (bare_candidates != candidates) throw std::runtime_error("the bare pass found other candidates");
    // Queries name their source slot through the order of the query file:
    // query q was made from stored slot q * stride.
    size_t stride = stored.size() / queries.size();
    for (size_t q = 0; q < queries.size(); ++q)
        for (uint64_t s : results[q]) found += s == q * stride;

    std::printf(
        "{\"stored\":%zu,\"queries\":%zu,\"build_s\":%.9f,\"query_s\":%.9f,\"bare_query_s\":%.9f,"
        "\"mean_candidates\":%.1f,\"source_found\":%zu}\n",
        stored.size(), queries.size(), build_s, query_s, bare_s, static_cast<double>(candidates) / queries.size(),
        found);
    return 0;
}
