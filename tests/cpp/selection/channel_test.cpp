#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "selection/channel.h"
#include "selection/knapsack_sort.h"

namespace corvane::channel {
namespace {

using Positions = std::vector<uint64_t>;

ContextFragment frag(std::string id, std::string content, uint32_t tokens = 10, std::string source = "",
                     uint64_t simhash = 0, double entropy = 0.5) {
    ContextFragment f;
    f.fragment_id = std::move(id);
    f.content = std::move(content);
    f.token_count = tokens;
    f.source = std::move(source);
    f.simhash = simhash;
    f.entropy_score = entropy;
    return f;
}

// `dependent` depends on `on`.
void depends(DepGraph& g, const std::string& dependent, const std::string& on) {
    g.add_dependency(Dependency{dependent, on, DepType::Import, 1.0});
}

TEST(Channel, TrigramHashIsOneToOne) {
    // b0 and b1 stand alone in bits 40-47 and 24-31; the rest gives b2 back.
    for (uint32_t t = 0; t < (1u << 24); ++t) {
        uint8_t b0 = t >> 16, b1 = (t >> 8) & 0xff, b2 = t & 0xff;
        uint64_t h = trigram_hash(b0, b1, b2);
        uint64_t r0 = (h >> 40) & 0xff, r1 = (h >> 24) & 0xff;
        uint64_t r2 = h ^ (r0 * 1099511628211ULL) ^ (r1 * 16777619ULL);
        if (r0 != b0 || r1 != b1 || r2 != b2) FAIL() << t;
    }
    EXPECT_EQ(trigram_hash(1, 2, 3), (1099511628211ULL) ^ (2 * 16777619ULL) ^ 3);
}

TEST(Channel, TrailingPass) {
    DepGraph g;
    std::vector<ContextFragment> f = {
        frag("s", "abcdef", 10),            // selected
        frag("a", "abcdef", 5),             // novelty 0: score 0, still taken when it fits
        frag("b", "xyzuvw", 10),            // novelty 1: 0.05
        frag("c", "qrstuv", 10),            // defines a symbol: 1.5 x 0.05
        frag("zero", "mnopqr", 0),          // 0 tokens: never
        frag("big", "ghijkl", 100),         // more than the budget: never
    };
    g.register_symbol("parse", "c");
    g.register_symbol("main", "s");  // defined by the selection: no bonus for anyone
    Positions selection = {0};
    EXPECT_EQ(channel_trailing_pass(f, selection, 16, g), (Positions{3, 1}));  // b no longer fits after c
    EXPECT_EQ(channel_trailing_pass(f, selection, 100, g), (Positions{3, 2, 1}));  // big no longer fits
    EXPECT_EQ(channel_trailing_pass(f, selection, 130, g), (Positions{3, 2, 5, 1}));
    EXPECT_EQ(channel_trailing_pass(f, selection, 0, g), Positions{});
    EXPECT_EQ(channel_trailing_pass({}, {}, 100, g), Positions{});
    // The walk stops once the budget is used exactly.
    EXPECT_EQ(channel_trailing_pass(f, selection, 10, g), Positions{3});
}

// The pass with its novelty from a plain hash set of trigram hashes.
Positions trailing_reference(const std::vector<ContextFragment>& f, const Positions& selection, uint32_t remaining,
                             const DepGraph& g) {
    std::vector<std::string_view> contents;
    std::vector<bool> selected(f.size());
    for (uint64_t p : selection) {
        contents.push_back(f[p].content);
        selected[p] = true;
    }
    struct Scored {
        uint64_t p;
        double score;
    };
    std::vector<Scored> cands;
    for (size_t i = 0; i < f.size(); ++i) {
        if (selected[i] || f[i].token_count == 0 || f[i].token_count > remaining) continue;
        bool defines = false;
        for (const auto& e : g.symbol_table()) {
            bool by_selection = false;
            for (uint64_t p : selection) by_selection = by_selection || f[p].fragment_id == e.value;
            defines = defines || (e.value == f[i].fragment_id && !by_selection);
        }
        double score = (defines ? 1.5 : 1.0) * novelty_reference(f[i].content, contents) * f[i].entropy_score /
                       f[i].token_count;
        cands.push_back({i, score});
    }
    std::stable_sort(cands.begin(), cands.end(),
                     [](const Scored& a, const Scored& b) { return knapsack::ranks_before(a.score, b.score); });
    Positions out;
    for (const Scored& c : cands) {
        if (remaining == 0) break;
        if (f[c.p].token_count <= remaining) {
            out.push_back(c.p);
            remaining -= f[c.p].token_count;
        }
    }
    return out;
}

TEST(Channel, TrailingPassMatchesReference) {
    std::mt19937_64 rng(103);
    for (int round = 0; round < 200; ++round) {
        DepGraph g;
        std::vector<ContextFragment> f;
        size_t n = 1 + rng() % 30;
        for (size_t i = 0; i < n; ++i) {
            std::string content(rng() % 40, 'a');
            for (char& c : content) c = static_cast<char>(rng() % 2 ? 'a' + rng() % 4 : rng() % 256);
            f.push_back(frag("f" + std::to_string(i), content, static_cast<uint32_t>(rng() % 30), "",
                             0, static_cast<double>(rng() % 5) / 4.0));
            if (rng() % 4 == 0) g.register_symbol("sym" + std::to_string(i), f.back().fragment_id);
        }
        Positions selection;
        for (size_t i = 0; i < n; ++i)
            if (rng() % 3 == 0) selection.push_back(i);
        uint32_t remaining = static_cast<uint32_t>(rng() % 100);
        EXPECT_EQ(channel_trailing_pass(f, selection, remaining, g), trailing_reference(f, selection, remaining, g))
            << "round " << round;
    }
}

TEST(Channel, Novelty) {
    std::vector<std::string_view> seen = {"abcd"};
    EXPECT_EQ(novelty_reference("abcd", seen), 0.0);
    EXPECT_EQ(novelty_reference("abcx", seen), 0.5);  // abc seen, bcx not
    EXPECT_EQ(novelty_reference("ab", seen), 1.0);    // no triple at all
    EXPECT_EQ(novelty_reference("abcabc", seen), 0.5);  // repeats count: abc twice of 4
}

TEST(Channel, PathTokens) {
    struct Case {
        const char* path;
        std::vector<std::string> tokens;
    } cases[] = {
        {"src/Auth-Service/login_v2.py", {"auth", "login", "py", "service", "src", "v2"}},
        {"C:\\Users\\me\\file.PY", {"c", "file", "me", "py", "users"}},
        {"a//b..a", {"a", "b"}},
        {"", {}},
        {"/._-:\\", {}},
        {"caf\xc3\xa9/\xc3\x89T\xc3\x89", {"caf\xc3\xa9", "\xc3\x89t\xc3\x89"}},  // ASCII letters only
    };
    for (const Case& c : cases) EXPECT_EQ(path_tokens(c.path), c.tokens) << c.path;
}

TEST(Channel, ContradictionGuard) {
    const uint64_t far = (uint64_t{1} << 40) - 1;  // 40 bits from 0: content similarity 0.375
    const uint64_t near = 0xff;                     // 8 bits: 0.875
    struct Case {
        const char* what;
        std::vector<ContextFragment> f;
        std::vector<double> scores;
        Positions kept;
        size_t removed;
    } cases[] = {
        {"same path, far contents", {frag("a", "", 1, "src/x.py", 0), frag("b", "", 1, "src/x.py", far)},
         {0.5, 0.9}, {1}, 1},
        {"same path, near contents", {frag("a", "", 1, "src/x.py", 0), frag("b", "", 1, "src/x.py", near)},
         {0.5, 0.9}, {0, 1}, 0},
        {"equal scores drop the later", {frag("a", "", 1, "src/x.py", 0), frag("b", "", 1, "src/x.py", far)},
         {0.7, 0.7}, {0}, 1},
        {"missing scores count 0", {frag("a", "", 1, "src/x.py", 0), frag("b", "", 1, "src/x.py", far)},
         {}, {0}, 1},
        {"empty paths are alike", {frag("a", "", 1, "", 0), frag("b", "", 1, "", far)}, {0.9, 0.5}, {0}, 1},
        {"different paths", {frag("a", "", 1, "src/x.py", 0), frag("b", "", 1, "lib/y.rs", far)},
         {0.9, 0.5}, {0, 1}, 0},
        // Jaccard {src, x, py} vs {src, x, rs}: 2 / 4 = 0.5 < 0.6.
        {"half the tokens", {frag("a", "", 1, "src/x.py", 0), frag("b", "", 1, "src/x.rs", far)},
         {0.9, 0.5}, {0, 1}, 0},
        // i loses to j: i goes and its scan ends; j then meets k.
        {"the loser's scan ends",
         {frag("a", "", 1, "m.py", 0), frag("b", "", 1, "m.py", far), frag("c", "", 1, "m.py", ~far)},
         {0.2, 0.9, 0.5}, {1}, 2},
        {"one fragment", {frag("a", "", 1, "m.py", 0)}, {0.1}, {0}, 0},
    };
    for (const Case& c : cases) {
        Positions selection;
        for (size_t i = 0; i < c.f.size(); ++i) selection.push_back(i);
        GuardResult r = contradiction_guard(c.f, selection, c.scores, 0.25, 0.6);
        EXPECT_EQ(r.kept, c.kept) << c.what;
        EXPECT_EQ(r.removed, c.removed) << c.what;
        EXPECT_EQ(r.contradictions, c.removed) << c.what;
    }
    // The selection's order and positions carry through.
    std::vector<ContextFragment> f = {frag("z", "", 1, "q.py", 5), frag("a", "", 1, "m.py", 0),
                                      frag("b", "", 1, "m.py", far)};
    GuardResult r = contradiction_guard(f, Positions{2, 0, 1}, std::vector<double>{0.9, 0.1, 0.5}, 0.25, 0.6);
    EXPECT_EQ(r.kept, (Positions{2, 0}));
    EXPECT_EQ(contradiction_guard(f, Positions{}, {}, 0.25, 0.6), GuardResult{});
}

TEST(Channel, ContradictionGuardMatchesReference) {
    std::mt19937_64 rng(6);
    const char* parts[] = {"src", "lib", "a", "b", "c", "x", "py", "rs", "Test", "test", "util", "m"};
    const char* seps[] = {"/", ".", "_", "-", ":", "\\"};
    const double thresholds[] = {0.6, 0.0, 1.0, 0.3, 0.99, 1.5, -1.0, std::nan("")};
    for (int round = 0; round < 400; ++round) {
        std::vector<ContextFragment> f;
        size_t n = rng() % 40;
        for (size_t i = 0; i < n; ++i) {
            std::string path;
            for (size_t k = rng() % 6; k > 0; --k) path += std::string(parts[rng() % 12]) + seps[rng() % 6];
            f.push_back(frag("f" + std::to_string(i), "", 1, path, rng() % 3 == 0 ? 0 : rng()));
        }
        Positions selection;
        std::vector<double> scores;
        for (size_t i = 0; i < n; ++i)
            if (rng() % 4 != 0) {
                selection.push_back(i);
                if (rng() % 8 != 0) scores.push_back(static_cast<double>(rng() % 4) / 4.0);
            }
        double t = thresholds[round % 8];
        double margin = round % 3 == 0 ? 0.25 : static_cast<double>(rng() % 5) / 4.0 - 0.5;
        EXPECT_EQ(contradiction_guard(f, selection, scores, margin, t),
                  contradiction_guard_reference(f, selection, scores, margin, t))
            << "round " << round;
    }
}

TEST(Channel, DependencyLevels) {
    DepGraph g;
    std::vector<ContextFragment> f = {frag("a", ""), frag("b", ""), frag("c", ""), frag("d", ""), frag("x", "")};
    depends(g, "b", "a");
    depends(g, "b", "a");  // repeated edges count repeatedly
    depends(g, "c", "b");
    depends(g, "c", "x");  // x is not in the order
    DependencyLevels l = dependency_levels(f, Positions{2, 1, 0, 3}, g);
    EXPECT_EQ(l.level, (std::vector<uint32_t>{2, 1, 0, 0}));
    EXPECT_EQ(l.count, 3u);

    // A cycle: its members and what stands behind them keep level 0.
    DepGraph cyc;
    depends(cyc, "a", "b");
    depends(cyc, "b", "a");
    depends(cyc, "c", "b");
    l = dependency_levels(f, Positions{0, 1, 2, 3}, cyc);
    EXPECT_EQ(l.level, (std::vector<uint32_t>{0, 0, 0, 0}));
    EXPECT_EQ(l.count, 1u);
    l = dependency_levels(f, Positions{0, 1, 2}, cyc);
    EXPECT_EQ(l.count, 0u);

    // A fragment depending on itself adds no edge.
    DepGraph self;
    depends(self, "a", "a");
    EXPECT_EQ(dependency_levels(f, Positions{0}, self).count, 1u);
}

TEST(Channel, SemanticInterleave) {
    std::vector<ContextFragment> f = {frag("a", "", 1, "src/a.py"), frag("b", "", 1, "src/b.py"),
                                      frag("c", "", 1, "src/c.py"), frag("lic", "", 1, "LICENSE"),
                                      frag("d", "", 1, "src/d.py")};
    DepGraph none;
    // One level: by weighted score, stable; LICENSE weighs 3x (0.2 -> 0.6);
    // a missing score counts 0.5.
    EXPECT_EQ(semantic_interleave(f, Positions{0, 1, 2, 3, 4}, std::vector<double>{0.4, 0.9, 0.4, 0.2}, none),
              (Positions{1, 3, 4, 0, 2}));
    EXPECT_EQ(semantic_interleave(f, Positions{2}, std::vector<double>{}, none), Positions{2});
    EXPECT_EQ(semantic_interleave(f, Positions{}, std::vector<double>{}, none), Positions{});

    // A chain a <- b <- c (c depends on b, b on a): a, then b, c last.
    DepGraph chain;
    depends(chain, "b", "a");
    depends(chain, "c", "b");
    EXPECT_EQ(semantic_interleave(f, Positions{2, 1, 0}, std::vector<double>{0.9, 0.8, 0.1}, chain),
              (Positions{0, 1, 2}));

    // Two levels: the deepest comes last in reverse score order, its best last.
    DepGraph fan;
    depends(fan, "b", "a");
    depends(fan, "c", "a");
    EXPECT_EQ(semantic_interleave(f, Positions{1, 2, 0}, std::vector<double>{0.9, 0.5, 0.1}, fan),
              (Positions{0, 2, 1}));
}

TEST(Channel, BookendCalibrate) {
    std::vector<ContextFragment> f;
    for (int i = 0; i < 6; ++i) f.push_back(frag("f" + std::to_string(i), ""));
    DepGraph none;
    // Three unrelated: the best to the first position (ends tie; position
    // order breaks it), the second best to the last, the third in the middle.
    std::unordered_map<uint64_t, double> s3 = {{1, 0.5}, {0, 0.9}, {2, 0.7}};
    EXPECT_EQ(bookend_calibrate(Positions{1, 0, 2}, f, s3, none), (Positions{0, 1, 2}));
    // Two or fewer: unchanged.
    EXPECT_EQ(bookend_calibrate(Positions{1, 0}, f, s3, none), (Positions{1, 0}));

    // Five: weights rank positions 0, 4, 1, 3, 2; a missing score counts 0.5.
    std::unordered_map<uint64_t, double> s5 = {{0, 0.1}, {1, 0.9}, {2, 0.8}, {3, 0.7}};
    EXPECT_EQ(bookend_calibrate(Positions{0, 1, 2, 3, 4}, f, s5, none), (Positions{1, 3, 0, 4, 2}));

    // Levels keep their blocks and order; groups of 1 or 2 keep their order.
    DepGraph fan;
    depends(fan, "f1", "f0");
    depends(fan, "f2", "f0");
    std::unordered_map<uint64_t, double> s = {{1, 0.1}, {2, 0.9}};
    EXPECT_EQ(bookend_calibrate(Positions{1, 2, 0}, f, s, fan), (Positions{0, 1, 2}));

    // A level of three inside a longer order takes its block's best-weighted slots.
    DepGraph deep;
    for (const char* id : {"f3", "f4", "f5"}) depends(deep, id, "f0");
    std::unordered_map<uint64_t, double> s6 = {{0, 0.5}, {1, 0.5}, {2, 0.5}, {3, 0.2}, {4, 0.9}, {5, 0.6}};
    // Level 0 {0, 1, 2} fills positions 0-2 (equal scores keep their order);
    // level 1 {3, 4, 5} fills 3-5, weights 5 > 4 > 3 with N = 6: the best (4)
    // at 5, then 5 at 4, then 3 at 3.
    EXPECT_EQ(bookend_calibrate(Positions{0, 1, 2, 3, 4, 5}, f, s6, deep), (Positions{0, 1, 2, 3, 5, 4}));
}

}  // namespace
}  // namespace corvane::channel
