// Vault search: tokens, TF-IDF scores, order, excerpts, and the fast
// search against the plain one over full term maps.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "cogops/cogops.h"
#include "vault_fixture.h"

namespace corvane::cogops {
namespace {

using Tokens = std::vector<std::string>;

BeliefArtifact make(std::string entity, std::string title, std::string body) {
    BeliefArtifact b;
    b.claim_id = "c-" + entity;
    b.entity = std::move(entity);
    b.title = std::move(title);
    b.body = std::move(body);
    b.status = "inferred";
    b.confidence = 0.5;
    return b;
}

TEST(SearchTokens, Rules) {
    EXPECT_EQ(tokenize_search("Read_All_beliefs of the engine"), (Tokens{"read", "all", "beliefs", "engine"}));
    EXPECT_EQ(tokenize_search("snake_case_name"), (Tokens{"snake", "case", "name"}));
    EXPECT_EQ(tokenize_search("a I to, the! is? x_y __ -- ..."), Tokens{});
    EXPECT_EQ(tokenize_search("x_yz ab_c 12 3"), (Tokens{"yz", "ab", "12"}));
    EXPECT_EQ(tokenize_search("\u00c9T\u00c9 caf\u00e9-bar"), (Tokens{"\u00e9t\u00e9", "caf\u00e9", "bar"}));
    EXPECT_EQ(tokenize_search("\u212Aey"), (Tokens{"key"}));  // the Kelvin sign lower-cases to k
    EXPECT_EQ(tokenize_search("parse parse"), (Tokens{"parse", "parse"}));
}

TEST(Search, ScoresByWeightAndInverseFrequency) {
    // One belief: every matching token has the factor 0.1.
    std::vector<BeliefArtifact> one = {make("parse_diff", "Reads diffs", "nothing here")};
    auto hits = search_beliefs(one, "diff", 5);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_DOUBLE_EQ(hits[0].score, 3.0 * 0.1);

    // "cache" in half of four beliefs has ln 2; "code" in all has 0.1.
    std::vector<BeliefArtifact> four = {
        make("cache", "Cache code", "cache code lines"),
        make("store", "Store", "code and cache"),
        make("net", "Net", "code"),
        make("io", "Io", "code code"),
    };
    hits = search_beliefs(four, "cache", 5);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].entity, "cache");
    EXPECT_DOUBLE_EQ(hits[0].score, (3.0 + 2.0 + 1.0 / 3.0) * std::log(2.0));
    EXPECT_DOUBLE_EQ(hits[1].score, 0.5 * std::log(2.0));
    hits = search_beliefs(four, "code code", 5);
    ASSERT_EQ(hits.size(), 4u);
    EXPECT_DOUBLE_EQ(hits[0].score, 2 * (2.0 + 1.0 / 3.0) * 0.1);
    // Equal scores keep the reading order: net (1.0) and io (1.0).
    EXPECT_EQ(hits[1].entity, "net");
    EXPECT_EQ(hits[2].entity, "io");
    EXPECT_EQ(search_beliefs(four, "code", 0).size(), 0u);
    EXPECT_EQ(search_beliefs(four, "code", 2).size(), 2u);
    EXPECT_TRUE(search_beliefs(four, "the of a", 5).empty());
    EXPECT_TRUE(search_beliefs({}, "cache", 5).empty());
    EXPECT_TRUE(search_beliefs(four, "missing", 5).empty());
    const SearchHit h = search_beliefs(four, "store", 1)[0];
    EXPECT_EQ(h.claim_id, "c-store");
    EXPECT_EQ(h.title, "Store");
    EXPECT_EQ(h.status, "inferred");
    EXPECT_EQ(h.confidence, 0.5);
}

