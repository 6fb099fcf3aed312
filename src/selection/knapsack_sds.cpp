#include "selection/knapsack_sds.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <cmath>

#include "base/number_format.h"
#include "selection/knapsack_sort.h"

namespace corvane {

std::string_view resolution_name(FragmentResolution r) {
    switch (r) {
        case FragmentResolution::Full: return "full";
        case FragmentResolution::Skeleton: return "skeleton";
        case FragmentResolution::Belief: return "belief";
        case FragmentResolution::Reference: return "reference";
    }
    return "full";
}

}  // namespace corvane

namespace corvane::knapsack_sds {

namespace {

using knapsack::order_key;
using knapsack::ranks_before;

uint32_t saturate32(uint64_t v) {
    return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                    : static_cast<uint32_t>(v);
}

int distance(uint64_t a, uint64_t b) { return std::popcount(a ^ b); }

// Scans fps[k, end) for a fingerprint nearer than `best` bits to fp,
// lowering `best`; stops after the first one at most `stop` bits away and
// returns the index after it, or end.
template <class Count>
inline size_t scan_fingerprints(uint64_t fp, const uint64_t* fps, size_t k, size_t end, int& best, int stop,
                                Count&& count) {
    while (k < end) {
        int d = count(fp ^ fps[k++]);
        if (d < best) {
            best = d;
            if (d <= stop) break;
        }
    }
    return k;
}

// The same with the popcnt instruction where the processor has it: the
// build targets the baseline instruction set, where std::popcount is a
// library call, and this loop is the hot spot of the selection.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("popcnt"))) size_t scan_popcnt(uint64_t fp, const uint64_t* fps, size_t k, size_t end,
                                                     int& best, int stop) {
    return scan_fingerprints(fp, fps, k, end, best, stop,
                             [](uint64_t x) { return static_cast<int>(__builtin_popcountll(x)); });
}

size_t scan_portable(uint64_t fp, const uint64_t* fps, size_t k, size_t end, int& best, int stop) {
    // Bit-sliced count: stays inline, unlike the library call.
    return scan_fingerprints(fp, fps, k, end, best, stop, [](uint64_t x) {
        x -= (x >> 1) & 0x5555555555555555ULL;
        x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
        x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
        return static_cast<int>((x * 0x0101010101010101ULL) >> 56);
    });
}

size_t scan(uint64_t fp, const uint64_t* fps, size_t k, size_t end, int& best, int stop) {
    static const bool has_popcnt = __builtin_cpu_supports("popcnt");
    return has_popcnt ? scan_popcnt(fp, fps, k, end, best, stop) : scan_portable(fp, fps, k, end, best, stop);
}
#else
size_t scan(uint64_t fp, const uint64_t* fps, size_t k, size_t end, int& best, int stop) {
    return scan_fingerprints(fp, fps, k, end, best, stop, [](uint64_t x) { return std::popcount(x); });
}
#endif

// One way a fragment may enter: its information value and token cost.
struct Cand {
    uint32_t item;
    FragmentResolution resolution;
    uint32_t cost;
    double value;
};

// Everything before the greedy passes, and what they need.
struct Setup {
    std::vector<std::pair<uint64_t, FragmentResolution>> selected;
    std::vector<uint64_t> fingerprints;  // of the selected fragments, in order
    std::vector<uint8_t> chosen;         // per item
    uint64_t used = 0;
    double info = 0.0;  // capped relevance of the selected pinned fragments
    std::vector<Cand> cands;
};

double relevance(const IosItem& it, const IosOptions& o) { return knapsack::capped_relevance(it, o.weights); }

// `known` holds each item's capped relevance when the caller has them (else
// it is empty).
Setup prepare(std::span<const IosItem> items, uint32_t budget, const IosOptions& o, std::span<const double> known) {
    auto relevance = [&](size_t i) { return known.empty() ? knapsack_sds::relevance(items[i], o) : known[i]; };
    Setup s;
    const size_t n = items.size();
    s.chosen.assign(n, 0);
    std::vector<uint8_t> overflow(n, 0);
    std::vector<uint32_t> pinned;
    uint64_t pinned_total = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!items[i].is_pinned) continue;
        pinned.push_back(static_cast<uint32_t>(i));
        pinned_total += items[i].token_count;
    }
    const uint64_t half = budget / 2;
    auto select_pinned = [&](uint32_t i, double rel) {
        s.chosen[i] = 1;
        s.selected.emplace_back(i, FragmentResolution::Full);
        s.fingerprints.push_back(items[i].simhash);
        s.used += items[i].token_count;
        // A pinned fragment is taken whatever its relevance; one that is not
        // a number adds nothing, so info_score stays a number.
        if (!std::isnan(rel)) s.info += rel;
    };
    if (pinned_total <= half) {
        for (uint32_t i : pinned) select_pinned(i, relevance(i));
    } else {
        std::vector<std::pair<double, uint32_t>> by_rel;
        by_rel.reserve(pinned.size());
        for (uint32_t i : pinned) by_rel.emplace_back(relevance(i), i);
        std::stable_sort(by_rel.begin(), by_rel.end(),
                         [](const auto& a, const auto& b) { return ranks_before(a.first, b.first); });
        for (const auto& [rel, i] : by_rel) {
            if (rel > 0.0 && s.used + items[i].token_count <= half)
                select_pinned(i, rel);
            else
                overflow[i] = 1;
        }
    }

    for (size_t i = 0; i < n; ++i) {
        if (s.chosen[i]) continue;
        const IosItem& it = items[i];
        double x = relevance(i);
        if (overflow[i]) x *= 5.0;
        // A relevance that is not a number gives no candidate either.
        if (!(x > 0.0) || it.token_count == 0) continue;
        const uint32_t at = static_cast<uint32_t>(i);
        s.cands.push_back({at, FragmentResolution::Full, it.token_count, x});
        if (!o.enable_multi_resolution) continue;
        auto cheaper = [&](const std::optional<uint32_t>& tokens, double factor, FragmentResolution r) {
            if (tokens && *tokens < it.token_count && x * factor >= o.min_relevance)
                s.cands.push_back({at, r, *tokens, x * factor});
        };
        cheaper(it.skeleton_token_count, o.skeleton_factor, FragmentResolution::Skeleton);
        cheaper(it.belief_token_count, o.belief_factor, FragmentResolution::Belief);
        if (x * o.reference_factor >= o.min_relevance)
            s.cands.push_back({at, FragmentResolution::Reference, reference_cost(it.source_bytes),
                               x * o.reference_factor});
    }
    return s;
}

