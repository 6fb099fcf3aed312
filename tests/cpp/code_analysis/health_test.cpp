/*
 * Tests analyze_health, which turns a list of fragment pointers plus a DepGraph into a
 * HealthReport. The report holds clone pairs, dead symbols, over-coupled files, layering
 * violations and naming issues, each folded into a penalty, then into a 0–100 score, a grade, a
 * summary and one top recommendation. Store gives fragments the ids f0, f1, … in insertion order,
 * so expected ids follow the add() calls, and it hands out pointers into its own vector. Several
 * tests check detail:: fast paths against reference:: versions on random input with fixed seeds,
 * so any failure replays exactly.
 */
#include "code_analysis/health.h"

#include <gtest/gtest.h>

#include <random>

#include "base/text.h"

namespace corvane::health {
namespace {

// prefix followed by i in decimal.
std::string numbered(const char* prefix, size_t i) {
    // Used for fragment ids, file names and symbol names: numbered("f", 3) gives "f3".
    std::string out = prefix;
    out += std::to_string(i);
    return out;
}

// A fragment list that the report reads through references.
struct Store {
    // Fragments are held by value, so pointers from refs() stay valid only until the next add()
    // grows the vector.
    std::vector<ContextFragment> items;

    // Adds a fragment with a fingerprint, 10 tokens unless given.
    ContextFragment& add(std::string source, std::string content = "x", uint64_t simhash = 0, bool has_simhash = false,
                         uint32_t tokens = 10) {
        // The id comes from the current size, so the n-th added fragment is "f" + n; tests rely on
        // this for DepGraph targets and in expected output.
        items.push_back(fragment::make(numbered("f", items.size()), std::move(content), tokens, std::move(source)));
        // The fingerprint is set after make(); with has_simhash false, clone detection ignores it,
        // as SkippedPairs expects.
        items.back().simhash = simhash;
        items.back().has_simhash = has_simhash;
        // The returned reference is invalidated by the next add().
        return items.back();
    }
    std::vector<const ContextFragment*> refs() const {
        std::vector<const ContextFragment*> out;
        for (const ContextFragment& f : items) out.push_back(&f);
        return out;
    }
    // Builds fresh pointers on each call; the default empty graph yields no dead symbols and no
    // god files.
    HealthReport report(const DepGraph& g = DepGraph{}) const { return analyze_health(refs(), g); }
};

// A fingerprint at distance d from 0.
uint64_t bits(int d) { return d == 64 ? ~uint64_t{0} : (uint64_t{1} << d) - 1; }

// An empty list scores 100.0 with grade A, every penalty 0.0 and a null top_recommendation; the
// whole JSON string is compared, so key order matters too.
TEST(HealthReport, EmptyInput) {
    EXPECT_EQ(Store{}.report().serialize(),
              R"({"fragment_count":0,"clone_pairs":[],"dead_symbols":[],"god_files":[],"arch_violations":[],)"
              R"("naming_issues":[],"code_health_score":100.0,"health_grade":"A","duplication_penalty":0.0,)"
              R"("dead_code_penalty":0.0,"coupling_penalty":0.0,"arch_penalty":0.0,"naming_penalty":0.0,)"
              R"("summary":"Codebase health is excellent (0 fragments analyzed, no issues found).",)"
              R"("top_recommendation":null})");
}

TEST(HealthReport, OneClonePairInJson) {
    Store s;
    // 0xFF and 0xFE differ in one bit, so similarity is 1 - 1/64 = 0.984375, printed as 0.9844.
    // With two fragments this single pair pushes duplication_penalty to its 1.0 cap, which alone
    // costs 30 points: score 70.0, grade C.
    s.add("src/a.py", "x", 0xFF, true);
    // The recommendation names both files by their last path segment, a.py and b.py, not by full
    // path.
    s.add("lib/b.py", "x", 0xFE, true);
    EXPECT_EQ(s.report().serialize(),
              R"({"fragment_count":2,"clone_pairs":[{"fragment_id_a":"f0","source_a":"src/a.py",)"
              R"("fragment_id_b":"f1","source_b":"lib/b.py","similarity":0.9844,"clone_type":"NearIdentical",)"
              R"("recommendation":"Extract identical logic from 'a.py' and 'b.py' into a shared utility function."}],)"
              R"("dead_symbols":[],"god_files":[],"arch_violations":[],"naming_issues":[],"code_health_score":70.0,)"
              R"("health_grade":"C","duplication_penalty":1.0,"dead_code_penalty":0.0,"coupling_penalty":0.0,)"
              R"("arch_penalty":0.0,"naming_penalty":0.0,"summary":"2 fragments analyzed. Issues: 1 clone pairs )"
              R"((1 near-identical).","top_recommendation":"Extract identical logic from 'a.py' and 'b.py' into a )"
              R"(shared utility function."})");
}

