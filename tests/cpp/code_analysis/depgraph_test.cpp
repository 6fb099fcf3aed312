/*
 * Tests a dependency graph that stores each edge in an outgoing list under its source and an
 * incoming list under its target. The tests cover reverse and breadth-first transitive lookups,
 * and boost scores scaled by the largest summed strength. They also cover a symbol table where the
 * last registration wins, and a JSON reader and writer. The reader accepts an object form or a
 * four-map array form and reports errors with line and column. Small helpers build graphs from
 * edge lists and round-trip them through the JSON helpers so each test can compare plain values.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <map>

#include "code_analysis/depgraph.h"
#include "json_testing.h"

namespace corvane {
namespace {

using Ids = std::vector<std::string>;
using Boosts = std::map<std::string, double>;

// Edges are added in the order given, and several tests compare lists whose order follows that
// insertion order.
DepGraph graph_of(std::initializer_list<Dependency> edges) {
    DepGraph g;
    for (const Dependency& d : edges) g.add_dependency(d);
    return g;
}

// Aggregate order is source, target, type, strength; an edge with no strength or type given is an
// Import of strength 1.0.
Dependency edge(const char* source, const char* target, double strength = 1.0, DepType type = DepType::Import) {
    return Dependency{source, target, type, strength};
}

// Copies the result into a std::map so equality checks see sorted keys whatever order the returned
// container iterates in.
Boosts boosts(const DepGraph& g, Ids ids) {
    auto m = g.compute_dep_boosts(ids);
    return Boosts(m.begin(), m.end());
}

// Thin wrappers over the shared JSON test helpers; read_error returns the reader's error message
// for text that fails to parse.
std::string to_json(const DepGraph& g) { return testing::to_json(g, write_dep_graph); }
DepGraph from_json(std::string_view text) { return testing::read_json(text, read_dep_graph); }
std::string read_error(std::string_view text) { return testing::json_error(text, read_dep_graph); }

TEST(DepGraph, EmptyGraph) {
    DepGraph g;
    EXPECT_EQ(g.node_count(), 0u);
    EXPECT_EQ(g.edge_count(), 0u);
    EXPECT_TRUE(g.reverse_deps("a").empty());
    EXPECT_TRUE(g.transitive_deps("a", 3).empty());
    EXPECT_TRUE(boosts(g, {"a"}).empty());
    // Even an empty graph writes all four top-level keys, each with an empty map.
    EXPECT_EQ(to_json(g), R"({"outgoing":{},"incoming":{},"symbol_table":{},"cross_lang_exports":{}})");
}

TEST(DepGraph, EdgesAreStoredUnderSourceAndTarget) {
    DepGraph g = graph_of({edge("A", "B", 0.7, DepType::FunctionCall), edge("A", "C")});
    EXPECT_EQ(g.node_count(), 3u);
    EXPECT_EQ(g.edge_count(), 2u);
    EXPECT_EQ(g.reverse_deps("B"), Ids{"A"});
    EXPECT_TRUE(g.reverse_deps("A").empty());
    // The outgoing list keeps insertion order, the type and the exact strength of each edge.
    EXPECT_EQ(g.outgoing("A"), (std::vector<Dependency>{edge("A", "B", 0.7, DepType::FunctionCall), edge("A", "C")}));
    EXPECT_EQ(g.incoming("C"), std::vector<Dependency>{edge("A", "C")});
    EXPECT_TRUE(g.outgoing("B").empty());
    EXPECT_EQ(g.outgoing_keys(), Ids{"A"});

    // A repeated edge is stored again; a self-edge sits in both maps under its id.
    g.add_dependency(edge("A", "B"));
    g.add_dependency(edge("B", "B"));
    EXPECT_EQ(g.reverse_deps("B"), (Ids{"A", "A", "B"}));
    EXPECT_EQ(g.outgoing("B"), std::vector<Dependency>{edge("B", "B")});
    EXPECT_EQ(g.edge_count(), 4u);
    // The repeated edge and the self-edge bring in no new id, so the count stays at A, B and C
    // while the edge count rises to 4.
    EXPECT_EQ(g.node_count(), 3u);
}

// A copy shares no edge lists with its source: an edge added to either one is seen only there.
TEST(DepGraph, CopiesAreIndependent) {
    DepGraph g = graph_of({edge("A", "B")});
    DepGraph copy = g;
    g.add_dependency(edge("C", "B"));
    copy.add_dependency(edge("D", "B"));
    EXPECT_EQ(g.reverse_deps("B"), (Ids{"A", "C"}));
    EXPECT_EQ(copy.reverse_deps("B"), (Ids{"A", "D"}));
}

TEST(DepGraph, TransitiveDependencies) {
    DepGraph diamond = graph_of({edge("A", "B"), edge("A", "C"), edge("B", "D"), edge("C", "D")});
    DepGraph levels = graph_of({edge("A", "C"), edge("A", "B"), edge("C", "E"), edge("B", "D"), edge("D", "F")});
    DepGraph cycle = graph_of({edge("A", "B"), edge("B", "A")});
    DepGraph self = graph_of({edge("A", "A"), edge("A", "B")});
    // Each case runs transitive_deps on one of the graphs above and lists the expected ids in
    // visiting order.
    struct Case {
        const DepGraph* g;
        const char* start;
        size_t depth;
        Ids expected;
    } cases[] = {
        {&diamond, "A", 2, {"B", "C", "D"}},
        {&diamond, "A", 1, {"B", "C"}},
        {&diamond, "A", 0, {}},
        {&diamond, "D", 5, {}},       // no outgoing edges: what depends on D is not followed
        {&diamond, "Z", 5, {}},       // unknown id
        {&levels, "A", 9, {"C", "B", "E", "D", "F"}},  // level by level, parents' order
        {&levels, "A", 2, {"C", "B", "E", "D"}},
        {&cycle, "A", 5, {"B"}},
        {&self, "A", 3, {"B"}},
    };
    // The streamed start id and depth name the failing case in the test output.
    for (const Case& c : cases)
        EXPECT_EQ(c.g->transitive_deps(c.start, c.depth), c.expected) << c.start << " depth " << c.depth;
}

TEST(DepGraph, DependencyBoosts) {
    DepGraph g = graph_of({edge("A", "B", 0.7), edge("A", "B", 0.9), edge("A", "C", 1.0), edge("B", "A", 0.5),
                           edge("D", "E", 2.0)});
    // Edges from the set are summed per target and divided by the largest sum. For {A}, B gets
    // 0.7+0.9=1.6 and C gets 1.0, so B is 1.6/1.6=1.0 and C is 1.0/1.6=0.625. For {A,B,D,A}, B is
    // 1.6, C is 1.0, A is 0.5 (from B) and E is 2.0, so dividing by 2.0 gives 0.8, 0.5, 0.25 and
    // 1.0.
    EXPECT_EQ(boosts(g, {"A"}), (Boosts{{"B", 1.0}, {"C", 0.625}}));
    EXPECT_EQ(boosts(g, {"C"}), Boosts{});
    // An empty set, a set whose members have no outgoing edges, and an unknown id all give no
    // boosts.
    EXPECT_EQ(boosts(g, {}), Boosts{});
    EXPECT_EQ(boosts(g, {"Z"}), Boosts{});
    // Members of the set get an entry only as targets; each id of the set counts once.
    EXPECT_EQ(boosts(g, {"A", "B", "D", "A"}), (Boosts{{"A", 0.25}, {"B", 0.8}, {"C", 0.5}, {"E", 1.0}}));

    // A largest sum of 0 or below leaves the plain sums.
    DepGraph negative = graph_of({edge("A", "B", -1.0), edge("A", "C", -2.0), edge("A", "D", 0.0)});
    // The sums are -1, -2 and 0, so the largest is 0 and no division takes place.
    EXPECT_EQ(boosts(negative, {"A"}), (Boosts{{"B", -1.0}, {"C", -2.0}, {"D", 0.0}}));

    // A sum that overflows is held at the largest finite value of its sign,
    // so no boost is infinity over infinity; a sum that is not a number
    // gives no boost and takes no part in the scaling.
    DepGraph extreme = graph_of({edge("A", "B", 1e308), edge("A", "B", 1e308), edge("A", "C", 5.0),
                                 edge("A", "D", -1e308), edge("A", "D", -1e308), edge("X", "Y", INFINITY),
                                 edge("X", "Y", -INFINITY), edge("X", "Z", 4.0), edge("P", "Q", INFINITY),
                                 edge("P", "R", -INFINITY)});
    // B's sum 1e308+1e308 overflows and is held at DBL_MAX, and D's sum is held at -DBL_MAX.
    // Dividing by DBL_MAX gives 1, 5/DBL_MAX and -1.
    EXPECT_EQ(boosts(extreme, {"A"}), (Boosts{{"B", 1.0}, {"C", 5.0 / DBL_MAX}, {"D", -1.0}}));
    // Y's sum of infinity plus minus infinity is not a number, so Y shows as 0.0 and is left out
    // of the largest sum; Z's 4 is then the largest and scales to 1.0.
    EXPECT_EQ(boosts(extreme, {"X"}), (Boosts{{"Y", 0.0}, {"Z", 1.0}}));
    // The infinities are held at plus and minus DBL_MAX, so Q and R scale to exactly 1 and -1.
    EXPECT_EQ(boosts(extreme, {"P"}), (Boosts{{"Q", 1.0}, {"R", -1.0}}));
    // The sets are checked alone and together, so that clamping and dropping NaN sums still hold
    // when sums from different sources mix.
    for (const Ids& ids : {Ids{"A"}, Ids{"X"}, Ids{"P"}, Ids{"A", "X", "P"}})
        for (const auto& [target, b] : boosts(extreme, ids)) EXPECT_FALSE(std::isnan(b)) << target;
}

TEST(DepGraph, SymbolRegistrationLastWins) {
    DepGraph g;
    g.register_symbol("parse", "X");
    g.register_symbol("parse", "Y");
    g.register_symbol("emit", "X");
    EXPECT_EQ(g.symbol_table().size(), 2u);
    // Two distinct symbols are kept, and the second registration of parse replaced the first.
    EXPECT_EQ(*g.symbol_table().find("parse"), "Y");
}

TEST(DepGraphJson, WritesEveryEdgeUnderSourceAndTarget) {
    DepGraph g = graph_of({edge("A", "B", 0.7, DepType::FunctionCall)});
    g.register_symbol("parse", "B");
    // The one edge is written twice, once in the outgoing map under A and once in the incoming map
    // under B.
    EXPECT_EQ(to_json(g),
              R"({"outgoing":{"A":[{"source_id":"A","target_id":"B","dep_type":"FunctionCall","strength":0.7}]},)"
              R"("incoming":{"B":[{"source_id":"A","target_id":"B","dep_type":"FunctionCall","strength":0.7}]},)"
              R"("symbol_table":{"parse":"B"},"cross_lang_exports":{}})");
    // Reading the output back and writing it again must give the same text.
    EXPECT_EQ(to_json(from_json(to_json(g))), to_json(g));
}

TEST(DepGraphJson, ReadsBothFormsAsTheyStand) {
    // Every kind by name or as a one-key object, keys in any order, unknown
    // keys, lists that disagree with their keys and with each other.
    DepGraph object_form = from_json(R"(
        {"unknown": [1, 2],
         "outgoing": {"K": [["A", "B", "SameModule", 2], {"strength": -0.5, "dep_type": {"TestOf": null},
                                                         "target_id": "C", "source_id": "A"}]},
         "incoming": {"Z": [{"source_id": "Q", "target_id": "Z", "dep_type": "CrossLanguageFFI", "strength": 0.95}]},
         "symbol_table": {"run": "A", "run": "B"},
         "cross_lang_exports": {"add": ["F", "pyo3"]}}
    )");
    // The array form is four maps in field order (outgoing, incoming, symbol_table,
    // cross_lang_exports), with each edge as a four-element array.
    DepGraph array_form = from_json(R"([
        {"K": [["A", "B", "SameModule", 2], ["A", "C", "TestOf", -0.5]]},
        {"Z": [["Q", "Z", "CrossLanguageFFI", 0.95]]},
        {"run": "B"},
        {"add": ["F", "pyo3"]}
    ])");
    // Both forms must load into the same graph.
    EXPECT_EQ(to_json(object_form), to_json(array_form));
    const DepGraph& g = object_form;
    EXPECT_EQ(g.outgoing("K"), (std::vector<Dependency>{edge("A", "B", 2.0, DepType::SameModule),
                                                        edge("A", "C", -0.5, DepType::TestOf)}));
    // The edges are stored under K, so nothing is found under their real source A.
    EXPECT_TRUE(g.outgoing("A").empty());
    EXPECT_EQ(g.reverse_deps("Z"), Ids{"Q"});
    // No incoming entry was read for B, so the edge A to B does not show up as a reverse
    // dependency.
    EXPECT_TRUE(g.reverse_deps("B").empty());
    EXPECT_EQ(g.node_count(), 3u);  // K, B, C: incoming keys are not counted
    // With a repeated key in the symbol table, the later value replaces the earlier one.
    EXPECT_EQ(*g.symbol_table().find("run"), "B");
    EXPECT_EQ(*g.cross_lang_exports().find("add"), (CrossLangExport{"F", "pyo3"}));
    // Output always uses object records and type names, and the integer strength 2 is written as
    // 2.0.
    EXPECT_EQ(to_json(g),
              R"({"outgoing":{"K":[{"source_id":"A","target_id":"B","dep_type":"SameModule","strength":2.0},)"
              R"({"source_id":"A","target_id":"C","dep_type":"TestOf","strength":-0.5}]},)"
              R"("incoming":{"Z":[{"source_id":"Q","target_id":"Z","dep_type":"CrossLanguageFFI","strength":0.95}]},)"
              R"("symbol_table":{"run":"B"},"cross_lang_exports":{"add":["F","pyo3"]}})");

    // The outgoing map repeats key A, and the later empty list replaces the one with an edge; that
    // list holds no edges, so only the key A is counted as a node.
    DepGraph arrays = from_json(R"([{"A": [["A", "B", "Import", 1]], "A": []}, {}, {}, {}])");
    EXPECT_EQ(arrays.outgoing_keys(), Ids{"A"});  // the last list of a repeated key, kept as a key
    EXPECT_EQ(arrays.node_count(), 1u);
}

TEST(DepGraphJson, EdgesWrittenInPlaceMatchTheRecordWriter) {
    std::vector<DepGraph> cases;
    cases.emplace_back();
    cases.push_back(graph_of({edge("A", "B", 0.7, DepType::FunctionCall), edge("A", "B", 0.7, DepType::Import),
                              edge("B", "A", 1e-9, DepType::TypeReference), edge("C", "C", -0.0, DepType::TestOf)}));
    // Ids to escape, and lists whose near end is not their key.
    cases.push_back(from_json(R"({"outgoing": {"K\"\n": [["A\u0001", "B\u00e9", "SameModule", 2],
                                                  ["K\"\n", "C", "Import", 1.5e+20]]},
                                  "incoming": {"Z": [["Q", "Z", "CrossLanguageFFI", 0.95]], "E": []},
                                  "symbol_table": {"s\"": "A"}, "cross_lang_exports": {}})"));
    // A graph built by auto_link from three small sources adds edges made by the linker itself to
    // the cases.
    DepGraph linked;
    linked.auto_link("f1", "def parse(x):\n    return x\nclass Reader:\n    pass\n");
    linked.auto_link("f2", "from m import parse\nr = Reader()\nparse(r)\n");
    linked.auto_link("f3", "Reader(); parse(1); parse(2)\n");
    cases.push_back(linked);
    // A strength that is not finite is written as null and counted.
    cases.push_back(graph_of({edge("A", "B", 0.5, DepType::Import),
                              edge("B", "C", std::numeric_limits<double>::infinity(), DepType::Import)}));
    // The fast writer and the reference writer must produce the same bytes for every case.
    for (const DepGraph& g : cases) {
        std::string fast, plain;
        json::Writer wf(fast), wp(plain);
        write_dep_graph(wf, g);
        write_dep_graph_reference(wp, g);
        EXPECT_EQ(fast, plain);
        // Both writers must also agree on how many non-finite strengths they wrote.
        EXPECT_EQ(wf.non_finite(), wp.non_finite());
    }
}

TEST(DepGraphJson, ReaderErrors) {
    // Holds three of the four required keys, leaving out cross_lang_exports.
    const std::string empty = R"("outgoing":{},"incoming":{},"symbol_table":{})";
    // Wraps one edge text in an otherwise complete object, so each error's column falls inside
    // that edge.
    auto with_edge = [](const std::string& dep) {
        return R"({"outgoing":{"A":[)" + dep + R"(]},"incoming":{},"symbol_table":{},"cross_lang_exports":{}})";
    };
    // Wraps one export value in an otherwise complete object.
    auto with_export = [](const std::string& value) {
        return R"({"outgoing":{},"incoming":{},"symbol_table":{},"cross_lang_exports":{"f":)" + value + "}}";
    };
    struct Case {
        std::string input, message;
    } cases[] = {
        {"3", "invalid type: integer `3`, expected struct DepGraph at line 1 column 1"},
        {"{" + empty + "}", "missing field `cross_lang_exports` at line 1 column 47"},
        {"{" + empty + R"(,"outgoing":{}})", "duplicate field `outgoing` at line 1 column 57"},
        {"[{},{},{}]", "invalid length 3, expected struct DepGraph with 4 elements at line 1 column 10"},
        {"[{},{},{},{},{}]", "trailing characters at line 1 column 14"},
        {R"([[],{},{},{}])", "invalid type: sequence, expected a map at line 1 column 2"},
        {with_edge(R"(["A","B","Import"])"),
         "invalid length 3, expected struct Dependency with 4 elements at line 1 column 36"},
        {with_edge(R"({"source_id":"A","target_id":"B","dep_type":"Import"})"),
         "missing field `strength` at line 1 column 71"},
        {with_edge(R"(["A","B","Import",null])"), "invalid type: null, expected f64 at line 1 column 40"},
        {with_edge(R"(["A","B","import",1])"),
         "invalid value: string \"import\", expected variant identifier at line 1 column 35"},
        {with_edge(R"(["A","B","Call",1])"),
         "invalid value: string \"Call\", expected variant identifier at line 1 column 33"},
        {with_edge(R"(["A","B",3,1])"), "invalid type: integer `3`, expected variant identifier at line 1 column 28"},
        {with_edge(R"(["A","B",")" + std::string(5000, 'I') + R"(",1])"),
         "invalid value: string \"" + std::string(4096, 'I') +
             "...\", expected variant identifier at line 1 column 5029"},
        {with_edge(R"(["A","B",{"Import":1},1])"), "invalid type: integer `1`, expected null at line 1 column 38"},
        {with_edge(R"(["A","B",{"Bogus":null},1])"),
         "invalid value: string \"Bogus\", expected variant identifier at line 1 column 35"},
        {with_edge(R"(["A","B",{},1])"),
         "invalid length 0, expected a map with a single key at line 1 column 29"},
        {with_edge(R"(["A","B",{"Import":null,"TestOf":null},1])"),
         "invalid length 2, expected a map with a single key at line 1 column 56"},
        {with_export(R"(["A"])"), "invalid length 1, expected a tuple of size 2 at line 1 column 78"},
        {with_export(R"(["A","jni","x"])"), "invalid length 3, expected a tuple of size 2 at line 1 column 88"},
        {with_export(R"("A")"), "invalid type: string \"A\", expected a tuple of size 2 at line 1 column 76"},
    };
    // The streamed input text identifies the failing case.
    for (const Case& c : cases) EXPECT_EQ(read_error(c.input), c.message) << c.input;
}

TEST(DepGraphJson, DependencyRecord) {
    Dependency d{"f1", "f2", DepType::CrossLanguageFFI, 0.95};
    std::string out;
    json::Writer w(out);
    // The single-record writer uses object form with the type written by name.
    write_dependency(w, d);
    EXPECT_EQ(out, R"({"source_id":"f1","target_id":"f2","dep_type":"CrossLanguageFFI","strength":0.95})");
    json::Reader rd(out);
    // The record that was written must read back equal to the original.
    EXPECT_EQ(read_dependency(rd), d);
    for (DepType t : {DepType::Import, DepType::FunctionCall, DepType::TypeReference, DepType::SameModule,
                      DepType::TestOf, DepType::CrossLanguageFFI}) {
        // Every type name given by dep_type_name must parse back to the same type in array form.
        std::string text = "[\"a\",\"b\",\"" + std::string(dep_type_name(t)) + "\",1]";
        json::Reader r(text);
        EXPECT_EQ(read_dependency(r).dep_type, t) << text;
    }
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

TEST(DepGraph, StrengthsKeepTheirExactValues) {
    // Strengths are interned by bit pattern: 0.0 and -0.0 stay apart, and
    // every distinct value comes back as it went in, on both lists.
    std::vector<Dependency> edges;
    // 300 edges spread over 7 targets, with strengths 0.000 to 0.299, give many distinct values
    // that must each be kept apart.
    for (int i = 0; i < 300; ++i)
        edges.push_back(Dependency{"A", "T" + std::to_string(i % 7), DepType::Import, i * 0.001});
    edges.push_back(edge("A", "Z", 0.0, DepType::TestOf));
    edges.push_back(edge("A", "Z", -0.0, DepType::TestOf));
    DepGraph g;
    for (const Dependency& d : edges) g.add_dependency(d);
    std::vector<Dependency> out = g.outgoing("A");
    ASSERT_EQ(out.size(), edges.size());
    for (size_t i = 0; i < edges.size(); ++i) {
        // 0.0 and -0.0 compare equal, so only the signbit check below tells the two Z edges apart.
        EXPECT_EQ(out[i], edges[i]);
        EXPECT_EQ(std::signbit(out[i].strength), std::signbit(edges[i].strength));
    }
    std::vector<Dependency> into_z = g.incoming("Z");
    ASSERT_EQ(into_z.size(), 2u);
    // The incoming list for Z keeps insertion order and each edge's sign of zero.
    EXPECT_FALSE(std::signbit(into_z[0].strength));
    EXPECT_TRUE(std::signbit(into_z[1].strength));
    // The JSON round trip keeps -0.0 and every other strength.
    EXPECT_EQ(to_json(from_json(to_json(g))), to_json(g));
}

}  // namespace
}  // namespace corvane
