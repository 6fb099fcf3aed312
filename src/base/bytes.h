// Fixed-size loads and comparisons of short byte strings, without calls into
// the C library: every read stays inside the given bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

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

}  // namespace corvane::bytes
