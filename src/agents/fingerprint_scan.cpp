#include "agents/fingerprint_scan.h"

#include <algorithm>
#include <bit>

namespace corvane::bus::scan {

namespace {

// The body shared by both versions; the popcnt one is this code compiled for
// a processor with the bit-count instruction.
// Four independent minima keep the bit counts in flight.
inline uint32_t nearest_body(const uint64_t* fps, size_t n, uint64_t fp) {
    uint32_t m[4] = {64, 64, 64, 64};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        for (size_t k = 0; k < 4; ++k) m[k] = std::min(m[k], static_cast<uint32_t>(std::popcount(fps[i + k] ^ fp)));
    }
    for (; i < n; ++i) m[0] = std::min(m[0], static_cast<uint32_t>(std::popcount(fps[i] ^ fp)));
    return std::min(std::min(m[0], m[1]), std::min(m[2], m[3]));
}

}  // namespace

bool any_within_3_bits(const uint64_t* fps, size_t n, uint64_t fp) {
    // No early exit: a branch-free pass over at most 1024 words is quicker
    // than a data-dependent one, and the compiler vectorises it.
    bool found = false;
    for (size_t i = 0; i < n; ++i) {
        uint64_t x = fps[i] ^ fp;
        x &= x - 1;
        x &= x - 1;
        x &= x - 1;
        found |= x == 0;
    }
    return found;
}

uint32_t nearest_distance_plain(const uint64_t* fps, size_t n, uint64_t fp) { return nearest_body(fps, n, fp); }

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
[[gnu::target("popcnt")]] uint32_t nearest_distance_popcnt(const uint64_t* fps, size_t n, uint64_t fp) {
    return nearest_body(fps, n, fp);
}

bool has_popcnt() {
    static const bool yes = __builtin_cpu_supports("popcnt");
    return yes;
}
#else
uint32_t nearest_distance_popcnt(const uint64_t* fps, size_t n, uint64_t fp) { return nearest_body(fps, n, fp); }
bool has_popcnt() { return false; }
#endif

uint32_t nearest_distance(const uint64_t* fps, size_t n, uint64_t fp) {
    return has_popcnt() ? nearest_distance_popcnt(fps, n, fp) : nearest_distance_plain(fps, n, fp);
}

}  // namespace corvane::bus::scan
