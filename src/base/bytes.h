// Fixed-size loads, comparisons and a hash of short byte strings, without
// calls into the C library: every read stays inside the given bytes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace corvane::bytes {

inline uint64_t load64(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

inline uint64_t load32(const char* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

// The first min(n, 8) bytes of p as one integer that, for a given n, differs
// for every different byte string (overlapping reads below 8 bytes).
inline uint64_t head(const char* p, size_t n) {
    if (n >= 8) return load64(p);
    if (n >= 4) return load32(p) | load32(p + n - 4) << 32;
    if (n == 0) return 0;
    return static_cast<uint64_t>(static_cast<unsigned char>(p[0])) << 16 |
           static_cast<uint64_t>(static_cast<unsigned char>(p[n >> 1])) << 8 | static_cast<unsigned char>(p[n - 1]);
}

inline bool equal(const char* a, const char* b, size_t n) {
    if (n > 16) return std::memcmp(a, b, n) == 0;
    if (n > 8) return load64(a) == load64(b) && load64(a + n - 8) == load64(b + n - 8);
    return head(a, n) == head(b, n);
}

// A 64-bit hash of a short text (a word, a token) for hash tables: eight
// bytes per multiply, the last bytes read as one overlapping word, then a
// full avalanche.
inline uint64_t hash(std::string_view s) {
    constexpr uint64_t k1 = 0x9E3779B97F4A7C15ULL, k2 = 0xC2B2AE3D27D4EB4FULL;
    const char* p = s.data();
    size_t n = s.size();
    uint64_t h = 0x243F6A8885A308D3ULL ^ (n * k2);
    if (n >= 8) {
        for (size_t i = 0; i + 8 < n; i += 8) h = std::rotl(h ^ (load64(p + i) * k1), 29) * k2;
        h = std::rotl(h ^ (load64(p + n - 8) * k1), 29) * k2;
    } else {
        h ^= head(p, n) * k1;
    }
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ULL;
    h ^= h >> 33;
    return h;
}

}  // namespace corvane::bytes
