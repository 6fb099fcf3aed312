#include "selection/knapsack.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>

#include "selection/knapsack_sort.h"

namespace corvane::knapsack {

namespace {

// A candidate as the methods work on it: its index in the candidate list,
// its token count and its score.
struct Work {
    uint32_t index;
    uint32_t tokens;
    double score;
    double key = 0.0;  // what the current sort orders by
};

uint32_t saturate32(uint64_t v) {
    return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                    : static_cast<uint32_t>(v);
}

std::vector<Work> work_of(std::span<const Candidate> candidates, std::span<const Item> items) {
    std::vector<Work> out;
    out.reserve(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i)
        out.push_back({static_cast<uint32_t>(i), items[candidates[i].position].token_count, candidates[i].score});
    return out;
}

// Sorts by key highest first (NaN last); equal keys keep candidate order,
// which makes the result the same on every platform. `w` is in candidate
// order, so a stable sort by key keeps equal keys in it.
template <class Key>
void sort_by_key_desc(std::vector<Work>& w, Key&& key) {
    std::vector<uint64_t> keys(w.size());
    for (size_t i = 0; i < w.size(); ++i) {
        w[i].key = key(w[i]);
        keys[i] = order_key(w[i].key);
    }
    stable_sort_by_keys_desc(w, keys);
}

// Walks `sorted` taking what fits in `budget`; stops when it is used exactly.
std::vector<uint64_t> greedy_walk(const std::vector<Work>& sorted, std::span<const Candidate> candidates,
                                  uint32_t budget, std::vector<uint32_t>* taken_index = nullptr) {
    std::vector<uint64_t> picks;
    uint32_t remaining = budget;
    for (const Work& w : sorted) {
        if (remaining == 0) break;
        if (w.tokens <= remaining) {
            picks.push_back(candidates[w.index].position);
            if (taken_index != nullptr) taken_index->push_back(w.index);
            remaining -= w.tokens;
        }
    }
    return picks;
}

std::vector<uint64_t> greedy(std::span<const Candidate> candidates, std::span<const Item> items, uint32_t budget) {
    std::vector<Work> w = work_of(candidates, items);
    sort_by_key_desc(w, [](const Work& x) { return x.score / static_cast<double>(std::max<uint32_t>(x.tokens, 1)); });
    return greedy_walk(w, candidates, budget);
}

// ---- exact method ----------------------------------------------------------

struct ExactSplit {
    std::vector<uint32_t> small;  // candidate indices taken without a budget test
    uint64_t small_tokens = 0;
    std::vector<uint32_t> table;  // candidate indices of the table items
    std::vector<uint32_t> weight;
    std::vector<int64_t> value;
    uint32_t granule = 1;
};

// The value of a table item: score * 10000 truncated toward zero. Scores of
// the hard mode lie in [-0.85, 0.85]; anything else is held in range.
int64_t table_value(double score) {
    double v = score * 10000.0;
    if (!(v > -9.0e18)) return v != v ? 0 : std::numeric_limits<int64_t>::min() / 4;
    if (v >= 9.0e18) return std::numeric_limits<int64_t>::max() / 4;
    return static_cast<int64_t>(v);
}

ExactSplit split_exact(std::span<const Candidate> candidates, std::span<const Item> items, uint32_t budget) {
    ExactSplit s;
    s.granule = std::max<uint32_t>(budget / 1000, 1);
    uint32_t cap = budget / s.granule;
    for (size_t i = 0; i < candidates.size(); ++i) {
        uint32_t tokens = items[candidates[i].position].token_count;
        if (tokens < s.granule) {
            s.small.push_back(static_cast<uint32_t>(i));
            s.small_tokens += tokens;
            continue;
        }
        uint32_t weight = tokens / s.granule;
        if (weight > cap) continue;
        s.table.push_back(static_cast<uint32_t>(i));
        s.weight.push_back(weight);
        s.value.push_back(table_value(candidates[i].score));
    }
    return s;
}

std::vector<uint64_t> exact_fast(std::span<const Candidate> candidates, std::span<const Item> items,
                                 uint32_t budget) {
    ExactSplit s = split_exact(candidates, items, budget);
    std::vector<uint64_t> pick;
    for (uint32_t i : s.small) pick.push_back(candidates[i].position);
    if (s.small_tokens >= budget || s.table.empty()) return pick;

    const size_t C = static_cast<size_t>((budget - s.small_tokens) / s.granule);
    const size_t n = s.table.size();
    const size_t row = C + 1;
    // Values fit 32 bits: a hard-mode value is at most 8500 and there are at
    // most 2000 items. 32-bit rows let the compiler vectorise the inner loop.
    bool narrow = n <= kExactLimit;
    for (int64_t v : s.value) narrow = narrow && v >= 0 && v <= 1'000'000;
    std::vector<uint8_t> take(n * row, 0);
    auto run = [&](auto zero) {
        using V = decltype(zero);
        std::vector<V> best(row, 0), next(row, 0);
        for (size_t k = 0; k < n; ++k) {
            const size_t w = s.weight[k];
            if (w > C) continue;  // no cell changes; its take row stays false
            const V v = static_cast<V>(s.value[k]);
            const V* b = best.data();
            V* nx = next.data();
            uint8_t* t = take.data() + k * row;
            std::copy(b, b + w, nx);
            for (size_t c = w; c <= C; ++c) {
                V cand = b[c - w] + v;
                bool better = cand > b[c];
                nx[c] = better ? cand : b[c];
                t[c] = better;
            }
            best.swap(next);
        }
    };
    if (narrow)
        run(int32_t{0});
    else
        run(int64_t{0});

    size_t c = C;
    for (size_t k = n; k-- > 0;) {
        if (take[k * row + c]) {
            pick.push_back(candidates[s.table[k]].position);
            c -= s.weight[k];
        }
    }
    return pick;
}

// ---- soft method -----------------------------------------------------------

double sigma(double x) {
    x = std::clamp(x, -500.0, 500.0);
    if (x >= 0) return 1.0 / (1.0 + std::exp(-x));
    double e = std::exp(x);
    return e / (1.0 + e);
}

// ln(1 + e^x) computed as written, not as log1p(e^x), whose result differs
// in the last bit for many x: the dual gap feeds the learning step.
double softplus(double x) { return x > 20.0 ? x : std::log(1.0 + std::exp(x)); }

// exp(y) for y in [-500, 0], within a few units in the last place: 2^k
// times a Taylor polynomial of degree 12 on |r| <= ln 2 / 2 (its remainder
// is below 2e-16 relative). Branch-free, so that a loop over it vectorises.
inline double exp_estimate(double y) {
    constexpr double kLog2e = 1.4426950408889634;
    constexpr double kLn2Hi = 0.6931471803691238;   // ln 2 to 32 bits
    constexpr double kLn2Lo = 1.9082149292705877e-10;
    constexpr double kShift = 6755399441055744.0;   // 1.5 * 2^52: adding it rounds to an integer
    double kd = y * kLog2e + kShift;
    const uint64_t kbits = std::bit_cast<uint64_t>(kd);
    kd -= kShift;
    const double r = (y - kd * kLn2Hi) - kd * kLn2Lo;
    double p = 1.0 / 479001600.0;
    p = p * r + 1.0 / 39916800.0;
    p = p * r + 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
    // k is the low bits of kbits (two's complement); 2^k scales the exponent.
    return std::bit_cast<double>(std::bit_cast<uint64_t>(p) + (kbits << 52));
}

// Four or eight doubles, or 64-bit integers, in one vector.
using Vec4 = double __attribute__((vector_size(32)));
using Vec4i = int64_t __attribute__((vector_size(32)));
using Vec8 = double __attribute__((vector_size(64)));
using Vec8i = int64_t __attribute__((vector_size(64)));

// expected_tokens with exp_estimate, summed in L lanes and with the quotient
// by tau taken as a product with its inverse (which moves an exponential by
// at most 500 * 2^-52 relative). `bad` is set when a term is not a number.
// Inlined into each caller, so that it is compiled for the caller's
// instruction set; vectors are neither passed nor returned by value, whose
// calling convention differs between instruction sets. With `Slope`, also
// sums sigma (1 - sigma) tokens^2 inv_tau, the sum's fall per unit of price,
// into *slope.
template <class V, class Vi, bool Slope = false>
[[gnu::always_inline]] inline double estimate_lanes(const double* score, const double* tokens, size_t n,
                                                     double lambda, double inv_tau, bool& bad,
                                                     double* slope = nullptr) {
    constexpr size_t L = sizeof(V) / sizeof(double);
    auto exp_estimate_lanes = [](V& y) {
        const V shift = V{} + 6755399441055744.0;
        V kd = y * 1.4426950408889634 + shift;
        const Vi kbits = reinterpret_cast<Vi>(kd);
        kd -= shift;
        const V r = (y - kd * 0.6931471803691238) - kd * 1.9082149292705877e-10;
        V p = V{} + 1.0 / 479001600.0;
        for (double c : {1.0 / 39916800.0, 1.0 / 3628800.0, 1.0 / 362880.0, 1.0 / 40320.0, 1.0 / 5040.0,
                         1.0 / 720.0, 1.0 / 120.0, 1.0 / 24.0, 1.0 / 6.0, 0.5, 1.0, 1.0})
            p = p * r + c;
        y = reinterpret_cast<V>(reinterpret_cast<Vi>(p) + (kbits << 52));
    };
    V sums{}, slopes{}, nan{};
    const V low = V{} - 500.0, high = V{} + 500.0, one = V{} + 1.0;
    size_t i = 0;
    for (; i + L <= n; i += L) {
        V s, t;
        __builtin_memcpy(&s, score + i, sizeof s);
        __builtin_memcpy(&t, tokens + i, sizeof t);
        V x = (s - lambda * t) * inv_tau;
        x = x < low ? low : x;
        x = x > high ? high : x;
        nan = x != x ? one : nan;
        V e = x < 0 ? x : -x;
        exp_estimate_lanes(e);
        sums += (x >= 0 ? one : e) / (one + e) * t;
        if constexpr (Slope) slopes += e / (one + e) / (one + e) * t * t;
    }
    double sum = 0.0, fall = 0.0;
    bool any_nan = false;
    for (size_t l = 0; l < L; ++l) {
        sum += sums[l];
        if constexpr (Slope) fall += slopes[l];
        any_nan |= nan[l] != 0;
    }
    for (; i < n; ++i) {
        double x = std::clamp((score[i] - lambda * tokens[i]) * inv_tau, -500.0, 500.0);
        any_nan |= x != x;
        double e = exp_estimate(-std::abs(x));
        sum += (x >= 0 ? 1.0 : e) / (1.0 + e) * tokens[i];
        if constexpr (Slope) fall += e / (1.0 + e) / (1.0 + e) * tokens[i] * tokens[i];
    }
    if constexpr (Slope) *slope = fall * inv_tau;
    bad = bad || any_nan;
    return sum;
}

// The forms of the estimate, all computing the same sums in lanes: four
// lanes for the baseline instruction set, the same compiled for AVX2 with
// fused multiply-adds, and eight lanes in 512-bit registers (whose
// instruction set has them too). Fused operations round less, and every
// form stays within the error the margin allows for.
// `slope` may be null.
using EstimateFn = double (*)(const double*, const double*, size_t, double, double, bool&, double* slope);

double estimate_lanes4(const double* score, const double* tokens, size_t n, double lambda, double inv_tau,
                       bool& bad, double* slope) {
    return slope ? estimate_lanes<Vec4, Vec4i, true>(score, tokens, n, lambda, inv_tau, bad, slope)
                 : estimate_lanes<Vec4, Vec4i>(score, tokens, n, lambda, inv_tau, bad);
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
[[gnu::target("avx2,fma")]] double estimate_avx2(const double* score, const double* tokens, size_t n, double lambda,
                                             double inv_tau, bool& bad, double* slope) {
    return slope ? estimate_lanes<Vec4, Vec4i, true>(score, tokens, n, lambda, inv_tau, bad, slope)
                 : estimate_lanes<Vec4, Vec4i>(score, tokens, n, lambda, inv_tau, bad);
}
[[gnu::target("avx512f")]] double estimate_avx512(const double* score, const double* tokens, size_t n, double lambda,
                                                  double inv_tau, bool& bad, double* slope) {
    return slope ? estimate_lanes<Vec8, Vec8i, true>(score, tokens, n, lambda, inv_tau, bad, slope)
                 : estimate_lanes<Vec8, Vec8i>(score, tokens, n, lambda, inv_tau, bad);
}
bool runs(detail::EstimateForm form) {
    switch (form) {
        case detail::EstimateForm::Avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        case detail::EstimateForm::Avx512: return __builtin_cpu_supports("avx512f");
        default: return true;
    }
}
EstimateFn form_fn(detail::EstimateForm form) {
    switch (form) {
        case detail::EstimateForm::Avx2: return &estimate_avx2;
        case detail::EstimateForm::Avx512: return &estimate_avx512;
        default: return &estimate_lanes4;
    }
}
#else
bool runs(detail::EstimateForm form) { return form == detail::EstimateForm::Lanes4; }
EstimateFn form_fn(detail::EstimateForm) { return &estimate_lanes4; }
#endif

// The widest form the processor runs.
EstimateFn best_estimate() {
    static const EstimateFn best = runs(detail::EstimateForm::Avx512) ? form_fn(detail::EstimateForm::Avx512)
                                   : runs(detail::EstimateForm::Avx2) ? form_fn(detail::EstimateForm::Avx2)
                                                                      : &estimate_lanes4;
    return best;
}

enum : int { kBelow, kEqual, kAbove, kUnordered };
int order(double a, double b) { return a > b ? kAbove : a < b ? kBelow : a == b ? kEqual : kUnordered; }

// The candidates' scores and token counts as two arrays, for the sums.
struct SoftInput {
    std::vector<double> score;
    std::vector<double> tokens;
    double tau;
    EstimateFn estimate = &estimate_lanes4;

    // The sum the soft method compares with the budget, term by term in
    // candidate order.
    double expected_tokens(double lambda) const {
        double sum = 0.0;
        for (size_t i = 0; i < score.size(); ++i)
            sum += sigma((score[i] - lambda * tokens[i]) / tau) * tokens[i];
        return sum;
    }

    // The margin of an estimate, relative to it: the plain sum and the
    // estimate both lie within (n + 8) ulp plus the error of their
    // exponentials of the true sum, and this is a wide margin over twice
    // that.
    double margin_factor() const { return static_cast<double>(score.size() + 64) * 0x1p-49 + 1e-11; }

    // The estimated sum at lambda; none when a term or the sum is not a
    // number or not finite.
    std::optional<double> estimated(double lambda, double* slope = nullptr) const {
        bool bad = !std::isfinite(lambda) || !std::isfinite(tau);
        if (bad) return std::nullopt;
        const double e = estimate(score.data(), tokens.data(), score.size(), lambda, 1.0 / tau, bad, slope);
        if (bad || !std::isfinite(e)) return std::nullopt;
        return e;
    }

    // Whether expected_tokens(lambda) is above (kAbove), below (kBelow) or
    // equal to (kEqual) the budget, or not a number (kUnordered). An
    // estimate further from the budget than its margin decides the test;
    // otherwise, and for inputs that are not numbers, the plain sum decides.
    int compare(double lambda, double budget) const {
        if (std::optional<double> e = estimated(lambda)) {
            const double margin = *e * margin_factor();
            if (*e - margin > budget) return kAbove;
            if (*e + margin < budget) return kBelow;
        }
        return order(expected_tokens(lambda), budget);
    }
};

SoftInput soft_input(const std::vector<Work>& w, double temperature, EstimateFn estimate) {
    SoftInput in;
    in.tau = std::max(temperature, 0.0001);
    in.estimate = estimate;
    in.score.reserve(w.size());
    in.tokens.reserve(w.size());
    for (const Work& x : w) {
        in.score.push_back(x.score);
        in.tokens.push_back(static_cast<double>(x.tokens));
    }
    return in;
}

// Prices at which the test of the bisection is settled in advance. The
// expected tokens fall as the price rises (every term does, token counts
// being positive), so where an estimate lies above the budget by far more
// than any error of the sums, the test answers "above" at that price and at
// every lower one; where it lies that far below, "not above" at that price
// and every higher one.
struct Settled {
    double above_up_to = -std::numeric_limits<double>::infinity();
    double below_from = std::numeric_limits<double>::infinity();
};

// Searches for the price at which the expected tokens meet the budget J
// within (0, hi), by Newton's method on the logarithm of the estimated sum
// (kept within the prices known to lie on either side), and keeps the prices
// where the test is settled: those it meets on the way, and two just either
// side of the price found, so that at most a step or two of the bisection
// compute their sums.
Settled settle(const SoftInput& in, double J, double hi) {
    Settled out;
    const double strong = 16.0 * in.margin_factor();  // far beyond the sums' errors
    // log(sum / J) at lambda and its derivative; false when the estimate fails.
    auto at = [&](double lambda, double& g, double& dg) {
        double slope = 0.0;
        std::optional<double> e = in.estimated(lambda, &slope);
        if (!e) return false;
        if (*e * (1.0 - strong) > J) out.above_up_to = std::max(out.above_up_to, lambda);
        if (*e * (1.0 + strong) < J) out.below_from = std::min(out.below_from, lambda);
        g = std::log(*e / J);
        dg = -slope / *e;
        return true;
    };
    double a = 0.0, b = hi;  // the sum lies above J at a and below it at b
    double lambda = 0.0, g, dg;
    if (!at(lambda, g, dg) || !(g > 0.0)) return Settled{};
    auto near = [&](double x) { return std::max(std::abs(x) * 0x1p-26, hi * 0x1p-45); };
    for (int round = 0; round < 40; ++round) {
        double next = lambda - g / dg;
        if (!(next > a && next < b)) next = (a + b) / 2.0;
        if (!(next > a && next < b)) break;  // no price left between them
        const double step = std::abs(next - lambda);
        lambda = next;
        if (!at(lambda, g, dg)) return Settled{};
        if (g > 0.0)
            a = lambda;
        else
            b = lambda;
        if (step <= near(lambda) / 4.0 || b - a <= near(lambda)) break;
    }
    double unused_g, unused_dg;
    if (!at(lambda - near(lambda), unused_g, unused_dg) || !at(lambda + near(lambda), unused_g, unused_dg))
        return Settled{};
    return out;
}

// Steps 2 to 6 of the soft method: how it ends and the bisected price.
enum class SoftEnd { AllFit, Fallback, Bisected };
struct SoftPrice {
    SoftEnd end;
    double lambda = 0.0;
};

// `Plain` computes every sum term by term; otherwise SoftInput::compare
// decides each test, and the tests settled in advance (settle()) are not
// computed, with the same outcome.
template <bool Plain>
SoftPrice soft_price(const SoftInput& in, uint32_t budget) {
    const double J = static_cast<double>(budget);
    // How expected_tokens(lambda) compares with J.
    auto versus_budget = [&](double lambda) {
        if constexpr (Plain)
            return order(in.expected_tokens(lambda), J);
        else
            return in.compare(lambda, J);
    };
    auto at_most = [](int o) { return o == kBelow || o == kEqual; };
    auto at_least = [](int o) { return o == kAbove || o == kEqual; };
    if (at_most(versus_budget(0.0))) return {SoftEnd::AllFit};
    double s_max = -std::numeric_limits<double>::infinity();
    double t_min = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < in.score.size(); ++i) {
        if (in.score[i] > s_max) s_max = in.score[i];
        t_min = std::min(t_min, in.tokens[i]);
    }
    double hi = (5.0 * in.tau + s_max) / std::max(in.tau * std::max(t_min, 1.0), 1e-10);
    int e = versus_budget(hi);
    for (int doublings = 0; at_least(e) && doublings < 60; ++doublings) {
        hi *= 2.0;
        e = versus_budget(hi);
    }
    if (at_least(e)) return {SoftEnd::Fallback};
    Settled settled;
    if constexpr (!Plain) settled = settle(in, J, hi);
    double lo = 0.0;
    for (int step = 0; step < 30; ++step) {
        double mid = (lo + hi) / 2.0;
        bool above = mid <= settled.above_up_to ? true
                     : mid >= settled.below_from ? false
                                                 : versus_budget(mid) == kAbove;
        if (above)
            lo = mid;
        else
            hi = mid;
    }
    return {SoftEnd::Bisected, (lo + hi) / 2.0};
}

struct SoftPick {
    std::vector<uint64_t> pick;
    double lambda = 0.0;
    double dual_gap = 0.0;
};

SoftPick soft_method(std::span<const Candidate> candidates, std::span<const Item> items, uint32_t budget,
                     double temperature) {
    SoftPick out;
    if (candidates.empty()) return out;
    std::vector<Work> w = work_of(candidates, items);
    SoftInput in = soft_input(w, temperature, best_estimate());
    SoftPrice price = soft_price<false>(in, budget);
    if (price.end == SoftEnd::AllFit) {
        for (const Candidate& c : candidates) out.pick.push_back(c.position);
        return out;
    }
    if (price.end == SoftEnd::Fallback) {
        out.pick = greedy(candidates, items, budget);
        return out;
    }
    const double lambda = price.lambda;
    std::vector<double> p(w.size());
    for (size_t i = 0; i < w.size(); ++i) p[i] = sigma((in.score[i] - lambda * in.tokens[i]) / in.tau);
    sort_by_key_desc(w, [&](const Work& x) { return p[x.index]; });
    std::vector<uint32_t> taken;
    out.pick = greedy_walk(w, candidates, budget, &taken);
    double v = 0.0;
    for (uint32_t i : taken) v += p[i] * in.score[i];
    double dual = lambda * static_cast<double>(budget);
    for (size_t i = 0; i < w.size(); ++i) dual += in.tau * softplus((in.score[i] - lambda * in.tokens[i]) / in.tau);
    out.lambda = lambda;
    out.dual_gap = std::max(dual - v, 0.0);
    return out;
}

}  // namespace

std::vector<Item> items_of(std::span<const ContextFragment> fragments, const StringMap<double>& multipliers) {
    std::vector<Item> items;
    items.reserve(fragments.size());
    for (const ContextFragment& f : fragments) {
        double m = 1.0;
        if (!multipliers.empty())
            if (auto it = multipliers.find(std::string_view(f.fragment_id)); it != multipliers.end()) m = it->second;
        items.push_back({f.token_count, f.is_pinned, f.recency_score, f.frequency_score, f.semantic_score,
                         f.entropy_score, m});
    }
    return items;
}

double weighted_sum(const Item& item, const Weights& w) {
    return w.recency * item.recency_score + w.frequency * item.frequency_score + w.semantic * item.semantic_score +
           w.entropy * item.entropy_score;
}

double capped_relevance(const Item& item, const Weights& w) {
    double W = w.sum();
    if (W == 0.0) return 0.0;
    return 0.85 * std::tanh(item.multiplier * (weighted_sum(item, w) / W) / 0.85);
}

KnapsackResult knapsack_optimize(std::span<const Item> items, uint32_t token_budget, const Weights& weights,
                                 double temperature) {
    KnapsackResult r;
    if (items.empty()) return r;

    std::vector<uint64_t> pinned;
    uint64_t pinned_tokens = 0;
    bool any_unpinned = false;
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].is_pinned) {
            pinned.push_back(i);
            pinned_tokens += items[i].token_count;
        } else {
            any_unpinned = true;
        }
    }

    auto finish = [&](std::vector<uint64_t> picks) {
        picks.insert(picks.end(), pinned.begin(), pinned.end());
        uint64_t tokens = 0;
        double value = 0.0;
        for (uint64_t i : picks) {
            tokens += items[i].token_count;
            value += capped_relevance(items[i], weights);
        }
        r.selected = std::move(picks);
        r.total_tokens = saturate32(tokens);
        r.total_value = value;
    };

    if (token_budget <= pinned_tokens || !any_unpinned) {
        r.method = "pinned_only";
        finish({});
        return r;
    }
    const uint32_t J = static_cast<uint32_t>(token_budget - pinned_tokens);
    const bool soft = temperature >= kSoftTemperature;
    const bool no_weight = weights.sum() == 0.0;

    std::vector<Candidate> candidates;
    for (size_t i = 0; i < items.size(); ++i) {
        const Item& it = items[i];
        if (it.is_pinned || it.token_count == 0) continue;
        double score;
        if (soft) {
            score = std::max(it.multiplier, 0.01) * weighted_sum(it, weights);
        } else {
            if (no_weight) continue;
            score = capped_relevance(it, weights);
        }
        if (score > 0.0) candidates.push_back({i, score});
    }

    if (soft) {
        SoftPick s = soft_method(candidates, items, J, temperature);
        r.method = "soft_bisection";
        r.lambda = s.lambda;
        r.dual_gap = s.dual_gap;
        finish(std::move(s.pick));
    } else if (candidates.size() > kExactLimit) {
        r.method = "greedy_approx";
        finish(greedy(candidates, items, J));
    } else {
        r.method = "exact_dp";
        finish(exact_fast(candidates, items, J));
    }
    return r;
}

