/*
 * Tests how the conversation pruner renders one block at each resolution, and how it picks a
 * resolution per block from utilisation and age. The helpers build a block through make_block, so
 * its kind and simhash are set as the pruner sets them, and then hand it to compress_block. The
 * threshold tests keep only the resolutions and compare them position by position. A last test
 * checks the JSON form of the (index, resolution) pairs.
 */
#include <gtest/gtest.h>

#include "selection/conversation_pruner.h"
#include "signals/dedup.h"

namespace corvane {
namespace {

namespace cp = conversation_pruner;
using R = Resolution;

// Passes 0 as make_block's second argument, so every block built here carries the same index
// unless a test overwrites it.
ConvBlock block(std::string role, std::string content, std::optional<std::string> tool = {}) {
    BlockFields f;
    f.role = std::move(role);
    f.content = std::move(content);
    f.tool_name = std::move(tool);
    return cp::make_block(std::move(f), 0);
}

// Builds a block and renders it in one call, for the table of cases below.
std::string render(std::string role, std::string content, R r, std::optional<std::string> tool = {}) {
    return cp::compress_block(block(std::move(role), std::move(content), std::move(tool)), r);
}

// Skeleton cuts count characters, not bytes: 301 'a' plus "é" keeps 300 'a', and 299 'a' plus "éé"
// keeps the first "é" whole. A tool result of four lines keeps the first two and the last and
// notes 1 omitted line, while three lines stay whole. In the reasoning digest the em space splits
// words, so "<thinking>", "a", "b", "c" and "d" count as 5.
TEST(BlockRender, EveryTemplate) {
    std::string hundred(100, 'u');
    struct Case {
        const char* role;
        std::string content;
        R resolution;
        std::optional<std::string> tool;
        std::string expected;
    } cases[] = {
        {"tool", "", R::Verbatim, {}, ""},
        {"tool", "", R::Digest, {}, "[empty tool_result]"},
        {"user", "", R::Fingerprint, {}, "[empty user]"},
        {"assistant", "", R::Skeleton, "t", "[empty tool_call]"},
        // Assistant skeletons: two sentences, a gap, the last one.
        {"assistant", "Alpha one. Beta two. Gamma three. Delta four", R::Skeleton, {},
         "Alpha one. Beta two. [...] Delta four"},
        {"assistant", "Alpha one.\nBeta two\n  Gamma three.  Delta four.\n", R::Skeleton, {},
         "Alpha one. Beta two. [...] Delta four"},
        {"assistant", "Alpha one. Beta two. Gamma three.", R::Skeleton, {}, "Alpha one. Beta two. Gamma three."},
        {"assistant", "Ok. Yes. Fine. Done.", R::Skeleton, {}, "Ok. Yes. Fine. Done."},
        {"assistant", std::string(301, 'a') + "\u00e9", R::Skeleton, {}, std::string(300, 'a')},
        {"assistant", std::string(299, 'a') + "\u00e9\u00e9", R::Skeleton, {}, std::string(299, 'a') + "\u00e9"},
        {"assistant", "run it", R::Skeleton, "bash", "[Tool call: bash]"},
        {"assistant", "run it", R::Digest, "bash", "[Called bash]"},
        {"tool", "1\n2\n3\n4", R::Skeleton, {}, "1\n2\n  ... [1 lines omitted]\n4"},
        {"tool", "a\r\nb\r\nc\r\nd\r\ne\r\n", R::Skeleton, {}, "a\nb\n  ... [2 lines omitted]\ne"},
        {"tool", "1\n2\n3", R::Skeleton, {}, "1\n2\n3"},
        {"tool", "one two\nthree\n\n", R::Digest, {}, "[tool result: 3 lines, 3 words]"},
        {"function", "x", R::Digest, "grep", "[grep result: 1 lines, 1 words]"},
        {"assistant", "<thinking>\nmiddle\nend", R::Skeleton, {}, "<thinking>\n  [... 1 lines of reasoning]\nend"},
        {"assistant", "<thinking> a\nb", R::Skeleton, {}, "<thinking> a\nb"},
        {"assistant", "<thinking> a b\u2003c\nd", R::Digest, {}, "[Reasoning: 5 words]"},
        {"user", "x\ny\nz\nw", R::Skeleton, {}, "x\ny\nz\nw"},
        {"system", "s. t. u. v. w.", R::Skeleton, {}, "s. t. u. v. w."},
        {"user", hundred + "\nsecond", R::Digest, {}, "[user: " + hundred.substr(0, 60) + "...]"},
        {"assistant", "short answer\nmore", R::Digest, {}, "[assistant: short answer...]"},
        {"system", "\nafter an empty first line", R::Digest, {}, "[system: ...]"},
        {"user", " \t ", R::Fingerprint, {}, "[user:0000000000000000]"},
    };
    // Role and content are streamed so a failing case can be told apart from the others.
    for (const Case& c : cases)
        EXPECT_EQ(render(c.role, c.content, c.resolution, c.tool), c.expected) << c.role << ": " << c.content;
}

// The block from make_block already carries its content's simhash. Setting b.simhash to 0xab
// changes the output, so compress_block prints the stored field as 16 lowercase hex digits and
// does not hash the content again.
TEST(BlockRender, FingerprintShowsTheSimhash) {
    ConvBlock b = block("tool", "the quick brown fox");
    // Sixteen hex digits plus the terminating null.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(dedup::simhash(b.content)));
    EXPECT_EQ(cp::compress_block(b, R::Fingerprint), std::string("[tool_result:") + hex + "]");
    b.simhash = 0xab;
    EXPECT_EQ(cp::compress_block(b, R::Fingerprint), "[tool_result:00000000000000ab]");
}

TEST(BlockRender, ToolCallsWithoutAToolName) {
    // An assistant block only becomes a tool call with a tool name, but a
    // block built by hand may be one without.
    ConvBlock b = block("assistant", "run");
    // With no tool name, the skeleton falls back to "unknown_tool" and the digest to "tool".
    b.kind = BlockKind::ToolCall;
    EXPECT_EQ(cp::compress_block(b, R::Skeleton), "[Tool call: unknown_tool]");
    EXPECT_EQ(cp::compress_block(b, R::Digest), "[Called tool]");
}

// Drops the indices and keeps the resolutions in the order progressive_thresholds returns them.
std::vector<R> thresholds(const std::vector<ConvBlock>& blocks, size_t cutoff, double u) {
    std::vector<R> out;
    for (const auto& [index, r] : cp::progressive_thresholds(blocks, cutoff, u)) out.push_back(r);
    return out;
}

TEST(BlockRender, ThresholdsByUtilisationAndAge) {
    // Kinds in order user, system, assistant, tool call, tool result, thinking;
    // the first six are old (cutoff 6), the second six are not.
    std::vector<ConvBlock> kinds = {block("user", "u"), block("system", "s"), block("assistant", "a"),
                                    block("assistant", "c", "t"), block("tool", "r"),
                                    block("assistant", "<thinking>")};
    // Every block carries index 0, so old and recent can differ only by position in the list:
    // positions below the cutoff count as old.
    std::vector<ConvBlock> blocks = kinds;
    blocks.insert(blocks.end(), kinds.begin(), kinds.end());
    // Reading the table: user and system stay verbatim throughout, and recent blocks never go past
    // skeleton, skeleton, digest. Old blocks go further: the tool call turns to digest at 0.85,
    // the tool result to fingerprint at 0.9, and the plain assistant block to skeleton at 0.95.
    const R V = R::Verbatim, S = R::Skeleton, D = R::Digest, F = R::Fingerprint;
    struct Case {
        double u;
        std::vector<R> old, recent;
    } cases[] = {
        {0.69, {V, V, V, V, V, V}, {V, V, V, V, V, V}},
        {0.7, {V, V, V, V, S, V}, {V, V, V, V, S, V}},
        {0.75, {V, V, V, S, S, V}, {V, V, V, S, S, V}},
        {0.8, {V, V, V, S, S, D}, {V, V, V, S, S, D}},
        {0.85, {V, V, V, D, S, D}, {V, V, V, S, S, D}},
        {0.9, {V, V, V, D, F, D}, {V, V, V, S, S, D}},
        {0.95, {V, V, S, D, F, D}, {V, V, V, S, S, D}},
        {1.0, {V, V, S, D, F, D}, {V, V, V, S, S, D}},
    };
    for (const Case& c : cases) {
        // The expected list is the six old resolutions followed by the six recent ones, matching
        // the order of blocks.
        std::vector<R> expected = c.old;
        expected.insert(expected.end(), c.recent.begin(), c.recent.end());
        EXPECT_EQ(thresholds(blocks, 6, c.u), expected) << c.u;
    }
    // No block is old with a cutoff of 0.
    EXPECT_EQ(thresholds(kinds, 0, 1.0), (std::vector<R>{V, V, V, S, S, D}));
}

// Indices are carried over as set and written as JSON strings, so UINT64_MAX appears in full. With
// cutoff 1, the tool result at position 0 is old and at 0.9 becomes a fingerprint. An empty list
// writes "[]".
TEST(BlockRender, ThresholdsKeepIndicesAndWriteThemAsStrings) {
    std::vector<ConvBlock> blocks = {block("tool", "r"), block("user", "u")};
    blocks[0].index = 7;
    blocks[1].index = UINT64_MAX;
    auto pairs = cp::progressive_thresholds(blocks, 1, 0.9);
    EXPECT_EQ(cp::thresholds_json(pairs),
              R"([{"index":"7","resolution":"fingerprint"},{"index":"18446744073709551615","resolution":"verbatim"}])");
    EXPECT_EQ(cp::thresholds_json({}), "[]");
}

}  // namespace
}  // namespace corvane
