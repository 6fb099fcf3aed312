/*
 * Checks the MD5 functions against known digests, around the padding boundaries, and in batch
 * form. Full digests are compared as lowercase hex text built by hex. digest_low64 is checked to
 * equal the first eight digest bytes read little-endian. Each batch form is checked, on random
 * texts of one to three blocks, to give the same values as digest_low64 run on one text at a time.
 */
#include "base/md5.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace corvane {
namespace {

// Writes each byte as two lowercase digits, high nibble first: 0xd4 gives 13 then 4, so "d4".
std::string hex(const md5::Digest& d) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : d) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

TEST(Md5, Rfc1321Vectors) {
    struct Case {
        const char* input;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) EXPECT_EQ(hex(md5::digest(c.input)), c.digest) << c.input;
}

// Lengths around the padding boundaries: one block up to 55 bytes, two from
// 56, whole blocks followed by a padding block.
TEST(Md5, PaddingBoundaries) {
    struct Case {
        size_t length;
        const char* digest;
    } cases[] = {
        {55, "f1289732253518750e22b62a571a1748"},  {56, "179e3b9fa272a23e2a8b32bde1015414"},
        {57, "d5f0a59aa9d6d8164d3754fb91f67809"},  {63, "dd785945d1d6b87eca0d276dbb8756fd"},
        {64, "e3ab394ce4eb7da020a27d2e2443143c"},  {65, "28a6b0f918d9aea03e979a1657d8d0f6"},
        {119, "d49720530a386a3191eac0dc840dd1bd"}, {120, "8a440004b569286a42c722295ce1c5a6"},
        {128, "52cc29caecfd9380a2261a80c58e6787"},
    };
    for (const Case& c : cases) {
        std::string data;
        // Bytes follow (i * 7 + length) % 256, so each length hashes its own string rather than a
        // prefix of a longer case.
        for (size_t i = 0; i < c.length; ++i) data += static_cast<char>((i * 7 + c.length) % 256);
        EXPECT_EQ(hex(md5::digest(data)), c.digest) << c.length;
    }
}

TEST(Md5, Low64IsTheFirstEightDigestBytesLittleEndian) {
    EXPECT_EQ(md5::digest_low64("abc"), 0xb04fd23c98500190ULL);
    std::string data(200, 'x');
    // Every prefix length from 0 to 200 inclusive, so texts of one, two, three and four blocks are
    // all covered.
    for (size_t n = 0; n <= data.size(); ++n) {
        md5::Digest d = md5::digest(std::string_view(data).substr(0, n));
        uint64_t expected = 0;
        // Folds d[7] down to d[0], which leaves d[0] in the lowest byte.
        for (int i = 7; i >= 0; --i) expected = (expected << 8) | d[i];
        ASSERT_EQ(md5::digest_low64(std::string_view(data).substr(0, n)), expected) << n;
    }
}

TEST(Md5, BatchesAgreeWithSingleDigests) {
    std::mt19937_64 rng(1321);
    using Batch = void (*)(const std::string_view*, size_t, uint64_t*);
    // The dispatching form, and each form forced where the processor runs it.
    std::vector<Batch> batches = {&md5::digest_low64_batch, &md5::detail::digest_low64_batch_lanes4};
    // A one-text call probes each vector form, and a false result leaves that form out of the
    // list.
    std::string_view probe = "x";
    uint64_t probe_out = 0;
    if (md5::detail::digest_low64_batch_avx2(&probe, 1, &probe_out))
        batches.push_back([](const std::string_view* m, size_t n, uint64_t* o) {
            ASSERT_TRUE(md5::detail::digest_low64_batch_avx2(m, n, o));
        });
    if (md5::detail::digest_low64_batch_avx512(&probe, 1, &probe_out))
        batches.push_back([](const std::string_view* m, size_t n, uint64_t* o) {
            ASSERT_TRUE(md5::detail::digest_low64_batch_avx512(m, n, o));
        });
    for (Batch batch : batches) {
        for (size_t blocks = 1; blocks <= 3; ++blocks) {
            // Padding and length add at least nine bytes, so b blocks hold lengths 64b-72 to
            // 64b-9: that gives 0 to 55, 56 to 119, and 120 to 183.
            size_t lo = blocks == 1 ? 0 : 64 * blocks - 72, hi = 64 * blocks - 9;  // lengths taking `blocks` blocks
            for (int round = 0; round < 300; ++round) {
                // Batch sizes run from 1 to kBatchSize, so partly filled batches are tested as
                // well as full ones.
                size_t count = 1 + rng() % md5::kBatchSize;
                std::vector<std::string> texts(count);
                std::vector<std::string_view> views;
                for (std::string& t : texts) {
                    t.resize(lo + rng() % (hi - lo + 1));
                    for (char& c : t) c = static_cast<char>(rng());
                    ASSERT_EQ(md5::block_count(t.size()), blocks);
                    views.push_back(t);
                }
                uint64_t out[md5::kBatchSize] = {};
                batch(views.data(), count, out);
                for (size_t j = 0; j < count; ++j) ASSERT_EQ(out[j], md5::digest_low64(texts[j])) << texts[j].size();
            }
        }
    }
}

}  // namespace
}  // namespace corvane
