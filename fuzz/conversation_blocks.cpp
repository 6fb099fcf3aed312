// Conversation blocks as the host gives them, read from JSON with the same
// rules as the host's dicts (every key optional, a value of the wrong type
// taking its default), read as bytes and as text alike; then pruned at
// several budgets, graded by the thresholds and rendered at every
// resolution.
//
// Pruning: one assignment per block with the block's index; "empty", "fits"
// (all verbatim) or the bisection; user and system blocks stay verbatim; a
// block is at least as compressed as each block it depends on, unless the
// recent-block step set it to Skeleton; recent non-reasoning blocks are never
// Digest or Fingerprint; totals agree with the levels; the JSON reads back.
// Rendering: verbatim is the content, other texts are valid UTF-8 and the
// fingerprint has its fixed form. The word-pair reuse agrees with its plain
// version.
//
// Input: a JSON array of block objects.
#include <cinttypes>
#include <cmath>

#include "fuzz_support.h"
#include "selection/conversation_pruner.h"

namespace {

using namespace corvane;
namespace cp = conversation_pruner;

std::vector<ConvBlock> read(json::Reader& rd) { return cp::read_blocks(rd); }

int rank(Resolution r) { return static_cast<int>(r); }

// The implicit dependencies of each block (positions of earlier blocks).
std::vector<std::vector<size_t>> implicit_dependencies(const std::vector<ConvBlock>& blocks) {
    std::vector<std::vector<size_t>> deps(blocks.size());
    std::optional<size_t> user, call, result;
    for (size_t i = 0; i < blocks.size(); ++i) {
        auto add = [&](std::optional<size_t> p) {
            if (p) deps[i].push_back(*p);
        };
        switch (blocks[i].kind) {
            case BlockKind::User: user = i; break;
            case BlockKind::Assistant:
                add(result);
                add(user);
                break;
            case BlockKind::ToolCall:
                add(user);
                call = i;
                break;
            case BlockKind::ToolResult:
                add(call);
                result = i;
                break;
            case BlockKind::Thinking: add(user); break;
            case BlockKind::System: break;
        }
    }
    return deps;
}

void check_prune(const std::vector<ConvBlock>& blocks, uint32_t budget, size_t protect_last, std::string_view input) {
    PruneResult r = cp::prune_conversation(blocks, budget, protect_last, 0.1);
    size_t n = blocks.size();
    uint64_t total = 0;
    for (const ConvBlock& b : blocks) total += b.token_count;
    uint32_t saturated = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));

    FUZZ_CHECK(r.assignments.size() == n, input);
    for (size_t i = 0; i < n; ++i) FUZZ_CHECK(r.assignments[i].first == blocks[i].index, input);
    FUZZ_CHECK(r.total_tokens_before == saturated, input);
    FUZZ_CHECK(std::isfinite(r.info_loss) && r.info_loss >= 0.0, input);
    std::string json = cp::prune_result_json(r);
    FUZZ_CHECK(text::is_valid_utf8(json), json);
    {
        json::Reader rd(json, true);
        rd.skip_value();
        rd.finish();
    }
    if (n == 0) {
        FUZZ_CHECK(r.method == "empty" && r.total_tokens_after == 0 && r.info_loss == 0.0, input);
        return;
    }
    if (saturated <= budget) {
        FUZZ_CHECK(r.method == "fits" && r.blocks_compressed == 0 && r.total_tokens_after == saturated, input);
        for (const auto& a : r.assignments) FUZZ_CHECK(a.second == Resolution::Verbatim, input);
        return;
    }
    FUZZ_CHECK(r.method == "kkt_multichoice_dag", input);

    std::vector<std::vector<size_t>> deps = implicit_dependencies(blocks);
    size_t recent_from = n - std::min(protect_last, n);
    uint64_t after = 0, compressed = 0;
    for (size_t k = 0; k < n; ++k) {
        Resolution level = r.assignments[k].second;
        BlockKind kind = blocks[k].kind;
        bool recent = k >= recent_from;
        if (kind == BlockKind::User || kind == BlockKind::System) FUZZ_CHECK(level == Resolution::Verbatim, input);
        if (recent && kind != BlockKind::Thinking)
            FUZZ_CHECK(level == Resolution::Verbatim || level == Resolution::Skeleton, input);
        for (size_t j : deps[k]) {
            Resolution parent = r.assignments[j].second;
            bool lowered = recent && kind != BlockKind::Thinking && level == Resolution::Skeleton;
            FUZZ_CHECK(rank(level) >= rank(parent) || lowered, input);
        }
        after += static_cast<uint64_t>(std::round(blocks[k].token_count * token_ratio(level)));
        compressed += level != Resolution::Verbatim;
    }
    FUZZ_CHECK(r.total_tokens_after == std::min<uint64_t>(after, UINT32_MAX), input);
    FUZZ_CHECK(r.blocks_compressed == compressed, input);
}

