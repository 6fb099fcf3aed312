// Conversation pruning: an agent's transcript is a list of blocks (user and
// assistant turns, tool calls and results, reasoning, system text), each of
// which can be kept at one of four resolutions, from verbatim down to a
// one-line fingerprint. The pruner scores every block, picks resolutions by a
// multiple-choice knapsack solved through bisection on its dual price, keeps
// blocks at least as compressed as the blocks they depend on, and shields the
// most recent ones. Rendering a block at a resolution and the cheaper
// utilisation-driven thresholds complete it. Pure functions; none fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace corvane {

enum class BlockKind : uint8_t { User, Assistant, ToolCall, ToolResult, Thinking, System };

// "user", "assistant", "tool_call", "tool_result", "thinking", "system".
std::string_view block_kind_name(BlockKind k);

enum class Resolution : uint8_t { Verbatim, Skeleton, Digest, Fingerprint };

// "Verbatim", "Skeleton", ...: the variant name of the prune result's JSON.
std::string_view resolution_name(Resolution r);
// "verbatim", "skeleton", ...: the form of the thresholds' JSON.
std::string_view resolution_label(Resolution r);

// Share of a block's tokens that remains, and share of its information
// kept, at each resolution.
inline constexpr double kTokenRatio[4] = {1.0, 0.3, 0.08, 0.01};
inline constexpr double kInformationKept[4] = {1.0, 0.85, 0.35, 0.05};

inline double token_ratio(Resolution r) { return kTokenRatio[static_cast<int>(r)]; }
inline double information_kept(Resolution r) { return kInformationKept[static_cast<int>(r)]; }

// One block of a conversation.
struct ConvBlock {
    uint64_t index = 0;  // the host's identifier, reported back
    std::string role;
    std::string content;
    uint32_t token_count = 0;
    std::optional<std::string> tool_name;
    double timestamp = 0.0;  // in the host's own unit
    BlockKind kind = BlockKind::Assistant;
    uint64_t simhash = 0;             // of content; only the fingerprint text shows it
    std::vector<size_t> depends_on;  // positions of earlier blocks; empty from the host

    bool operator==(const ConvBlock&) const = default;
};

struct PruneResult {
    std::vector<std::pair<uint64_t, Resolution>> assignments;  // (block index, resolution), in list order
    uint32_t total_tokens_after = 0;
    uint32_t total_tokens_before = 0;
    uint64_t blocks_compressed = 0;
    double info_loss = 0.0;
    std::string method;  // "empty", "fits" or "kkt_multichoice_dag"
};

// A block as the host describes it, before defaults apply: each field is
// what the host gave, or none when it gave nothing usable.
struct BlockFields {
    std::optional<uint64_t> index;
    std::optional<std::string> role;
    std::optional<std::string> content;
    std::optional<uint32_t> token_count;
    std::optional<std::string> tool_name;
    std::optional<double> timestamp;
};

namespace conversation_pruner {

// Whether the reader computes each block's fingerprint. Only the fingerprint
// text of compress_block shows it, so callers that prune or grade blocks can
// skip the cost.
enum class Fingerprint : bool { Skip, Compute };

// The block at `position` of a host list: missing fields take their defaults
// (index: the position; role and content: empty; token count 0; no tool
// name; timestamp: the index as a float), kind by classify_block, the
// fingerprint of the content, no dependencies.
ConvBlock make_block(BlockFields fields, size_t position, Fingerprint fingerprint = Fingerprint::Compute);

// Reads a JSON array of block objects with the host's rules: every key is
// optional and a value of the wrong type takes the default (integers as for
// Python ints, true and false counting as 1 and 0; a timestamp from any
// number). An element that is not an object fails the read.
std::vector<ConvBlock> read_blocks(json::Reader& rd, Fingerprint fingerprint = Fingerprint::Compute);

// The kind of a block from its exact, case-sensitive role text.
BlockKind classify_block(std::string_view role, std::string_view content, bool has_tool_name);

// How much a block matters, in [0, 1]: kind, reuse of its wording later on,
// how many blocks depend on it (dependents[position], 0 beyond the list),
// recency, less a penalty for noisy byte statistics.
double score_block(const ConvBlock& block, size_t position, size_t block_count, std::span<const size_t> dependents,
                   double reuse, double now, double decay_lambda);

PruneResult prune_conversation(std::span<const ConvBlock> blocks, uint32_t token_budget, size_t protect_last,
                               double decay_lambda);

// The block's text at a resolution.
std::string compress_block(const ConvBlock& block, Resolution resolution);

// Resolutions by how full the context window is (utilization in [0, 1]) and
// by age: blocks at positions below recency_cutoff are old.
std::vector<std::pair<uint64_t, Resolution>> progressive_thresholds(std::span<const ConvBlock> blocks,
                                                                    size_t recency_cutoff, double utilization);

// Compact JSON of a prune result: {"assignments":[[index,"Variant"],...],
// "total_tokens_after":..,"total_tokens_before":..,"blocks_compressed":..,
// "info_loss":..,"method":".."}.
void write_prune_result(json::Writer& w, const PruneResult& r);
std::string prune_result_json(const PruneResult& r);

// [{"index":"7","resolution":"skeleton"},...]: the index as a string.
std::string thresholds_json(std::span<const std::pair<uint64_t, Resolution>> pairs);

// Plain versions of the fast passes, kept as test oracles.
namespace reference {
// Reuse per block by hashing the word pairs as strings.
std::vector<double> reuse_scores(std::span<const ConvBlock> blocks);
}  // namespace reference

// The reuse of every block's wording in later blocks (pruning step 5).
std::vector<double> reuse_scores(std::span<const ConvBlock> blocks);

}  // namespace conversation_pruner
}  // namespace corvane
