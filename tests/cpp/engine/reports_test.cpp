// Report methods: the security report's aggregation, the redundancy texts,
// the hierarchical compression's seeds and previews, PageRank, and the
// reports handed through from their components.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.h"
#include "base/number_format.h"
#include "code_analysis/anomaly.h"
#include "code_analysis/health.h"
#include "code_analysis/sast.h"
#include "engine/engine.h"

namespace corvane::engine {
namespace {

// Each test builds its own empty engine with default options and instance 1, so no fragments,
// graph edges or counters carry over from another test.
CorvaneEngine fresh() { return make_engine_with_instance({}, 1); }

// These three inputs are scanned when they are ingested. In the totals test, the 2 and 1 pattern
// findings give pattern_only_total 3, and the eval line gives taint_flow_total 1.
const char kSecret[] = "password = \"hunter2secretvalue\"\n";     // two pattern findings
const char kCommand[] = "import os\ncmd = request.args[\"cmd\"]\nos.system(cmd)\n";  // one pattern finding
const char kEval[] = "x = eval(input())\n";                       // one taint flow

TEST(Reports, SecurityReportWithoutFindings) {
    CorvaneEngine e = fresh();
    // An empty store still writes every key in alphabetical order. The counts are 0, the maximum
    // is written as 0.0, the fragment name is empty and the list is empty.
    EXPECT_EQ(security_report(e),
              R"({"critical_total":0,"findings_by_category":{},"fragments_scanned":0,"fragments_with_findings":0,)"
              R"("high_total":0,"max_risk_score":0.0,"most_vulnerable_fragment":"","pattern_only_total":0,)"
              R"("taint_flow_total":0,"vulnerable_fragments":[]})");
    // Code without findings counts as scanned but not as a fragment with findings.
    ingest(e, "def add(a, b):\n    return a + b\n", "math.py", 0, false);
    std::string r = security_report(e);
    EXPECT_NE(r.find(R"("fragments_scanned":1,"fragments_with_findings":0,)"), std::string::npos) << r;
}

TEST(Reports, SecurityReportTotals) {
    CorvaneEngine e = fresh();
    std::string secret = ingest(e, kSecret, "config.py", 0, false).fragment_id;
    std::string command = ingest(e, kCommand, "run.py", 0, false).fragment_id;
    std::string eval = ingest(e, kEval, "calc.py", 0, false).fragment_id;
    ingest(e, "def add(a, b):\n    return a + b\n", "math.py", 0, false);
    sast::SastReport s = sast::scan_content(kSecret, "config.py");
    std::string r = security_report(e);
    // The 4 scanned fragments give 3 with findings. The category counts add up to 4, the 3 pattern
    // findings plus the 1 taint flow. Command Injection comes from both the command and the eval
    // input. The text ends at top_fix's key, so the fix text is not pinned.
    std::string expected_head =
        R"({"critical_total":3,"findings_by_category":{"Command Injection":2,"Hardcoded Secrets":2},)"
        R"("fragments_scanned":4,"fragments_with_findings":3,"high_total":1,"max_risk_score":9.82,)"
        R"("most_vulnerable_fragment":")" + secret + R"(","pattern_only_total":3,"taint_flow_total":1,)"
        R"("vulnerable_fragments":[{"critical_count":1,"finding_count":2,"fragment_id":")" + secret +
        R"(","high_count":1,"risk_score":9.82,"source":"config.py","top_fix":)";
    EXPECT_EQ(r.substr(0, expected_head.size()), expected_head) << r;
    // Riskiest first: the secret (9.82), eval (9.54), the command (9.07).
    EXPECT_LT(r.find(secret), r.find("\"fragment_id\":\"" + eval));
    EXPECT_LT(r.find("\"fragment_id\":\"" + eval), r.find("\"fragment_id\":\"" + command));
    EXPECT_EQ(s.findings.size(), 2u);
}

