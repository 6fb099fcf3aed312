/*
 * Computes MD5 digests. run pads one message and passes each 64-byte block through compress, which
 * loads little-endian words for rounds. digest writes the four state words as 16 bytes, while
 * digest_low64 keeps the first two as one number. The batch path puts one message in each lane of
 * a GCC vector type and runs the same rounds template on the vectors, so many short messages are
 * hashed at once. digest_low64_batch picks the widest lane count the processor supports at run
 * time: 16 with AVX-512, 8 with AVX2, otherwise a portable 4.
 */
#include "base/md5.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace corvane::md5 {

namespace {

struct State {
    uint32_t a = 0x67452301, b = 0xefcdab89, c = 0x98badcfe, d = 0x10325476;
};

// memcpy reads four bytes at any alignment. On big-endian hosts the bytes are swapped, so the word
// is read little-endian, the byte order MD5 uses for its message words.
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

// The 64 steps over one block, for one message (T = uint32_t) or for
// several at once, one per vector lane (T = a vector of uint32_t).
template <class T>
[[gnu::always_inline]] inline void rounds(T& sa, T& sb, T& sc, T& sd, const T* x) {
    // The steps work on copies, so the incoming state is still there for the final additions that
    // chain this block onto the earlier ones.
    T a = sa, b = sb, c = sc, d = sd;

// Each step adds the round function and the word-plus-constant, rotates left by r, then adds x. r
// lies between 4 and 23, so the right shift never reaches 32. For a vector T each operator acts
// lane by lane.
#define CORVANE_MD5_STEP(f, w, x, y, z, k, r) \
    w += f(x, y, z) + (k);                    \
    w = ((w << r) | (w >> (32 - r))) + x;
// F takes y where x is set and z elsewhere. G takes x where z is set and y elsewhere. Both are
// written as XOR and AND forms.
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

    sa += a;
    sb += b;
    sc += c;
    sd += d;
}

inline void compress(State& s, const unsigned char* block) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = load_le32(block + 4 * i);
    rounds(s.a, s.b, s.c, s.d, x);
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
    // The tail needs rest bytes, one 0x80 byte and eight length bytes. For n = 100, rest = 36 fits
    // in one block. For n = 120, rest = 56 does not, so a second block holds the length at bytes
    // 120 to 127.
    size_t len = rest < 56 ? 64 : 128;
    unsigned char block[128];
    std::memset(block, 0, len);
    if (rest != 0) std::memcpy(block, p + whole, rest);
    // rest is at most 63, so 0x80 falls in the first tail block. An empty message is a single
    // block that starts with 0x80.
    block[rest] = 0x80;
    // The shift turns bytes into bits: n = 100 stores 800.
    store_le64(block + len - 8, static_cast<uint64_t>(n) << 3);
    compress(s, block);
    if (len == 128) compress(s, block + 64);
    return s;
}

