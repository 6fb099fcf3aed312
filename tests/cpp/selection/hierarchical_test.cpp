#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "selection/hierarchical.h"

namespace corvane {
namespace {

namespace hc = hierarchical;
using Ids = std::vector<std::string>;

DepGraph graph_of(std::initializer_list<std::pair<const char*, const char*>> edges) {
    DepGraph g;
    for (auto [from, to] : edges) g.add_dependency(Dependency{from, to, DepType::Import, 1.0});
    return g;
}

ContextFragment fragment(std::string id, std::string source, uint32_t tokens,
                         std::optional<std::string> skeleton = {}, std::optional<uint32_t> skeleton_tokens = {}) {
    ContextFragment f;
    f.fragment_id = std::move(id);
    f.source = std::move(source);
    f.token_count = tokens;
    f.skeleton_content = std::move(skeleton);
    f.skeleton_token_count = skeleton_tokens;
    return f;
}

TEST(PageRank, EmptyAndUniterated) {
    DepGraph g = graph_of({{"a", "b"}});
    EXPECT_TRUE(hc::compute_pagerank(g, {}, 20).empty());
    Ids ids = {"a", "b", "c", "d"};
    hc::RankMap start = hc::compute_pagerank(g, ids, 0);
    EXPECT_EQ(start.size(), 4u);
    for (const auto& [id, rank] : start) EXPECT_EQ(rank, 0.25) << id;
}

TEST(PageRank, TwoNodes) {
    DepGraph g = graph_of({{"a", "b"}});
    Ids ids = {"a", "b"};
    hc::RankMap r = hc::compute_pagerank(g, ids, 1);
    // b is dangling: its share goes half to each; a passes its whole share to b.
    EXPECT_NEAR(r["a"], 0.15 / 2 + 0.85 * (0.5) / 2, 1e-15);
    EXPECT_NEAR(r["b"], 0.15 / 2 + 0.85 * 0.5 + 0.85 * 0.5 / 2, 1e-15);
    hc::RankMap ref = hc::reference::compute_pagerank(g, ids, 1);
    EXPECT_NEAR(r["a"], ref["a"], 1e-15);
    EXPECT_NEAR(r["b"], ref["b"], 1e-15);
    // Without dropped shares the ranks keep summing to 1.
    hc::RankMap many = hc::compute_pagerank(g, ids, 20);
    EXPECT_NEAR(many["a"] + many["b"], 1.0, 1e-12);
    EXPECT_GT(many["b"], many["a"]);
}

TEST(PageRank, SharesToOutsideIdsAreDropped) {
    // a depends on b and on x, which is not ranked: half of a's share is lost.
    DepGraph g = graph_of({{"a", "b"}, {"a", "x"}, {"c", "x"}});
    Ids ids = {"a", "b", "c"};
    hc::RankMap r = hc::compute_pagerank(g, ids, 1);
    double third = 1.0 / 3;
    double dangling = 0.85 * third / 3;  // b's share, spread over all three
    EXPECT_NEAR(r["a"], 0.15 / 3 + dangling, 1e-15);
    EXPECT_NEAR(r["b"], 0.15 / 3 + dangling + 0.85 * third / 2, 1e-15);
    EXPECT_NEAR(r["c"], 0.15 / 3 + dangling, 1e-15);
    // Lost: half of a's share (to x) and all of c's.
    EXPECT_NEAR(r["a"] + r["b"] + r["c"], 1.0 - 0.85 * third * 1.5, 1e-12);
    EXPECT_EQ(r.count("x"), 0u);
}

TEST(PageRank, SumsInTheOrderOfTheIds) {
    // f0 -> f1 -> f3; f2 and f3 are dangling. After one round f1 holds its
    // base, f0's whole share, then the dangling shares of f2 and f3 one by
    // one: 0.35624999999999996, which the engine reports as 0.3562 (adding
    // the two dangling shares first would give 0.35625, reported as 0.3563).
    DepGraph g = graph_of({{"f0", "f1"}, {"f1", "f3"}});
    Ids ids = {"f0", "f1", "f2", "f3"};
    hc::RankMap r = hc::compute_pagerank(g, ids, 1);
    const double base = 0.15000000000000002 / 4, h = 0.85 * 0.25, d = h / 4;
    EXPECT_EQ(r["f1"], ((base + h) + d) + d);
    EXPECT_EQ(r["f1"], 0.35624999999999996);
    EXPECT_EQ(r["f0"], (base + d) + d);
    EXPECT_EQ(r["f3"], ((base + h) + d) + d);
    EXPECT_EQ(r, hc::reference::compute_pagerank(g, ids, 1));
}

TEST(PageRank, MatchesThePlainVersionBitForBit) {
    std::mt19937 rng(11);
    for (int round = 0; round < 300; ++round) {
        DepGraph g;
        int n = 1 + static_cast<int>(rng() % 60);
        // From none to nearly every id dangling.
        int edges = static_cast<int>(rng() % (3 * n + 1));
        for (int e = edges; e > 0; --e)
            g.add_dependency(Dependency{"n" + std::to_string(rng() % (n + 3)), "n" + std::to_string(rng() % (n + 3)),
                                        DepType::FunctionCall, 1.0});
        Ids ids;
        for (int i = 0; i < n; ++i) ids.push_back("n" + std::to_string(rng() % (n + 2)));  // repeats too
        uint32_t iterations = rng() % 25;
        hc::RankMap fast = hc::compute_pagerank(g, ids, iterations);
        hc::RankMap plain = hc::reference::compute_pagerank(g, ids, iterations);
        ASSERT_EQ(fast.size(), plain.size());
        for (const auto& [id, rank] : plain) {
            ASSERT_TRUE(fast.count(id));
            EXPECT_EQ(fast[id], rank) << id << " round " << round;
        }
    }
}

TEST(Cluster, BreadthFirstBothWays) {
    // s -> a -> b -> c; d -> s; e -> a.
    DepGraph g = graph_of({{"s", "a"}, {"a", "b"}, {"b", "c"}, {"d", "s"}, {"e", "a"}});
    EXPECT_EQ(hc::identify_cluster(g, Ids{"s"}, 0), Ids{"s"});
    EXPECT_EQ(hc::identify_cluster(g, Ids{"s"}, 1), (Ids{"s", "a", "d"}));
    EXPECT_EQ(hc::identify_cluster(g, Ids{"s"}, 2), (Ids{"s", "a", "d", "b", "e"}));
    EXPECT_EQ(hc::identify_cluster(g, Ids{"s", "b", "s"}, 1), (Ids{"s", "b", "a", "d", "c"}));
    // Seeds unknown to the graph are the cluster themselves, each once.
    EXPECT_EQ(hc::identify_cluster(g, Ids{"x", "y", "x"}, 2), (Ids{"x", "y"}));
    EXPECT_TRUE(hc::identify_cluster(g, Ids{}, 2).empty());
}

TEST(Hierarchical, DefinedNames) {
    struct Case {
        const char* skeleton;
        std::vector<std::string_view> names;
    } cases[] = {
        {"pub fn render<T>(x: T)", {"render"}},
        {"class Foo(Base):", {"Foo"}},
        {"class Bar:", {"Bar"}},
        {"def _private(x)", {}},
        {"async def fetch(url):\n    def inner(y):", {"fetch", "inner"}},
        {"pub struct Cache<K, V> {", {"Cache<K,"}},
        {"struct Point {", {"Point"}},
        {"pub enum Mode:", {"Mode"}},
        {"trait Draw<", {"Draw"}},
        {"export function build(a)", {"build"}},
        {"function", {}},
        {"myfunction (x) function", {}},  // "function" is the last word
        {"fn main() {}", {"main"}},
        {"pub fn", {}},
        {"def", {}},       // shorter than 4 bytes
        {"  fn a", {"a"}},  // trimmed first
        {"import os\n# comment", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(hc::defined_names(c.skeleton), c.names) << c.skeleton;
}

TEST(Hierarchical, BudgetSplits) {
    std::vector<ContextFragment> one = {fragment("f", "a.py", 1)};
    DepGraph g;
    struct Case {
        uint32_t budget;
        double entropy;
        uint32_t l1, l2, l3;
    } cases[] = {
        {20000, 0.5, 500, 4875, 14625}, {20000, 0.8, 500, 3900, 15600}, {20000, 0.1, 500, 6825, 12675},
        {20000, std::nan(""), 500, 4875, 14625}, {2000, 0.5, 100, 475, 1425}, {20, 0.5, 50, 0, 0},
        {50, 0.5, 50, 0, 0},
    };
    for (const Case& c : cases) {
        // Level 3 gets everything levels 1 and 2 leave: with a one-line map of
        // one token and no cluster, its capacity is L3 + (L1 - 1) + L2. A
        // fragment of exactly that size is chosen; one token more is not.
        uint32_t capacity = c.l3 + (c.l1 - 1) + c.l2;
        one[0].token_count = capacity;
        HierarchicalResult r = hc::hierarchical_compress(one, g, Ids{"f"}, c.budget, c.entropy);
        EXPECT_EQ(r.level1_tokens, 1u);
        EXPECT_EQ(r.level3_indices, std::vector<size_t>{0}) << c.budget;
        one[0].token_count = capacity + 1;
        r = hc::hierarchical_compress(one, g, Ids{"f"}, c.budget, c.entropy);
        EXPECT_TRUE(r.level3_indices.empty()) << c.budget;
    }
}

TEST(Hierarchical, Level1MapAndLevel2Skeletons) {
    std::vector<ContextFragment> fs = {
        fragment("a", "src/a.py", 100, "class A:\ndef one(x)\ndef two()\ndef three()\ndef four()\ndef five()\ndef six()"),
        fragment("b", "src/b.rs", 100, "fn b1()\nfn b2()", 7),
        fragment("c", "docs/c.md", 100),
        fragment("d", "src/d.py", 100, "# nothing defined"),
    };
    DepGraph g = graph_of({{"a", "b"}});
    HierarchicalResult r = hc::hierarchical_compress(fs, g, Ids{"a"}, 100000, 0.5);
    EXPECT_EQ(r.level1_map,
              "src/a.py \u2192 A, one, two, three, four, +2 more\n"
              "src/b.rs \u2192 b1, b2\n"
              "docs/c.md\n"
              "src/d.py");
    EXPECT_EQ(r.level1_tokens, r.level1_map.size() / 4);
    EXPECT_EQ(r.cluster_ids, (Ids{"a", "b"}));
    EXPECT_EQ(r.level2_cluster, "## src/a.py\n" + *fs[0].skeleton_content + "\n\n## src/b.rs\nfn b1()\nfn b2()\n");
    EXPECT_EQ(r.level2_tokens, fs[0].skeleton_content->size() / 4 + 7);
    EXPECT_EQ(r.level3_indices, (std::vector<size_t>{0, 1}));
    EXPECT_EQ(r.level3_tokens, 200u);
    EXPECT_EQ(r.level1_files, 4u);
    EXPECT_EQ(r.level2_cluster_files, 2u);
    EXPECT_EQ(r.level3_full_files, 2u);

    // Six names are listed whole.
    fs[0].skeleton_content = "def a1()\ndef a2()\ndef a3()\ndef a4()\ndef a5()\ndef a6()";
    r = hc::hierarchical_compress(fs, g, Ids{}, 1000, 0.5);
    EXPECT_TRUE(r.level1_map.starts_with("src/a.py \u2192 a1, a2, a3, a4, a5, a6\n"));
    EXPECT_TRUE(r.level2_cluster.empty());
    EXPECT_EQ(r.level2_tokens, 0u);
}

TEST(Hierarchical, TextsAreCutToTheirBudgets) {
    // 60 map lines of 12 bytes: 779 bytes, an estimate of 194 tokens against a
    // level-1 budget of 50 (budget 1000): cut at the last line break within
    // 200 bytes.
    std::vector<ContextFragment> fs;
    for (int i = 0; i < 60; ++i) {
        char source[16];
        std::snprintf(source, sizeof source, "dir/f%04d.py", i);
        fs.push_back(fragment("f" + std::to_string(i), source, 10));
    }
    HierarchicalResult r = hc::hierarchical_compress(fs, DepGraph(), Ids{}, 1000, 0.5);
    EXPECT_EQ(r.level1_tokens, 50u);
    EXPECT_EQ(r.level1_map.size(), 194u);  // 15 whole lines of 12 bytes and 14 breaks
    EXPECT_TRUE(r.level1_map.ends_with("dir/f0014.py"));

    // A single long line is cut at a character boundary.
    std::vector<ContextFragment> wide = {fragment("w", std::string(199, 'x') + "\u00e9\u00e9" + std::string(400, 'y'), 1)};
    r = hc::hierarchical_compress(wide, DepGraph(), Ids{}, 1000, 0.5);
    EXPECT_EQ(r.level1_map, std::string(199, 'x'));

    // A budget of 0 cuts both texts to nothing; only empty fragments reach level 3.
    std::vector<ContextFragment> some = {fragment("a", "a.py", 5, "def a()"), fragment("b", "b.py", 0, "def b()")};
    r = hc::hierarchical_compress(some, DepGraph(), Ids{"a", "b"}, 0, 0.5);
    EXPECT_EQ(r.level1_map, "");
    EXPECT_EQ(r.level2_cluster, "");
    EXPECT_EQ(r.level1_tokens, 0u);
    EXPECT_EQ(r.level2_tokens, 0u);
    EXPECT_EQ(r.level3_indices, std::vector<size_t>{1});
}

TEST(Hierarchical, NoFragments) {
    HierarchicalResult r = hc::hierarchical_compress(std::span<const ContextFragment>(), graph_of({{"s", "t"}}),
                                                     Ids{"s"}, 1000, 0.5);
    EXPECT_EQ(r.level1_map, "");
    EXPECT_EQ(r.level2_cluster, "");
    EXPECT_EQ(r.level1_tokens + r.level2_tokens + r.level3_tokens, 0u);
    EXPECT_TRUE(r.level3_indices.empty());
    EXPECT_EQ(r.cluster_ids, (Ids{"s", "t"}));
    EXPECT_EQ(r.level2_cluster_files, 2u);
}

TEST(Hierarchical, Level3SpreadsOverDirectories) {
    // Seeds weigh 1 - 0.05 x their position, cluster members 0.3; a weight is
    // divided by one more than the number chosen in the same directory, and
    // a gain of 0.1 is not enough.
    std::vector<ContextFragment> fs = {
        fragment("s1", "file:pkg/a.py", 10), fragment("s2", "pkg/b.py", 10), fragment("m", "pkg/c.py", 10),
        fragment("big", "other/big.py", 100000), fragment("small", "other/small.py", 10),
        fragment("root", "top.py", 10),
    };
    DepGraph g = graph_of({{"s1", "m"}, {"s1", "root"}});
    HierarchicalResult r = hc::hierarchical_compress(fs, g, Ids{"s1", "missing", "s2", "big", "small", "s1"}, 5000, 0.5);
    EXPECT_EQ(r.cluster_ids, (Ids{"s1", "missing", "s2", "big", "small", "m", "root"}));
    // s1, s2 (same directory "pkg"), big too large, small chosen, the seed
    // repeated is not taken twice, m rejected (gain 0.1), root chosen.
    EXPECT_EQ(r.level3_indices, (std::vector<size_t>{0, 1, 4, 5}));
    EXPECT_EQ(r.level3_tokens, 40u);
    EXPECT_EQ(r.level3_full_files, 4u);

    // When two fragments share an id, the later one stands for it.
    std::vector<ContextFragment> twins = {fragment("t", "a/x.py", 1), fragment("t", "b/y.py", 2)};
    r = hc::hierarchical_compress(twins, DepGraph(), Ids{"t"}, 5000, 0.5);
    EXPECT_EQ(r.level3_indices, std::vector<size_t>{1});
}

TEST(Hierarchical, SeedWeightsFallWithPosition) {
    // Twenty seeds in one directory: the k-th chosen one has gain
    // (1 - min(0.05 p, 0.8)) / (k + 1), so the scan stops choosing early.
    std::vector<ContextFragment> fs;
    Ids seeds;
    for (int i = 0; i < 20; ++i) {
        fs.push_back(fragment("s" + std::to_string(i), "d/f" + std::to_string(i), 1));
        seeds.push_back("s" + std::to_string(i));
    }
    HierarchicalResult r = hc::hierarchical_compress(fs, DepGraph(), seeds, 100000, 0.5);
    // p=0: 1.0/1; p=1: 0.95/2; p=2: 0.9/3; p=3: 0.85/4; p=4: 0.8/5; p=5: 0.75/6;
    // p=6: 0.7/7 = 0.1, rejected; p=7: 0.65/7 ... all below.
    EXPECT_EQ(r.level3_indices, (std::vector<size_t>{0, 1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace corvane