// Each case sets bits(d), whose low d bits are on, against fingerprint 0, so the Hamming distance
// is exactly d and similarity is 1 - d/64 rounded to four places: d=9 gives 0.859375, then 0.8594.
// The expected bands are 0–2 NearIdentical, 3–8 Renamed, 9–16 Structural, and no pair at all from
// 17 up.
TEST(HealthClones, TypeAndSimilarityByDistance) {
    struct Case {
        int distance;
        bool pair;
        CloneType type;
        double similarity;
        const char* text;
    } cases[] = {
        {0, true, CloneType::NearIdentical, 1.0,
         "Extract identical logic from 'a.rs' and 'b.rs' into a shared utility function."},
        {2, true, CloneType::NearIdentical, 0.9688, nullptr},
        {3, true, CloneType::Renamed, 0.9531,
         "Possible duplicate logic across 'a.rs' and 'b.rs'. Consider a generic abstraction."},
        {8, true, CloneType::Renamed, 0.875, nullptr},
        {9, true, CloneType::Structural, 0.8594,
         "Structural similarity between 'a.rs' and 'b.rs'. Review for unintended duplication."},
        {16, true, CloneType::Structural, 0.75, nullptr},
        {17, false, CloneType::Structural, 0.0, nullptr},
    };
    for (const Case& c : cases) {
        Store s;
        s.add("x/a.rs", "x", bits(c.distance), true);
        s.add("y/b.rs", "x", 0, true);
        std::vector<ClonePair> pairs = s.report().clone_pairs;
        // The distance is streamed so that a failure names its case.
        ASSERT_EQ(pairs.size(), c.pair ? 1u : 0u) << c.distance;
        if (!c.pair) continue;
        EXPECT_EQ(pairs[0].clone_type, c.type) << c.distance;
        EXPECT_EQ(pairs[0].similarity, c.similarity) << c.distance;
        // Texts are checked once per band, at its first distance.
        if (c.text) {
            EXPECT_EQ(pairs[0].recommendation, c.text);
        }
    }
}

// a.py is fixed at 10 tokens and fingerprint 42, and b gets the same fingerprint (distance 0), so
// only the skip rules decide. 4 tokens still pairs while 3 does not, a pair inside one source file
// is not reported, and a missing fingerprint drops the pair.
TEST(HealthClones, SkippedPairs) {
    struct Case {
        const char* source_b;
        uint32_t tokens_b;
        bool has_simhash_b;
        size_t pairs;
    } cases[] = {
        {"b.py", 4, true, 1},
        {"a.py", 10, true, 0},   // same source
        {"b.py", 3, true, 0},    // too few tokens
        {"b.py", 10, false, 0},  // no fingerprint
    };
    for (const Case& c : cases) {
        Store s;
        s.add("a.py", "x", 42, true);
        s.add(c.source_b, "x", 42, c.has_simhash_b, c.tokens_b);
        EXPECT_EQ(s.report().clone_pairs.size(), c.pairs) << c.source_b << " " << c.tokens_b;
    }
}

TEST(HealthClones, MostSimilarFirstThenInPairOrder) {
    Store s;
    // Distances are popcounts of the XOR: a^c = 0x1FE has 8 bits and b^c has 1, while d with 40
    // bits is at least 31 from every other fragment. Sorting by distance gives bc, ac, ab, and
    // each pair names the earlier-added fragment first.
    s.add("a", "x", bits(9), true);
    s.add("b", "x", 0, true);
    s.add("c", "x", bits(1), true);
    s.add("d", "x", bits(40), true);
    std::vector<std::string> got;
    for (const ClonePair& p : s.report().clone_pairs) got.push_back(p.source_a + p.source_b);
    // Distances: ab 9, ac 8, bc 1, others above 16.
    EXPECT_EQ(got, (std::vector<std::string>{"bc", "ac", "ab"}));
}