void check_thresholds(const std::vector<ConvBlock>& blocks, size_t cutoff, double u, std::string_view input) {
    auto pairs = cp::progressive_thresholds(blocks, cutoff, u);
    FUZZ_CHECK(pairs.size() == blocks.size(), input);
    for (size_t i = 0; i < blocks.size(); ++i) {
        FUZZ_CHECK(pairs[i].first == blocks[i].index, input);
        BlockKind kind = blocks[i].kind;
        if (u < 0.7 || kind == BlockKind::User || kind == BlockKind::System)
            FUZZ_CHECK(pairs[i].second == Resolution::Verbatim, input);
        if (kind == BlockKind::ToolResult && u >= 0.7) FUZZ_CHECK(pairs[i].second != Resolution::Verbatim, input);
    }
    std::string json = cp::thresholds_json(pairs);
    json::Reader rd(json, true);
    rd.skip_value();
    rd.finish();
}

void check_render(const ConvBlock& b, std::string_view input) {
    FUZZ_CHECK(cp::compress_block(b, Resolution::Verbatim) == b.content, input);
    for (Resolution r : {Resolution::Skeleton, Resolution::Digest, Resolution::Fingerprint}) {
        std::string out = cp::compress_block(b, r);
        FUZZ_CHECK(text::is_valid_utf8(out), out);
        if (b.content.empty()) {
            FUZZ_CHECK(out == "[empty " + std::string(block_kind_name(b.kind)) + "]", out);
        } else if (r == Resolution::Fingerprint) {
            char hex[17];
            std::snprintf(hex, sizeof hex, "%016" PRIx64, b.simhash);
            FUZZ_CHECK(out == "[" + std::string(block_kind_name(b.kind)) + ":" + hex + "]", out);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    std::optional<std::vector<ConvBlock>> blocks = fuzz::read_input<std::vector<ConvBlock>>(data, size, read);
    if (!blocks) return 0;
    std::string_view input = fuzz::as_text(data, size);

    for (size_t i = 0; i < blocks->size(); ++i) {
        const ConvBlock& b = (*blocks)[i];
        FUZZ_CHECK(b.kind == cp::classify_block(b.role, b.content, b.tool_name.has_value()), input);
        FUZZ_CHECK(b.depends_on.empty(), input);
        check_render(b, input);
    }
    FUZZ_CHECK(cp::reuse_scores(*blocks) == cp::reference::reuse_scores(*blocks), input);

    uint64_t total = 0;
    for (const ConvBlock& b : *blocks) total += b.token_count;
    uint32_t t = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
    for (uint32_t budget : {uint32_t{0}, t / 4, t / 2, t > 0 ? t - 1 : 0, t}) {
        check_prune(*blocks, budget, 0, input);
        check_prune(*blocks, budget, 2, input);
        check_prune(*blocks, budget, blocks->size(), input);
    }
    for (double u : {0.5, 0.7, 0.75, 0.8, 0.85, 0.9, 0.95, 1.0}) check_thresholds(*blocks, blocks->size() / 2, u, input);
    return 0;
}
