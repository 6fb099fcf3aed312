/*
 * Tests the semantic deduplication: the similarity score between two texts, and the walk that
 * visits fragment positions in a given order and keeps or drops each one against a threshold. Each
 * walk case goes through expect_both, so the indexed function and the reference walk must give the
 * same kept positions, removed count and tokens saved. Two random generators then build fragments
 * near the decision boundary, and the two walks are compared at many thresholds.
 */
#include "code_analysis/semantic_dedup.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace corvane::semantic_dedup {
namespace {

// Every fragment gets the same id and source path, so only content and token count differ; the
// vector index is what order entries refer to.
std::vector<ContextFragment> fragments_of(std::initializer_list<std::pair<const char*, uint32_t>> items) {
    std::vector<ContextFragment> out;
    for (const auto& [content, tokens] : items) out.push_back(fragment::make("id", content, tokens, "a.py"));
    return out;
}

// One walk's result: kept positions in walk order, the number of removed positions, and tokens
// saved as a uint32_t that wraps (see TokensSavedWrapAround).
struct Expected {
    std::vector<size_t> kept;
    size_t removed;
    uint32_t tokens_saved;
};

void expect_both(const std::vector<ContextFragment>& fragments, const std::vector<size_t>& order,
                 std::optional<double> threshold, const Expected& want) {
    // The indexed walk runs first, then the reference; the streamed label names the one that
    // disagreed.
    for (bool plain : {false, true}) {
        DedupStats got = plain ? reference::semantic_deduplicate_with_stats(fragments, order, threshold)
                               : semantic_deduplicate_with_stats(fragments, order, threshold);
        EXPECT_EQ(got.kept, want.kept) << (plain ? "plain" : "indexed");
        EXPECT_EQ(got.removed, want.removed) << (plain ? "plain" : "indexed");
        EXPECT_EQ(got.tokens_saved, want.tokens_saved) << (plain ? "plain" : "indexed");
    }
}

// The expected values fit half the Jaccard ratio of three-word windows plus half that of
// identifier sets, e.g. {abc,bcd} vs {abc,bce} shares 1 of 3 windows for 0.5 × 1/3, and single
// letters count as no identifier.
TEST(SemanticSimilarity, WordWindowsAndIdentifiers) {
    struct Case {
        const char* x;
        const char* y;
        double similarity;
    } cases[] = {
        {"let total = price * count", "let total = price * count", 1.0},
        {"alpha beta", "alpha beta", 0.5},                            // fewer than 3 words: identifiers only
        {"+ - * /", "+ - * /", 0.5},                                   // no identifiers: words only
        {"a b c d", "a b c e", 0.5 * (1.0 / 3.0)},                     // windows {abc, bcd} vs {abc, bce}
        {"one two three", "One two three", 0.5 * (2.0 / 4.0)},         // case kept: 2 of 4 identifiers
        {"x  y\tz\nw", "x y z w", 0.5},                                // split at any white space; no identifiers
        {"", "", 0.0},
        {"foo(bar) baz", "foo bar baz", 0.5},                          // words differ, identifiers equal
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(similarity(c.x, c.y), c.similarity) << c.x << " | " << c.y;
}

// The expectations fit keeping a position while one minus its best similarity to an already kept
// fragment is at least the threshold; identical texts have distance 0.
TEST(SemanticDedup, Walks) {
    const auto same = fragments_of({{"return compute_total(order, tax)", 5}, {"return compute_total(order, tax)", 7}});
    expect_both(same, {}, std::nullopt, {{}, 0, 0});
    expect_both(same, {1}, std::nullopt, {{1}, 0, 0});
    // The duplicate at position 1 is dropped and its 7 tokens are saved; reversing the order saves
    // fragment 0's 5 instead.
    expect_both(same, {0, 1}, std::nullopt, {{0}, 1, 7});
    expect_both(same, {1, 0}, std::nullopt, {{1}, 1, 5});
    // A threshold of 0 or below keeps even identical texts, since distance 0 is never below it.
    expect_both(same, {0, 1}, 0.0, {{0, 1}, 0, 0});
    expect_both(same, {0, 1}, -1.0, {{0, 1}, 0, 0});
    expect_both(same, {0, 1}, 1.5, {{0}, 1, 7});
    // NaN behaves like 1.5 here: the identical second fragment is removed.
    expect_both(same, {0, 1}, std::numeric_limits<double>::quiet_NaN(), {{0}, 1, 7});

    const auto short_texts = fragments_of({{"alpha beta", 3}, {"alpha beta", 4}});
    // Identical two-word texts score only 0.5 (identifiers alone), so the default threshold keeps
    // both.
    expect_both(short_texts, {0, 1}, std::nullopt, {{0, 1}, 0, 0});

    const auto distinct = fragments_of({{"class Parser reads tokens", 1}, {"def render(view) draws pixels", 2},
                                        {"SELECT name FROM users WHERE id", 3}});
    expect_both(distinct, {2, 0, 1}, std::nullopt, {{2, 0, 1}, 0, 0});
    expect_both(distinct, {2, 0, 1}, 1.0, {{2, 0, 1}, 0, 0});  // nothing shared: 1 - 0 >= 1
}

TEST(SemanticDedup, OnlyKeptFragmentsServeAsReferences) {
    // b is dropped against a; c resembles b only and is kept.
    const auto f = fragments_of({{"w1 w2 w3 w4 w5 w6 w7 w8", 1},
                                 {"w1 w2 w3 w4 w5 w6 w7 w8 v1 v2 v3 v4", 2},
                                 {"w3 w4 w5 w6 w7 w8 v1 v2 v3 v4 u1 u2", 4}});
    // These asserts pin the fixture so threshold 0.5 separates the pairs: b lies within it of a, c
    // only of b.
    ASSERT_GT(similarity(f[1].content, f[0].content), 0.5);
    ASSERT_GT(similarity(f[2].content, f[1].content), 0.5);
    ASSERT_LT(similarity(f[2].content, f[0].content), 0.5);
    // c is compared with a alone because b was dropped, so c stays; the 2 saved tokens are b's.
    expect_both(f, {0, 1, 2}, 0.5, {{0, 2}, 1, 2});
}

TEST(SemanticDedup, RepeatedPositions) {
    const auto f = fragments_of({{"return compute_total(order, tax)", 5}, {"x", 9}, {"+ - * /", 2}});
    // A kept position seen again is removed but saves nothing; "x" (no
    // feature at all) is kept every time it comes; "+ - * /" meets itself
    // at similarity 0.5, kept again under 0.3.
    expect_both(f, {0, 0, 1, 1, 2, 2}, std::nullopt, {{0, 1, 1, 2, 2}, 1, 0});
    // At 0.6 both repeats go: the repeated 0 at distance 0, the repeated 2 at distance 0.5;
    // repeats of kept positions save 0 tokens.
    expect_both(f, {0, 0, 2, 2}, 0.6, {{0, 2}, 2, 0});
}

TEST(SemanticDedup, TokensSavedWrapAround) {
    const auto f = fragments_of({{"return compute_total(order, tax)", 1},
                                 {"return compute_total(order, tax)", 0xFFFFFFF0u},
                                 {"return compute_total(order, tax)", 0x20u}});
    // Dropping 0xFFFFFFF0 and 0x20 sums to 0x100000010, which wraps to 0x10 in uint32_t.
    expect_both(f, {0, 1, 2}, std::nullopt, {{0}, 2, 0x10u});
}

// Texts built from a small vocabulary with shared passages, so that many
// pairs are near the decision boundary.
std::vector<ContextFragment> random_fragments(std::mt19937_64& rng, size_t n) {
    // "value" is listed twice, so it is drawn twice as often; entries without identifiers, like
    // "(" and "+", also appear.
    const char* vocab[] = {"def", "return", "self", "value", "value", "total", "x", "y", "(", ")", "=", "+",
                           "count", "items", "for", "in", "if", "None", "print(value)", "a.b", "_k"};
    std::vector<std::string> passages;
    for (int p = 0; p < 6; ++p) {
        std::string text;
        // Each passage has 3 to 14 entries; about one separator in five is a line break,
        // exercising white-space splitting.
        for (size_t k = 0, m = 3 + rng() % 12; k < m; ++k) {
            text += vocab[rng() % std::size(vocab)];
            text += rng() % 5 == 0 ? "\n" : " ";
        }
        passages.push_back(text);
    }
    std::vector<ContextFragment> out;
    for (size_t i = 0; i < n; ++i) {
        std::string text;
        // A fragment joins 0 to 3 pieces, so empty content occurs.
        for (size_t k = 0, m = rng() % 4; k < m; ++k) {
            if (rng() % 3 == 0) {
                text += vocab[rng() % std::size(vocab)];
                text += " ";
            } else {
                text += passages[rng() % passages.size()];
            }
        }
        out.push_back(fragment::make("id", text, static_cast<uint32_t>(rng() % 100), "a.py"));
    }
    return out;
}

// Overlapping windows of one long sequence of distinct words, some replaced
// by words of a small shared pool: overlaps of every size, with features
// held by many fragments besides the pairs that meet.
std::vector<ContextFragment> window_fragments(std::mt19937_64& rng, size_t n) {
    std::vector<ContextFragment> out;
    for (size_t i = 0; i < n; ++i) {
        // Words w<k> are positions in one shared sequence, so overlapping windows share words; p0
        // to p7 spread features across many fragments.
        size_t start = rng() % 60, length = 3 + rng() % 25;
        std::string text;
        for (size_t k = start; k < start + length; ++k) {
            bool pooled = rng() % 6 == 0;
            text += pooled ? 'p' : 'w';
            text += std::to_string(pooled ? rng() % 8 : k);
            text += ' ';
        }
        out.push_back(fragment::make("id", text, static_cast<uint32_t>(rng() % 100), "a.py"));
    }
    return out;
}

TEST(SemanticDedup, AgreesWithThePlainWalk) {
    // A fixed seed keeps every round reproducible.
    std::mt19937_64 rng(3);
    const double thresholds[] = {0.01, 0.1, 0.2, 0.3, 0.4, 0.45, 0.5, 0.55, 0.6, 0.75, 0.9, 0.99, 1.0};
    size_t removed_somewhere = 0, kept_somewhere = 0;
    for (int round = 0; round < 120; ++round) {
        std::vector<ContextFragment> f =
            round % 2 == 0 ? random_fragments(rng, 1 + rng() % 40) : window_fragments(rng, 1 + rng() % 60);
        std::vector<size_t> order;
        // Order may be empty or repeat positions; f always holds at least one fragment, so the
        // modulus is defined.
        for (size_t k = 0, m = rng() % 70; k < m; ++k) order.push_back(rng() % f.size());
        for (double t : thresholds) {
            DedupStats plain = reference::semantic_deduplicate_with_stats(f, order, t);
            DedupStats fast = semantic_deduplicate_with_stats(f, order, t);
            ASSERT_EQ(fast.kept, plain.kept) << "round " << round << " threshold " << t;
            ASSERT_EQ(fast.removed, plain.removed);
            ASSERT_EQ(fast.tokens_saved, plain.tokens_saved);
            removed_somewhere += plain.removed;
            kept_somewhere += plain.kept.size();
        }
    }
    // Both totals must be large, so agreement is checked on runs that actually drop and keep
    // fragments.
    EXPECT_GT(removed_somewhere, 1000u);
    EXPECT_GT(kept_somewhere, 1000u);
}

}  // namespace
}  // namespace corvane::semantic_dedup
