#include <gtest/gtest.h>

#include "signals/query.h"

namespace corvane::query {
namespace {

using Strings = std::vector<std::string>;
using Views = std::vector<std::string_view>;

const char* kVague =
    "Query is vague: 1 of 1 tokens are generic verbs (100%%). Add specific symbol names, error messages, or CWE ids.";
const char* kPartialNone =
    "Query is partially specific. Consider adding: file names, function names, or specific error messages. "
    "Specificity signals found: 0.";

TEST(Query, Words) {
    EXPECT_EQ(query_words("What's up, Doc? \xC3\x89\x43OLE a_b x 42 I"),
              (Strings{"doc", "\xC3\xA9\x63ole", "a_b", "42"}));
    EXPECT_EQ(query_words("the THE fix fix"), (Strings{"fix", "fix"}));
    EXPECT_TRUE(query_words("").empty());
}

TEST(Query, Analysis) {
    struct Case {
        const char* query;
        double vagueness;
        Strings key_terms;
        bool needs_refinement;
        std::string hint;
    } cases[] = {
        {"fix it", 0.71, {"fix"}, true, kVague},
        {"fix the bug", 0.46, {"fix", "bug"}, true, kPartialNone},
        {"SQL injection in login endpoint", 0.0, {"injection", "login", "endpoint", "sql"}, false,
         "Query is specific (3 technical signal(s) detected). No refinement needed."},
        {"What is this?", 1.0, {}, true, "Empty query"},
        {"", 1.0, {}, true, "Empty query"},
        // The identifier signal looks at the raw chunks: getUserName lowers the score.
        {"getUserName crash", 0.32, {"getusername", "crash"}, false,
         "Query is specific (0 technical signal(s) detected). No refinement needed."},
        // All capitals carry no identifier signal; Unicode case counts.
        {"FIXING THINGS", 0.46, {"fixing", "things"}, true, kPartialNone},
        {"fixing \xC3\x89\x63oles", 0.32, {"fixing", "\xC3\xA9\x63oles"}, false,
         "Query is specific (0 technical signal(s) detected). No refinement needed."},
        // Seven words and more have no length term.
        {"one two three four five six seven", 0.0, {"three", "seven", "four", "five", "one", "two", "six"},
         false, "Query is specific (0 technical signal(s) detected). No refinement needed."},
    };
    for (const Case& c : cases) {
        QueryAnalysis a = analyze_query(c.query, {});
        EXPECT_EQ(a.vagueness_score, c.vagueness) << c.query;
        EXPECT_EQ(a.key_terms, c.key_terms) << c.query;
        EXPECT_EQ(a.needs_refinement, c.needs_refinement) << c.query;
        EXPECT_EQ(a.refinement_hint, c.hint) << c.query;
    }
}

TEST(Query, HintPercentAndRounding) {
    // Two generic words of two: 100%; the vagueness rounds halves away from zero.
    QueryAnalysis a = analyze_query("debug fixes", {});
    EXPECT_EQ(a.vagueness_score, 0.71);
    EXPECT_EQ(a.refinement_hint,
              "Query is vague: 2 of 2 tokens are generic verbs (100%%). Add specific symbol names, error "
              "messages, or CWE ids.");
    // Four generic words of four: 0.62.
    a = analyze_query("fix debug check update", {});
    EXPECT_EQ(a.vagueness_score, 0.62);
    EXPECT_EQ(a.refinement_hint.substr(0, 52), "Query is vague: 4 of 4 tokens are generic verbs (100");
}

TEST(Query, KeyTermsWithSummaries) {
    // A word found in a summary has idf factor ln(2/3) + 1; one found in none keeps 1.
    Views summaries = {"cache layer"};
    QueryAnalysis a = analyze_query("cache eviction", summaries);
    EXPECT_EQ(a.key_terms, (Strings{"eviction", "cache"}));
    // More than 12 distinct words: the 12 best are kept. Without summaries
    // words of 5 bytes and more score alike, above those of 4.
    a = analyze_query("alpha beta gamma delta epsilon zeta theta iota kappa lambda omicron sigma upsilon omega",
                      {});
    EXPECT_EQ(a.key_terms, (Strings{"alpha", "gamma", "delta", "epsilon", "theta", "kappa", "lambda", "omicron",
                                    "sigma", "upsilon", "omega", "beta"}));
    // A word repeated in the query counts its frequency.
    a = analyze_query("node node tree", summaries);
    EXPECT_EQ(a.key_terms, (Strings{"node", "tree"}));
}

TEST(Query, TupleForm) {
    auto [vagueness, terms, needs, hint] = py_analyze_query("fix it", {});
    EXPECT_EQ(vagueness, 0.71);
    EXPECT_EQ(terms, Strings{"fix"});
    EXPECT_TRUE(needs);
    EXPECT_EQ(hint, kVague);
}

TEST(Query, Refinement) {
    struct Case {
        const char* query;
        Views summaries;
        std::string refined;
    } cases[] = {
        {"fix the cache bug",
         {"cache layer: redis_cache wrapper, eviction policy", "logging setup"},
         "fix the cache bug [context: layer, redis_cache, wrapper, eviction, policy]"},
        {"fix the cache bug", {}, "fix the cache bug"},
        {"fix the cache bug", {"logging setup", "metrics"}, "fix the cache bug"},
        // The three summaries with the most shared words, ties in input order.
        {"cache store",
         {"cache one1", "cache store second", "nothing shared", "cache third", "cache fourth"},
         "cache store [context: second, one1, third]"},
        // Short words, words starting with a digit (unless they hold "_"),
        // repeats and query words are passed over; letters outside ASCII count.
        {"cache", {"cache tiny 1abc 9_lives lives \xC3\xA9lan cache lives"},
         "cache [context: tiny, 9_lives, lives, \xC3\xA9lan]"},
        {"cache", {"cache alpha bravo charlie delta echo foxtrot"},
         "cache [context: alpha, bravo, charlie, delta, echo]"},
    };
    for (const Case& c : cases) EXPECT_EQ(py_refine_heuristic(c.query, c.summaries), c.refined) << c.query;
}

}  // namespace
}  // namespace corvane::query