// Of two fragments with the same highest score the one scanned first is
// named; the maximum is given to 2 places.
TEST(Reports, SecurityReportTieNamesTheFirstScanned) {
    CorvaneEngine e = fresh();
    ingest(e, kEval, "calc.py", 0, false);
    // The added comment line makes the text differ, so it is no duplicate, yet it gets the same
    // score of 9.54.
    ingest(e, std::string(kEval) + "# another copy\n", "calc2.py", 0, false);
    std::string first;
    // The first fragment that for_each visits is taken as the first one scanned.
    e.fragments.for_each([&](const ContextFragment& f) {
        if (first.empty()) first = f.fragment_id;
    });
    std::string r = security_report(e);
    EXPECT_NE(r.find("\"max_risk_score\":9.54,\"most_vulnerable_fragment\":\"" + first + "\""), std::string::npos)
        << r;
}

TEST(Reports, ScanFragment) {
    CorvaneEngine e = fresh();
    std::string id = ingest(e, kSecret, "config.py", 0, false).fragment_id;
    // The engine's scan of a stored fragment gives the same text as scanning its content and
    // source directly.
    EXPECT_EQ(scan_fragment(e, id), sast::scan_content(kSecret, "config.py").serialize());
    try {
        // An unknown id throws KeyError, with the id quoted in the message.
        scan_fragment(e, "f_missing");
        FAIL();
    } catch (const KeyError& err) {
        EXPECT_STREQ(err.what(), "Fragment 'f_missing' not found");
    }
}

TEST(Reports, SemanticDedupTexts) {
    CorvaneEngine e = fresh();
    // With no fragments the text is spaced and has three keys. Once a fragment is stored, the text
    // is compact and adds total_fragments.
    EXPECT_EQ(semantic_dedup_report(e), R"({"kept": 0, "removed": 0, "tokens_saved": 0})");
    ingest(e, "alpha beta gamma delta epsilon", "a.txt", 10, false);
    EXPECT_EQ(semantic_dedup_report(e), R"({"kept":1,"removed":0,"tokens_saved":0,"total_fragments":1})");
    // A near copy (not a duplicate for the fingerprint index) is redundant.
    ingest(e, "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu", "b.txt", 7, false);
    // c.txt is b.txt with one more word. One of the three fragments is counted as removed.
    ingest(e, "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu", "c.txt", 8, false);
    std::string r = semantic_dedup_report(e);
    EXPECT_NE(r.find(R"("removed":1,)"), std::string::npos) << r;
    EXPECT_NE(r.find(R"("total_fragments":3})"), std::string::npos) << r;
}

TEST(Reports, ComponentReportsOverTheStore) {
    CorvaneEngine e = fresh();
    ingest(e, "def handler(request):\n    return render(request)\n", "app/views.py", 0, false);
    ingest(e, "from app.views import handler\n", "app/urls.py", 0, false);
    std::vector<const ContextFragment*> all;
    e.fragments.for_each([&](const ContextFragment& f) { all.push_back(&f); });
    // Both reports are passed through: each equals its component run on all fragments, in for_each
    // order, and on the engine's dependency graph.
    EXPECT_EQ(analyze_health(e), health::analyze_health(all, e.dep_graph).serialize());
    EXPECT_EQ(entropy_anomalies(e), anomaly::scan_anomalies(all).serialize());
    // Only the JSON object's opening brace is checked here.
    std::string u = score_utilization(e, "The handler renders the request.");
    EXPECT_EQ(u.front(), '{');
}

TEST(Reports, PageRankOverEveryFragment) {
    CorvaneEngine e = fresh();
    EXPECT_TRUE(compute_pagerank(e).empty());
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i)
        ids.push_back(ingest(e, "unit " + std::to_string(i) + " of work done", "m" + std::to_string(i) + ".py", 0, false)
                          .fragment_id);
    // Fragments 1 and 2 both import fragment 0. The ranks still cover all three fragments.
    e.dep_graph.add_dependency({ids[1], ids[0], DepType::Import, 1.0});
    e.dep_graph.add_dependency({ids[2], ids[0], DepType::Import, 1.0});
    std::vector<std::pair<std::string, double>> ranks = compute_pagerank(e);
    ASSERT_EQ(ranks.size(), 3u);
    double hub = 0, leaf = 0;
    for (auto& [id, r] : ranks) {
        // Each rank equals itself rounded to 4 places, so the values come back already rounded.
        EXPECT_EQ(r, round_to(r, 4));
        (id == ids[0] ? hub : leaf) = r;
    }
    // The fragment that both others depend on ranks above them.
    EXPECT_GT(hub, leaf);
}

