// Writes and reads a fragment map built from the pieces a bench script
// prepared (content and source alternating), and prints the best times.
#include <cstdio>

#include "bench_common.h"
#include "signals/fragment.h"

using namespace corvane;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_json PIECES_FILE [REPEATS]\n");
        return 2;
    }
    int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
    std::vector<std::string> pieces = bench::read_pieces(argv[1]);
    FragmentMap map;
    // Each record gets a distinct fingerprint from one linear congruential step per pair, so no
    // content has to be hashed.
    uint64_t fingerprint = 0x9E3779B97F4A7C15ULL;
    // Pieces come in (content, source) pairs, and an odd trailing piece is ignored.
    for (size_t i = 0; i + 1 < pieces.size(); i += 2) {
        char id[32];
        // The id suffix is the one-based pair index in six hex digits: i = 0 gives 000001, and i =
        // 2 gives 000002.
        std::snprintf(id, sizeof id, "f0000002a_%06zx", i / 2 + 1);
        ContextFragment f = fragment::make(id, pieces[i], 0, pieces[i + 1]);
        fingerprint = fingerprint * 6364136223846793005ULL + 1442695040888963407ULL;
        f.simhash = fingerprint;
        f.has_simhash = true;
        f.language = "python";
        f.entropy_score = 0.61803398875;
        // emplace would keep the first record on a duplicate id, but the ids here are unique by
        // construction.
        map.emplace(f.fragment_id, std::move(f));
    }
    std::string text;
    double write_s = bench::best_seconds(repeats, [&] {
        // Clearing the text first leaves exactly one serialized map in it after each repeat, and
        // the read pass below parses that map.
        text.clear();
        json::Writer w(text);
        write_fragment_map(w, map);
    });
    size_t read_count = 0;
    double read_s = bench::best_seconds(repeats, [&] {
        json::Reader rd(text, /*check_utf8=*/true);
        FragmentMap back = read_fragment_map(rd);
        rd.finish();
        read_count = back.size();
    });
    std::printf("{\"records\":%zu,\"bytes\":%zu,\"write_s\":%.9f,\"read_s\":%.9f}\n", read_count, text.size(),
                write_s, read_s);
    // The exit status is 1 when the round trip returns a different number of records than were
    // written.
    return read_count == map.size() ? 0 : 1;
}
