// Budgeted selection over candidate fragments made from real source pieces:
// the knapsack (greedy and soft over many candidates, the exact table over
// 2000 against its plain version), multi-resolution selection against its
// plain passes, the channel passes, and a whole selection as the engine
// runs it. Prints the best time of each as one JSON line.
//
// Input: a file of pieces, alternately a source path and its content.
// Token counts are drawn log-uniformly from 50 to 4000 with a fixed seed;
// each content is its piece cut to four bytes per token.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <unordered_map>

#include "bench_common.h"
#include "selection/channel.h"
#include "selection/knapsack.h"
#include "selection/knapsack_sds.h"
#include "signals/dedup.h"

using namespace corvane;

namespace {

std::vector<ContextFragment> make_fragments(const std::vector<std::string>& pieces, size_t count) {
    std::mt19937_64 rng(20261214);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<ContextFragment> out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        size_t k = (2 * i) % (pieces.size() & ~size_t{1});
        ContextFragment f;
        char id[32];
        std::snprintf(id, sizeof id, "f0000002a_%06zx", i + 1);
        f.fragment_id = id;
        f.source = pieces[k];
        f.token_count = static_cast<uint32_t>(std::exp(std::log(50.0) + unit(rng) * std::log(4000.0 / 50.0)));
        // About four bytes per token, as the token estimate has it.
        f.content = pieces[k + 1].substr(0, size_t{f.token_count} * 4);
        f.recency_score = unit(rng);
        f.frequency_score = unit(rng) * 0.5;
        f.semantic_score = unit(rng);
        f.entropy_score = 0.3 + 0.6 * unit(rng);
        f.is_pinned = unit(rng) < 0.002;
        f.simhash = dedup::simhash(f.content);
        f.has_simhash = true;
        if (unit(rng) < 0.6) f.skeleton_token_count = std::max<uint32_t>(f.token_count * 3 / 10, 1);
        if (unit(rng) < 0.1) f.belief_token_count = std::max<uint32_t>(f.token_count / 10, 1);
        out.push_back(std::move(f));
    }
    return out;
}

// The engine's feedback map: multipliers for a fifth of the fragments.
StringMap<double> multipliers_of(const std::vector<ContextFragment>& fragments) {
    StringMap<double> m;
    for (size_t i = 0; i < fragments.size(); i += 5) m[fragments[i].fragment_id] = 0.5 + 1.5 * (i % 7) / 6.0;
    return m;
}

