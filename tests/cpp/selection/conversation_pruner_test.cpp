#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "json_testing.h"
#include "selection/conversation_pruner.h"
#include "signals/dedup.h"
#include "signals/entropy.h"

namespace corvane {
namespace {

namespace cp = conversation_pruner;
using R = Resolution;
using Assignments = std::vector<std::pair<uint64_t, Resolution>>;

ConvBlock block(std::string role, uint32_t tokens, std::string content = "x", std::optional<std::string> tool = {}) {
    BlockFields f;
    f.role = std::move(role);
    f.content = std::move(content);
    f.token_count = tokens;
    f.tool_name = std::move(tool);
    return cp::make_block(std::move(f), 0);
}

// Blocks numbered by position, as the host's reader numbers them.
std::vector<ConvBlock> numbered(std::vector<ConvBlock> blocks) {
    for (size_t i = 0; i < blocks.size(); ++i) {
        blocks[i].index = i;
        blocks[i].timestamp = static_cast<double>(i);
    }
    return blocks;
}

std::vector<R> levels(const PruneResult& r) {
    std::vector<R> out;
    for (const auto& [index, level] : r.assignments) out.push_back(level);
    return out;
}

TEST(ConversationPruner, ClassifiesByExactRole) {
    struct Case {
        const char* role;
        const char* content;
        bool tool;
        BlockKind kind;
    } cases[] = {
        {"user", "hi", false, BlockKind::User},
        {"user", "<thinking>", true, BlockKind::User},
        {"system", "", false, BlockKind::System},
        {"tool", "out", false, BlockKind::ToolResult},
        {"tool", "out", true, BlockKind::ToolResult},
        {"function", "out", false, BlockKind::ToolResult},
        {"assistant", "answer", false, BlockKind::Assistant},
        {"assistant", "answer", true, BlockKind::ToolCall},
        {"assistant", "  \n<thinking> plan", true, BlockKind::Thinking},
        {"assistant", "<reasoning>why", false, BlockKind::Thinking},
        {"assistant", "\u3000<thinking>", false, BlockKind::Thinking},  // Unicode white space is trimmed
        {"assistant", "I was <thinking>", false, BlockKind::Assistant},
        {"assistant", "<Thinking>", false, BlockKind::Assistant},
        {"Assistant", "answer", true, BlockKind::Assistant},
        {"User", "hi", false, BlockKind::Assistant},
        {"tool_call", "x", true, BlockKind::Assistant},
        {"tool_result", "x", false, BlockKind::Assistant},
        {"", "", false, BlockKind::Assistant},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cp::classify_block(c.role, c.content, c.tool), c.kind) << c.role << " / " << c.content;
    EXPECT_EQ(block_kind_name(BlockKind::ToolResult), "tool_result");
}

TEST(ConversationPruner, HostFieldsTakeTheirDefaults) {
    ConvBlock empty = cp::make_block({}, 3);
    EXPECT_EQ(empty.index, 3u);
    EXPECT_EQ(empty.timestamp, 3.0);
    EXPECT_EQ(empty.role, "");
    EXPECT_EQ(empty.token_count, 0u);
    EXPECT_FALSE(empty.tool_name);
    EXPECT_EQ(empty.kind, BlockKind::Assistant);
    EXPECT_TRUE(empty.depends_on.empty());

    BlockFields f;
    f.index = 9;
    f.content = "the quick brown fox";
    ConvBlock b = cp::make_block(f, 0);
    EXPECT_EQ(b.timestamp, 9.0);  // the index, not the position
    EXPECT_EQ(b.simhash, dedup::simhash("the quick brown fox"));
    EXPECT_EQ(cp::make_block(f, 0, cp::Fingerprint::Skip).simhash, 0u);
}

std::vector<ConvBlock> read_blocks(std::string_view text) {
    return testing::read_json(text, [](json::Reader& rd) { return cp::read_blocks(rd); });
}

TEST(ConversationPruner, JsonBlocksOfTheWrongTypeTakeDefaults) {
    std::vector<ConvBlock> b = read_blocks(R"([
        {},
        {"index": 7, "role": "assistant", "content": "hi", "token_count": 12, "tool_name": "grep", "timestamp": 2.5},
        {"index": "7", "role": 1, "content": ["x"], "token_count": -1, "tool_name": 3, "timestamp": "1"},
        {"token_count": 3.5, "index": -0, "timestamp": "later"},
        {"token_count": 4294967296, "index": 18446744073709551616, "timestamp": -1e-400},
        {"token_count": true, "index": false, "timestamp": 12, "tool_name": null, "extra": {"a": [1, 2]}},
        {"token_count": 4294967295, "index": 18446744073709551615, "index": 4}
    ])");
    ASSERT_EQ(b.size(), 7u);
    EXPECT_EQ(b[0].index, 0u);
    EXPECT_EQ(b[0].timestamp, 0.0);

