// Extracts the skeletons of the files a bench script prepared (content and
// source path alternating) and prints the best time over all of them, with
// the number of skeletons accepted and their total size.
#include <cstdio>
#include <cstdlib>

#include "bench_common.h"
#include "code_analysis/skeleton.h"

using namespace corvane;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_skeleton PIECES_FILE [REPEATS]\n");
        return 2;
    }
    int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
    std::vector<std::string> pieces = bench::read_pieces(argv[1]);
    size_t files = pieces.size() / 2, bytes = 0, accepted = 0, out_bytes = 0;
    for (size_t i = 0; i + 1 < pieces.size(); i += 2) bytes += pieces[i].size();
    double seconds = bench::best_seconds(repeats, [&] {
        accepted = out_bytes = 0;
        for (size_t i = 0; i + 1 < pieces.size(); i += 2) {
            std::optional<std::string> s = skeleton::extract_skeleton(pieces[i], pieces[i + 1]);
            if (s) {
                ++accepted;
                out_bytes += s->size();
            }
        }
    });
    std::printf("{\"files\":%zu,\"bytes\":%zu,\"accepted\":%zu,\"skeleton_bytes\":%zu,\"seconds\":%.9f}\n", files, bytes,
                accepted, out_bytes, seconds);
    return 0;
}