// Mean pairwise distance / 64 of the fingerprints, rounded; 1.0 below two.
// Summed per bit: a bit set in c of n fingerprints differs in c * (n - c)
// pairs, so the total is exact and takes 64 * n steps instead of n^2.
double diversity_of(const std::vector<uint64_t>& fps) {
    const uint64_t n = fps.size();
    if (n < 2) return 1.0;
    uint64_t counts[64] = {};
    for (uint64_t f : fps)
        for (; f != 0; f &= f - 1) ++counts[std::countr_zero(f)];
    uint64_t total = 0;
    for (uint64_t c : counts) total += c * (n - c);
    double pairs = static_cast<double>(n) * static_cast<double>(n - 1) / 2.0;
    return round_to(static_cast<double>(total) / 64.0 / pairs, 4);
}

// The damping factor for a candidate whose nearest selected fingerprint is
// `nearest` bits away; 1 when nothing is selected or diversity is off.
double damping(int nearest, bool any_selected, const IosOptions& o) {
    if (!o.enable_diversity || !any_selected) return 1.0;
    double s = 1.0 - static_cast<double>(nearest) / 64.0;
    return std::max(1.0 - s, o.diversity_floor);
}

double pass_score(double d, const Cand& c) { return d * c.value / static_cast<double>(std::max<uint32_t>(c.cost, 1)); }