TEST(HealthClones, AgreesWithEveryPairCompared) {
    std::mt19937_64 rng(7);
    for (int round = 0; round < 20; ++round) {
        Store s;
        // n runs from 1 to 90; with n = 1 no pair can form, and the lists must still agree.
        const size_t n = 1 + rng() % 90;
        uint64_t base = rng();
        for (size_t i = 0; i < n; ++i) {
            uint64_t fp = base;
            // Up to 23 random flips around a shared base; repeated bits cancel, so many fragments
            // land within distance 16 of each other.
            for (int flips = static_cast<int>(rng() % 24); flips > 0; --flips) fp ^= uint64_t{1} << (rng() % 64);
            if (rng() % 8 == 0) fp = rng();
            // Twelve source names make same-source pairs common, one in ten fragments lacks a
            // fingerprint, and tokens of 0–7 exercise the token minimum.
            s.add(numbered("s", rng() % 12), "x", fp, rng() % 10 != 0, static_cast<uint32_t>(rng() % 8));
        }
        // reference::clone_pairs compares every pair and gives the expected, fully sorted list.
        const std::vector<ClonePair> plain = reference::clone_pairs(s.refs());
        // Unbounded, and bounded lists: the bound keeps the first pairs of
        // the same order, and the counts cover every pair.
        // Each row pass the processor runs, forced, and the one picked.
        for (detail::ClonePass pass : {detail::ClonePass::Auto, detail::ClonePass::Generic, detail::ClonePass::Popcnt})
        for (size_t limit : {SIZE_MAX, plain.size(), plain.size() / 2, size_t{3}, size_t{1}, size_t{0}}) {
            // Passes the processor cannot run are skipped rather than failed. Limits include 0 and
            // the exact total; at limit 0 the list is empty, yet counts must still equal
            // plain.size().
            if (!detail::clone_pass_supported(pass)) continue;
            detail::CloneCounts counts;
            std::vector<ClonePair> fast = detail::clone_pairs(s.refs(), limit, &counts, pass);
            // A bound above the total leaves the whole list, so SIZE_MAX gives plain.size()
            // entries, in the same order.
            ASSERT_EQ(fast.size(), std::min(limit, plain.size()));
            for (size_t i = 0; i < fast.size(); ++i) {
                EXPECT_EQ(fast[i].fragment_id_a, plain[i].fragment_id_a);
                EXPECT_EQ(fast[i].fragment_id_b, plain[i].fragment_id_b);
                EXPECT_EQ(fast[i].similarity, plain[i].similarity);
                EXPECT_EQ(fast[i].recommendation, plain[i].recommendation);
            }
            // Counts are totals taken before the bound; the report builds its summary and penalty
            // from them.
            EXPECT_EQ(counts.pairs, plain.size());
            EXPECT_EQ(counts.near_identical,
                      std::count_if(plain.begin(), plain.end(),
                                    [](const ClonePair& p) { return p.clone_type == CloneType::NearIdentical; }));
        }
    }
}

// Many near-identical fragments: the list stops at 100,000 pairs, the most
// similar ones, while the summary, the penalty and the recommendation come
// from the full counts.
TEST(HealthClones, ReportListsAtMostTheMostSimilarPairs) {
    Store s;
    // Half the fragments get bits(3) and half bits(0), so every pair is within distance 3 and all
    // 600 × 599 / 2 = 179,700 pairs are counted.
    const size_t n = 600;  // 179,700 pairs
    for (size_t i = 0; i < n; ++i) s.add(numbered("src/m", i) + ".py", "x", i < 300 ? bits(3) : bits(0), true);
    HealthReport r = s.report();
    EXPECT_EQ(r.clone_pair_count, n * (n - 1) / 2);
    // Pairs among the last 300 (distance 0) and among the first 300 (also 0).
    EXPECT_EQ(r.near_identical_count, 2 * (300 * 299 / 2));
    // kMaxListedClonePairs caps the list; the distance-0 pairs must all come before the capped
    // tail.
    ASSERT_EQ(r.clone_pairs.size(), kMaxListedClonePairs);
    EXPECT_EQ(r.clone_pairs.front().similarity, 1.0);
    // 89,700 identical pairs, then the first 10,300 Renamed ones (distance 3).
    EXPECT_EQ(r.clone_pairs[89699].similarity, 1.0);
    // Cross pairs, one from each half, are at distance 3; after 89,700 identical pairs, 10,300
    // slots remain for them.
    EXPECT_EQ(r.clone_pairs[89700].clone_type, CloneType::Renamed);
    EXPECT_EQ(r.clone_pairs.back().similarity, 0.9531);
    // Cross pairs follow pair order: each of f0…f299 has 300 partners f300…f599, and 10,300 = 34 ×
    // 300 + 100, so the last listed pair is f34 with its 100th partner, f399.
    EXPECT_EQ(r.clone_pairs.back().fragment_id_a, "f34");  // pair order within the distance
    EXPECT_EQ(r.clone_pairs.back().fragment_id_b, "f399");
    // The summary reports the full counts, not the 100,000 listed pairs.
    EXPECT_EQ(r.summary, "600 fragments analyzed. Issues: 179700 clone pairs (89700 near-identical).");
    // Duplication stays at its 1.0 cap.
    EXPECT_EQ(r.duplication_penalty, 1.0);
    EXPECT_EQ(r.top_recommendation, r.clone_pairs[0].recommendation);
}

