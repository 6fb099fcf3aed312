#include "base/md5.h"

#include <bit>
#include <cstring>

namespace corvane::md5 {

namespace {

struct State {
    uint32_t a = 0x67452301, b = 0xefcdab89, c = 0x98badcfe, d = 0x10325476;
};

inline uint32_t load_le32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

inline void store_le32(unsigned char* p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

inline void store_le64(unsigned char* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

// One 64-byte block, the four rounds fully unrolled.
inline void compress(State& s, const unsigned char* block) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = load_le32(block + 4 * i);
    uint32_t a = s.a, b = s.b, c = s.c, d = s.d;

#define CORVANE_MD5_STEP(f, w, x, y, z, k, r) \
    w += f(x, y, z) + (k);                    \
    w = std::rotl(w, r) + x;
#define F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define H(x, y, z) ((x) ^ (y) ^ (z))
#define I(x, y, z) ((y) ^ ((x) | ~(z)))

    CORVANE_MD5_STEP(F, a, b, c, d, x[0] + 0xd76aa478, 7)
    CORVANE_MD5_STEP(F, d, a, b, c, x[1] + 0xe8c7b756, 12)
    CORVANE_MD5_STEP(F, c, d, a, b, x[2] + 0x242070db, 17)
    CORVANE_MD5_STEP(F, b, c, d, a, x[3] + 0xc1bdceee, 22)
    CORVANE_MD5_STEP(F, a, b, c, d, x[4] + 0xf57c0faf, 7)
    CORVANE_MD5_STEP(F, d, a, b, c, x[5] + 0x4787c62a, 12)
    CORVANE_MD5_STEP(F, c, d, a, b, x[6] + 0xa8304613, 17)
    CORVANE_MD5_STEP(F, b, c, d, a, x[7] + 0xfd469501, 22)
    CORVANE_MD5_STEP(F, a, b, c, d, x[8] + 0x698098d8, 7)
    CORVANE_MD5_STEP(F, d, a, b, c, x[9] + 0x8b44f7af, 12)
    CORVANE_MD5_STEP(F, c, d, a, b, x[10] + 0xffff5bb1, 17)
    CORVANE_MD5_STEP(F, b, c, d, a, x[11] + 0x895cd7be, 22)
    CORVANE_MD5_STEP(F, a, b, c, d, x[12] + 0x6b901122, 7)
    CORVANE_MD5_STEP(F, d, a, b, c, x[13] + 0xfd987193, 12)
    CORVANE_MD5_STEP(F, c, d, a, b, x[14] + 0xa679438e, 17)
    CORVANE_MD5_STEP(F, b, c, d, a, x[15] + 0x49b40821, 22)

    CORVANE_MD5_STEP(G, a, b, c, d, x[1] + 0xf61e2562, 5)
    CORVANE_MD5_STEP(G, d, a, b, c, x[6] + 0xc040b340, 9)
    CORVANE_MD5_STEP(G, c, d, a, b, x[11] + 0x265e5a51, 14)
    CORVANE_MD5_STEP(G, b, c, d, a, x[0] + 0xe9b6c7aa, 20)
    CORVANE_MD5_STEP(G, a, b, c, d, x[5] + 0xd62f105d, 5)
    CORVANE_MD5_STEP(G, d, a, b, c, x[10] + 0x02441453, 9)
    CORVANE_MD5_STEP(G, c, d, a, b, x[15] + 0xd8a1e681, 14)
    CORVANE_MD5_STEP(G, b, c, d, a, x[4] + 0xe7d3fbc8, 20)
    CORVANE_MD5_STEP(G, a, b, c, d, x[9] + 0x21e1cde6, 5)
    CORVANE_MD5_STEP(G, d, a, b, c, x[14] + 0xc33707d6, 9)
    CORVANE_MD5_STEP(G, c, d, a, b, x[3] + 0xf4d50d87, 14)
    CORVANE_MD5_STEP(G, b, c, d, a, x[8] + 0x455a14ed, 20)
    CORVANE_MD5_STEP(G, a, b, c, d, x[13] + 0xa9e3e905, 5)
    CORVANE_MD5_STEP(G, d, a, b, c, x[2] + 0xfcefa3f8, 9)
    CORVANE_MD5_STEP(G, c, d, a, b, x[7] + 0x676f02d9, 14)
    CORVANE_MD5_STEP(G, b, c, d, a, x[12] + 0x8d2a4c8a, 20)

    CORVANE_MD5_STEP(H, a, b, c, d, x[5] + 0xfffa3942, 4)
    CORVANE_MD5_STEP(H, d, a, b, c, x[8] + 0x8771f681, 11)
    CORVANE_MD5_STEP(H, c, d, a, b, x[11] + 0x6d9d6122, 16)
    CORVANE_MD5_STEP(H, b, c, d, a, x[14] + 0xfde5380c, 23)
    CORVANE_MD5_STEP(H, a, b, c, d, x[1] + 0xa4beea44, 4)
    CORVANE_MD5_STEP(H, d, a, b, c, x[4] + 0x4bdecfa9, 11)
    CORVANE_MD5_STEP(H, c, d, a, b, x[7] + 0xf6bb4b60, 16)
    CORVANE_MD5_STEP(H, b, c, d, a, x[10] + 0xbebfbc70, 23)
    CORVANE_MD5_STEP(H, a, b, c, d, x[13] + 0x289b7ec6, 4)
    CORVANE_MD5_STEP(H, d, a, b, c, x[0] + 0xeaa127fa, 11)
    CORVANE_MD5_STEP(H, c, d, a, b, x[3] + 0xd4ef3085, 16)
    CORVANE_MD5_STEP(H, b, c, d, a, x[6] + 0x04881d05, 23)
    CORVANE_MD5_STEP(H, a, b, c, d, x[9] + 0xd9d4d039, 4)
    CORVANE_MD5_STEP(H, d, a, b, c, x[12] + 0xe6db99e5, 11)
    CORVANE_MD5_STEP(H, c, d, a, b, x[15] + 0x1fa27cf8, 16)
    CORVANE_MD5_STEP(H, b, c, d, a, x[2] + 0xc4ac5665, 23)

    CORVANE_MD5_STEP(I, a, b, c, d, x[0] + 0xf4292244, 6)
    CORVANE_MD5_STEP(I, d, a, b, c, x[7] + 0x432aff97, 10)
    CORVANE_MD5_STEP(I, c, d, a, b, x[14] + 0xab9423a7, 15)
    CORVANE_MD5_STEP(I, b, c, d, a, x[5] + 0xfc93a039, 21)
    CORVANE_MD5_STEP(I, a, b, c, d, x[12] + 0x655b59c3, 6)
    CORVANE_MD5_STEP(I, d, a, b, c, x[3] + 0x8f0ccc92, 10)
    CORVANE_MD5_STEP(I, c, d, a, b, x[10] + 0xffeff47d, 15)
    CORVANE_MD5_STEP(I, b, c, d, a, x[1] + 0x85845dd1, 21)
    CORVANE_MD5_STEP(I, a, b, c, d, x[8] + 0x6fa87e4f, 6)
    CORVANE_MD5_STEP(I, d, a, b, c, x[15] + 0xfe2ce6e0, 10)
    CORVANE_MD5_STEP(I, c, d, a, b, x[6] + 0xa3014314, 15)
    CORVANE_MD5_STEP(I, b, c, d, a, x[13] + 0x4e0811a1, 21)
    CORVANE_MD5_STEP(I, a, b, c, d, x[4] + 0xf7537e82, 6)
    CORVANE_MD5_STEP(I, d, a, b, c, x[11] + 0xbd3af235, 10)
    CORVANE_MD5_STEP(I, c, d, a, b, x[2] + 0x2ad7d2bb, 15)
    CORVANE_MD5_STEP(I, b, c, d, a, x[9] + 0xeb86d391, 21)

#undef F
#undef G
#undef H
#undef I
#undef CORVANE_MD5_STEP

    s.a += a;
    s.b += b;
    s.c += c;
    s.d += d;
}

// Hashes every whole block, then the tail with its padding and the bit
// length (one extra block when the tail leaves fewer than 8 bytes free).
State run(std::string_view data) {
    State s;
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    size_t n = data.size();
    size_t whole = n & ~size_t{63};
    for (size_t off = 0; off < whole; off += 64) compress(s, p + off);
    size_t rest = n - whole;
    size_t len = rest < 56 ? 64 : 128;
    unsigned char block[128];
    std::memset(block, 0, len);
    if (rest != 0) std::memcpy(block, p + whole, rest);
    block[rest] = 0x80;
    store_le64(block + len - 8, static_cast<uint64_t>(n) << 3);
    compress(s, block);
    if (len == 128) compress(s, block + 64);
    return s;
}

}  // namespace

Digest digest(std::string_view data) {
    State s = run(data);
    Digest out;
    store_le32(out.data(), s.a);
    store_le32(out.data() + 4, s.b);
    store_le32(out.data() + 8, s.c);
    store_le32(out.data() + 12, s.d);
    return out;
}

uint64_t digest_low64(std::string_view data) {
    // Digest bytes 0-3 are A and 4-7 are B, each little-endian.
    State s = run(data);
    return static_cast<uint64_t>(s.a) | (static_cast<uint64_t>(s.b) << 32);
}

}  // namespace corvane::md5