// Copies n <= 64 bytes with two overlapping fixed-size moves, which costs
// less than a byte loop for the few dozen bytes of a shingle.
inline void copy_short(unsigned char* dst, const char* src, size_t n) {
    // Each pair of moves copies the first and last k bytes, which overlap in the middle: n = 20
    // copies bytes 0 to 15, then 4 to 19. Below four bytes, the indices 0, n/2 and n-1 cover
    // lengths 1 to 3. n = 0 copies nothing.
    if (n >= 32) {
        std::memcpy(dst, src, 32);
        std::memcpy(dst + n - 32, src + n - 32, 32);
    } else if (n >= 16) {
        std::memcpy(dst, src, 16);
        std::memcpy(dst + n - 16, src + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(dst, src, 8);
        std::memcpy(dst + n - 8, src + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(dst, src, 4);
        std::memcpy(dst + n - 4, src + n - 4, 4);
    } else if (n > 0) {
        dst[0] = static_cast<unsigned char>(src[0]);
        dst[n / 2] = static_cast<unsigned char>(src[n / 2]);
        dst[n - 1] = static_cast<unsigned char>(src[n - 1]);
    }
}

// Lane j hashes message j (unused lanes hash nothing); every message takes
// `blocks` blocks.
template <class V, size_t L>
[[gnu::always_inline]] inline void hash_lanes(const std::string_view* messages, size_t count, uint64_t* out) {
    // The block count comes from the first message only, so every message in one call is taken to
    // need that many blocks.
    const size_t blocks = block_count(messages[0].size());
    const State iv;
    V a = V{} + iv.a, b = V{} + iv.b, c = V{} + iv.c, d = V{} + iv.d;
    alignas(64) unsigned char block[L][64];
    for (size_t r = 0; r < blocks; ++r) {
        // Block r of each padded message.
        const size_t from = 64 * r;
        for (size_t j = 0; j < L; ++j) {
            // Lanes at or past count get length 0. They hash padding only, and their results are
            // never stored.
            size_t n = j < count ? messages[j].size() : 0;
            std::memset(block[j], 0, 64);
            // Copies the part of the message that falls in block r: a 100-byte message gives 64
            // bytes in block 0 and 36 in block 1.
            if (n > from) copy_short(block[j], messages[j].data() + from, std::min<size_t>(64, n - from));
            // 0x80 goes right after the last message byte, in whichever block holds that position.
            // n == from + 64 leaves it for the next block.
            if (n >= from && n < from + 64) block[j][n - from] = 0x80;
            if (r + 1 == blocks) store_le64(block[j] + 56, static_cast<uint64_t>(n) << 3);
        }
        V x[16];
        // Transposes the per-lane buffers so that x[i] holds word i of every lane; one vector step
        // then advances all messages.
        for (int i = 0; i < 16; ++i)
            for (size_t j = 0; j < L; ++j) x[i][j] = load_le32(block[j] + 4 * i);
        rounds(a, b, c, d, x);
    }
    // Packs each lane as digest_low64 does: A in the low half, B in the high half.
    for (size_t j = 0; j < count; ++j) out[j] = static_cast<uint64_t>(a[j]) | (static_cast<uint64_t>(b[j]) << 32);
}

using Lanes4 = uint32_t __attribute__((vector_size(16)));

#if defined(__x86_64__) && defined(__GNUC__)
#define CORVANE_MD5_AVX2 1
using Lanes8 = uint32_t __attribute__((vector_size(32)));

// gnu::target lets only this function use AVX2 instructions. It must be reached only after
// has_avx2 is true.
[[gnu::target("avx2")]] void hash_lanes_avx2(const std::string_view* messages, size_t count, uint64_t* out) {
    hash_lanes<Lanes8, 8>(messages, count, out);
}

bool has_avx2() {
    // The function-local static runs the processor check once; later calls read the stored answer.
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

// 16 lanes: AVX-512 rotates in one instruction, where AVX2 needs three.
using Lanes16 = uint32_t __attribute__((vector_size(64)));

[[gnu::target("avx512f")]] void hash_lanes_avx512(const std::string_view* messages, size_t count, uint64_t* out) {
    hash_lanes<Lanes16, 16>(messages, count, out);
}

bool has_avx512() {
    static const bool yes = __builtin_cpu_supports("avx512f");
    return yes;
}

// The 8-lane form over a batch of up to 16 messages.
void hash_lanes_avx2_in_eights(const std::string_view* messages, size_t count, uint64_t* out) {
    // Splits the batch into groups of eight lanes, and the last group may be short: 13 messages go
    // as 8, then 5.
    for (size_t done = 0; done < count; done += 8)
        hash_lanes_avx2(messages + done, std::min<size_t>(8, count - done), out + done);
}
#endif

}  // namespace

void detail::digest_low64_batch_lanes4(const std::string_view* messages, size_t count, uint64_t* out) {
    for (size_t done = 0; done < count; done += 4)
        hash_lanes<Lanes4, 4>(messages + done, std::min<size_t>(4, count - done), out + done);
}

// Returns false without writing out when AVX2 is absent or this is not an x86-64 GCC-style build,
// so the caller falls back.
bool detail::digest_low64_batch_avx2(const std::string_view* messages, size_t count, uint64_t* out) {
#ifdef CORVANE_MD5_AVX2
    if (has_avx2()) {
        hash_lanes_avx2_in_eights(messages, count, out);
        return true;
    }
#endif
    (void)messages, (void)count, (void)out;
    return false;
}

// Makes one 16-lane call with no splitting, so count is taken to be at most 16.
bool detail::digest_low64_batch_avx512(const std::string_view* messages, size_t count, uint64_t* out) {
#ifdef CORVANE_MD5_AVX2
    if (has_avx512()) {
        hash_lanes_avx512(messages, count, out);
        return true;
    }
#endif
    (void)messages, (void)count, (void)out;
    return false;
}

void digest_low64_batch(const std::string_view* messages, size_t count, uint64_t* out) {
    // The widest form the processor has.
    if (!detail::digest_low64_batch_avx512(messages, count, out) &&
        !detail::digest_low64_batch_avx2(messages, count, out))
        detail::digest_low64_batch_lanes4(messages, count, out);
}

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