DepGraph graph_with_symbols(std::initializer_list<std::pair<const char*, const char*>> symbols) {
    DepGraph g;
    // Only symbols are registered, so the graph holds no dependencies and no god file can appear.
    for (const auto& [name, id] : symbols) g.register_symbol(name, id);
    return g;
}

TEST(HealthDeadSymbols, WithoutFragments) {
    DepGraph g = graph_with_symbols({{"compute_total", "f9"}, {"_helper", "f9"}, {"x", "f9"}, {"Init", "f9"},
                                     {"ok_or", "f9"}, {"Parser", "f3"}});
    // With no fragments there is no text to find names in and no fragment to resolve ids, so every
    // defined_in is "<unknown>". Only three of the six names are expected, with x, Init and ok_or
    // left out, and the list runs from the most confident: the underscore name at 0.85 before 0.6.
    HealthReport r = Store{}.report(g);
    ASSERT_EQ(r.dead_symbols.size(), 3u);
    EXPECT_EQ(r.dead_symbols[0].name, "_helper");
    EXPECT_EQ(r.dead_symbols[0].confidence, 0.85);
    EXPECT_EQ(r.dead_symbols[1].name, "compute_total");
    EXPECT_EQ(r.dead_symbols[1].confidence, 0.6);
    EXPECT_EQ(r.dead_symbols[1].defined_in, "<unknown>");
    EXPECT_EQ(r.dead_symbols[2].name, "Parser");
    EXPECT_EQ(r.dead_symbols[2].fragment_id, "f3");
    EXPECT_EQ(r.dead_symbols[2].recommendation,
              "Symbol 'Parser' defined in '<unknown>' appears to have no references in the ingested context. "
              "Verify it is not used by external consumers before removing.");
    EXPECT_EQ(r.dead_code_penalty, 0.25);  // 3 / (2 * 6)
    EXPECT_EQ(r.summary, "0 fragments analyzed. Issues: 3 potentially dead symbols.");
    EXPECT_EQ(r.top_recommendation, r.dead_symbols[0].recommendation);
}

TEST(HealthDeadSymbols, WordsOfTheContents) {
    Store s;
    s.add("pkg/api/client.py", "def fetch_user(): pass");
    // Names are matched against words of the contents without regard to case but with no ß-to-ss
    // folding, so Strasse stays dead while STRAßE is found.
    s.add("pkg/core.py", "RESULT = STRAßE + élan_2 + k");
    DepGraph g = graph_with_symbols({{"fetch_user", "f0"},   // mentioned
                                     {"Strasse", "f1"},      // "straße" is another word
                                     {"STRAßE", "f1"},       // mentioned, case aside
                                     {"Élan_2", "f1"},       // mentioned, case aside
                                     {"Client", "f0"},       // "client" only in a path
                                     {"_private", "f0"},
                                     {"Core", "f1"}});
    HealthReport r = s.report(g);
    std::vector<std::pair<std::string, double>> got;
    // Order is by confidence, highest first; Strasse and Core tie at 0.6 and keep their
    // registration order.
    for (const DeadSymbol& d : r.dead_symbols) got.emplace_back(d.name + "@" + d.defined_in, d.confidence);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, double>>{
                       {"_private@pkg/api/client.py", 0.85},
                       {"Strasse@pkg/core.py", 0.6},
                       {"Core@pkg/core.py", 0.6},
                       {"Client@pkg/api/client.py", 0.35},
                   }));
    // The text names the defining file by its last path segment, client.py.
    EXPECT_EQ(r.dead_symbols[0].recommendation.substr(0, 38), "Symbol '_private' defined in 'client.p");
}

