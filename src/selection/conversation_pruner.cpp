// Block classification, scoring and the pruner itself.
#include "selection/conversation_pruner.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <utility>

#include "base/intern_table.h"
#include "base/text.h"
#include "signals/dedup.h"
#include "signals/entropy.h"

namespace corvane {

std::string_view block_kind_name(BlockKind k) {
    switch (k) {
        case BlockKind::User: return "user";
        case BlockKind::Assistant: return "assistant";
        case BlockKind::ToolCall: return "tool_call";
        case BlockKind::ToolResult: return "tool_result";
        case BlockKind::Thinking: return "thinking";
        case BlockKind::System: return "system";
    }
    return "assistant";
}

std::string_view resolution_name(Resolution r) {
    switch (r) {
        case Resolution::Verbatim: return "Verbatim";
        case Resolution::Skeleton: return "Skeleton";
        case Resolution::Digest: return "Digest";
        case Resolution::Fingerprint: return "Fingerprint";
    }
    return "Verbatim";
}

std::string_view resolution_label(Resolution r) {
    switch (r) {
        case Resolution::Verbatim: return "verbatim";
        case Resolution::Skeleton: return "skeleton";
        case Resolution::Digest: return "digest";
        case Resolution::Fingerprint: return "fingerprint";
    }
    return "verbatim";
}

namespace conversation_pruner {

ConvBlock make_block(BlockFields fields, size_t position, Fingerprint fingerprint) {
    ConvBlock b;
    b.index = fields.index.value_or(position);
    b.role = std::move(fields.role).value_or(std::string());
    b.content = std::move(fields.content).value_or(std::string());
    b.token_count = fields.token_count.value_or(0);
    b.tool_name = std::move(fields.tool_name);
    b.timestamp = fields.timestamp.value_or(static_cast<double>(b.index));
    b.kind = classify_block(b.role, b.content, b.tool_name.has_value());
    if (fingerprint == Fingerprint::Compute) b.simhash = dedup::simhash(b.content);
    return b;
}

BlockKind classify_block(std::string_view role, std::string_view content, bool has_tool_name) {
    if (role == "user") return BlockKind::User;
    if (role == "system") return BlockKind::System;
    if (role == "tool" || role == "function") return BlockKind::ToolResult;
    if (role == "assistant") {
        std::string_view t = text::trim(content);
        if (t.starts_with("<thinking>") || t.starts_with("<reasoning>")) return BlockKind::Thinking;
        return has_tool_name ? BlockKind::ToolCall : BlockKind::Assistant;
    }
    return BlockKind::Assistant;
}

namespace {

double importance(BlockKind k) {
    switch (k) {
        case BlockKind::User: return 0.95;
        case BlockKind::Assistant: return 0.6;
        case BlockKind::ToolCall: return 0.25;
        case BlockKind::ToolResult: return 0.15;
        case BlockKind::Thinking: return 0.1;
        case BlockKind::System: return 1.0;
    }
    return 0.6;
}

// Noisy byte statistics (Shannon entropy well above the collision entropy)
// cost up to 0.15; texts of 50 bytes or fewer are too short to judge.
double entropy_penalty(std::string_view content) {
    if (content.size() < 51) return 0.0;
    double t = entropy::entropy_divergence(content);
    return t > 1.5 ? std::min(t - 1.5, 1.0) * 0.15 : 0.0;
}

// Orders 64-bit values by their bits [low, low + bits): least significant
// digit first, each pass a stable counting sort on at most 11 bits (few
// enough buckets for the scattered writes to stay in the cache). The counts
// of all passes are taken in one read of the values.
void radix_sort(std::vector<uint64_t>& v, int low, int bits) {
    if (bits <= 0 || v.size() < 2) return;
    int passes = (bits + 10) / 11;
    int digit = (bits + passes - 1) / passes;
    size_t buckets = size_t{1} << digit;
    uint64_t mask = buckets - 1;
    std::vector<size_t> count(buckets * passes, 0);
    for (uint64_t x : v)
        for (int p = 0; p < passes; ++p) ++count[p * buckets + ((x >> (low + p * digit)) & mask)];
    std::vector<uint64_t> tmp(v.size());
    for (int p = 0; p < passes; ++p) {
        size_t* c = count.data() + p * buckets;
        size_t sum = 0;
        for (size_t b = 0; b < buckets; ++b) sum += std::exchange(c[b], sum);
        int shift = low + p * digit;
        for (uint64_t x : v) tmp[c[(x >> shift) & mask]++] = x;
        v.swap(tmp);
    }
}

int bit_width(uint64_t x) { return static_cast<int>(std::bit_width(x)); }

// The reuse value of a block from its pair count and how many of its pairs
// later blocks hold; `seen_any` tells whether later blocks hold any pair.
double reuse_of(size_t pairs, size_t found, bool seen_any) {
    if (!seen_any) return 0.5;
    if (pairs == 0) return 0.0;
    return std::min(static_cast<double>(found) / static_cast<double>(pairs), 1.0);
}

}  // namespace

double score_block(const ConvBlock& block, size_t position, size_t block_count, std::span<const size_t> dependents,
                   double reuse, double now, double decay_lambda) {
    double deps = position < dependents.size() ? static_cast<double>(dependents[position]) : 0.0;
    double share = std::min(deps / static_cast<double>(std::max<size_t>(block_count, 1)), 1.0);
    // An age that is not finite (an infinite or missing time) counts as 0,
    // and a rate of 0 or one that is not finite leaves recency at 1: the
    // score never becomes NaN (as -0 * infinity or a NaN rate would make it).
    double age = now - block.timestamp;
    age = std::isfinite(age) ? std::max(age, 0.0) : 0.0;
    double recency = decay_lambda == 0.0 || !std::isfinite(decay_lambda) ? 1.0 : std::exp(-decay_lambda * age);
    double score = 0.25 * importance(block.kind) + 0.25 * reuse + 0.2 * share + 0.25 * recency -
                   entropy_penalty(block.content);
    return std::clamp(score, 0.0, 1.0);
}

std::vector<double> reuse_scores(std::span<const ConvBlock> blocks) {
    // A pair of block i is found when the same pair occurs in a later block,
    // that is when the last block holding that pair comes after i. Words are
    // interned to numbers a and b, each pair occurrence becomes one number
    // (a * W + b, W the number of distinct words) with its block in the low
    // bits, and one radix sort groups the occurrences of each pair with their
    // last block at the end of the group: no hash table over pairs, which
    // would miss the cache on every lookup.
    size_t n = blocks.size();
    std::vector<double> reuse(n, 0.5);
    if (n == 0) return reuse;
    size_t bytes = 0;
    for (const ConvBlock& b : blocks) bytes += b.content.size();
    InternTable words(bytes / 64 + 16);  // about the distinct words of real text
    std::vector<uint32_t> ids;        // word numbers, all blocks back to back
    std::vector<size_t> first(n + 1);  // where each block's words begin in ids
    for (size_t i = 0; i < n; ++i) {
        first[i] = ids.size();
        text::for_each_white_space_piece(blocks[i].content, [&](std::string_view w) { ids.push_back(words.intern(w)); });
    }
    first[n] = ids.size();

    auto pair_count = [&](size_t i) { return first[i + 1] - first[i] < 2 ? 0 : first[i + 1] - first[i] - 1; };
    // The last block with a pair: blocks from it on have no later pairs at all.
    size_t last_with_pairs = n;
    for (size_t i = n; i-- > 0;)
        if (pair_count(i) > 0) {
            last_with_pairs = i;
            break;
        }
    if (last_with_pairs == n) return reuse;  // no pairs anywhere: everything is neutral

    std::vector<size_t> found(n, 0);
    uint64_t w = words.size();
    int block_bits = bit_width(n - 1);
    int key_bits = bit_width(w * w - 1);
    if (w < (uint64_t{1} << 32) && key_bits + block_bits <= 64) {
        std::vector<uint64_t> occurrences;
        occurrences.reserve(ids.size());
        for (size_t i = 0; i < n; ++i)
            for (size_t k = first[i]; k + 1 < first[i + 1]; ++k)
                occurrences.push_back((ids[k] * w + ids[k + 1]) << block_bits | i);
        // Only the pair bits are sorted: a group's blocks need no order, its
        // last block is found by a scan.
        radix_sort(occurrences, block_bits, key_bits);
        uint64_t block_mask = (uint64_t{1} << block_bits) - 1;
        for (size_t g = 0; g < occurrences.size();) {
            uint64_t pair = occurrences[g] >> block_bits;
            uint64_t last = occurrences[g] & block_mask;
            size_t end = g + 1;
            for (; end < occurrences.size() && occurrences[end] >> block_bits == pair; ++end)
                last = std::max(last, occurrences[end] & block_mask);
            for (size_t k = g; k < end; ++k)
                if ((occurrences[k] & block_mask) < last) ++found[occurrences[k] & block_mask];
            g = end;
        }
    } else {
        // Too many words to pack: sort (pair, block) records instead.
        struct Occurrence {
            uint32_t a, b;
            size_t block;
            auto operator<=>(const Occurrence&) const = default;
        };
        std::vector<Occurrence> occurrences;
        occurrences.reserve(ids.size());
        for (size_t i = 0; i < n; ++i)
            for (size_t k = first[i]; k + 1 < first[i + 1]; ++k) occurrences.push_back({ids[k], ids[k + 1], i});
        std::sort(occurrences.begin(), occurrences.end());
        for (size_t g = 0; g < occurrences.size();) {
            size_t end = g + 1;
            while (end < occurrences.size() && occurrences[end].a == occurrences[g].a &&
                   occurrences[end].b == occurrences[g].b)
                ++end;
            size_t last = occurrences[end - 1].block;
            for (size_t k = g; k < end && occurrences[k].block < last; ++k) ++found[occurrences[k].block];
            g = end;
        }
    }
    for (size_t i = 0; i < n; ++i) reuse[i] = reuse_of(pair_count(i), found[i], i < last_with_pairs);
    return reuse;
}

namespace reference {

std::vector<double> reuse_scores(std::span<const ConvBlock> blocks) {
    std::unordered_set<std::string> seen;
    std::vector<double> reuse(blocks.size(), 0.0);
    for (size_t i = blocks.size(); i-- > 0;) {
        std::vector<std::string_view> words = text::reference::split_white_space(blocks[i].content);
        std::vector<std::string> pairs;
        for (size_t k = 0; k + 1 < words.size(); ++k) {
            std::string key(words[k]);
            key += '\0';
            key += words[k + 1];
            pairs.push_back(std::move(key));
        }
        size_t found = 0;
        for (const std::string& p : pairs) found += seen.count(p);
        reuse[i] = reuse_of(pairs.size(), found, !seen.empty());
        for (std::string& p : pairs) seen.insert(std::move(p));
    }
    return reuse;
}

}  // namespace reference

namespace {

using Level = Resolution;

constexpr Level kCandidates[] = {Resolution::Skeleton, Resolution::Digest, Resolution::Fingerprint};

Level more_compressed(Level a, Level b) { return static_cast<uint8_t>(a) >= static_cast<uint8_t>(b) ? a : b; }

uint32_t saturating_add(uint32_t a, uint64_t b) {
    uint64_t s = uint64_t{a} + b;
    return s > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(s);
}

// The causal edges of the transcript: each block's own dependencies plus
// the implicit ones of its kind, and, per position, the blocks that list it.
struct CausalGraph {
    std::vector<std::vector<size_t>> depends;  // per block, distinct positions
    std::vector<std::vector<size_t>> dependents_of;  // per position < n
    std::vector<size_t> dependent_count;  // per position < n
};

CausalGraph causal_graph(std::span<const ConvBlock> blocks) {
    size_t n = blocks.size();
    CausalGraph g;
    g.depends.resize(n);
    g.dependents_of.resize(n);
    g.dependent_count.assign(n, 0);
    std::optional<size_t> user, call, result;
    for (size_t i = 0; i < n; ++i) {
        std::vector<size_t>& list = g.depends[i];
        auto add = [&](std::optional<size_t> p) {
            if (p && std::find(list.begin(), list.end(), *p) == list.end()) list.push_back(*p);
        };
        for (size_t p : blocks[i].depends_on) add(p);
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
        for (size_t p : list) {
            // Positions beyond the list name no block: nothing to count or carry.
            if (p >= n) continue;
            ++g.dependent_count[p];
            g.dependents_of[p].push_back(i);
        }
    }
    return g;
}

// Deepest acceptable resolution of a block at price lambda: the one with the
// largest saving among those saving at least a token whose information lost
// per token saved is at most lambda.
Level choose(uint32_t tokens, double score, double lambda, double& saving_out) {
    Level best = Resolution::Verbatim;
    double best_saving = 0.0;
    for (Level r : kCandidates) {
        double saving = static_cast<double>(tokens) * (1.0 - token_ratio(r));
        if (saving < 1.0) continue;
        double loss = score * (1.0 - information_kept(r));
        if (loss / saving <= lambda && saving > best_saving) {
            best = r;
            best_saving = saving;
        }
    }
    saving_out = best_saving;
    return best;
}

}  // namespace

PruneResult prune_conversation(std::span<const ConvBlock> blocks, uint32_t token_budget, size_t protect_last,
                               double decay_lambda) {
    PruneResult r;
    size_t n = blocks.size();
    if (n == 0) {
        r.method = "empty";
        return r;
    }
    uint32_t total = 0;
    for (const ConvBlock& b : blocks) total = saturating_add(total, b.token_count);
    if (total <= token_budget) {
        r.assignments.reserve(n);
        for (const ConvBlock& b : blocks) r.assignments.emplace_back(b.index, Resolution::Verbatim);
        r.total_tokens_after = r.total_tokens_before = total;
        r.method = "fits";
        return r;
    }

    CausalGraph graph = causal_graph(blocks);

    // The latest time in the transcript; not-a-number timestamps are ignored.
    double now = 0.0;
    for (const ConvBlock& b : blocks)
        if (b.timestamp > now) now = b.timestamp;

    std::vector<double> reuse = reuse_scores(blocks);
    std::vector<double> score(n);
    std::vector<bool> is_protected(n);
    for (size_t i = 0; i < n; ++i) {
        score[i] = score_block(blocks[i], i, n, graph.dependent_count, reuse[i], now, decay_lambda);
        is_protected[i] = blocks[i].kind == BlockKind::User || blocks[i].kind == BlockKind::System;
    }

    std::vector<Level> level(n, Resolution::Verbatim);
    double max_saving = 0.0;
    for (size_t i = 0; i < n; ++i)
        if (!is_protected[i]) max_saving += static_cast<double>(blocks[i].token_count) * 0.99;
    double need = static_cast<double>(total - token_budget);
    if (max_saving < 1.0) {
        // Nothing can be saved: all stay verbatim.
    } else if (max_saving < need) {
        for (size_t i = 0; i < n; ++i)
            if (!is_protected[i]) level[i] = Resolution::Fingerprint;
    } else {
        // Bisection on the price of information per saved token: the
        // cheapest price whose choices save enough wins.
        double low = 0.0, high = 10.0;
        std::vector<Level> choice(n, Resolution::Verbatim);
        for (int step = 0; step < 30; ++step) {
            double lambda = (low + high) / 2.0;
            double saved = 0.0;
            for (size_t i = 0; i < n; ++i) {
                if (is_protected[i]) continue;
                double s = 0.0;
                choice[i] = choose(blocks[i].token_count, score[i], lambda, s);
                saved += s;
            }
            if (saved >= need) {
                level = choice;
                high = lambda;
            } else {
                low = lambda;
            }
        }
    }

    // Coherence: a block is never kept finer than a block it depends on;
    // user and system blocks stay verbatim all the same.
    for (size_t j = 0; j < n; ++j)
        for (size_t k : graph.dependents_of[j])
            if (!is_protected[k]) level[k] = more_compressed(level[k], level[j]);

    // The most recent blocks stay readable.
    for (size_t i = n - std::min(protect_last, n); i < n; ++i)
        if (blocks[i].kind != BlockKind::Thinking &&
            (level[i] == Resolution::Digest || level[i] == Resolution::Fingerprint))
            level[i] = Resolution::Skeleton;

    r.assignments.reserve(n);
    uint32_t after = 0;
    for (size_t i = 0; i < n; ++i) {
        r.assignments.emplace_back(blocks[i].index, level[i]);
        after = saturating_add(after, static_cast<uint64_t>(
                                          std::round(static_cast<double>(blocks[i].token_count) * token_ratio(level[i]))));
        if (level[i] != Resolution::Verbatim) ++r.blocks_compressed;
        r.info_loss += score[i] * (1.0 - information_kept(level[i]));
    }
    r.total_tokens_after = after;
    r.total_tokens_before = total;
    r.method = "kkt_multichoice_dag";
    return r;
}

}  // namespace conversation_pruner
}  // namespace corvane