KnapsackResult knapsack_optimize(std::span<const ContextFragment> fragments, uint32_t token_budget,
                                 const Weights& weights, const StringMap<double>& multipliers, double temperature) {
    std::vector<Item> items = items_of(fragments, multipliers);
    return knapsack_optimize(items, token_budget, weights, temperature);
}

std::vector<uint64_t> knapsack_greedy(std::span<const Candidate> candidates, std::span<const Item> items,
                                      uint32_t budget) {
    return greedy(candidates, items, budget);
}

std::vector<uint64_t> knapsack_greedy(std::span<const Candidate> candidates,
                                      std::span<const ContextFragment> fragments, uint32_t budget) {
    std::vector<Item> items = items_of(fragments, {});
    return greedy(candidates, items, budget);
}

namespace {

template <bool Plain>
double lambda_star(std::span<const Candidate> candidates, std::span<const Item> items, uint32_t token_budget,
                   double temperature, EstimateFn estimate) {
    if (token_budget == 0 || candidates.empty() || !(temperature >= kSoftTemperature)) return 0.0;
    std::vector<Work> w = work_of(candidates, items);
    SoftPrice price = soft_price<Plain>(soft_input(w, temperature, estimate), token_budget);
    return price.end == SoftEnd::Bisected ? price.lambda : 0.0;
}

}  // namespace