TEST(HealthDeadSymbols, AtMostFiftyMostConfidentFirst) {
    DepGraph g;
    // 61 symbols in all; with no fragments, none is ever mentioned.
    for (int i = 0; i < 60; ++i) g.register_symbol(numbered("name_", i), "f0");
    g.register_symbol("_late", "f0");
    HealthReport r = Store{}.report(g);
    ASSERT_EQ(r.dead_symbols.size(), 50u);
    // _late, registered last, leads on its higher underscore confidence, while the rest keep
    // registration order, so name_49 to name_59 are cut.
    EXPECT_EQ(r.dead_symbols[0].name, "_late");
    EXPECT_EQ(r.dead_symbols[1].name, "name_0");
    EXPECT_EQ(r.dead_symbols[49].name, "name_48");
    // The penalty divides the 50 listed by twice the 61 registered: 50/122 ≈ 0.4098, shown rounded
    // as 0.41.
    EXPECT_EQ(r.dead_code_penalty, 0.41);  // 50 / (2 * 61)
}

TEST(HealthDeadSymbols, AgreesWithTheWholeWordSet) {
    // The word list holds pairs that differ only in case, including non-ASCII ones, so case
    // handling in both versions is compared.
    const char* words[] = {"alpha", "Beta", "GAMMA", "delta_1", "\u212Aelvin", "kelvin", "Stra\u00dfe",
                           "\u0130stanbul", "istanbul", "x", "_u", "run", "Data", "omega"};
    std::mt19937_64 rng(11);
    for (int round = 0; round < 30; ++round) {
        Store s;
        DepGraph g;
        // At most five fragments exist while symbols point at f0…f6, so unresolved ids, and
        // therefore "<unknown>", are covered.
        for (size_t i = 0, n = rng() % 6; i < n; ++i) {
            std::string content;
            for (size_t k = 0, m = rng() % 8; k < m; ++k) {
                content += words[rng() % std::size(words)];
                // Each word is followed by a space, dot, comma, parenthesis or newline, so words
                // split on each of these.
                content += " .,(\n"[rng() % 5];
            }
            // Sources come from three directories but all end in f.py, so recommendations repeat
            // the same file name.
            s.add(numbered("d", rng() % 3) + "/f.py", content);
        }
        for (size_t k = 0, m = rng() % 12; k < m; ++k)
            g.register_symbol(words[rng() % std::size(words)], numbered("f", rng() % 7));
        std::vector<DeadSymbol> fast = detail::dead_symbols(s.refs(), g), plain = reference::dead_symbols(s.refs(), g);
        ASSERT_EQ(fast.size(), plain.size());
        for (size_t i = 0; i < fast.size(); ++i) {
            EXPECT_EQ(fast[i].name, plain[i].name);
            EXPECT_EQ(fast[i].defined_in, plain[i].defined_in);
            EXPECT_EQ(fast[i].recommendation, plain[i].recommendation);
        }
    }
}

TEST(HealthGodFiles, ByReverseDependencies) {
    // Counts 0 x 9 and 10: mean 1, std 3, threshold 7.
    Store s;
    for (int i = 0; i < 10; ++i) s.add(numbered("src/m", i) + ".txt");
    DepGraph g;
    // Ten distinct importers x0…x9 point at f9, and the nine other fragments have none. That gives
    // mean 1 and population std sqrt((9·1 + 81)/10) = 3, so z = (10 − 1)/3 = 3.0.
    for (int i = 0; i < 10; ++i) g.add_dependency(Dependency{numbered("x", i), "f9", DepType::Import, 1.0});
    HealthReport r = s.report(g);
    ASSERT_EQ(r.god_files.size(), 1u);
    EXPECT_EQ(r.god_files[0].fragment_id, "f9");
    EXPECT_EQ(r.god_files[0].reverse_deps, 10u);
    EXPECT_EQ(r.god_files[0].z_score, 3.0);
    // The file is named by its last segment, m9.txt, and z is printed to one decimal.
    EXPECT_EQ(r.god_files[0].recommendation,
              "'m9.txt' has 10 reverse dependencies (3.0\u03c3 above average). Consider splitting into: interface "
              "(stable) + implementation (volatile) to reduce coupling through established boundary.");
    // One god file among ten fragments gives coupling 1.0.
    EXPECT_EQ(r.coupling_penalty, 1.0);
    EXPECT_EQ(r.summary, "10 fragments analyzed. Issues: 1 over-coupled files.");
    EXPECT_EQ(r.top_recommendation, r.god_files[0].recommendation);
}