// The candidates in value-per-token order, highest first; ties keep the
// order in which the candidates were made.
double density(const Cand& c) { return c.value / static_cast<double>(std::max<uint32_t>(c.cost, 1)); }

std::vector<uint32_t> tie_order(const std::vector<Cand>& cands) {
    std::vector<std::pair<double, uint32_t>> keyed(cands.size());
    for (uint32_t i = 0; i < keyed.size(); ++i) keyed[i] = {density(cands[i]), i};
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (ranks_before(a.first, b.first)) return true;
        if (ranks_before(b.first, a.first)) return false;
        return a.second < b.second;
    });
    std::vector<uint32_t> order(cands.size());
    for (size_t r = 0; r < keyed.size(); ++r) order[r] = keyed[r].second;
    return order;
}

IosResult finish(Setup& s, bool pinned_only) {
    IosResult r;
    r.total_tokens = saturate32(s.used);
    r.info_score = round_to(s.info, 4);
    r.diversity_score = pinned_only ? 1.0 : diversity_of(s.fingerprints);
    r.selected = std::move(s.selected);
    return r;
}

void add(Setup& s, std::span<const IosItem> items, const Cand& c) {
    s.chosen[c.item] = 1;
    s.selected.emplace_back(c.item, c.resolution);
    s.fingerprints.push_back(items[c.item].simhash);
    s.used += c.cost;
    s.info += c.value;
}

// Steps before the greedy passes; true when they settle the result.
bool settle_early(Setup& s, std::span<const IosItem> items, uint32_t budget, IosResult& out) {
    if (s.used >= budget || s.cands.empty()) {
        out = finish(s, true);
        return true;
    }
    const uint64_t remaining = budget - s.used;
    uint64_t full_sum = 0;
    for (const Cand& c : s.cands)
        if (c.resolution == FragmentResolution::Full) full_sum += c.cost;
    if (full_sum > remaining) return false;
    for (const Cand& c : s.cands)
        if (c.resolution == FragmentResolution::Full) add(s, items, c);
    out = finish(s, false);
    return true;
}

// One candidate in the passes' heap: its score and its value per token as
// order keys, and its number. Value per token, then the number, break ties:
// the value-per-token order of the plain passes, without sorting for it.
struct Entry {
    uint64_t key;
    uint64_t tie;
    uint32_t cand;
};

// a ranks before b: higher score, then earlier in the value-per-token order.
inline bool before(const Entry& a, const Entry& b) {
    if (a.key != b.key) return a.key > b.key;
    if (a.tie != b.tie) return a.tie > b.tie;
    return a.cand < b.cand;
}

// A 4-ary max-heap of entries (half the levels of a binary one) whose top
// can be re-keyed in place: a candidate that loses after rescoring sinks
// with one sift instead of a pop and a push. Entries are in a total order,
// so which one is on top does not depend on the heap's shape.
class EntryHeap {
public:
    static constexpr size_t kArity = 4;

