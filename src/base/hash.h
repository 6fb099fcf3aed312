// Fast non-cryptographic 64-bit hashes for in-memory tables of words and
// small keys. Not stable across versions; never persist them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace corvane::hash {

inline constexpr uint64_t kK1 = 0x9E3779B97F4A7C15ULL;
inline constexpr uint64_t kK2 = 0xC2B2AE3D27D4EB4FULL;
inline constexpr uint64_t kSeed = 0x243F6A8885A308D3ULL;

// Spreads every input bit over the whole word (a 64-bit finaliser).
inline uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDULL;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ULL;
    x ^= x >> 33;
    return x;
}

inline uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

inline uint64_t load64(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline uint64_t load32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// A hash of a word's bytes; short words are read with overlapping
// fixed-size loads instead of a byte loop.
inline uint64_t word(std::string_view w) {
    const char* p = w.data();
    size_t n = w.size();
    uint64_t h = kSeed ^ (n * kK2);
    if (n >= 8) {
        for (size_t i = 0; i + 8 < n; i += 8) h = rotl(h ^ (load64(p + i) * kK1), 29) * kK2;
        h = rotl(h ^ (load64(p + n - 8) * kK1), 29) * kK2;
    } else if (n >= 4) {
        h ^= ((load32(p) << 32) | load32(p + n - 4)) * kK1;
    } else if (n > 0) {
        auto byte = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(p[i])); };
        h ^= ((byte(0) << 16) | (byte(n / 2) << 8) | byte(n - 1)) * kK1;
    }
    return mix(h);
}

}  // namespace corvane::hash