TEST(HealthGodFiles, NoneFound) {
    struct Case {
        size_t fragments;
        std::vector<int> counts;  // reverse dependencies of f0, f1, ...
    } cases[] = {
        {2, {0, 50}},                                // fewer than 3 fragments
        {4, {5, 5, 5, 5}},                           // all equal: std 0
        {20, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}},  // above the threshold, below 3
    };
    // All fragments are named m.txt, and counts[i] dependencies point at f_i. In the third case,
    // mean 0.1 and std ≈ 0.436 put the mean-plus-two-std line near 0.97, so 2 exceeds it (z ≈
    // 4.4), yet no god file is expected.
    for (const Case& c : cases) {
        Store s;
        DepGraph g;
        for (size_t i = 0; i < c.fragments; ++i) {
            s.add("m.txt");
            for (int k = 0; k < c.counts[i]; ++k)
                g.add_dependency(Dependency{"x", numbered("f", i), DepType::Import, 1.0});
        }
        EXPECT_TRUE(s.report(g).god_files.empty()) << c.fragments;
    }
}

TEST(HealthArchViolations, ImportLinesAgainstTheLayering) {
    const std::string line = "from services.billing import charge";
    struct Case {
        const char* source;
        std::string content;
        size_t violations;
    } cases[] = {
        {"src/models/user.py", line, 1},
        {"src/repo/user.py", line, 0},               // data may import the service layer
        {"tests/unit/check.py", line, 0},            // test code is not checked
        {"src/models/user.py", "    " + line, 0},    // indented: no import line
        {"src/models/user.py", line + "\r\nx = 1\n" + line + "\n", 2},
        {"src/util/misc.py", line, 0},               // the importer has no layer
        {"src/models/a.js", "  const v = require('./views/page')", 1},
        {"src/models/a.c", "#include \"ui/widget.h\"", 1},
        {"src/models/a.rs", "USE crate::handlers::x;", 1},  // lowercased before the test
        {"src/models/a.py", "import os", 0},         // names no layer
    };
    // The count depends on the importer's layer from its path, the layer named on the line, and
    // whether the line starts at column 0. CRLF and LF endings both split lines, and the line is
    // lowercased first, so USE counts as use.
    for (const Case& c : cases) {
        Store s;
        s.add(c.source, c.content);
        EXPECT_EQ(s.report().arch_violations.size(), c.violations) << c.source << ": " << c.content;
    }
    Store s;
    // Models in the path matches despite its capital letter, an unindented import after an
    // indented line still counts, and trailing spaces are cut from the evidence.
    s.add("src/Models/user.py", "  x\n" + line + "  \n");
    HealthReport r = s.report();
    ASSERT_EQ(r.arch_violations.size(), 1u);
    const ArchViolation& v = r.arch_violations[0];
    EXPECT_EQ(v.importer_layer, "domain");
    EXPECT_EQ(v.imported_layer, "service");
    EXPECT_EQ(v.evidence, line);
    EXPECT_EQ(v.recommendation,
              "'user.py' (layer: domain) imports from 'service' layer \u2014 this violates dependency direction. "
              "Introduce an interface/port in the domain layer that service implements.");
    // One violation in one fragment gives arch_penalty 1.0.
    EXPECT_EQ(r.arch_penalty, 1.0);
    EXPECT_EQ(r.summary, "1 fragments analyzed. Issues: 1 architecture violations.");
}

TEST(HealthArchViolations, FirstLayerWins) {
    // The path holds both store and model, yet domain wins even though store comes first, so
    // layers are tried in table order, not path order. Index 4 is the ui layer, index 5 is named
    // test, and a path with no layer word gives nullopt.
    EXPECT_EQ(layer_of("app/store/model.py"), 0u);  // "model" (domain) before "store" (data)
    EXPECT_EQ(layer_of("app/ui/page.tsx"), 4u);
    EXPECT_EQ(layer_of("app/main.py"), std::nullopt);
    EXPECT_EQ(layer_name(5), "test");
}

TEST(HealthArchViolations, OnlyTheKelvinSignAndTheDottedCapitalILowercaseToAscii) {
    // The fast line test relies on this: no other character can complete an
    // import pattern once lowercased.
    std::vector<char32_t> found;
    std::string one;
    // Walks every code point from 0x80 up, skipping surrogates, which have no UTF-8 form. Each one
    // is encoded alone and recorded if text::to_lower leaves any ASCII byte in the result.
    for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        one.clear();
        text::append_utf8(one, c);
        for (char b : text::to_lower(one))
            if (static_cast<unsigned char>(b) < 0x80) {
                found.push_back(c);
                break;
            }
    }
    EXPECT_EQ(found, (std::vector<char32_t>{0x130, 0x212A}));
}