double compute_lambda_star(std::span<const Candidate> candidates, std::span<const Item> items,
                           uint32_t token_budget, double temperature) {
    return lambda_star<false>(candidates, items, token_budget, temperature, best_estimate());
}

double compute_lambda_star_reference(std::span<const Candidate> candidates, std::span<const Item> items,
                                     uint32_t token_budget, double temperature) {
    return lambda_star<true>(candidates, items, token_budget, temperature, &estimate_lanes4);
}

namespace detail {

bool estimate_form_runs(EstimateForm form) { return runs(form); }

std::optional<double> estimate_expected_tokens(EstimateForm form, std::span<const double> score,
                                               std::span<const double> tokens, double lambda, double inv_tau,
                                               bool& bad) {
    if (!runs(form) || score.size() != tokens.size()) return std::nullopt;
    return form_fn(form)(score.data(), tokens.data(), score.size(), lambda, inv_tau, bad, nullptr);
}

std::optional<double> compute_lambda_star_with(EstimateForm form, std::span<const Candidate> candidates,
                                               std::span<const Item> items, uint32_t token_budget,
                                               double temperature) {
    if (!runs(form)) return std::nullopt;
    return lambda_star<false>(candidates, items, token_budget, temperature, form_fn(form));
}

}  // namespace detail