TEST(Search, Excerpts) {
    Tokens q = {"parse"};
    EXPECT_EQ(search_excerpt("", q), "");
    EXPECT_EQ(search_excerpt("# Title\nline one\nline two\nline three", q), "# Title\nline one\nline two");
    EXPECT_EQ(search_excerpt("# Title\nParse here\nb\nc\nd", q), "# Title\nParse here\nb\nc");
    EXPECT_EQ(search_excerpt("a\nb\nc\nparse\r\nd", q), "c\nparse\nd");
    // A carriage return ending the last line, without a line feed, stays.
    EXPECT_EQ(search_excerpt("parse\r\nd\r", q), "parse\nd\r");
    // The line with most tokens wins; the first of equal ones.
    Tokens two = {"parse", "diff", "parse"};
    EXPECT_EQ(search_excerpt("diff\nx\nparse\ny\nparse diff\nz", two), "y\nparse diff\nz");
    EXPECT_EQ(search_excerpt("sparse\nx", q), "sparse\nx");
}

// Words that exercise the tokenizer: case, "_", stop words, digits,
// characters outside ASCII (some of which lower-case into ASCII).
constexpr std::string_view kWords[] = {
    "cache", "Cache", "CACHE", "parse", "parse_diff", "the", "of", "a", "x", "12", "code", "Code_Cache", "\u00e9t\u00e9",
    "\u00c9T\u00c9", "\u212Aey", "key", "\u0130stanbul", "istanbul", "\u03a3\u03a3", "--", "`def", "f()", "\u2014",
    "lib", "_", "__init__", "sparse", "Ke", "ke", "\u00a0", "#",
};

std::string random_text(std::mt19937& rng, size_t words) {
    std::string s;
    std::uniform_int_distribution<size_t> pick(0, std::size(kWords) - 1), sep(0, 5);
    for (size_t i = 0; i < words; ++i) {
        s += kWords[pick(rng)];
        constexpr std::string_view kSeps[] = {" ", "\n", "_", ", ", "\t", ""};
        s += kSeps[sep(rng)];
    }
    return s;
}

TEST(Search, FastSearchMatchesThePlainOne) {
    std::mt19937 rng(26);
    std::uniform_int_distribution<size_t> count(0, 12), length(0, 40);
    for (int round = 0; round < 300; ++round) {
        std::vector<BeliefArtifact> beliefs;
        size_t n = count(rng);
        for (size_t i = 0; i < n; ++i)
            beliefs.push_back(make(random_text(rng, length(rng) % 4), random_text(rng, length(rng) % 6),
                                   random_text(rng, length(rng))));
        // Short queries, and every third a long one with many repeats (its
        // tokens found through the query's table).
        std::string query = random_text(rng, round % 3 == 0 ? 20 + length(rng) : 1 + length(rng) % 4);
        auto fast = search_beliefs(beliefs, query, 5);
        auto plain = reference::search_beliefs(beliefs, query, 5);
        ASSERT_EQ(fast.size(), plain.size()) << query;
        for (size_t i = 0; i < fast.size(); ++i) {
            EXPECT_EQ(fast[i].entity, plain[i].entity) << query;
            EXPECT_EQ(fast[i].score, plain[i].score) << query;
            EXPECT_EQ(fast[i].excerpt, plain[i].excerpt) << query;
        }
    }
}

TEST_F(VaultTest, SearchReadsTheVault) {
    CogOpsEngine engine(vault);
    EXPECT_TRUE(engine.vault_search("cache", 5).empty());
    std::string_view sources[] = {"src/cache.rs:1"};
    engine.write_belief("cache_store", "The cache", "Holds entries.\nEvicts old ones.", 0.9, "verified", sources);
    engine.write_belief("parser", "Parser", "Reads text.", 0.5, "inferred", {});
    auto hits = engine.vault_search("cache", 5);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].entity, "cache_store");
    // Body tokens: cache, holds, entries, evicts, old, ones.
    EXPECT_DOUBLE_EQ(hits[0].score, (3.0 + 2.0 + 1.0 / 6.0) * std::log(2.0));
    EXPECT_EQ(hits[0].excerpt, "# The cache\n\nHolds entries.");
}

}  // namespace
}  // namespace corvane::cogops
