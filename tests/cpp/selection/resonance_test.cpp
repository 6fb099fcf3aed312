#include "selection/resonance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

#include "json_testing.h"

namespace corvane {
namespace {

using resonance::ConsolidationCandidate;
using resonance::estimate_coverage;
using resonance::find_consolidation_groups;

std::vector<std::string> ids(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

TEST(ResonancePairKey, ByteOrderAndTextForm) {
    struct Case {
        const char* x;
        const char* y;
        const char* a;
        const char* b;
    } cases[] = {
        {"f1", "f10", "f1", "f10"},
        {"f10", "f1", "f1", "f10"},
        {"f2", "f10", "f10", "f2"},
        {"x", "x", "x", "x"},
        {"", "a", "", "a"},
        {"\xc3\xa9", "z", "z", "\xc3\xa9"},  // bytes above 0x7f sort last
    };
    for (const Case& c : cases) {
        PairKey k(c.x, c.y);
        EXPECT_EQ(k.a, c.a) << c.x << " " << c.y;
        EXPECT_EQ(k.b, c.b) << c.x << " " << c.y;
    }
    EXPECT_EQ(PairKey("f10", "f1").to_key_string(), "f1::f10");
    EXPECT_EQ(PairKey::from_key_string("f10::f1"), PairKey("f1", "f10"));
    EXPECT_EQ(PairKey::from_key_string("x::y::z"), PairKey("x", "y::z"));
    EXPECT_EQ(PairKey::from_key_string("::"), PairKey("", ""));
    EXPECT_EQ(PairKey::from_key_string("abc"), std::nullopt);
    EXPECT_EQ(PairKey::from_key_string("a:b"), std::nullopt);
}

TEST(ResonanceMatrix, RecordOutcome) {
    ResonanceMatrix m;
    m.record_outcome(ids({"x"}), 3, 1.0);
    EXPECT_EQ(m.size(), 0u);

    m.record_outcome(ids({"x", "y", "z"}), 3, 1.0);
    ASSERT_EQ(m.size(), 3u);
    for (auto [a, b] : {std::pair{"x", "y"}, {"x", "z"}, {"z", "y"}}) {
        const ResonanceEntry* e = m.find(a, b);
        ASSERT_NE(e, nullptr) << a << b;
        EXPECT_DOUBLE_EQ(e->strength, 0.1);
        EXPECT_EQ(e->co_selections, 1u);
        EXPECT_EQ(e->last_update_turn, 3u);
    }
    // A negative reward, a later turn, and a repeated id that pairs with itself.
    m.record_outcome(ids({"y", "x", "x"}), 5, -2.0);
    EXPECT_DOUBLE_EQ(m.find("x", "y")->strength, 0.1 - 0.4);
    EXPECT_EQ(m.find("x", "y")->co_selections, 3u);
    EXPECT_EQ(m.find("x", "y")->last_update_turn, 5u);
    EXPECT_DOUBLE_EQ(m.find("x", "x")->strength, -0.2);
    EXPECT_EQ(m.find("x", "z")->last_update_turn, 3u);
}

TEST(ResonanceMatrix, EvictsOnePairPerCall) {
    ResonanceMatrix m;
    m.max_pairs = 2;
    m.record_outcome(ids({"x", "y", "z"}), 1, 1.0);
    EXPECT_EQ(m.size(), 2u);
    // Four new pairs at once: one eviction only, the oldest pair goes first.
    m.record_outcome(ids({"a", "b", "c"}), 2, 1.0);
    EXPECT_EQ(m.size(), 4u);
    int old = 0;
    for (const auto& [k, e] : m.pairs()) old += e.last_update_turn == 1;
    EXPECT_EQ(old, 1);
    // Evicted pairs leave no trace in the bonus.
    ResonanceMatrix n;
    n.max_pairs = 0;
    n.record_outcome(ids({"p", "q"}), 1, 1.0);
    EXPECT_EQ(n.size(), 0u);
    EXPECT_EQ(n.resonance_bonus("p", ids({"q"})), 0.0);
}

// Finite rewards never make a strength infinite: an outcome that would is
// left out whole; decay and the bonus hold their results at the largest
// finite value.
TEST(ResonanceMatrix, StrengthsStayFinite) {
    const double big = 1.7e308, max = std::numeric_limits<double>::max();
    struct Case {
        const char* name;
        double eta;
        std::vector<double> rewards;  // outcomes over x, y, z in turn
        double strength;              // of x y afterwards
    } cases[] = {
        {"three huge rewards", 1.0, {big, big, big}, big},
        {"opposite rewards cancel", 1.0, {big, -big, big}, big},
        {"a learning rate that overflows the step", 1e300, {1e10}, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResonanceMatrix m;
        m.eta = c.eta;
        m.set_pair(PairKey("x", "y"), {0.0, 0, 0});
        for (double r : c.rewards) {
            ResonanceMatrix before = m;
            m.record_outcome(ids({"x", "y", "z"}), 1, r);
            if (m.find("x", "y")->co_selections == before.find("x", "y")->co_selections) EXPECT_EQ(m, before);
        }
        EXPECT_EQ(m.find("x", "y")->strength, c.strength);
        for (const auto& [k, e] : m.pairs()) EXPECT_TRUE(std::isfinite(e.strength));
        EXPECT_EQ(testing::read_json(testing::to_json(m, write_resonance_matrix), read_resonance_matrix), m);
    }

    ResonanceMatrix m;
    m.decay_rate = 1e300;
    m.set_pair(PairKey("a", "b"), {big, 0, 1});
    m.set_pair(PairKey("a", "c"), {big, 0, 1});
    EXPECT_EQ(m.resonance_bonus("a", ids({"b", "c"})), big);
    EXPECT_EQ(m.resonance_bonuses(ids({"b", "c"})).at("a"), big);
    m.decay();
    EXPECT_EQ(m.find("a", "b")->strength, max);
    EXPECT_EQ(m.resonance_bonus("a", ids({"b", "c"})), max);
    EXPECT_EQ(m.resonance_bonuses(ids({"b", "c"})).at("a"), max);
}

TEST(ResonanceMatrix, Bonus) {
    ResonanceMatrix m;
    EXPECT_EQ(m.resonance_bonus("c", ids({"s"})), 0.0);
    m.set_pair(PairKey("c", "s1"), {0.2, 1, 1});
    m.set_pair(PairKey("s2", "c"), {-0.1, 1, 3});
    m.set_pair(PairKey("s1", "s2"), {5.0, 1, 9});
    EXPECT_NEAR(m.resonance_bonus("c", ids({"s1", "s2"})), 0.02, 1e-15);
    EXPECT_NEAR(m.resonance_bonus("c", ids({"s1", "s2", "unknown"})), 0.02, 1e-15);
    EXPECT_EQ(m.resonance_bonus("c", ids({"unknown"})), 0.0);
    EXPECT_EQ(m.resonance_bonus("nobody", ids({"s1"})), 0.0);
    EXPECT_EQ(m.resonance_bonus("c", {}), 0.0);
    // A pair never co-selected weighs nothing.
    m.set_pair(PairKey("d", "s1"), {1.0, 1, 0});
    EXPECT_EQ(m.resonance_bonus("d", ids({"s1"})), 0.0);
}

TEST(ResonanceMatrix, MeanTopAndDecay) {
    ResonanceMatrix m;
    EXPECT_EQ(m.mean_strength(), 0.0);
    EXPECT_TRUE(m.top_pairs(5).empty());
    m.set_pair(PairKey("a", "b"), {-0.5, 1, 2});
    m.set_pair(PairKey("a", "c"), {0.25, 1, 1});
    m.set_pair(PairKey("b", "c"), {0.00102, 1, 1});   // 0.0009996 after decay: removed
    m.set_pair(PairKey("c", "d"), {0.00103, 1, 1});   // 0.0010094: kept
    m.set_pair(PairKey("d", "e"), {std::nan(""), 1, 1});
    auto top = m.top_pairs(2);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_TRUE(std::isnan(top[0].strength));
    EXPECT_EQ(top[1], (ResonancePair{"a", "b", -0.5, 2}));
    EXPECT_EQ(m.top_pairs(0).size(), 0u);
    EXPECT_EQ(m.top_pairs(99).size(), 5u);

    m.decay();
    EXPECT_EQ(m.size(), 3u);
    EXPECT_DOUBLE_EQ(m.find("a", "b")->strength, -0.49);
    EXPECT_EQ(m.find("b", "c"), nullptr);
    EXPECT_EQ(m.find("d", "e"), nullptr);
    EXPECT_NE(m.find("c", "d"), nullptr);
    EXPECT_DOUBLE_EQ(m.mean_strength(), (0.49 + 0.245 + 0.00103 * 0.98) / 3);
    // Ids whose every pair is gone get no bonus work.
    EXPECT_EQ(m.resonance_bonus("e", ids({"d"})), 0.0);
}

// Every id's bonus from the whole-store walk against the bonus of one id.
void expect_bonuses_agree(const ResonanceMatrix& m, const std::vector<std::string>& all,
                          const std::vector<std::string>& selected) {
    StringMap<double> bonuses = m.resonance_bonuses(selected);
    for (const std::string& id : all) {
        auto it = bonuses.find(id);
        double one = m.resonance_bonus(id, selected);
        if (it == bonuses.end())
            EXPECT_EQ(one, 0.0) << id;
        else
            EXPECT_EQ(it->second, one) << id;
    }
}

TEST(ResonanceMatrix, WholeStoreBonusesMatchOneByOne) {
    std::mt19937 rng(11);
    std::vector<std::string> all;
    for (int i = 0; i < 30; ++i) {
        char id[8];
        std::snprintf(id, sizeof id, "f%d", i);
        all.emplace_back(id);
    }
    ResonanceMatrix m;
    m.max_pairs = 120;
    for (uint32_t turn = 1; turn <= 300; ++turn) {
        std::vector<std::string> ids;
        size_t n = 1 + rng() % 8;
        for (size_t i = 0; i < n; ++i) ids.push_back(all[rng() % all.size()]);  // repeats and self pairs
        m.record_outcome(ids, turn, static_cast<double>(static_cast<int>(rng() % 200) - 100) / 50.0);
        if (turn % 7 == 0) m.decay();
        if (turn % 25 == 0) {
            expect_bonuses_agree(m, all, ids);
            ResonanceMatrix copy = m;  // indexes rebuilt for the copy
            expect_bonuses_agree(copy, all, ids);
            copy.record_outcome(all, turn, 1.0);
            EXPECT_NE(copy, m);
            expect_bonuses_agree(m, all, ids);
            ResonanceMatrix moved = std::move(copy);
            expect_bonuses_agree(moved, all, all);
            EXPECT_EQ(copy.size(), 0u);
            copy.record_outcome(ids, turn, 1.0);  // a moved-from matrix starts empty
            expect_bonuses_agree(copy, all, ids);
        }
    }
    EXPECT_TRUE(m.resonance_bonuses({}).empty());
}

TEST(ResonanceMatrix, EvictsTheOldestTurnWhateverTheCallOrder) {
    ResonanceMatrix m;
    m.max_pairs = 2;
    m.record_outcome(ids({"a", "b"}), 9, 1.0);
    m.record_outcome(ids({"c", "d"}), 4, 1.0);  // an older turn arrives later
    m.record_outcome(ids({"e", "f"}), 7, 1.0);
    EXPECT_EQ(m.size(), 2u);
    EXPECT_EQ(m.find("c", "d"), nullptr);
    // Touching a pair moves it: now (a, b) at turn 9 is older than (e, f) at 12.
    m.record_outcome(ids({"e", "f"}), 12, 1.0);
    m.record_outcome(ids({"g", "h"}), 10, 1.0);
    EXPECT_EQ(m.find("a", "b"), nullptr);
    EXPECT_NE(m.find("e", "f"), nullptr);
    EXPECT_NE(m.find("g", "h"), nullptr);
    // Pairs read back keep their order by turn.
    ResonanceMatrix r = testing::read_json(testing::to_json(m, write_resonance_matrix), read_resonance_matrix);
    r.record_outcome(ids({"x", "y"}), 11, 1.0);
    EXPECT_EQ(r.find("g", "h"), nullptr);
}

TEST(ResonanceCoverage, Examples) {
    struct Case {
        uint64_t observed, n1, n2, m;
        resonance::CoverageEstimate expected;
    } cases[] = {
        {0, 10, 10, 10, {"unknown", 0.0, 0.0, 0.0}},
        {5, 10, 10, 0, {"high", 0.25, 15.0, 0.2}},
        {9, 10, 10, 10, {"low", 0.9, 1.0, 1.0}},
        // Samples of 0 count as 1: N = 2.
        {1, 0, 0, 0, {"high", 0.5, 1.0, 0.2}},
        // N = 11 * 11 / 6 - 1 = 19.1667; variance 121 * 5 * 5 / (7 * 36).
        {19, 10, 10, 5, {"high", 19.0 / (121.0 / 6.0 - 1.0), 121.0 / 6.0 - 1.0 - 19.0,
                         1.0 / (std::sqrt(121.0 * 25.0 / 252.0) + 1.0)}},
        // More observed than estimated: coverage 1, nothing missing.
        {50, 10, 10, 10, {"low", 1.0, 0.0, 1.0}},
    };
    for (const auto& c : cases) {
        auto e = estimate_coverage(c.observed, c.n1, c.n2, c.m);
        EXPECT_EQ(e.risk, c.expected.risk) << c.observed << " " << c.m;
        EXPECT_NEAR(e.coverage, c.expected.coverage, 1e-12);
        EXPECT_NEAR(e.estimated_missing, c.expected.estimated_missing, 1e-12);
        EXPECT_NEAR(e.confidence, c.expected.confidence, 1e-12);
    }
    // q between 0.45 and 0.75: medium. N = 20, coverage 0.6 x confidence 1.
    EXPECT_EQ(estimate_coverage(6, 10, 10, 10).risk, "medium");
}

TEST(ResonanceConsolidation, Groups) {
    using C = ConsolidationCandidate;
    std::vector<C> three{{"a", 0xff, 0.5, false, 100}, {"b", 0xff, 0.7, false, 300}, {"c", 0xff, 0.7, false, 200}};
    auto g = find_consolidation_groups(three, 8);
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0], (resonance::ConsolidationResult{"c", {"a", "b"}, 400}));

    EXPECT_TRUE(find_consolidation_groups(std::span<const C>(three).first(1), 8).empty());

    // Pinned candidates never join; membership is measured against the seed
    // only: b lies 8 bits from a but 16 from the seed s1.
    std::vector<C> chain{{"s1", 0x0, 1.0, false, 1},
                         {"pinned", 0x0, 9.0, true, 1},
                         {"a", 0xff, 1.0, false, 1},
                         {"b", 0xffff, 1.0, false, 1}};
    g = find_consolidation_groups(chain, 8);
    ASSERT_EQ(g.size(), 1u);
    // Equal values and tokens: the later member is kept.
    EXPECT_EQ(g[0], (resonance::ConsolidationResult{"a", {"s1"}, 1}));
    // Two candidates close to each other but not to the first seed form
    // their own group.
    std::vector<C> apart{{"s1", 0x0, 1.0, false, 1}, {"s2", 0x1ff, 2.0, false, 1}, {"s3", 0x3ff, 1.0, false, 1}};
    g = find_consolidation_groups(apart, 8);
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0], (resonance::ConsolidationResult{"s2", {"s3"}, 1}));