double compute_lambda_star(std::span<const Candidate> candidates, std::span<const ContextFragment> fragments,
                           uint32_t token_budget, double temperature) {
    std::vector<Item> items = items_of(fragments, {});
    return compute_lambda_star(candidates, items, token_budget, temperature);
}

std::vector<uint64_t> exact_pick(std::span<const Candidate> candidates, std::span<const Item> items,
                                 uint32_t budget) {
    return exact_fast(candidates, items, budget);
}

std::vector<uint64_t> exact_pick_reference(std::span<const Candidate> candidates, std::span<const Item> items,
                                           uint32_t budget) {
    ExactSplit s = split_exact(candidates, items, budget);
    std::vector<uint64_t> pick;
    for (uint32_t i : s.small) pick.push_back(candidates[i].position);
    if (s.small_tokens >= budget || s.table.empty()) return pick;
    const uint64_t C = (budget - s.small_tokens) / s.granule;
    std::vector<int64_t> best(C + 1, 0);
    std::vector<std::vector<bool>> take(s.table.size(), std::vector<bool>(C + 1, false));
    for (size_t k = 0; k < s.table.size(); ++k) {
        std::vector<int64_t> next = best;
        for (uint64_t c = s.weight[k]; c <= C; ++c) {
            if (best[c - s.weight[k]] + s.value[k] > next[c]) {
                next[c] = best[c - s.weight[k]] + s.value[k];
                take[k][c] = true;
            }
        }
        best = next;
    }
    uint64_t c = C;
    for (size_t k = s.table.size(); k-- > 0;) {
        if (take[k][c]) {
            pick.push_back(candidates[s.table[k]].position);
            c -= s.weight[k];
        }
    }
    return pick;
}

}  // namespace corvane::knapsack