    void reserve(size_t n) { v_.reserve(n); }
    bool empty() const { return v_.empty(); }
    const Entry& top() const { return v_[0]; }
    // The best child of the top, or null for a heap of one entry.
    const Entry* second() const {
        if (v_.size() < 2) return nullptr;
        return &v_[best_child(1, v_.size())];
    }
    void add_unordered(const Entry& e) { v_.push_back(e); }
    void build() {
        for (size_t i = v_.size() / kArity + 1; i-- > 0;) sift_down(i);
    }
    void push(const Entry& e) {
        v_.push_back(e);
        size_t i = v_.size() - 1;
        Entry x = v_[i];
        while (i > 0) {
            size_t parent = (i - 1) / kArity;
            if (!before(x, v_[parent])) break;
            v_[i] = v_[parent];
            i = parent;
        }
        v_[i] = x;
    }
    void pop() {
        v_[0] = v_.back();
        v_.pop_back();
        if (!v_.empty()) sift_down(0);
    }
    void replace_top(const Entry& e) {
        v_[0] = e;
        sift_down(0);
    }
    template <class F>
    void rekey_all(F&& f) {
        for (Entry& e : v_) e = f(e.cand);
        build();
    }
    // Drops the entries `keep` refuses and orders the rest anew.
    template <class F>
    void keep_only(F&& keep) {
        std::erase_if(v_, [&](const Entry& e) { return !keep(e.cand); });
        build();
    }
    size_t size() const { return v_.size(); }

private:
    // The best of the children starting at `first` (at least one exists).
    size_t best_child(size_t first, size_t n) const {
        size_t best = first;
        const size_t end = std::min(first + kArity, n);
        for (size_t c = first + 1; c < end; ++c)
            if (before(v_[c], v_[best])) best = c;
        return best;
    }
    void sift_down(size_t i) {
        const size_t n = v_.size();
        if (i >= n) return;
        Entry e = v_[i];
        for (;;) {
            size_t first = kArity * i + 1;
            if (first >= n) break;
            size_t child = best_child(first, n);
            if (!before(v_[child], e)) break;
            v_[i] = v_[child];
            i = child;
        }
        v_[i] = e;
    }

    std::vector<Entry> v_;
};

// Sorts (key, value) pairs by key, largest first, keeping the order of
// equal keys: a radix sort over the key's bytes, skipping bytes every key
// shares.
void stable_sort_by_key_desc(std::vector<std::pair<uint32_t, uint32_t>>& v) {
    if (v.size() < 64) {
        std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        return;
    }
    uint32_t all_and = ~0u, all_or = 0;
    for (const auto& p : v) {
        all_and &= p.first;
        all_or |= p.first;
    }
    std::vector<std::pair<uint32_t, uint32_t>> other(v.size());
    for (int shift = 0; shift < 32; shift += 8) {
        if (((all_and ^ all_or) >> shift & 0xFF) == 0) continue;  // a byte every key shares
        size_t start[257] = {};
        for (const auto& p : v) ++start[255 - (p.first >> shift & 0xFF) + 1];
        for (int b = 0; b < 256; ++b) start[b + 1] += start[b];
        for (const auto& p : v) other[start[255 - (p.first >> shift & 0xFF)]++] = p;
        v.swap(other);
    }
}