    EXPECT_EQ(b[1].index, 7u);
    EXPECT_EQ(b[1].kind, BlockKind::ToolCall);
    EXPECT_EQ(b[1].token_count, 12u);
    EXPECT_EQ(b[1].tool_name, "grep");
    EXPECT_EQ(b[1].timestamp, 2.5);
    EXPECT_EQ(b[1].simhash, dedup::simhash("hi"));

    EXPECT_EQ(b[2].index, 2u);
    EXPECT_EQ(b[2].role, "");
    EXPECT_EQ(b[2].content, "");
    EXPECT_EQ(b[2].token_count, 0u);
    EXPECT_FALSE(b[2].tool_name);
    EXPECT_EQ(b[2].timestamp, 2.0);

    EXPECT_EQ(b[3].token_count, 0u);
    EXPECT_EQ(b[3].index, 0u);  // -0 is the integer 0
    EXPECT_EQ(b[3].timestamp, 0.0);

    EXPECT_EQ(b[4].token_count, 0u);
    EXPECT_EQ(b[4].index, 4u);
    EXPECT_EQ(b[4].timestamp, 0.0);  // underflow reads as zero
    EXPECT_TRUE(std::signbit(b[4].timestamp));

    EXPECT_EQ(b[5].token_count, 1u);
    EXPECT_EQ(b[5].index, 0u);
    EXPECT_EQ(b[5].timestamp, 12.0);
    EXPECT_FALSE(b[5].tool_name);

    EXPECT_EQ(b[6].token_count, UINT32_MAX);
    EXPECT_EQ(b[6].index, 4u);  // the last of a repeated key