    // Values in the total order: +0 above -0, NaN above all; token sums
    // stop at the largest 32-bit count.
    std::vector<C> order{{"neg", 1, -0.0, false, 4000000000u},
                         {"pos", 1, 0.0, false, 4000000000u},
                         {"nan", 1, std::nan(""), false, 4000000000u},
                         {"big", 1, 1e300, false, 1}};
    g = find_consolidation_groups(order, 0);
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].keep_id, "nan");
    EXPECT_EQ(g[0].tokens_saved, UINT32_MAX);
    order.pop_back();
    order.erase(order.begin() + 2);
    EXPECT_EQ(find_consolidation_groups(order, 0)[0].keep_id, "pos");
}

ResonanceMatrix read(json::Reader& rd) { return read_resonance_matrix(rd); }
std::string write(const ResonanceMatrix& m) { return testing::to_json(m, write_resonance_matrix); }

TEST(ResonanceJson, FormAndRoundTrip) {
    EXPECT_EQ(write(ResonanceMatrix{}), "{\"pairs\":{},\"eta\":0.1,\"decay_rate\":0.98,\"max_pairs\":10000}");
    ResonanceMatrix m;
    m.set_pair(PairKey("f10", "f1"), {-0.25, 7, 3});
    EXPECT_EQ(write(m),
              "{\"pairs\":{\"f1::f10\":{\"strength\":-0.25,\"last_update_turn\":7,\"co_selections\":3}},"
              "\"eta\":0.1,\"decay_rate\":0.98,\"max_pairs\":10000}");
    m.record_outcome(ids({"a", "b", "c", "a"}), 9, 1.0 / 3.0);
    ResonanceMatrix back = testing::read_json(write(m), read);
    EXPECT_EQ(back, m);
    EXPECT_EQ(back.resonance_bonus("a", ids({"b", "c"})), m.resonance_bonus("a", ids({"b", "c"})));

    // Arrays, reversed ids, the later member of one pair wins, unknown keys.
    ResonanceMatrix a = testing::read_json(
        "[{\"f10::f1\":[1,2,3],\"f1::f10\":{\"co_selections\":4,\"strength\":2,\"last_update_turn\":5,"
        "\"u\":[]}},1,0.5,2]",
        read);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(*a.find("f1", "f10"), (ResonanceEntry{2.0, 5, 4}));
    EXPECT_EQ(a.eta, 1.0);
    EXPECT_EQ(a.decay_rate, 0.5);
    EXPECT_EQ(a.max_pairs, 2u);
}

