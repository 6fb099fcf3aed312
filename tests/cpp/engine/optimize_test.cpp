/*
 * Tests the inputs that optimize draws on, its selection passes over Candidate records, the
 * helpers that build and read its result, and whole optimize runs on engines made with
 * make_engine_with_instance. The input tests call the opt functions with plain strings and
 * rankings; the pass tests build Candidate records that point into a fragment store they own. The
 * optimize tests ingest fragments first, then inspect the engine's weights, its last_optimization
 * snapshot, its cache and the explanation built from that snapshot. One test sets the worker pool
 * to one thread and then four, and sets it back to 0 at the end, so later tests are not left with
 * its size.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/worker_pool.h"
#include "cogops/wiki_links.h"
#include "engine/optimize_internal.h"
#include "selection/hierarchical.h"

namespace corvane::engine {
namespace {

using opt::Candidate;

// The cases show how links are read: text is trimmed, including non-breaking spaces, so "[[ a ]]"
// and "[[a]]" are one link; repeats keep their first position; empty or blank links and unclosed
// ones are dropped; a pipe, a newline or an inner "[[" stays in the text.
TEST(WikiLinks, Targets) {
    struct Case {
        const char* text;
        std::vector<std::string> links;
    } cases[] = {
        {"[[a]]", {"a"}},
        {"[[ a ]] [[a]]", {"a"}},
        {"[[]] [[   ]]", {}},
        {"[[a]", {}},
        {"[[a]] [[b", {"a"}},
        {"[[a [[b]]", {"a [[b"}},
        {"[[x|y]]", {"x|y"}},
        {"abc", {}},
        {"xyz [[k]]", {"k"}},          // a link 5 bytes before the end
        {"[[p\nq]] [[\u00a0r\u00a0]]", {"p\nq", "r"}},
        {"[[B]] [[a]] [[B]]", {"B", "a"}},
    };
    for (const Case& c : cases) EXPECT_EQ(cogops::extract_wiki_links(c.text), c.links) << c.text;
}

TEST(OptimizeInputs, IdentifierLikeWords) {
    struct Case {
        const char* word;
        bool like;
    } cases[] = {{"HashMap", true}, {"Ab", false}, {"AbC", true}, {"Abc", false}, {"Abcd", true},
                 {"my_var", true},  {"a_b_c", false}, {"hashMap", false}, {"\u00c9t\u00e9s", true}};
    for (const Case& c : cases) EXPECT_EQ(opt::is_identifier_like(c.word), c.like) << c.word;
    // The ideographic space U+3000 between my_var and Abcd must split words like an ASCII space,
    // or the two would read as one word.
    std::vector<std::string_view> words = opt::identifier_words("fix HashMap and my_var\u3000Abcd now");
    EXPECT_EQ(words, (std::vector<std::string_view>{"HashMap", "my_var", "Abcd"}));
}

TEST(OptimizeInputs, PathTermWeights) {
    std::vector<std::string_view> paths{"src/a.py", "src/b.py", "lib/c.py"};
    std::vector<std::string> terms{"zzz", "src", "py", "src"};
    // Each weight is log((N - n + 0.5) / (n + 0.5) + 1), with N = 3 paths and n the paths holding
    // the term. For "src", n = 2, which gives log(1.5 / 2.5 + 1). For "py", n = 3, which gives a
    // weight below log 2. For a term found nowhere, n = 0, which gives log(8).
    auto w = opt::path_term_weights(terms, paths);
    EXPECT_EQ(w.size(), 3u);  // a repeated term has one entry
    EXPECT_DOUBLE_EQ(w["zzz"], std::log((3 + 0.5) / 0.5 + 1));
    EXPECT_DOUBLE_EQ(w["py"], std::log(0.5 / (3 + 0.5) + 1));
    EXPECT_DOUBLE_EQ(w["src"], std::log(1.5 / 2.5 + 1));
}

TEST(OptimizeInputs, ClusterSeeds) {
    std::vector<std::pair<std::string_view, double>> ranking;
    for (int i = 0; i < 10; ++i) ranking.emplace_back("low", 0.5);
    ranking.emplace_back("eleventh", 0.9);
    // Scores of 0.5 never seed a cluster, and an eleventh entry is not taken even at 0.9; after
    // the edit, 2.0 and 0.51 both qualify.
    EXPECT_TRUE(opt::cluster_seed_ids(ranking).empty());
    ranking[0] = {"a", 2.0};
    ranking[1] = {"b", 0.51};
    EXPECT_EQ(opt::cluster_seed_ids(ranking), (std::vector<std::string>{"a", "b"}));
}

TEST(OptimizeInputs, DefinitionSitesAgreeWithThePlainSearch) {
    const char* contents[] = {
        "class Parser:\n    pass\n", "def parse_all(x):", "struct Token { }", "pub fn run() {}",
        "trait Shape", "interface Foo extends Bar", "type Alias = int", "type Alias\n", "subclass Parser", "classParser",
        "class ParserBase(object):", "fn  spaced()", "", "type", "x = 'class '",
        "type LongAliasName = int", "type LongAliasName\tx", "def parse_all_rows(x):\ndef parse_all_cols(y):",
    };
    const char* names[] = {"Parser", "parse_all", "Token", "run()", "Shape", "Foo", "Alias", "ParserBase",
                           "Parse", "spaced", "Alias=", "P", "ParserBas", "ParserBaseX", "parse_alx",
                           "LongAliasName", "LongAliasNam", "parse_all_cols", "parse_all_colz"};
    // Every content is checked against every name, so near misses such as "ParserBas",
    // "ParserBaseX", "parse_alx" and "Alias=" must be rejected by both searches.
    for (const char* c : contents) {
        std::vector<DefinitionSite> sites = definition_sites(c);
        // The keys of the defined runs let through every name of 3 bytes or
        // more that the content defines.
        DefinitionKeys keys;
        // Keys are built from the text of each defined run, and may_hold must report true for
        // every name those runs define. Only names of three bytes or more get a bit, so "ab" has
        // none.
        for (const DefinitionSite& d : sites) keys.add(std::string_view(c).substr(d.begin, d.length));
        for (const char* n : names) {
            EXPECT_EQ(defines_name(c, sites, n), opt::defines_symbol(c, n)) << c << " / " << n;
            if (opt::defines_symbol(c, n) && DefinitionKeys::bit_of(n)) EXPECT_TRUE(keys.may_hold(*DefinitionKeys::bit_of(n)));
        }
    }
    EXPECT_FALSE(DefinitionKeys::bit_of("ab"));
}

TEST(OptimizeInputs, TestPathFactorAndBaseName) {
    // A tests or __tests__ directory, or a .spec name, gives 0.7, with either separator; a
    // "testing" directory does not count and gives 1.0.
    EXPECT_EQ(opt::test_path_factor("src/tests/test_api.py"), 0.7);
    EXPECT_EQ(opt::test_path_factor("web/app.spec.tsx"), 0.7);
    EXPECT_EQ(opt::test_path_factor("a\\__tests__\\x.js"), 0.7);
    EXPECT_EQ(opt::test_path_factor("src/testing/api.py"), 1.0);
    EXPECT_EQ(opt::base_name("a/b\\c.rs"), "c.rs");
    EXPECT_EQ(opt::base_name("mod.rs"), "mod.rs");
}

TEST(OptimizeInputs, ArchetypeFactor) {
    // The same word "fix" gives 0.85 inside a how-question but 0.3 in a plain command.
    EXPECT_EQ(opt::archetype_factor("how do i fix this bug"), 0.85);
    EXPECT_EQ(opt::archetype_factor("fix the login bug"), 0.3);
    EXPECT_EQ(opt::archetype_factor("list all files"), 0.5);
    EXPECT_EQ(opt::archetype_factor("what is a tradeoff"), 0.8);
    EXPECT_EQ(opt::archetype_factor("compare two"), 0.75);
}

// Owns the fragments and candidates for the pass tests. Each Candidate's f points into store, so
// store is filled before cands is built and must not grow afterwards. Every fragment starts at 10
// tokens and every candidate at recency 0.5.
struct Fixture {
    std::vector<ContextFragment> store;
    std::vector<Candidate> cands;
    explicit Fixture(size_t n) : store(n) {
        for (size_t i = 0; i < n; ++i) {
            store[i].fragment_id = "f" + std::to_string(i);
            store[i].source = "src/x" + std::to_string(i) + ".py";
            store[i].token_count = 10;
        }
        for (ContextFragment& f : store) {
            Candidate c;
            c.f = &f;
            c.recency = 0.5;
            c.tokens = f.token_count;
            cands.push_back(c);
        }
    }
};

TEST(SelectionPasses, LambdaItems) {
    Fixture fx(5);
    fx.cands[0].pinned = true;        // never an item
    fx.cands[1].multiplier = 0.0;     // floored at 0.01
    fx.cands[2].recency = 0.0;        // value 0
    fx.cands[3].tokens = 0;           // no tokens
    knapsack::Weights w;
    // Candidate 0 is pinned, 2 has value 0 and 3 has no tokens, so only 1 and 4 become items;
    // position is the index into cands.
    auto items = opt::lambda_items(fx.cands, w);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].position, 1u);
    // Only recency is set, so the score is the multiplier times the recency weight 0.30 times 0.5;
    // candidate 1's multiplier of 0 is raised to 0.01 here.
    EXPECT_DOUBLE_EQ(items[0].score, 0.01 * 0.30 * 0.5);
    EXPECT_EQ(items[1].position, 4u);
    EXPECT_DOUBLE_EQ(items[1].score, 0.30 * 0.5);
    EXPECT_EQ(opt::relevance(fx.cands[1], w), 0.0);  // the relevance keeps the multiplier 0
    EXPECT_EQ(opt::relevance(fx.cands[4], knapsack::Weights{0, 0, 0, 0}), 0.0);
}

TEST(SelectionPasses, OrderKey) {
    Fixture fx(2);
    DepGraph g;
    // Thirty-five files import f1, so f1 has 35 dependents.
    for (int i = 0; i < 35; ++i) g.add_dependency({"d" + std::to_string(i), "f1", DepType::Import, 1.0});
    fx.cands[0].pinned = true;
    fx.store[1].source = "LICENSE";  // Safety
    knapsack::Weights w;
    double pinned = opt::selection_order_key(fx.cands[0], g, w);
    double safety = opt::selection_order_key(fx.cands[1], g, w);
    EXPECT_GT(pinned, safety);
    // A LICENSE source adds 50, and the 35 dependents add only 20, so the count is capped; the
    // pinned key still ranks higher.
    EXPECT_NEAR(safety, 20 + opt::relevance(fx.cands[1], w) + 50, 1e-12);  // 35 dependents count 20
}

TEST(Result, PreviewAndReferenceTokens) {
    EXPECT_EQ(preview_of(std::string(100, 'a')), std::string(100, 'a'));
    EXPECT_EQ(preview_of(std::string(101, 'a')), std::string(100, 'a') + "...");
    // The string is 102 bytes, and byte 100 falls inside the two-byte é, so the cut moves to the
    // end of that character before "..." is added.
    std::string s = std::string(99, 'a') + "\u00e9z";  // byte 100 inside the two-byte character
    EXPECT_EQ(preview_of(s), std::string(99, 'a') + "\u00e9...");
    EXPECT_EQ(reference_tokens("a/b.rs"), 3u);
    // Estimates grow more slowly than the path: 24 bytes give 6 tokens, 80 bytes give 10.
    EXPECT_EQ(reference_tokens(std::string(80, 'x')), 10u);
    EXPECT_EQ(reference_tokens(std::string(24, 'x')), 6u);
}

TEST(Result, CachedSelectionReader) {
    auto r = opt::read_cached_selection(
        R"({"z":1,"a":-3,"big":18446744073709551615,"f":1.5,"e":1e2,"s":"x","b":true,"n":null,"arr":[1],)"
        R"("o":{"k":1},"selected_ids":[{"id":"f1","variant":"belief"},{"id":7},"junk",{"variant":"x"}],"a":-4})");
    ASSERT_TRUE(r);
    std::vector<std::string> keys;
    for (const auto& [k, v] : r->scalars) keys.push_back(k);
    // Scalars come back sorted by key; nulls, arrays, objects and selected_ids are not scalars.
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "big", "e", "f", "s", "z"}));
    EXPECT_EQ(std::get<int64_t>(r->scalars[0].second), -4);  // a repeated key keeps the later value
    EXPECT_TRUE(std::get<bool>(r->scalars[1].second));
    // 2^64 - 1 does not fit int64_t, so it is read as a double; 1e2 is also a double even though
    // its value is whole.
    EXPECT_EQ(std::get<double>(r->scalars[2].second), 18446744073709551615.0);
    EXPECT_EQ(std::get<double>(r->scalars[3].second), 100.0);
    EXPECT_EQ(std::get<int64_t>(r->scalars[6].second), 1);
    // Every element of selected_ids is kept, also "junk". An id that is missing or not a string
    // leaves first empty, as with {"id":7}.
    ASSERT_EQ(r->selected_ids.size(), 4u);
    EXPECT_EQ(r->selected_ids[0].first, "f1");
    EXPECT_EQ(r->selected_ids[0].second, "belief");
    EXPECT_FALSE(r->selected_ids[1].first);
    // Any JSON value reads; one that is not an object has no members.
    for (const char* text : {"[1,2]", " \"x\" ", "null", "3.5", "true", "{}"}) {
        auto other = opt::read_cached_selection(text);
        ASSERT_TRUE(other) << text;
        EXPECT_TRUE(other->scalars.empty() && other->selected_ids.empty()) << text;
    }
    // Trailing text, a truncated value, empty input and a partial literal all fail the read.
    for (const char* text : {"{not json", "{} x", "[1,", "", "nul"}) EXPECT_FALSE(opt::read_cached_selection(text)) << text;
}

TEST(Result, RebuildSkipsWhatIsGone) {
    CorvaneEngine e = make_engine_with_instance({}, 1);
    IngestResult a = ingest(e, "def alpha():\n    return 1\n", "src/alpha.py", 0, false);
    std::string json = R"({"selected_ids":[{"id":")" + a.fragment_id +
                       R"(","variant":"reference"},{"id":"f_gone","variant":"full"},{"id":")" + a.fragment_id +
                       R"(","variant":5}]})";
    // The list asks for a reference, a missing id, and the same fragment again with a numeric
    // variant. The missing id is skipped, and the numeric variant is read as "full", which gives
    // two entries.
    std::vector<SelectedEntry> list = rebuild_selected_list(e, json);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].variant, "reference");
    // A reference entry's text is "[ref] " and the path, and its cost is 3 tokens.
    EXPECT_EQ(list[0].text(), "[ref] src/alpha.py");
    EXPECT_EQ(list[0].token_count, 3u);
    EXPECT_EQ(list[1].variant, "full");
    EXPECT_EQ(list[1].text(), "def alpha():\n    return 1\n");
    EXPECT_TRUE(rebuild_selected_list(e, "nonsense").empty());
}

TEST(Optimize, WeightsRestoredAndSnapshotKept) {
    CorvaneEngine e = make_engine_with_instance({.exploration_rate = 0.0}, 1);
    for (int i = 0; i < 6; ++i)
        ingest(e, "def handler_" + std::to_string(i) + "(request):\n    return respond(request)\n",
               "src/h" + std::to_string(i) + ".py", 0, false);
    double rec = e.w_recency, sem = e.w_semantic;
    // Optimize changes the weights during its run and must put them back, so the engine's weights
    // read the same afterwards.
    OptimizeResult r = optimize(e, 500, "respond to the request");
    EXPECT_EQ(e.w_recency, rec);
    EXPECT_EQ(e.w_semantic, sem);
    ASSERT_TRUE(e.last_optimization);
    EXPECT_EQ(e.last_optimization->fragment_scores.size(), 6u);
    EXPECT_TRUE(e.cache_eligible);
    EXPECT_EQ(std::get<std::string>(*r.find("task_type")), "Unknown");
    Explanation x = explain_selection(e);
    EXPECT_EQ(x.included.size() + x.excluded.size(), 6u);
    // A hit answers from the cache and keeps the snapshot.
    const FragmentScore* first = &e.last_optimization->fragment_scores[0];
    OptimizeResult hit = optimize(e, 500, "respond to the request");
    EXPECT_TRUE(hit.cache_hit);
    // Same address as before the second call: a cache hit reuses the snapshot and does not rebuild
    // it.
    EXPECT_EQ(&e.last_optimization->fragment_scores[0], first);
}

// The snapshot names its fragments as they were when it was taken, also
// after the store changed.
TEST(Optimize, SnapshotNamesOutliveStoreChanges) {
    CorvaneEngine e = make_engine_with_instance({.exploration_rate = 0.0}, 1);
    for (int i = 0; i < 3; ++i)
        ingest(e, "def step_" + std::to_string(i) + "(x):\n    return x\n", "src/s" + std::to_string(i) + ".py", 0,
               false);
    optimize(e, 500, "step");
    std::vector<std::pair<std::string, std::string>> before;
    for (size_t i = 0; i < 3; ++i)
        before.emplace_back(e.last_optimization->fragment_id(i), e.last_optimization->source(i));
    std::string gone = before[0].first;
    // One scored fragment is erased and another is added, but the snapshot must still name all
    // three by the ids and sources it stored.
    e.fragments.erase(gone);
    ingest(e, "def other(y):\n    return y\n", "src/other.py", 0, false);
    Explanation x = explain_selection(e);
    ASSERT_EQ(x.included.size() + x.excluded.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(x.snapshot->fragment_id(i), before[i].first);
        EXPECT_EQ(x.snapshot->source(i), before[i].second);
    }
    // The boost is printed to two decimals, so 0.456 shows as 0.46.
    EXPECT_EQ(reason_text({.dep_boost = 0.456, .reason = ScoreReason::DepBoosted}), "dep-boosted (boost=0.46)");
}

// A cached text that reads as JSON answers the call, whatever the value; one
// that does not read is a miss and saves nothing.
TEST(Optimize, CachedTextsThatAnswerAndThatMiss) {
    struct Case {
        const char* text;
        bool hit;
    } cases[] = {{"not json", false}, {"{} x", false}, {"[1,2]", true}, {"\"text\"", true}, {"null", true},
                 {"{}", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CorvaneEngine e = make_engine_with_instance({.exploration_rate = 0.0}, 1);
        ingest(e, "def alpha():\n    return 1\n", "src/alpha.py", 0, false);
        std::vector<std::string> ids{e.fragment_slot_ids[0]};
        std::vector<cache::FragmentWeight> w{{0.9, 100}};
        // Repeated stores under the same query still leave a single entry.
        for (int i = 0; i < 3; ++i) e.cache.store_with_budget("alpha", ids, w, c.text, 100, 0, 1000);
        ASSERT_EQ(e.cache.len(), 1u);
        uint64_t saved = e.total_tokens_saved;
        OptimizeResult r = optimize(e, 1000, "alpha");
        EXPECT_EQ(r.cache_hit, c.hit);
        if (c.hit) {
            // On a hit, the saving is the entry's 100 tokens, and the reply's first member is the
            // empty selected list.
            EXPECT_EQ(e.total_tokens_saved, saved + 100);
            EXPECT_TRUE(std::get<std::vector<SelectedEntry>>(*r.find("selected")).empty());
            EXPECT_EQ(r.items.front().first, "selected");  // no member to report before it
            EXPECT_EQ(std::get<std::string>(*r.find("cache_hit_type")), "exact");
            EXPECT_TRUE(e.cache_eligible);
        } else {
            // On a miss the engine runs in full, and its total grows by the tokens_saved that the
            // result reports.
            EXPECT_EQ(e.total_tokens_saved, saved + std::get<uint64_t>(*r.find("tokens_saved")));
        }
    }
}

// The compression similarities and the rescoring of blocks of fragments run
// on the worker pool when it has more than one thread: the scores and the
// selection are those of the serial run.
TEST(Optimize, SameScoresWithOneThreadAndMany) {
    auto run = [](size_t threads) {
        worker_pool::set_size(threads);
        CorvaneEngine e = make_engine_with_instance({.exploration_rate = 0.0}, 1);
        // There are 2100 fragments whose bodies vary from one to nine lines, which gives the pool
        // enough blocks to split and scores that differ.
        for (int i = 0; i < 2100; ++i) {
            std::string body = "def parse_" + std::to_string(i) + "(text):\n";
            for (int k = 0; k <= i % 9; ++k)
                body += "    value_" + std::to_string(k * i) + " = text.split(" + std::to_string(k) + ")\n";
            ingest(e, body + "    return parse_request(text)\n", "src/p" + std::to_string(i) + ".py", 0, false);
        }
        optimize(e, 400, "parse_1500 the request text");
        std::vector<std::tuple<std::string, double, double, double>> scores;
        e.fragments.for_each([&](const ContextFragment& f) {
            scores.emplace_back(f.fragment_id, f.semantic_score, f.entropy_score, f.frequency_score);
        });
        std::vector<size_t> included = explain_selection(e).included;
        return std::make_pair(scores, included);
    };
    auto serial = run(1);
    auto parallel = run(4);
    // Set back to 0 so that tests after this one do not run on this pool size.
    worker_pool::set_size(0);
    ASSERT_EQ(serial.first.size(), 2100u);
    // The comparison is exact on doubles, so the parallel run must combine results in the serial
    // order.
    EXPECT_EQ(serial, parallel);
}

TEST(DepGraphNeighbourhood, SameMembersAsTheCluster) {
    DepGraph g;
    auto edge = [&](const char* a, const char* b) { g.add_dependency({a, b, DepType::Import, 1.0}); };
    edge("a", "b");
    edge("b", "c");
    edge("c", "d");
    edge("e", "a");
    edge("x", "y");
    edge("a", "b");  // a repeat
    // Together with the repeated a to b edge, this tests that a pair joined twice, or both ways,
    // still gives one neighbour.
    edge("b", "a");
    // The seed sets cover an unknown id "zz", a repeated seed and no seeds; both searches, two
    // steps out, must reach the same ids.
    for (std::vector<std::string> seeds : {std::vector<std::string>{"a"}, {"c", "zz"}, {"y", "y"}, {}}) {
        std::vector<std::string> cluster = hierarchical::identify_cluster(g, seeds, 2);
        std::vector<std::string_view> members = g.neighbourhood(seeds, 2);
        EXPECT_EQ(std::set<std::string>(cluster.begin(), cluster.end()),
                  std::set<std::string>(members.begin(), members.end()));
    }
    // Each id's distinct neighbours, either way, ascending.
    std::map<std::string, std::set<std::string>> expected = {
        {"a", {"b", "e"}}, {"b", {"a", "c"}}, {"c", {"b", "d"}}, {"d", {"c"}}, {"e", {"a"}}, {"x", {"y"}}, {"y", {"x"}}};
    for (const auto& [id, want] : expected) {
        std::vector<uint32_t> got = g.neighbour_numbers(*g.id_number(id));
        // The numbers must be ascending with no repeats; they are mapped back to names by
        // searching every known id's number.
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end()) && std::adjacent_find(got.begin(), got.end()) == got.end());
        std::set<std::string> names_got;
        for (uint32_t n : got)
            for (const auto& [other, unused] : expected)
                if (g.id_number(other) == n) names_got.insert(other);
        EXPECT_EQ(names_got, want) << id;
    }
}

}  // namespace
}  // namespace corvane::engine