TEST(HealthArchViolations, AgreesWithEveryLineLowercased) {
    // Pieces mix upper- and lowercase keywords, the two special characters both alone and inside a
    // word, leading spaces, and CR and LF. Newline appears twice, which makes it more likely.
    const char* pieces[] = {"import ", "IMPORT ", "from ", "From ", "use ", "#include", "#INCLUDE", "require(",
                            "REQUIRE(", "  ", "\u0130mport ", "\u212A", "wor\u212Aer", "services", "view",
                            "api", "model", "x", "\r", "\n", "\n", "stub"};
    // Sources cover three layers, one upper-case directory and a layerless file.
    const char* sources[] = {"src/models/a.py", "src/repo/b.py", "src/service/c.py", "app/MODEL/d.rs", "e.py"};
    std::mt19937_64 rng(5);
    for (int round = 0; round < 200; ++round) {
        Store s;
        for (size_t i = 0, n = 1 + rng() % 3; i < n; ++i) {
            std::string content;
            for (size_t k = 0, m = rng() % 30; k < m; ++k) content += pieces[rng() % std::size(pieces)];
            s.add(sources[rng() % std::size(sources)], content);
        }
        std::vector<ArchViolation> fast = detail::arch_violations(s.refs());
        std::vector<ArchViolation> plain = reference::arch_violations(s.refs());
        // Fast and reference must agree on count, evidence and text for every random case.
        ASSERT_EQ(fast.size(), plain.size());
        for (size_t i = 0; i < fast.size(); ++i) {
            EXPECT_EQ(fast[i].evidence, plain[i].evidence);
            EXPECT_EQ(fast[i].recommendation, plain[i].recommendation);
        }
    }
}

