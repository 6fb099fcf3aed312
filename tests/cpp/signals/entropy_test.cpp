/*
 * Tests the text-complexity measures. The byte-level entropies are Shannon, normalized, Rényi
 * order 2, and their divergence, with a combined function checked against the separate ones. Rényi
 * entropy of any order is tested over raw weights. The compression measures are checked against a
 * raw level-1 DEFLATE stream produced in one zlib call: compressed size, a 0-1 score from the
 * compression ratio, and a similarity based on normalized compression distance.
 */
#include "signals/entropy.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace corvane::entropy {
namespace {

// A 64-bit linear congruential step per byte, keeping the top byte, so each seed always yields the
// same bytes.
std::string random_bytes(size_t n, uint64_t seed) {
    std::string s(n, '\0');
    for (char& c : s) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        c = static_cast<char>(seed >> 56);
    }
    return s;
}

// -sum p log2 p over (count, n) pairs in the order given.
double shannon_of(std::initializer_list<double> counts, double n) {
    // A single count equal to n gives p*log2(p) = 0, and negating it yields -0.0; the signbit
    // check below relies on the measured value not carrying that sign.
    double sum = 0.0;
    for (double c : counts) sum += (c / n) * std::log2(c / n);
    return -sum;
}

// For each case the divergence is h1 minus h2. The normalized value is h1 divided by 6 in every
// case except the 256-byte text, where it is 8 / 8.
TEST(ByteEntropy, ExactValues) {
    std::string all64;
    for (int i = 0; i < 64; ++i) all64 += static_cast<char>(' ' + i);
    std::string all256;
    for (int i = 0; i < 256; ++i) all256 += static_cast<char>(i);
    double h_aab = shannon_of({2, 1}, 3);
    double h2_aab = -std::log2((2.0 / 3) * (2.0 / 3) + (1.0 / 3) * (1.0 / 3));
    struct Case {
        std::string text;
        double h1, normalized, h2, divergence;
    } cases[] = {
        {"", 0, 0, 0, 0},
        {"aaaa", 0, 0, 0, 0},
        {"ab", 1, 1.0 / 6, 1, 0},
        {"\xC3\xA9", 1, 1.0 / 6, 1, 0},                      // é: two distinct bytes
        {"\xC3\xA9\xC3\xA9\xC3\xA9", 1, 1.0 / 6, 1, 0},      // ééé
        {"aab", h_aab, h_aab / 6, h2_aab, h_aab - h2_aab},  // about 0.918, 0.848, 0.0703
        {all64 + all64, 6, 1, 6, 0},
        {all256, 8, 1, 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(shannon_entropy(c.text), c.h1);
        EXPECT_EQ(normalized_entropy(c.text), c.normalized);
        EXPECT_EQ(renyi_entropy_2(c.text), c.h2);
        EXPECT_EQ(entropy_divergence(c.text), c.divergence);
        // EXPECT_EQ treats -0.0 as equal to 0, so the sign bit is checked on its own.
        EXPECT_FALSE(std::signbit(shannon_entropy(c.text)));
    }
    EXPECT_NEAR(entropy_divergence("aab"), 0.0702989, 1e-7);
}

TEST(ByteEntropy, DivergenceIsNeverNegative) {
    for (uint64_t seed = 1; seed < 200; ++seed) {
        // Lengths 0 to 36: Shannon entropy is never below order-2 Rényi entropy and never above 8
        // bits for bytes.
        std::string s = random_bytes(seed % 37, seed);
        EXPECT_GE(entropy_divergence(s), 0.0);
        EXPECT_LE(shannon_entropy(s), 8.0);
    }
}

TEST(ByteEntropy, OneCountGivesBothMeasures) {
    std::vector<std::string> texts = {"", "a", "aab", "def f(x):\n    return x\n", std::string(5000, 'z')};
    for (uint64_t seed = 1; seed < 60; ++seed) texts.push_back(random_bytes(seed * 97 % 3001, seed));
    for (const std::string& t : texts) {
        // Starting at -1 ensures that an output left unwritten fails the comparison.
        double shannon = -1, divergence = -1;
        shannon_and_divergence(t, shannon, divergence);
        // Both values must be bitwise equal to the separate calls.
        EXPECT_EQ(shannon, shannon_entropy(t));
        EXPECT_EQ(divergence, entropy_divergence(t));
    }
}

TEST(RenyiAlpha, Orders) {
    using W = std::vector<double>;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Two equal weights give exactly 1 bit for every order, including the orders handled as
    // special cases.
    for (double alpha : {0.5, 1.0, 2.0, 3.0, 101.0}) EXPECT_DOUBLE_EQ(renyi_entropy_alpha(W{1, 1}, alpha), 1.0);
    EXPECT_EQ(renyi_entropy_alpha(W{}, 2), 0.0);
    // No usable weight (empty, zero, negative or NaN) gives 0; a zero weight among positive ones
    // is ignored.
    EXPECT_EQ(renyi_entropy_alpha(W{0, -1, nan}, 2), 0.0);
    EXPECT_DOUBLE_EQ(renyi_entropy_alpha(W{2, 0, 2}, 2), 1.0);
    // Within 1e-10 of 1: the Shannon entropy; above 100: the min-entropy.
    W skewed{3, 1};
    double shannon = -(0.75 * std::log2(0.75) + 0.25 * std::log2(0.25));
    EXPECT_EQ(renyi_entropy_alpha(skewed, 1.00000000001), shannon);
    EXPECT_DOUBLE_EQ(renyi_entropy_alpha(skewed, 101), -std::log2(0.75));
    EXPECT_DOUBLE_EQ(renyi_entropy_alpha(skewed, 2), -std::log2(0.75 * 0.75 + 0.25 * 0.25));
    // A share too small to represent adds nothing instead of making NaN.
    EXPECT_EQ(renyi_entropy_alpha(W{1e308, 1e-300}, 1), 0.0);
}

// Size of a raw DEFLATE stream at level 1, compressed in one call.
uint64_t one_shot_size(const std::string& s) {
    z_stream z{};
    // A negative window size of -15 selects a raw DEFLATE stream with no zlib header or checksum.
    EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound sizes the buffer so that a single Z_FINISH call completes the stream.
    std::vector<Bytef> out(deflateBound(&z, s.size()));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
    z.avail_in = static_cast<uInt>(s.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    uint64_t size = z.total_out;
    deflateEnd(&z);
    return size;
}

std::string source_like(size_t n) {
    std::string s;
    // Repetitive, code-like lines are cut to exactly n bytes, so they compress well.
    for (size_t i = 0; s.size() < n; ++i) s += "def f" + std::to_string(i % 97) + "(x):\n    return x * " +
                                              std::to_string(i * 31 % 1000) + "\n";
    return s.substr(0, n);
}

TEST(Compression, SizesAreThoseOfARawLevelOneStream) {
    // An empty input gives 0, and inputs of 5 and 7 bytes are expected to report their own length
    // rather than a stream size.
    EXPECT_EQ(compressed_size(""), 0u);
    EXPECT_EQ(compressed_size("12345"), 5u);
    EXPECT_EQ(compressed_size("1234567"), 7u);
    // Large outputs run through the reused output buffer several times.
    for (const std::string& s : {std::string("12345678"), source_like(5000), random_bytes(200000, 7),
                                 source_like(300000) + random_bytes(70000, 9)})
        EXPECT_EQ(compressed_size(s), one_shot_size(s)) << s.size();
}

TEST(Compression, KolmogorovEntropy) {
    // Inputs under 32 bytes score 0.5, whatever their content.
    EXPECT_EQ(kolmogorov_entropy(""), 0.5);
    EXPECT_EQ(kolmogorov_entropy(random_bytes(31, 3)), 0.5);
    EXPECT_EQ(kolmogorov_entropy(std::string(31, 'a')), 0.5);
    // From 32 bytes on, the score is the ratio of compressed to original size, mapped by (ratio -
    // 0.1) / 0.7 and clamped to 0..1. A ratio of 0.45 scores 0.5; long runs of one byte land below
    // 0.1 and score 0, while random bytes exceed 0.8 and score 1.
    EXPECT_EQ(kolmogorov_entropy(std::string(1000, 'a')), 0.0);
    EXPECT_EQ(kolmogorov_entropy(random_bytes(32, 3)), 1.0);
    EXPECT_EQ(kolmogorov_entropy(random_bytes(5000, 4)), 1.0);
    std::string src = source_like(4000);
    double ratio = static_cast<double>(one_shot_size(src)) / 4000.0;
    EXPECT_EQ(kolmogorov_entropy(src), std::clamp((ratio - 0.1) / 0.7, 0.0, 1.0));
}

TEST(Compression, NcdSimilarity) {
    // Two empty texts count as fully similar.
    EXPECT_EQ(ncd_similarity("", ""), 1.0);
    EXPECT_EQ(ncd_similarity("abc", "abc"), 0.0);  // 3 and 3 bytes, 7 joined: d = 4/3, clamped
    std::string a = source_like(3000), b = source_like(2000) + random_bytes(500, 5);
    double self = ncd_similarity(a, a);
    // A text joined with itself compresses to much less than twice its size, but the distance does
    // not reach 0.
    EXPECT_GT(self, 0.8);
    EXPECT_LT(self, 1.0);
    EXPECT_LT(ncd_similarity("", a), 0.1);
    // The joined text is a, one zero byte, b; compressing it in pieces gives
    // the stream of the whole.
    for (auto [x, y] : {std::pair{a, b}, std::pair{b, a}, std::pair{std::string("x"), b}}) {
        double cx = static_cast<double>(compressed_size(x)), cy = static_cast<double>(compressed_size(y));
        double cxy = static_cast<double>(one_shot_size(x + std::string(1, '\0') + y));
        double d = std::clamp((cxy - std::min(cx, cy)) / std::max(cx, cy), 0.0, 1.0);
        // Similarity is 1 minus the clamped distance, computed here from separate sizes and the
        // one-shot size of the joined text.
        EXPECT_EQ(ncd_similarity(x, y), 1.0 - d);
    }
}

}  // namespace
}  // namespace corvane::entropy