void field(const char* name, double v, bool first = false) { std::printf("%s\"%s\":%.9g", first ? "" : ",", name, v); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_selection PIECES [COUNT] [BUDGET]\n");
        return 2;
    }
    std::vector<std::string> pieces = bench::read_pieces(argv[1]);
    size_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000;
    uint32_t budget = argc > 3 ? static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 100000;
    if (pieces.size() < 2) return 2;

    const std::vector<ContextFragment> fragments = make_fragments(pieces, count);
    const StringMap<double> feedback = multipliers_of(fragments);
    const knapsack::Weights weights;
    const std::vector<knapsack::Item> items = knapsack::items_of(fragments, feedback);
    const std::vector<knapsack_sds::IosItem> ios_items = knapsack_sds::ios_items_of(fragments, feedback);
    const knapsack_sds::IosOptions ios_options;
    DepGraph graph;
    for (size_t i = 0; i < fragments.size(); i += 10) graph.auto_link(fragments[i].fragment_id, fragments[i].content);
    volatile size_t sink = 0;
    const int R = 20;

    std::printf("{");
    field("candidates", static_cast<double>(count), true);
    field("budget", budget);

    // Knapsack in hard mode (greedy over this many candidates), from records
    // with the multiplier lookups, and from ready items.
    KnapsackResult hard;
    double t = bench::best_seconds(R, [&] { hard = knapsack::knapsack_optimize(fragments, budget, weights, feedback, 0.0); });
    field("hard_s", t);
    field("hard_selected", static_cast<double>(hard.selected.size()));
    std::printf(",\"hard_method\":\"%.*s\"", static_cast<int>(hard.method.size()), hard.method.data());
    t = bench::best_seconds(R, [&] { sink += knapsack::knapsack_optimize(items, budget, weights, 0.0).selected.size(); });
    field("hard_items_s", t);

    KnapsackResult soft;
    t = bench::best_seconds(R, [&] { soft = knapsack::knapsack_optimize(items, budget, weights, 0.1); });
    field("soft_s", t);
    field("soft_selected", static_cast<double>(soft.selected.size()));

    // IOS and its plain passes.
    IosResult ios;
    t = bench::best_seconds(R, [&] { ios = knapsack_sds::ios_select(ios_items, budget, ios_options); });
    field("ios_s", t);
    field("ios_selected", static_cast<double>(ios.selected.size()));
    IosResult ios_plain;
    double tp = bench::best_seconds(2, [&] { ios_plain = knapsack_sds::ios_select_reference(ios_items, budget, ios_options); });
    field("ios_plain_s", tp);
    field("ios_same", ios == ios_plain ? 1 : 0);

    // The exact table: 2000 candidates at its largest capacity (a remaining
    // budget of 1999 tokens, one granule per token) and at 100,000 tokens.
    for (uint32_t b : {1999u, 100000u}) {
        std::vector<knapsack::Item> few(items.begin(), items.begin() + std::min<size_t>(2000, items.size()));
        for (auto& it : few) it.is_pinned = false;
        std::vector<knapsack::Candidate> cands;
        for (size_t i = 0; i < few.size(); ++i) cands.push_back({i, knapsack::capped_relevance(few[i], weights)});
        std::vector<uint64_t> fast, plain;
        double tf = bench::best_seconds(R, [&] { fast = knapsack::exact_pick(cands, few, b); });
        double tr = bench::best_seconds(3, [&] { plain = knapsack::exact_pick_reference(cands, few, b); });
        char name[64];
        std::snprintf(name, sizeof name, "exact_%u_s", b);
        field(name, tf);
        std::snprintf(name, sizeof name, "exact_plain_%u_s", b);
        field(name, tr);
        std::snprintf(name, sizeof name, "exact_same_%u", b);
        field(name, fast == plain ? 1 : 0);
        std::snprintf(name, sizeof name, "exact_picks_%u", b);
        field(name, static_cast<double>(fast.size()));
        KnapsackResult whole = knapsack::knapsack_optimize(few, b, weights, 0.0);
        std::snprintf(name, sizeof name, "exact_method_is_dp_%u", b);
        field(name, whole.method == "exact_dp" ? 1 : 0);
    }

    // The channel passes over the IOS selection's whole picks.
    std::vector<uint64_t> full;
    for (auto [p, r] : ios.selected)
        if (r == FragmentResolution::Full) full.push_back(p);
    std::vector<double> rel;
    for (uint64_t p : full) rel.push_back(knapsack::capped_relevance(items[p], weights));
    uint32_t left = budget > ios.total_tokens ? budget - ios.total_tokens : 0;
    std::vector<uint64_t> trailing;
    t = bench::best_seconds(R, [&] { trailing = channel::channel_trailing_pass(fragments, full, std::max<uint32_t>(left, 2000), graph); });
    field("trailing_s", t);
    field("trailing_added", static_cast<double>(trailing.size()));
    auto order_passes = [&] {
        channel::GuardResult g = channel::contradiction_guard(fragments, full, rel, 0.25, 0.6);
        std::vector<double> kept_rel;
        for (uint64_t p : g.kept) kept_rel.push_back(knapsack::capped_relevance(items[p], weights));
        std::vector<uint64_t> order = channel::semantic_interleave(fragments, g.kept, kept_rel, graph);
        std::unordered_map<uint64_t, double> by_index;
        for (size_t k = 0; k < g.kept.size(); ++k) by_index[g.kept[k]] = kept_rel[k];
        return channel::bookend_calibrate(order, fragments, by_index, graph);
    };
    t = bench::best_seconds(R, [&] { sink += order_passes().size(); });
    field("ordering_s", t);
    field("ordered", static_cast<double>(full.size()));

    // A whole selection as the engine runs it: a first knapsack pass, IOS,
    // the trailing pass and the ordering passes.
    t = bench::best_seconds(R, [&] {
        KnapsackResult first = knapsack::knapsack_optimize(items, budget, weights, 0.0);
        IosResult second = knapsack_sds::ios_select(ios_items, budget, ios_options);
        std::vector<uint64_t> picks;
        for (auto [p, r] : second.selected)
            if (r == FragmentResolution::Full) picks.push_back(p);
        uint32_t rest = budget > second.total_tokens ? budget - second.total_tokens : 0;
        std::vector<uint64_t> more = channel::channel_trailing_pass(fragments, picks, rest, graph);
        sink += first.selected.size() + more.size() + order_passes().size();
    });
    field("whole_s", t);
    std::printf("}\n");
    return sink == 0xdeadbeef ? 1 : 0;
}
