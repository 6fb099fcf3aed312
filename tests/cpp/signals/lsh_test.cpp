#include "signals/lsh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace corvane::lsh {
namespace {

using Slots = std::vector<uint64_t>;

TEST(LshTable, SampledPositions) {
    const std::array<std::array<uint8_t, 10>, 12> expected = {{
        {0, 19, 20, 21, 40, 41, 42, 61, 62, 63},
        {2, 3, 4, 5, 24, 25, 26, 45, 46, 47},
        {7, 8, 9, 10, 29, 30, 31, 50, 51, 52},
        {12, 13, 14, 15, 34, 35, 36, 55, 56, 57},
        {17, 18, 19, 20, 39, 40, 41, 60, 61, 62},
        {1, 2, 3, 22, 23, 24, 25, 44, 45, 46},
        {6, 7, 8, 27, 28, 29, 30, 49, 50, 51},
        {11, 12, 13, 32, 33, 34, 35, 54, 55, 56},
        {16, 17, 18, 37, 38, 39, 40, 59, 60, 61},
        {0, 1, 2, 21, 22, 23, 42, 43, 44, 45},
        {5, 6, 7, 26, 27, 28, 47, 48, 49, 50},
        {10, 11, 12, 31, 32, 33, 52, 53, 54, 55},
    }};
    LshIndex index = build_lsh_tables();
    ASSERT_EQ(index.tables.size(), 12u);
    for (size_t t = 0; t < 12; ++t) EXPECT_EQ(index.tables[t].positions(), expected[t]) << "table " << t;
}

TEST(LshTable, KeyBitJReadsTheJthSampledPosition) {
    std::mt19937_64 rng(3);
    for (uint32_t t = 0; t < 20; ++t) {
        LshTable table(t);
        for (int round = 0; round < 200; ++round) {
            uint64_t fp = rng();
            uint32_t key = 0;
            for (uint32_t j = 0; j < 10; ++j) key |= static_cast<uint32_t>((fp >> table.positions()[j]) & 1) << j;
            ASSERT_EQ(table.key(fp), key);
        }
        EXPECT_EQ(table.key(UINT64_MAX), 1023u);
    }
}

TEST(LshIndex, QueryFindsEachSlotOnce) {
    LshIndex index = build_lsh_tables();
    EXPECT_EQ(index.query(0), Slots{});
    uint64_t fp = 0x0123456789ABCDEFULL;
    index.insert(fp, 7);
    EXPECT_EQ(index.query(fp), Slots{7});
    index.insert(fp, 7);
    index.insert(fp, 3);
    index.insert(fp ^ 1, 5);
    EXPECT_EQ(index.query(fp), (Slots{3, 5, 7}));
    // Tables without keys are skipped; one table alone still answers.
    LshIndex one = build_lsh_tables();
    one.tables[4].insert(fp, 9);
    EXPECT_EQ(one.query(fp), Slots{9});
    EXPECT_EQ(one.query(~fp), Slots{});
}

TEST(LshIndex, WhichNeighboursAreFound) {
    uint64_t fp = 0x5DEECE66DULL * 0x9E3779B97F4A7C15ULL;
    LshIndex index = build_lsh_tables();
    index.insert(fp, 1);
    EXPECT_EQ(index.query(fp ^ (uint64_t{1} << 63)), Slots{1});  // only table 0 samples bit 63
    EXPECT_EQ(index.query(~fp), Slots{});                         // every key differs in all bits
    // Bit 58 is sampled by no table: keys are equal everywhere.
    for (const LshTable& t : index.tables) EXPECT_EQ(t.key(fp), t.key(fp ^ (uint64_t{1} << 58)));

    // Distance 1 to 3: some table samples none of the differing bits.
    for (int a = 0; a < 64; ++a)
        for (int b = a; b < 64; ++b)
            for (int c = b; c < 64; ++c) {
                uint64_t near = fp ^ (uint64_t{1} << a) ^ (uint64_t{1} << b) ^ (uint64_t{1} << c);
                ASSERT_EQ(index.query(near), Slots{1}) << a << " " << b << " " << c;
            }

    // Multi-probe: a fingerprint that every other table sees changed in one
    // of its seven higher key bits is found only through a probe of table 0,
    // which tolerates one changed bit among its three lowest, not two.
    const auto& p0 = index.tables[0].positions();
    auto sampled_by_0 = [&](uint8_t pos) { return std::find(p0.begin(), p0.end(), pos) != p0.end(); };
    uint64_t others = 0;
    for (size_t t = 1; t < 12; ++t) {
        const auto& p = index.tables[t].positions();
        size_t j = 3;
        while (sampled_by_0(p[j])) ++j;
        others |= uint64_t{1} << p[j];
    }
    EXPECT_EQ(index.query(fp ^ others ^ (uint64_t{1} << p0[1])), Slots{1});
    EXPECT_EQ(index.query(fp ^ others ^ (uint64_t{1} << p0[0]) ^ (uint64_t{1} << p0[2])), Slots{});
    EXPECT_EQ(index.query(fp ^ others ^ (uint64_t{1} << p0[3])), Slots{});
}

TEST(LshIndex, FastQueryAgreesWithTheReference) {
    std::mt19937_64 rng(5);
    for (uint64_t spread : {uint64_t{40}, uint64_t{100000}, UINT64_MAX}) {
        LshIndex index = build_lsh_tables();
        std::vector<uint64_t> stored;
        for (int i = 0; i < 3000; ++i) {
            uint64_t fp = rng();
            if (i % 3 == 0 && !stored.empty()) fp = stored[rng() % stored.size()] ^ (uint64_t{1} << (rng() % 64));
            stored.push_back(fp);
            index.insert(fp, spread == UINT64_MAX ? rng() : rng() % spread);
        }
        for (int q = 0; q < 500; ++q) {
            uint64_t fp = q % 2 ? rng() : stored[rng() % stored.size()] ^ (uint64_t{1} << (rng() % 64));
            ASSERT_EQ(index.query(fp), index.query_reference(fp));
        }
    }
}

TEST(LshIndex, ClearingATableKeepsItsPositions) {
    LshIndex index = build_lsh_tables();
    uint64_t fp = 0xFEEDFACECAFEBEEFULL;
    index.insert(fp, 1);
    index.tables[3].clear();
    EXPECT_EQ(index.tables[3].key_count(), 0u);
    EXPECT_EQ(index.tables[3].positions(), LshTable(3).positions());
    EXPECT_EQ(index.query(fp), Slots{1});  // the other tables still hold it
    index.clear();
    for (const LshTable& t : index.tables) EXPECT_EQ(t.key_count(), 0u);
    EXPECT_EQ(index.query(fp), Slots{});
    index.insert(fp ^ 1, 2);
    EXPECT_EQ(index.query(fp), Slots{2});
    EXPECT_EQ(index.tables[0].bucket(index.tables[0].key(fp ^ 1)).size(), 1u);
}

}  // namespace
}  // namespace corvane::lsh
