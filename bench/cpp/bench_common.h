// Helpers shared by the benchmark drivers: reading the pieces a bench script
// wrote, and timing a callable.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

// A file of records, each a little-endian 64-bit length and that many bytes.
inline std::vector<std::string> read_pieces(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot open ") + path);
    std::vector<std::string> out;
    uint64_t n = 0;
    while (in.read(reinterpret_cast<char*>(&n), 8)) {
        std::string s(n, '\0');
        in.read(s.data(), static_cast<std::streamsize>(n));
        out.push_back(std::move(s));
    }
    return out;
}

// Best wall time in seconds over `repeats` runs of f.
template <class F>
double best_seconds(int repeats, F&& f) {
    double best = 1e300;
    for (int i = 0; i < repeats; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s < best) best = s;
    }
    return best;
}

}  // namespace bench
