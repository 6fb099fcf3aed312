/*
 * Tests the utilization scorer, which measures how much of each injected context fragment
 * reappears in a response through word trigrams and identifiers. It then rolls the per-fragment
 * scores into a session report with counts, a mean share and a summary sentence. Going by the test
 * figures, the combined score weights trigram overlap by 0.4 and identifier overlap by 0.6. A
 * combined 0.1 is not counted as used, while 0.2 is.
 */
#include <gtest/gtest.h>

#include "selection/utilization.h"

namespace corvane {
namespace {

namespace ut = utilization;

// Sets only id, content and source, so every other field keeps its default; the source defaults to
// "src/x.py".
ContextFragment fragment(std::string id, std::string content, std::string source = "src/x.py") {
    ContextFragment f;
    f.fragment_id = std::move(id);
    f.content = std::move(content);
    f.source = std::move(source);
    return f;
}

// Words are lowercased, non-ASCII included (É becomes é), and outer punctuation is trimmed while
// inner underscores and dots stay. Results form a set, so "a b c a b c" has four windows but three
// trigrams.
TEST(Utilization, Trigrams) {
    EXPECT_TRUE(ut::trigrams("two words").empty());
    EXPECT_TRUE(ut::trigrams("a -- b").empty());  // "--" trims to nothing
    EXPECT_EQ(ut::trigrams("The cat, the CAT!"), (StringSet{"the cat the", "cat the cat"}));
    EXPECT_EQ(ut::trigrams("(__init__) self._x \u00c9T\u00c9."), (StringSet{"__init__ self._x \u00e9t\u00e9"}));
    EXPECT_EQ(ut::trigrams("a b c a b c"), (StringSet{"a b c", "b c a", "c a b"}));
}

// Single letters such as x are not identifiers, keywords like def and return are dropped, and the
// repeated path counts once.
TEST(Utilization, IdentifierSet) {
    EXPECT_EQ(ut::identifier_set("def parse_config(path): return path"), (StringSet{"parse_config", "path"}));
    EXPECT_TRUE(ut::identifier_set("x = 1").empty());
}

// An empty span gives zero counts, a 0.0 mean and a fixed summary rather than a division by zero.
TEST(Utilization, NoFragments) {
    UtilizationReport r = ut::score_utilization(std::span<const ContextFragment>(), "anything");
    EXPECT_EQ(ut::utilization_report_json(r),
              R"({"fragments_injected":0,"fragments_used":0,"fragments_ignored":0,"session_utilization":0.0,)"
              R"("per_fragment":[],"summary":"No fragments were injected."})");
}

TEST(Utilization, SharesAndTheUsedBoundary) {
    std::vector<ContextFragment> fs = {
        // Four trigrams, one quoted; no identifiers (single letters): 0.4 * 0.25 = 0.1, not used.
        fragment("quarter", "a b c d e f"),
        // Too short for trigrams, no identifiers.
        fragment("tiny", "x y"),
        // Fully quoted in a longer response.
        fragment("quoted", "load_config reads settings_file now"),
        // Identifiers half found, no trigram found.
        fragment("half", "alpha beta"),
    };
    std::string response = "we saw a b c and then: load_config reads settings_file now, plus alpha";
    UtilizationReport r = ut::score_utilization(fs, response);
    ASSERT_EQ(r.per_fragment.size(), 4u);
    const FragmentUtilization &quarter = r.per_fragment[0], &tiny = r.per_fragment[1],
                              &quoted = r.per_fragment[2], &half = r.per_fragment[3];
    // Of the four trigrams in "a b c d e f", only "a b c" occurs in the response.
    EXPECT_EQ(quarter.trigram_overlap, 0.25);
    EXPECT_EQ(quarter.identifier_overlap, 0.0);
    EXPECT_EQ(quarter.combined_score, 0.1);
    EXPECT_FALSE(quarter.was_used);
    EXPECT_EQ(tiny.combined_score, 0.0);
    EXPECT_FALSE(tiny.was_used);
    EXPECT_EQ(quoted.trigram_overlap, 1.0);
    EXPECT_EQ(quoted.identifier_overlap, 1.0);
    EXPECT_EQ(quoted.combined_score, 1.0);
    EXPECT_TRUE(quoted.was_used);
    EXPECT_EQ(half.identifier_overlap, 0.5);
    // Only alpha of the two identifiers is found, so the combined score is 0.6 * 0.5.
    EXPECT_EQ(half.combined_score, 0.3);
    EXPECT_TRUE(half.was_used);
    EXPECT_EQ(r.fragments_injected, 4u);
    EXPECT_EQ(r.fragments_used, 2u);
    EXPECT_EQ(r.fragments_ignored, 2u);
    // Unused fragments still count toward the mean.
    EXPECT_EQ(r.session_utilization, 0.35);  // (0.1 + 0 + 1 + 0.3) / 4
    EXPECT_EQ(r.summary, "Corvane injected 4 fragments, LLM used 2, ignored 2, context efficiency: 35%.");
}

TEST(Utilization, RoundingAndTheJson) {
    // Identifier shares of 1/3, 2/3 and 1/3 (combined 0.2, 0.4, 0.2 after
    // rounding each entry): the session's mean 0.267 shows as 27%.
    std::vector<ContextFragment> fs = {fragment("f1", "aa bb cc", "a.py"), fragment("f2", "dd ee ff", "b.py"),
                                       fragment("f3", "gg hh ii", "c.py")};
    UtilizationReport r = ut::score_utilization(fs, "aa dd ee gg");
    // The rounded entries sum to 0.8 over three fragments, giving 0.2667, which rounds to 0.267
    // and shows as 27%.
    EXPECT_EQ(r.session_utilization, 0.267);
    EXPECT_EQ(ut::utilization_report_json(r),
              R"({"fragments_injected":3,"fragments_used":3,"fragments_ignored":0,"session_utilization":0.267,)"
              R"("per_fragment":[{"fragment_id":"f1","source":"a.py","trigram_overlap":0.0,)"
              R"("identifier_overlap":0.333,"combined_score":0.2,"was_used":true},)"
              R"({"fragment_id":"f2","source":"b.py","trigram_overlap":0.0,"identifier_overlap":0.667,)"
              R"("combined_score":0.4,"was_used":true},{"fragment_id":"f3","source":"c.py","trigram_overlap":0.0,)"
              R"("identifier_overlap":0.333,"combined_score":0.2,"was_used":true}],)"
              R"("summary":"Corvane injected 3 fragments, LLM used 3, ignored 0, context efficiency: 27%."})");
}

TEST(Utilization, TheSummaryRoundsHalvesAwayFromZero) {
    // One of eight fragments has its only identifier in the response
    // (combined 0.6): the mean 0.075 shows as 8, not 7.
    std::vector<ContextFragment> eight(8, fragment("z", "zz"));
    // Only this copy has an identifier that the response contains; the seven "zz" copies score
    // zero.
    eight[0] = fragment("y", "yy");
    UtilizationReport r = ut::score_utilization(eight, "yy");
    EXPECT_EQ(r.per_fragment[0].combined_score, 0.6);
    EXPECT_EQ(r.session_utilization, 0.075);
    // The mean is 0.6 / 8 = 0.075, and the summary shows 7.5% rounded up to 8.
    EXPECT_EQ(r.summary, "Corvane injected 8 fragments, LLM used 1, ignored 7, context efficiency: 8%.");
}

}  // namespace
}  // namespace corvane