TEST(Reports, PreviewText) {
    std::string ascii(101, 'a');
    // 101 ASCII bytes keep the first 100 and add "...". Exactly 100 bytes come back unchanged.
    EXPECT_EQ(preview_text(ascii), std::string(100, 'a') + "...");
    EXPECT_EQ(preview_text(std::string(100, 'a')), std::string(100, 'a'));
    // The 100th byte falls inside a three-byte character: it is kept whole.
    std::string multi = std::string(98, 'a') + "\u20ac" + "tail";
    // The three-byte character takes bytes 99 to 101, so the cut grows to 101 bytes before "..."
    // is added.
    EXPECT_EQ(preview_text(multi), std::string(98, 'a') + "\u20ac...");
    std::string at_start = std::string(99, 'a') + "\u00e9" + "x";  // 99 + 2 + 1 bytes
    // The two-byte character takes bytes 100 and 101, so it is kept whole and followed by "...".
    EXPECT_EQ(preview_text(at_start), std::string(99, 'a') + "\u00e9...");
}

TEST(Reports, CompressionSeeds) {
    // The indexes in the ranked pairs point into ptrs. The ids are f0 to f11.
    std::vector<ContextFragment> frags(12);
    std::vector<const ContextFragment*> ptrs;
    for (size_t i = 0; i < frags.size(); ++i) {
        frags[i].fragment_id = "f" + std::to_string(i);
        ptrs.push_back(&frags[i]);
    }
    // Only the first ten pairs count; 0.1 itself is not above 0.1.
    std::vector<std::pair<size_t, double>> ranked = {{3, 0.9}, {1, 0.5}, {0, 0.1}, {2, 0.2}, {4, 0.11},
                                                     {5, 0.0}, {6, 0.3}, {7, 0.3}, {8, 0.3}, {9, 0.3},
                                                     {10, 0.95}, {11, 0.99}};
    // Of the first ten pairs, those above 0.1 are kept in input order, not sorted by score. f10
    // and f11 are left out despite scoring 0.95 and 0.99, because they come after the tenth pair.
    EXPECT_EQ(compression_seed_ids(ranked, ptrs),
              (std::vector<std::string>{"f3", "f1", "f2", "f4", "f6", "f7", "f8", "f9"}));
    // Distance 58 or more everywhere (similarity at most 6/64): no seeds.
    std::vector<std::pair<size_t, double>> far = {{0, 6.0 / 64}, {1, 0.0}};
    // 6/64 is 0.09375, which is not above 0.1.
    EXPECT_TRUE(compression_seed_ids(far, ptrs).empty());
}

TEST(Reports, HierarchicalCompress) {
    CorvaneEngine e = fresh();
    // A store with no fragments gives a report flagged empty.
    EXPECT_TRUE(hierarchical_compress(e, 1000, "query").empty);
    std::string long_text;
    for (int i = 0; i < 30; ++i) long_text += "def function_" + std::to_string(i) + "(x):\n    return x\n";
    ingest(e, long_text, "src/funcs.py", 0, false);
    ingest(e, "class Small:\n    pass\n", "src/small.py", 0, false);
    // A budget of 0 with stored content still gives a report that is not empty, but with
    // utilization 0.
    CompressionReport zero = hierarchical_compress(e, 0, "def function_1");
    EXPECT_FALSE(zero.empty);
    EXPECT_EQ(zero.budget_utilization, 0.0);

    CompressionReport r = hierarchical_compress(e, 4000, "def function_1(x): return x");
    ASSERT_FALSE(r.level3_fragments.empty());
    for (size_t k = 0; k < r.level3_fragments.size(); ++k) {
        const CompressedFragment& c = r.level3_fragments[k];
        // Each level-3 fragment's preview is preview_text of its full content.
        EXPECT_EQ(c.preview, preview_text(c.fragment->content));
    }
    double used = r.result.level1_tokens + r.result.level2_tokens + r.result.level3_tokens;
    // Utilization is the tokens of all three levels divided by the budget, rounded to 4 places.
    EXPECT_EQ(r.budget_utilization, round_to(used / 4000.0, 4));
}

}  // namespace
}  // namespace corvane::engine