    EXPECT_EQ(testing::json_error(R"([{}, 3])", [](json::Reader& rd) { return cp::read_blocks(rd); }),
              "invalid type: integer `3`, expected a block at line 1 column 6");
    EXPECT_EQ(testing::json_error(R"({})", [](json::Reader& rd) { return cp::read_blocks(rd); }),
              "invalid type: map, expected a sequence at line 1 column 1");
}

TEST(ConversationPruner, ScoreAddsKindReuseDependentsAndRecency) {
    ConvBlock user = block("user", 10, "short");
    user.timestamp = 4.0;
    std::vector<size_t> none;
    // 0.25 * 0.95 + 0.25 * 0.5 + 0 + 0.25 * exp(0)
    EXPECT_DOUBLE_EQ(cp::score_block(user, 0, 5, none, 0.5, 4.0, 0.1), 0.2375 + 0.125 + 0.25);
    // Two of four blocks depend on it; two time units old.
    std::vector<size_t> deps = {0, 2};
    EXPECT_DOUBLE_EQ(cp::score_block(user, 1, 4, deps, 0.0, 6.0, 0.5),
                     0.2375 + 0.2 * 0.5 + 0.25 * std::exp(-1.0));
    // A position beyond the map has no dependents; a block from the future is not older than now.
    EXPECT_DOUBLE_EQ(cp::score_block(user, 7, 4, deps, 0.0, 1.0, 0.5), 0.2375 + 0.25);
    // Clamped to [0, 1]: a negative decay rate lifts old blocks, a noisy
    // old thinking block falls below 0.
    ConvBlock system = block("system", 1, "s");
    EXPECT_EQ(cp::score_block(system, 0, 1, std::vector<size_t>{5}, 1.0, 10.0, -1.0), 1.0);
    std::string noisy(400, 'a');
    for (int c = 1; c < 256; ++c) noisy += static_cast<char>(c);
    ConvBlock thinking = block("assistant", 1, "<thinking>" + noisy);
    EXPECT_EQ(cp::score_block(thinking, 0, 1, none, 0.0, 1e6, 1.0), 0.0);
    // A not-a-number timestamp counts as no age.
    user.timestamp = std::nan("");
    EXPECT_DOUBLE_EQ(cp::score_block(user, 0, 5, none, 0.5, 4.0, 0.1), 0.2375 + 0.125 + 0.25);
}

TEST(ConversationPruner, RecencyNeverMakesTheScoreNaN) {
    // The recency term is 1 when the rate is 0 or not finite and an age that
    // is not finite counts as 0; otherwise exp(-rate * age), held to [0, 1]
    // with the rest of the score.
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    struct Case {
        const char* what;
        double timestamp, now, lambda, recency;
    } cases[] = {
        {"rate NaN", 2.0, 4.0, nan, 1.0},
        {"rate infinite", 2.0, 4.0, inf, 1.0},
        {"rate minus infinity", 2.0, 4.0, -inf, 1.0},
        {"rate 0, infinite age (-0 * inf)", -inf, 4.0, 0.0, 1.0},
        {"infinite age", -inf, 4.0, 0.5, 1.0},
        {"infinite now and timestamp", inf, inf, 0.5, 1.0},
        {"rate and age overflow to no recency", 0.0, 10.0, 1e308, 0.0},
        {"plain", 2.0, 4.0, 0.5, std::exp(-1.0)},
    };
    for (const Case& c : cases) {
        ConvBlock user = block("user", 10, "short");
        user.timestamp = c.timestamp;
        double score = cp::score_block(user, 0, 5, {}, 0.5, c.now, c.lambda);
        EXPECT_DOUBLE_EQ(score, 0.2375 + 0.125 + 0.25 * c.recency) << c.what;
    }
    // A negative rate that overflows lifts the score to its cap, not past it.
    ConvBlock user = block("user", 10, "short");
    EXPECT_EQ(cp::score_block(user, 0, 5, {}, 0.5, 10.0, -1e308), 1.0);

    // Over budget with a NaN rate or infinite times, blocks are still
    // compressed and the information lost is a number.
    for (double lambda : {nan, 0.0}) {
        std::vector<ConvBlock> blocks =
            numbered({block("user", 10, "find it"), block("tool", 500, "a b c d"), block("assistant", 300, "done")});
        blocks[1].timestamp = -inf;
        blocks[2].timestamp = inf;
        PruneResult r = cp::prune_conversation(blocks, 200, 0, lambda);
        EXPECT_GT(r.blocks_compressed, 0u) << lambda;
        EXPECT_LT(r.total_tokens_after, r.total_tokens_before) << lambda;
        EXPECT_TRUE(std::isfinite(r.info_loss)) << lambda;
    }
}

TEST(ConversationPruner, NoisyBytesArePenalised) {
    auto score_of = [](std::string content) {
        ConvBlock b = block("assistant", 10, std::move(content));
        return cp::score_block(b, 0, 1, {}, 0.5, 0.0, 0.0);
    };
    double plain = 0.15 + 0.125 + 0.25;
    // One dominant byte among many rare ones: Shannon entropy well above the collision entropy.
    std::string noisy(400, 'a');
    for (int c = 1; c < 256; ++c) noisy += static_cast<char>(c);
    double t = entropy::entropy_divergence(noisy);
    ASSERT_GT(t, 1.5);
    EXPECT_DOUBLE_EQ(score_of(noisy), plain - std::min(t - 1.5, 1.0) * 0.15);

    EXPECT_DOUBLE_EQ(score_of(noisy.substr(noisy.size() - 40)), plain);  // 40 bytes: too short to judge
    EXPECT_DOUBLE_EQ(score_of(std::string(500, 'z')), plain);  // H1 = H2 = 0
}

TEST(ConversationPruner, ReuseLooksAtWordPairsOfLaterBlocks) {
    std::vector<ConvBlock> blocks = {
        block("user", 1, "alpha beta gamma"),        // both pairs come back later
        block("user", 1, "alpha beta delta"),        // one of two pairs
        block("user", 1, "lonely"),                  // no pairs, later blocks have some
        block("user", 1, "Alpha beta, gamma"),       // case and punctuation tell words apart
        block("user", 1, "x alpha  beta\tgamma y"),  // the last block holds pairs only for earlier ones
    };
    std::vector<double> reuse = cp::reuse_scores(blocks);
    EXPECT_EQ(reuse, (std::vector<double>{1.0, 0.5, 0.0, 0.0, 0.5}));
    EXPECT_EQ(cp::reference::reuse_scores(blocks), reuse);
    // Trailing blocks with nothing after them are neutral.
    EXPECT_EQ(cp::reuse_scores(std::vector<ConvBlock>{block("user", 1, "one"), block("user", 1, "")}),
              (std::vector<double>{0.5, 0.5}));
}

TEST(ConversationPruner, ReuseMatchesThePlainVersion) {
    std::mt19937 rng(7);
    const char* vocabulary[] = {"a", "b", "c", "def", "\u00e9t\u00e9", "x.y", "(", ")", "\u00a0", "\n", " "};
    for (int round = 0; round < 50; ++round) {
        std::vector<ConvBlock> blocks;
        for (int k = rng() % 30; k > 0; --k) {
            std::string content;
            for (int w = rng() % 12; w > 0; --w) content += vocabulary[rng() % std::size(vocabulary)];
            blocks.push_back(block("assistant", 1, content));
        }
        EXPECT_EQ(cp::reuse_scores(blocks), cp::reference::reuse_scores(blocks));
    }
}

TEST(ConversationPruner, EmptyAndFittingTranscripts) {
    PruneResult empty = cp::prune_conversation({}, 100, 2, 0.1);
    EXPECT_EQ(cp::prune_result_json(empty),
              R"({"assignments":[],"total_tokens_after":0,"total_tokens_before":0,"blocks_compressed":0,)"
              R"("info_loss":0.0,"method":"empty"})");

    std::vector<ConvBlock> blocks = numbered({block("user", 30), block("assistant", 70)});
    blocks[1].index = 41;
    PruneResult fits = cp::prune_conversation(blocks, 100, 0, 0.1);
    EXPECT_EQ(cp::prune_result_json(fits),
              R"({"assignments":[[0,"Verbatim"],[41,"Verbatim"]],"total_tokens_after":100,)"
              R"("total_tokens_before":100,"blocks_compressed":0,"info_loss":0.0,"method":"fits"})");
}

TEST(ConversationPruner, TotalsSaturate) {
    std::vector<ConvBlock> blocks = numbered({block("user", UINT32_MAX), block("system", 5)});
    PruneResult r = cp::prune_conversation(blocks, UINT32_MAX, 0, 0.1);
    EXPECT_EQ(r.method, "fits");
    EXPECT_EQ(r.total_tokens_before, UINT32_MAX);
}

TEST(ConversationPruner, ProtectedKindsStayVerbatim) {
    std::vector<ConvBlock> blocks = numbered({block("system", 500), block("user", 400), block("user", 300)});
    PruneResult r = cp::prune_conversation(blocks, 10, 0, 0.1);
    EXPECT_EQ(r.method, "kkt_multichoice_dag");
    EXPECT_EQ(levels(r), (std::vector<R>{R::Verbatim, R::Verbatim, R::Verbatim}));
    EXPECT_EQ(r.blocks_compressed, 0u);
    EXPECT_EQ(r.total_tokens_after, 1200u);
    EXPECT_EQ(r.total_tokens_before, 1200u);
    EXPECT_EQ(r.info_loss, 0.0);
}

TEST(ConversationPruner, OneTokenBlocksAreNeverCompressed) {
    std::vector<ConvBlock> blocks = numbered({block("assistant", 1), block("assistant", 1), block("assistant", 1),
                                              block("assistant", 1), block("assistant", 1)});
    // Saving 2 tokens is within reach of 4.95 in theory, but no resolution saves a whole token.
    PruneResult r = cp::prune_conversation(blocks, 3, 0, 0.1);
    EXPECT_EQ(r.method, "kkt_multichoice_dag");
    EXPECT_EQ(r.blocks_compressed, 0u);
    EXPECT_EQ(r.total_tokens_after, 5u);
}

TEST(ConversationPruner, InfeasibleBudgetFingerprintsAllButTheRecent) {
    std::vector<ConvBlock> blocks = numbered({block("user", 100), block("assistant", 400), block("tool", 400),
                                              block("assistant", 400), block("assistant", 400)});
    PruneResult r = cp::prune_conversation(blocks, 10, 2, 0.1);
    EXPECT_EQ(levels(r), (std::vector<R>{R::Verbatim, R::Fingerprint, R::Fingerprint, R::Skeleton, R::Skeleton}));
    EXPECT_EQ(r.blocks_compressed, 4u);
    EXPECT_EQ(r.total_tokens_after, 100u + 4 + 4 + 120 + 120);
    EXPECT_EQ(r.total_tokens_before, 1700u);
}

TEST(ConversationPruner, RecentThinkingKeepsItsFingerprint) {
    std::vector<ConvBlock> blocks = numbered({block("user", 10), block("assistant", 500),
                                              block("assistant", 500, "<thinking> step by step")});
    PruneResult r = cp::prune_conversation(blocks, 5, 2, 0.1);
    EXPECT_EQ(levels(r), (std::vector<R>{R::Verbatim, R::Skeleton, R::Fingerprint}));
}

TEST(ConversationPruner, ThePriceDecidesHowDeep) {
    // One 200-token assistant turn: saving up to 140 tokens takes Skeleton,
    // up to 184 Digest, up to 198 Fingerprint; beyond, nothing is feasible
    // but Fingerprint everywhere.
    struct Case {
        uint32_t budget;
        R level;
        uint32_t after;
    } cases[] = {{199, R::Skeleton, 60}, {60, R::Skeleton, 60},    {59, R::Digest, 16},     {16, R::Digest, 16},
                 {15, R::Fingerprint, 2}, {2, R::Fingerprint, 2}, {1, R::Fingerprint, 2}, {0, R::Fingerprint, 2}};
    for (const Case& c : cases) {
        PruneResult r = cp::prune_conversation(numbered({block("assistant", 200)}), c.budget, 0, 0.0);
        EXPECT_EQ(levels(r), std::vector<R>{c.level}) << c.budget;
        EXPECT_EQ(r.total_tokens_after, c.after) << c.budget;
        double score = cp::score_block(numbered({block("assistant", 200)})[0], 0, 1, {}, 0.5, 0.0, 0.0);
        EXPECT_DOUBLE_EQ(r.info_loss, score * (1.0 - information_kept(c.level))) << c.budget;
    }
}

TEST(ConversationPruner, DependentsAreAtLeastAsCompressed) {
    // The tool call goes to Digest: its result and the answer that reads the
    // result follow it; user turns stay verbatim.
    std::vector<ConvBlock> blocks = numbered({
        block("user", 10, "find the bug"),
        block("assistant", 1000, "calling grep", "grep"),
        block("tool", 20, "result line"),
        block("assistant", 30, "the answer"),
        block("user", 10, "thanks"),
    });
    PruneResult r = cp::prune_conversation(blocks, 200, 0, 0.1);
    std::vector<R> l = levels(r);
    EXPECT_EQ(l[1], R::Digest);
    EXPECT_GE(l[2], R::Digest);
    EXPECT_GE(l[3], l[2]);
    EXPECT_EQ(l[0], R::Verbatim);
    EXPECT_EQ(l[4], R::Verbatim);

    // With the last three blocks recent, the carried Digest levels drop to Skeleton.
    PruneResult recent = cp::prune_conversation(blocks, 200, 3, 0.1);
    EXPECT_EQ(levels(recent)[2], R::Skeleton);
    EXPECT_EQ(levels(recent)[3], R::Skeleton);
}

TEST(ConversationPruner, GivenDependenciesCarryResolutions) {
    // Block 2 lists block 1 (a long tool result that must be compressed):
    // an unprotected block is carried along, a user or system block stays
    // verbatim. A position beyond the list is ignored.
    for (const char* role : {"tool", "user", "system"}) {
        std::vector<ConvBlock> blocks =
            numbered({block("user", 5), block("tool", 1000), block(role, 5), block("system", 5)});
        blocks[2].depends_on = {1, 1, 99};
        PruneResult r = cp::prune_conversation(blocks, 100, 0, 0.1);
        std::vector<R> l = levels(r);
        EXPECT_NE(l[1], R::Verbatim) << role;
        if (std::string_view(role) == "tool")
            EXPECT_GE(l[2], l[1]);
        else
            EXPECT_EQ(l[2], R::Verbatim) << role;
        EXPECT_EQ(l[3], R::Verbatim) << role;
    }
}

}  // namespace
}  // namespace corvane