// A key "a::b" splits back into its ids at its first "::" only when the
// smaller id neither holds "::" nor ends in ':'. Ids that do take part in no
// pair, so a written matrix reads back with the same ids, none invented.
TEST(ResonancePairKey, IdsThatWouldMakeAKeyAmbiguousTakePartInNoPair) {
    struct Case {
        const char* id;
        bool pairable;
    } cases[] = {
        {"f1", true}, {"", true},     {":x", true},  {"a:b", true}, {"x::y", false},
        {"x:", false}, {":", false}, {"::", false}, {"a:::b", false},
    };
    for (const Case& c : cases) EXPECT_EQ(PairKey::pairable(c.id), c.pairable) << c.id;

    // Outcomes over such ids learn the pairs of the others only; the text
    // reads back as the same matrix.
    std::vector<std::string> outcomes[] = {
        ids({"a:", "b", "c"}), ids({"a", ":b"}), ids({"x::y", "z", "x"}), ids({":", "::", ":::", "q"}),
        ids({"a:b", "a", "a::b"}), ids({"", "e:", "e"}),
    };
    ResonanceMatrix m;
    for (const auto& o : outcomes) m.record_outcome(o, 1, 1.0);
    for (const auto& [key, e] : m.pairs()) {
        EXPECT_TRUE(PairKey::pairable(key.a) && PairKey::pairable(key.b)) << key.to_key_string();
        EXPECT_EQ(PairKey::from_key_string(key.to_key_string()), key);
    }
    EXPECT_NE(m.find("b", "c"), nullptr);
    EXPECT_NE(m.find("a", ":b"), nullptr);
    EXPECT_NE(m.find("a:b", "a"), nullptr);
    EXPECT_EQ(m.find("a:", "b"), nullptr);
    EXPECT_EQ(m.find("x::y", "z"), nullptr);
    EXPECT_EQ(m.size(), 5u);  // b c, a :b, x z, a a:b, "" e
    ResonanceMatrix back = testing::read_json(write(m), read);
    EXPECT_EQ(back, m);

    // Reading skips a key that would name such an id (written by an earlier
    // version), and keeps the others.
    ResonanceMatrix r = testing::read_json(
        "{\"pairs\":{\"x::y::z\":[1,1,1],\"a:::b\":[2,1,1],\"c:::\":[3,1,1],\"d::e\":[4,1,1]},\"eta\":0,"
        "\"decay_rate\":0,\"max_pairs\":0}",
        read);
    EXPECT_EQ(r.size(), 2u);
    EXPECT_EQ(r.find("a", ":b")->strength, 2.0);
    EXPECT_EQ(r.find("d", "e")->strength, 4.0);
}