// The fast greedy passes. A candidate's score only falls as fingerprints are
// selected (its nearest distance shrinks), so each sits in a max-heap under
// an upper bound of its score: the score against the fingerprints it was
// compared with so far. The top is compared with the fingerprints selected
// since; when it still ranks above the next key it is the pass's best. The
// comparison stops early once the score falls behind the next key (the
// rest waits until the candidate comes up again) or reaches the floor.
// Ties rank by the value-per-token order, as in the plain passes. Cheaper
// forms enter the heap only once their fragment no longer fits whole, which
// stays so as the remaining budget only falls.
void greedy_passes(Setup& s, std::span<const IosItem> items, uint32_t budget, const IosOptions& o) {
    const std::vector<Cand>& cands = s.cands;
    std::vector<uint64_t> tie(cands.size());
    for (size_t c = 0; c < cands.size(); ++c) tie[c] = order_key(density(cands[c]));

    std::vector<uint8_t> nearest(cands.size(), 64);  // nearest distance among the fingerprints compared
    std::vector<uint32_t> checked(cands.size(), 0);  // fingerprints compared so far
    auto key = [&](uint32_t c) {
        return Entry{order_key(pass_score(damping(nearest[c], !s.fingerprints.empty(), o), cands[c])), tie[c], c};
    };
    // Distances at or below this put the damping at its floor, after which
    // no further fingerprint changes a score (-1: never).
    int floor_stop = -1;
    for (int n = 0; n <= 64; ++n)
        if (1.0 - (1.0 - static_cast<double>(n) / 64.0) <= o.diversity_floor) floor_stop = n;
    auto score_at = [&](uint32_t c, int n) {
        return Entry{order_key(pass_score(damping(n, true, o), cands[c])), tie[c], c};
    };
    auto rescore = [&](uint32_t c, const Entry* bound) {
        const size_t end = s.fingerprints.size();
        if (!o.enable_diversity || end == 0) return key(c);
        int best = nearest[c];
        size_t k = checked[c];
        if (k < end && best > floor_stop && best > 0) {
            // A distance at or below `stop` settles the pass for c: its
            // score then no longer ranks before `bound` (scores rise with
            // the distance, so the losing distances are those up to some t).
            int stop = floor_stop;
            if (bound != nullptr) {
                int lo = -1, hi = best - 1;  // t in [lo, hi]
                while (lo < hi) {
                    int mid = (lo + hi + 1) / 2;
                    if (before(score_at(c, mid), *bound))
                        hi = mid - 1;
                    else
                        lo = mid;
                }
                stop = std::max(stop, lo);
            }
            k = scan(items[cands[c].item].simhash, s.fingerprints.data(), k, end, best, stop);
        }
        if (best <= floor_stop || best == 0) k = end;  // the damping cannot fall further
        nearest[c] = static_cast<uint8_t>(best);
        checked[c] = static_cast<uint32_t>(k);
        return key(c);
    };

    EntryHeap heap;
    heap.reserve(cands.size());
    // Cheaper forms wait, largest whole cost first, until that cost exceeds
    // the remaining budget.
    std::vector<std::pair<uint32_t, uint32_t>> waiting;  // (whole cost, candidate)
    for (uint32_t c = 0; c < cands.size(); ++c) {
        if (cands[c].resolution == FragmentResolution::Full)
            heap.add_unordered(key(c));
        else
            waiting.emplace_back(items[cands[c].item].token_count, c);
    }
    // Candidates were added in ascending order: a stable sort by whole cost,
    // largest first, leaves equal costs in candidate order.
    stable_sort_by_key_desc(waiting);
    heap.build();
    size_t next_waiting = 0;
    uint64_t remaining = budget - s.used;
    auto wake = [&] {
        for (; next_waiting < waiting.size(); ++next_waiting) {
            auto [whole, c] = waiting[next_waiting];
            if (whole <= remaining) break;
            if (!s.chosen[cands[c].item] && cands[c].cost <= remaining) heap.push(key(c));
        }
    };
    // Before the first fingerprint every damping is 1; after it, a
    // candidate compared with no fingerprint yet is damped by the floor when
    // that is above 1, so the keys are made afresh then (otherwise they stay).
    bool rekeyed = !s.fingerprints.empty() || !o.enable_diversity || o.diversity_floor <= 1.0;
    const uint64_t zero = order_key(0.0);

    wake();
    // Entries that no longer qualify are dropped as they come up; once many
    // have come up since the last sweep (the remaining budget fell below the
    // cost of most whole fragments), the heap is swept of all of them at once.
    size_t dropped = 0;
    auto qualifies = [&](uint32_t c) { return !s.chosen[cands[c].item] && cands[c].cost <= remaining; };
    while (s.used < budget && !heap.empty()) {
        const uint32_t top = heap.top().cand;
        const Cand& c = cands[top];
        if (!qualifies(top)) {  // never qualifies again
            heap.pop();
            if (++dropped >= 64 && dropped >= heap.size() / 16) {
                heap.keep_only(qualifies);
                dropped = 0;
            }
            continue;
        }
        const Entry* next = heap.second();
        Entry now = rescore(top, next);
        if (next != nullptr && !before(now, *next)) {
            heap.replace_top(now);
            continue;
        }
        if (!(now.key > zero)) break;  // nothing left scores above 0
        heap.pop();
        add(s, items, c);
        remaining = budget > s.used ? budget - s.used : 0;
        if (!rekeyed) {
            rekeyed = true;
            heap.rekey_all(key);
        }
        wake();
    }
}

