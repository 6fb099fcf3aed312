// Budgeted selection on any fragments: scores that are not numbers or not
// finite, token counts of 0 or near 2^32, pinned sets over the budget,
// equal fingerprints. The knapsack's picks are valid positions, each once,
// the pinned last in list order, its token total the held sum; its exact
// table agrees with the plain one; multi-resolution selection agrees with
// its plain passes; the channel passes keep, permute or add positions as
// they should, the guard as its all-pairs version does.
//
// Input: 8 header bytes (budget, temperature, switches, diversity floor),
// then 14 bytes per fragment (token count, flags, four scores, multiplier,
// fingerprint, skeleton and belief tokens, source length, content seed).
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>

#include "fuzz_support.h"
#include "selection/channel.h"
#include "selection/knapsack.h"
#include "selection/knapsack_sds.h"

namespace {

using namespace corvane;

// Sixteen scores picked by four bits, including NaN, both infinities, negative zero, a value near
// the double maximum and negative values, so every score, multiplier and threshold drawn from here
// can be non-finite or out of range.
constexpr double kValues[16] = {0.0, 0.5, 1.0, 0.25, 0.9, -0.5, 2.0, 1e-9,
                                NAN, INFINITY, -INFINITY, 1e308, 0.1, 0.75, -0.0, 0.05};

// Only the low four bits count, so value(b >> 4) draws a second score from the same byte; for b =
// 0x93, value(b) is 0.25 and value(b >> 4) is INFINITY.
double value(uint8_t b) { return kValues[b & 15]; }

// Three ranges by the high byte: hi = 0xff, lo = 2 gives 4294967293; hi = 0xf3, lo = 1 gives
// 16777216; hi = 0x12, lo = 0x34 gives 0x234 = 564.
uint32_t tokens_of(uint8_t hi, uint8_t lo) {
    if (hi == 0xff) return std::numeric_limits<uint32_t>::max() - lo;  // near the top
    if (hi >= 0xf0) return static_cast<uint32_t>(lo) << 24;           // huge
    return static_cast<uint32_t>(hi & 0x0f) << 8 | lo;                // 0 to 4095
}

// items[i] and fragments[i] come from the same 14 bytes, so check_channel reads a fragment's
// scores and fingerprint from items at the same position.
struct Input {
    uint32_t budget;
    double temperature;
    knapsack_sds::IosOptions options;
    std::vector<knapsack_sds::IosItem> items;
    std::vector<ContextFragment> fragments;
};

// Needs at least 8 bytes, which the caller checks. Without 0xff the budget is at most 0xffff * 4,
// so the product never overflows; h = 01 00 02 gives 256 * 3 = 768.
Input parse(const uint8_t* d, size_t n) {
    Input in;
    const uint8_t* h = d;
    in.budget = h[0] == 0xff ? std::numeric_limits<uint32_t>::max() : (uint32_t{h[0]} << 8 | h[1]) * (h[2] % 4 + 1);
    in.temperature = (h[3] & 3) == 0 ? 0.0 : (h[3] & 3) == 1 ? 0.05 : (h[3] & 3) == 2 ? 0.0499 : value(h[3] >> 2);
    in.options.enable_diversity = h[4] & 1;
    in.options.enable_multi_resolution = h[4] & 2;
    in.options.diversity_floor = value(h[5]);
    in.options.min_relevance = (h[6] & 1) ? 0.05 : value(h[6] >> 1);
    in.options.skeleton_factor = (h[7] & 1) ? 0.7 : value(h[7] >> 1);
    // Bit 2 of the switches byte zeroes every weight, otherwise the default weights are used.
    in.options.weights = (h[4] & 4) ? knapsack::Weights{0, 0, 0, 0} : knapsack::Weights{};
    const uint64_t pool[4] = {0, ~0ull, 0x00ff00ff00ff00ffull, 0x123456789abcdef0ull};
    // Whole 14-byte records only, at most 300; with n = 36 there are records at 8 and 22, and
    // nothing is left over.
    for (size_t at = 8; at + 14 <= n && in.items.size() < 300; at += 14) {
        const uint8_t* p = d + at;
        knapsack_sds::IosItem it;
        it.token_count = tokens_of(p[0], p[1]);
        it.is_pinned = p[2] & 1;
        it.recency_score = value(p[3]);
        it.frequency_score = value(p[3] >> 4);
        it.semantic_score = value(p[4]);
        it.entropy_score = value(p[4] >> 4);
        it.multiplier = (p[2] & 2) ? value(p[5]) : 1.0;
        // The low two bits pick a base fingerprint and the other six a shift of at most 63, so
        // equal fingerprints come from equal bytes 6 and 7.
        it.simhash = pool[p[6] & 3] ^ (uint64_t{p[7]} << (p[6] >> 2 & 63));
        // The high nibble is masked off, so a skeleton count stays in 0 to 4095; the belief count
        // shares byte 10.
        if (p[8] & 1) it.skeleton_token_count = tokens_of(p[9] & 0x0f, p[10]);
        if (p[8] & 2) it.belief_token_count = p[10];
        it.source_bytes = p[11] % 48;
        in.items.push_back(it);

        ContextFragment f;
        f.fragment_id = "f" + std::to_string(in.items.size() - 1);
        f.token_count = it.token_count;
        f.is_pinned = it.is_pinned;
        f.entropy_score = it.entropy_score;
        f.simhash = it.simhash;
        const char* paths[] = {"src/a.py", "src/b.py", "", "lib/a-b.rs", "SRC\\A.PY", "x:y_z.c"};
        // The path is cut to source_bytes % 12 bytes, and substr keeps the whole path when that is
        // longer; source_bytes = 13 picks "src/b.py" and keeps "s".
        f.source = std::string(paths[it.source_bytes % 6]).substr(0, it.source_bytes % 12);
        // Up to 15 letters from 'a' to 'e', stepping by byte 12 from an offset set by byte 13.
        for (int k = 0; k < p[12] % 16; ++k) f.content.push_back(static_cast<char>('a' + (p[13] + k * p[12]) % 5));
        in.fragments.push_back(std::move(f));
    }
    return in;
}

void check_knapsack(const Input& in) {
    std::vector<knapsack::Item> items(in.items.begin(), in.items.end());
    KnapsackResult r = knapsack::knapsack_optimize(items, in.budget, in.options.weights, in.temperature);
    std::vector<uint64_t> pinned;
    uint64_t tokens = 0;
    std::set<uint64_t> seen;
    // Tokens are summed in 64 bits, so several counts near 2^32 do not wrap before the capped
    // comparison below.
    for (uint64_t p : r.selected) {
        FUZZ_CHECK(p < items.size(), "position outside the list");
        FUZZ_CHECK(seen.insert(p).second, "position twice");
        tokens += items[p].token_count;
        if (items[p].is_pinned) pinned.push_back(p);
    }
    size_t pinned_count = 0;
    for (const auto& it : items) pinned_count += it.is_pinned;
    FUZZ_CHECK(pinned.size() == pinned_count, "a pinned fragment left out");
    // Pinned positions, collected in selection order, must form the tail of the selection;
    // together with the sort check this means pinned last, in list order.
    FUZZ_CHECK(std::equal(pinned.begin(), pinned.end(), r.selected.end() - static_cast<ptrdiff_t>(pinned.size())),
               "pinned fragments not last in list order");
    FUZZ_CHECK(std::is_sorted(pinned.begin(), pinned.end()), "pinned fragments out of order");
    FUZZ_CHECK(r.total_tokens == std::min<uint64_t>(tokens, std::numeric_limits<uint32_t>::max()), "token total");
    if (items.empty()) FUZZ_CHECK(r.method == "empty", "method of an empty list");

    // The exact table against the plain one, over the hard-mode candidates.
    std::vector<knapsack::Candidate> cands;
    // Candidates follow the hard-mode filter; a NaN relevance fails s > 0 and is left out.
    for (size_t i = 0; i < items.size(); ++i) {
        double s = knapsack::capped_relevance(items[i], in.options.weights);
        if (!items[i].is_pinned && items[i].token_count > 0 && s > 0) cands.push_back({i, s});
    }
    // The exact tables are compared at a budget of 1 to 5000.
    uint32_t b = in.budget % 5000 + 1;
    FUZZ_CHECK(knapsack::exact_pick(cands, items, b) == knapsack::exact_pick_reference(cands, items, b),
               "exact table differs from the plain one");
    double lambda = knapsack::compute_lambda_star(cands, items, in.budget, in.temperature);
    // The price may be NaN, but never negative.
    FUZZ_CHECK(lambda >= 0 || std::isnan(lambda), "negative price");
}

void check_ios(const Input& in) {
    // Only lists of at most 120 items are compared with the plain passes.
    if (in.items.size() > 120) return;
    IosResult fast = knapsack_sds::ios_select(in.items, in.budget, in.options);
    IosResult plain = knapsack_sds::ios_select_reference(in.items, in.budget, in.options);
    FUZZ_CHECK(fast.selected == plain.selected, "IOS picks differ from the plain passes");
    FUZZ_CHECK(fast.total_tokens == plain.total_tokens, "IOS token totals differ");
    std::set<uint64_t> seen;
    for (auto [p, r] : fast.selected) {
        FUZZ_CHECK(p < in.items.size(), "IOS position outside the list");
        FUZZ_CHECK(seen.insert(p).second, "IOS position twice");
    }
    FUZZ_CHECK(fast.diversity_score >= 0 && fast.diversity_score <= 1, "diversity out of range");
}

void check_channel(const Input& in) {
    const std::vector<ContextFragment>& f = in.fragments;
    if (f.size() > 200) return;
    DepGraph g;
    // Fragment i imports fragment token_count % size, which may be itself or an earlier one,
    // giving cycles; with 5 fragments and a count of 7 the edge goes to f2. Fragment 0 gets no
    // edge of its own.
    for (size_t i = 1; i < f.size(); ++i) {
        // Edges from the scores' bytes: chains, fans and cycles.
        size_t to = static_cast<size_t>(in.items[i].token_count) % f.size();
        g.add_dependency(Dependency{f[i].fragment_id, f[to].fragment_id, DepType::Import, 1.0});
        if (in.items[i].simhash & 1) g.register_symbol("s" + std::to_string(i), f[to].fragment_id);
    }
    std::vector<uint64_t> selection;
    std::vector<double> scores;
    // Positions are pushed in ascending order, which std::includes below needs; scores stays
    // parallel to selection.
    for (size_t i = 0; i < f.size(); ++i)
        if (in.items[i].simhash & 2) {
            selection.push_back(i);
            scores.push_back(in.items[i].recency_score);
        }
    uint32_t remaining = in.budget % 3000;
    std::vector<uint64_t> added = channel::channel_trailing_pass(f, selection, remaining, g);
    uint64_t used = 0;
    std::set<uint64_t> picked(selection.begin(), selection.end());
    for (uint64_t p : added) {
        // An added position must be new: neither already selected nor added twice.
        FUZZ_CHECK(p < f.size() && picked.insert(p).second, "trailing pass added a selected or repeated position");
        used += f[p].token_count;
    }
    FUZZ_CHECK(used <= remaining, "trailing pass over its budget");

    channel::GuardResult guard = channel::contradiction_guard(f, selection, scores, 0.25, 0.6);
    FUZZ_CHECK(guard == channel::contradiction_guard_reference(f, selection, scores, 0.25, 0.6),
               "guard differs from the all-pairs guard");
    // A NaN floor reaches the guard as its threshold, and both guards must still agree.
    double t = in.options.diversity_floor;  // any threshold, also not a number
    FUZZ_CHECK(channel::contradiction_guard(f, selection, scores, 0.1, t) ==
                   channel::contradiction_guard_reference(f, selection, scores, 0.1, t),
               "guard differs from the all-pairs guard at another threshold");
    FUZZ_CHECK(guard.removed == guard.contradictions && guard.kept.size() + guard.removed == selection.size(),
               "guard counts");
    // std::includes needs both ranges sorted, so kept must keep the ascending order of selection.
    FUZZ_CHECK(std::includes(selection.begin(), selection.end(), guard.kept.begin(), guard.kept.end()),
               "guard kept what it was not given");

    // Taken by value, so sorting leaves order and selection as they were.
    auto is_permutation_of = [](std::vector<uint64_t> a, std::vector<uint64_t> b) {
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        return a == b;
    };
    std::vector<uint64_t> order = channel::semantic_interleave(f, selection, scores, g);
    FUZZ_CHECK(is_permutation_of(order, selection), "interleave is no permutation");
    std::unordered_map<uint64_t, double> by_position;
    for (size_t k = 0; k < selection.size(); ++k) by_position[selection[k]] = scores[k];
    std::vector<uint64_t> final_order = channel::bookend_calibrate(order, f, by_position, g);
    FUZZ_CHECK(is_permutation_of(final_order, order), "bookend is no permutation");
    channel::DependencyLevels levels = channel::dependency_levels(f, order, g);
    // With zero levels only level 0 is accepted, since the bound is at least 1.
    for (uint32_t l : levels.level) FUZZ_CHECK(l < std::max<uint32_t>(levels.count, 1), "level out of range");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The eight header bytes are needed before any record; all three checks read the same parsed
    // input.
    if (size < 8) return 0;
    Input in = parse(data, size);
    check_knapsack(in);
    check_ios(in);
    check_channel(in);
    return 0;
}