TEST(ResonanceJson, ReaderErrors) {
    struct Case {
        std::string text, message;
    } cases[] = {
        {"{\"pairs\":{\"abc\":[1,1,1]},\"eta\":0,\"decay_rate\":0,\"max_pairs\":0}",
         "invalid pair key: abc at line 1 column 23"},
        {"{\"pairs\":{\"" + std::string(5000, 'a') + "\":[1,1,1]}}",
         "invalid pair key: " + std::string(4096, 'a') + "... at line 1 column 5020"},
        {"{\"pairs\":{},\"eta\":0,\"decay_rate\":0}", "missing field `max_pairs` at line 1 column 35"},
        {"{\"eta\":0,\"eta\":0}", "duplicate field `eta` at line 1 column 14"},
        {"{\"pairs\":{\"a::b\":{\"strength\":1,\"co_selections\":1}}}",
         "missing field `last_update_turn` at line 1 column 49"},
        {"[{},1,1]", "invalid length 3, expected struct ResonanceMatrix with 4 elements at line 1 column 8"},
        {"[{\"a::b\":[1,1]},1,1,1]", "invalid length 2, expected struct ResonanceEntry with 3 elements at line 1 column 14"},
        {"true", "invalid type: boolean `true`, expected struct ResonanceMatrix at line 1 column 4"},
        {"[[],1,1,1]", "invalid type: sequence, expected a map with 'a::b' string keys at line 1 column 2"},
        {"[{\"a::b\":\"s\"},1,1,1]", "invalid type: string \"s\", expected struct ResonanceEntry at line 1 column 12"},
        {"[{\"a::b\":[null,1,1]},1,1,1]", "invalid type: null, expected f64 at line 1 column 14"},
        {"[{\"a::b\":[1,4294967296,1]},1,1,1]",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
        {"[{\"a::b\":[1,1,-1]},1,1,1]", "invalid value: integer `-1`, expected u32 at line 1 column 16"},
        {"[{},1,1,1.5]", "invalid type: floating point `1.5`, expected u64 at line 1 column 11"},
    };
    for (const Case& c : cases) EXPECT_EQ(testing::json_error(c.text, read), c.message) << c.text;
}

}  // namespace
}  // namespace corvane