// The plain passes: every pass scores every candidate afresh.
void greedy_passes_reference(Setup& s, std::span<const IosItem> items, uint32_t budget, const IosOptions& o) {
    std::vector<uint32_t> order = tie_order(s.cands);
    uint64_t remaining = budget - s.used;
    while (s.used < budget) {
        const Cand* best = nullptr;
        double best_score = 0.0;
        for (uint32_t c : order) {
            const Cand& cand = s.cands[c];
            if (s.chosen[cand.item] || cand.cost > remaining) continue;
            if (cand.resolution != FragmentResolution::Full && items[cand.item].token_count <= remaining) continue;
            int nearest = 64;
            for (uint64_t fp : s.fingerprints) nearest = std::min(nearest, distance(items[cand.item].simhash, fp));
            double score = pass_score(damping(nearest, !s.fingerprints.empty(), o), cand);
            if (score > best_score) {
                best_score = score;
                best = &cand;
            }
        }
        if (best == nullptr) break;
        add(s, items, *best);
        remaining = budget > s.used ? budget - s.used : 0;
    }
}

template <class Passes>
IosResult select(std::span<const IosItem> items, uint32_t budget, const IosOptions& o, Passes&& passes,
                 std::span<const double> known = {}) {
    if (items.empty()) return IosResult{};
    Setup s = prepare(items, budget, o, known);
    IosResult out;
    if (settle_early(s, items, budget, out)) return out;
    passes(s, items, budget, o);
    return finish(s, false);
}

}  // namespace

uint32_t reference_cost(size_t source_bytes) {
    return static_cast<uint32_t>(std::min<size_t>(std::max<size_t>(source_bytes / 4, 3), 10));
}

std::vector<IosItem> ios_items_of(std::span<const ContextFragment> fragments, const StringMap<double>& multipliers) {
    std::vector<IosItem> items;
    items.reserve(fragments.size());
    for (const ContextFragment& f : fragments) {
        IosItem it;
        it.token_count = f.token_count;
        it.is_pinned = f.is_pinned;
        it.recency_score = f.recency_score;
        it.frequency_score = f.frequency_score;
        it.semantic_score = f.semantic_score;
        it.entropy_score = f.entropy_score;
        if (!multipliers.empty())
            if (auto m = multipliers.find(std::string_view(f.fragment_id)); m != multipliers.end())
                it.multiplier = m->second;
        it.simhash = f.simhash;
        it.skeleton_token_count = f.skeleton_token_count;
        it.belief_token_count = f.belief_token_count;
        it.source_bytes = f.source.size();
        items.push_back(it);
    }
    return items;
}

IosResult ios_select(std::span<const IosItem> items, uint32_t token_budget, const IosOptions& options) {
    return select(items, token_budget, options, greedy_passes);
}

IosResult ios_select(std::span<const IosItem> items, uint32_t token_budget, const IosOptions& options,
                     std::span<const double> relevance) {
    if (relevance.size() != items.size()) return ios_select(items, token_budget, options);
    return select(items, token_budget, options, greedy_passes, relevance);
}

IosResult ios_select_reference(std::span<const IosItem> items, uint32_t token_budget, const IosOptions& options) {
    return select(items, token_budget, options, greedy_passes_reference);
}

IosResult ios_select(std::span<const ContextFragment> fragments, uint32_t token_budget,
                     const StringMap<double>& multipliers, bool enable_diversity, bool enable_multi_resolution,
                     double skeleton_factor, double belief_factor, double reference_factor,
                     const knapsack::Weights& weights, double diversity_floor, double min_relevance) {
    IosOptions o{enable_diversity, enable_multi_resolution, skeleton_factor, belief_factor, reference_factor,
                 weights,          diversity_floor,         min_relevance};
    std::vector<IosItem> items = ios_items_of(fragments, multipliers);
    return ios_select(items, token_budget, o);
}

}  // namespace corvane::knapsack_sds