// Under a components directory, .tsx, .js and .jsx files must start with an uppercase letter,
// Unicode included. The suggestion splits on underscores and hyphens, drops empty parts and
// capitalises each, so my--comp gives MyComp. For user_card.test.tsx only the last dotted part,
// test, becomes Test.
TEST(HealthNaming, FileNamesByLanguage) {
    struct Case {
        const char* source;
        const char* expected;  // nullptr: no issue
        const char* actual;
        const char* text;
    } cases[] = {
        {"src/components/userCard.tsx", "PascalCase (React component)", "non-PascalCase",
         "React component 'userCard.tsx' should be PascalCase. Rename to 'UserCard'."},
        {"src/components/user_card-x.js", "PascalCase (React component)", "non-PascalCase",
         "React component 'user_card-x.js' should be PascalCase. Rename to 'UserCardX'."},
        {"src/components/my--comp.jsx", "PascalCase (React component)", "non-PascalCase",
         "React component 'my--comp.jsx' should be PascalCase. Rename to 'MyComp'."},
        {"src/components/UserCard.tsx", nullptr, nullptr, nullptr},
        {"src/components/\u00c9tat.ts", nullptr, nullptr, nullptr},  // Unicode uppercase
        {"src/widgets/userCard.tsx", nullptr, nullptr, nullptr},
        {"src/components/user_card.test.tsx", "PascalCase (React component)", "non-PascalCase",
         "React component 'user_card.test.tsx' should be PascalCase. Rename to 'Test'."},
        {"pkg/MyModule.py", "snake_case", "PascalCase",
         "Rename 'MyModule.py' to 'my_module' (snake_case) for Python PEP-8 convention compliance."},
        {"src/parseHTTP.rs", "snake_case", "camelCase",
         "Rename 'parseHTTP.rs' to 'parse_h_t_t_p' (snake_case) for Rust module convention compliance."},
        {"src/my-Mod.py", "snake_case", "camelCase",
         "Rename 'my-Mod.py' to 'my__mod' (snake_case) for Python PEP-8 convention compliance."},
        {"src/\u0130Code.py", "snake_case", "PascalCase",
         "Rename '\u0130Code.py' to 'i_code' (snake_case) for Python PEP-8 convention compliance."},
        {"pkg/my_module.py", nullptr, nullptr, nullptr},
        {"ab.py", nullptr, nullptr, nullptr},        // stem of 2 bytes
        {"pkg/MyModule.PY", nullptr, nullptr, nullptr},  // endings are case-sensitive
        {"pkg/Main.go", nullptr, nullptr, nullptr},
        {"pkg/.Hidden", nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        Store s;
        // Python and Rust stems must be snake_case: a stem starting uppercase reads as PascalCase,
        // otherwise as camelCase. The suggestion puts an underscore before each capital and turns
        // hyphens into underscores, so my-Mod gives my__mod. Two-byte stems, upper-case endings,
        // .go and hidden files raise nothing.
        s.add(c.source);
        std::vector<NamingIssue> issues = s.report().naming_issues;
        if (!c.expected) {
            EXPECT_TRUE(issues.empty()) << c.source;
            continue;
        }
        ASSERT_EQ(issues.size(), 1u) << c.source;
        EXPECT_EQ(issues[0].source, c.source);
        EXPECT_EQ(issues[0].expected_style, c.expected);
        EXPECT_EQ(issues[0].actual_style, c.actual);
        EXPECT_EQ(issues[0].recommendation, c.text);
    }
}

TEST(HealthScore, TwelveNamingIssuesInAHundredFragments) {
    Store s;
    // Twelve PascalCase Python files and 88 .txt files. The naming penalty of 0.6 costs 3 points,
    // but the summary leaves naming out and still says no issues were found, while the top
    // recommendation is the first naming text.
    for (int i = 0; i < 100; ++i) s.add(i < 12 ? numbered("pkg/Bad", i) + ".py" : "pkg/ok.txt");
    HealthReport r = s.report();
    EXPECT_EQ(r.naming_issues.size(), 12u);
    EXPECT_EQ(r.naming_penalty, 0.6);
    EXPECT_EQ(r.code_health_score, 97.0);
    EXPECT_EQ(r.health_grade, "A");
    EXPECT_EQ(r.summary, "Codebase health is excellent (100 fragments analyzed, no issues found).");
    EXPECT_EQ(r.top_recommendation, r.naming_issues[0].recommendation);
}

TEST(HealthScore, GradeFollowsTheRoundedScore) {
    // One god file among 10 fragments (coupling 1.0) and 1 dead symbol of
    // 250 (dead code 0.002): 100 * (1 - 0.3004) = 69.96, shown as 70.0.
    Store s;
    std::string names;
    DepGraph g;
    // The 249 names written into f0's content are found, so only gone is dead: 1/(2·250) = 0.002.
    for (int i = 0; i < 249; ++i) {
        std::string name = numbered("sym_", i);
        names += name + " ";
        g.register_symbol(name, "f0");
    }
    g.register_symbol("gone", "f0");
    // f0 carries the names, and no fragment has a fingerprint, so no clone pair arises.
    for (int i = 0; i < 10; ++i) s.add("src/m.txt", i == 0 ? names : "x");
    for (int i = 0; i < 10; ++i) g.add_dependency(Dependency{numbered("x", i), "f9", DepType::Import, 1.0});
    HealthReport r = s.report(g);
    EXPECT_EQ(r.code_health_score, 70.0);
    // The grade C comes from the rounded 70.0 rather than from 69.96.
    EXPECT_EQ(r.health_grade, "C");
    // 0.002 is shown rounded as 0.0, yet the score still uses it.
    EXPECT_EQ(r.dead_code_penalty, 0.0);
    EXPECT_EQ(r.summary, "10 fragments analyzed. Issues: 1 potentially dead symbols; 1 over-coupled files.");
}

TEST(HealthScore, TopRecommendationByRoundedPenalties) {
    // A clone pair (duplication 1.0 for 2 fragments) and a dead symbol: the
    // clone pair's text, as duplication >= dead code.
    Store s;
    // Both fingerprints are 1, so the distance is 0, and the two sources differ, so the pair
    // counts.
    s.add("a/x.py", "x", 1, true);
    s.add("b/y.py", "x", 1, true);
    // unused_fn never appears in the text x, so it is dead: 1/(2·1) = 0.5.
    DepGraph g = graph_with_symbols({{"unused_fn", "f0"}});
    HealthReport r = s.report(g);
    EXPECT_EQ(r.top_recommendation, r.clone_pairs[0].recommendation);
    EXPECT_EQ(r.summary, "2 fragments analyzed. Issues: 1 clone pairs (1 near-identical); 1 potentially dead symbols.");
    // Dead code 0.5 above duplication: the dead symbol's text.
    Store many;
    // Only m0 and m1 get fingerprints, giving one pair among 12 fragments: 1/(0.05 × 66) ≈ 0.303,
    // shown as 0.3, which is below the 0.5 for dead code.
    for (int i = 0; i < 12; ++i) many.add(numbered("m", i), "x", 1, i < 2);
    r = many.report(g);
    ASSERT_EQ(r.clone_pairs.size(), 1u);
    EXPECT_EQ(r.duplication_penalty, 0.3);  // 1 / (0.05 * 66)
    EXPECT_EQ(r.dead_code_penalty, 0.5);
    EXPECT_EQ(r.top_recommendation, r.dead_symbols[0].recommendation);
}

}  // namespace
}  // namespace corvane::health
