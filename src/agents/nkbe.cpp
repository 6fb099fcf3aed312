// The budget allocator: price bisection, Nash refinement, rescale, dual gap,
// and the weight update from rewards.
#include "agents/nkbe.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/json_reader.h"
#include "base/string_map.h"

namespace corvane::nkbe {

namespace {

// Truncation toward zero into the unsigned 32-bit range: NaN and negative
// values give 0, values beyond the range its largest value.
uint32_t to_u32(double v) {
    // The negated test also sends NaN to 0, since every comparison with NaN is false; zero and
    // negatives give 0 too.
    if (!(v > 0.0)) return 0;
    // 4294967295.0 is exact in a double, so anything at or above it is clamped rather than
    // converted, which would be undefined out of range.
    if (v >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(v);
}

// Truncation toward zero into the signed 64-bit range, NaN giving 0.
int64_t to_i64(double v) {
    if (std::isnan(v)) return 0;
    // 9223372036854775807.0 rounds to 2^63 in a double, so this test catches exactly the values
    // that do not fit; -2^63 below is exact and fits.
    if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

// ln of a budget, floored at 0.01 (ln 0 is minus infinity, so 0 floors too).
double log_floor(double budget) { return std::fmax(std::log(budget), 0.01); }

}  // namespace

double sigmoid(double x) {
    if (x < 0.0) {
        double e = std::exp(x);
        return e / (1.0 + e);
    }
    return 1.0 / (1.0 + std::exp(-x));
}

// Beyond 20, ln(e^x + 1) equals x to within about 2e-9, and the cutoff keeps exp from overflowing;
// below -20 the result is under 2.1e-9 and taken as 0.
double softplus(double x) {
    if (x > 20.0) return x;
    if (x < -20.0) return 0.0;
    return std::log(std::exp(x) + 1.0);
}

std::optional<std::vector<std::pair<std::string, double>>> parse_rewards(std::string_view text) {
    std::vector<std::pair<std::string, double>> rewards;
    try {
        json::Reader r(text);
        StringMap<size_t> seen;
        r.begin_object("a map of agent names to numbers");
        bool first = true;
        std::string_view key;
        while (r.next_key(first, key)) {
            // The name is entered before its value is read, mapped to the index its pair will
            // take, so a repeated name overwrites that pair in place and first-seen order holds.
            auto [it, fresh] = seen.try_emplace(std::string(key), rewards.size());
            r.expect_colon();
            double v = r.read_f64();
            if (fresh) {
                rewards.emplace_back(it->first, v);
            } else {
                rewards[it->second].second = v;
            }
        }
        r.finish();
    } catch (const json::ParseError&) {
        return std::nullopt;
    }
    return rewards;
}

NkbeAllocator::NkbeAllocator(uint32_t global_budget, double tau, double epsilon, uint32_t max_iter,
                             uint32_t nash_iterations, double learning_rate)
    : global_budget_(global_budget),
      tau_(std::fmax(tau, 1e-6)),
      epsilon_(epsilon),
      max_iter_(max_iter),
      nash_iterations_(nash_iterations),
      learning_rate_(learning_rate) {}

void NkbeAllocator::register_agent(std::string_view name, double weight, uint32_t min_budget) {
    // fmax returns the non-NaN argument, so a NaN weight becomes 0.01.
    agents_.push_back(AgentBudgetState{std::string(name), {}, std::fmax(weight, 0.01), min_budget});
}

bool NkbeAllocator::add_fragment(std::string_view agent_name, std::string_view fragment_id, double relevance,
                                 uint32_t token_cost) {
    // Names may repeat; the fragment goes to the first agent of the name.
    auto it = std::find_if(agents_.begin(), agents_.end(), [&](const auto& a) { return a.name == agent_name; });
    if (it == agents_.end()) return false;
    // A NaN relevance fails both tests and is kept as it is.
    double clamped = relevance < 0.0 ? 0.0 : relevance > 1.0 ? 1.0 : relevance;
    it->fragments.push_back(AgentFragment{std::string(fragment_id), clamped, std::max<uint32_t>(token_cost, 1)});
    return true;
}

double NkbeAllocator::demand(const AgentBudgetState& a, double lambda) const {
    if (a.fragments.empty()) {
        // Without fragments the demand ignores the price: an equal share of the budget scaled by
        // weight, e.g. 128000 / 4 agents * 1.0 = 32000.
        return static_cast<double>(global_budget_) / static_cast<double>(agents_.size()) * a.weight;
    }
    double d = 0.0;
    for (const AgentFragment& f : a.fragments) {
        double cost = f.token_cost;
        // Each fragment adds its cost times a smooth take-up that falls as price times cost passes
        // its relevance: relevance 0.8, cost 100, lambda 0.005, tau 0.1 gives σ(3) ≈ 0.953, so
        // 95.3 tokens.
        d += cost * sigmoid((f.relevance - lambda * cost) / tau_);
    }
    return d;
}

double NkbeAllocator::utility(const AgentBudgetState& a, double lambda) const {
    if (a.fragments.empty()) return 0.5 * a.weight;
    double u = 0.0;
    for (const AgentFragment& f : a.fragments) {
        u += f.relevance * sigmoid((f.relevance - lambda * static_cast<double>(f.token_cost)) / tau_);
    }
    return a.weight * u;
}

double NkbeAllocator::total_demand(double lambda) const {
    double d = 0.0;
    for (const AgentBudgetState& a : agents_) d += demand(a, lambda);
    return d;
}

std::vector<AgentAllocation> NkbeAllocator::allocate() {
    PreparedAllocation p = prepare_allocate();
    commit_allocate(p);
    return std::move(p.allocations);
}

void NkbeAllocator::commit_allocate(const PreparedAllocation& p) noexcept {
    if (p.counted) ++total_allocations_;
    if (p.priced) {
        last_lambda_star_ = p.lambda_star;
        last_dual_gap_ = p.dual_gap;
    }
}

NkbeAllocator::PreparedAllocation NkbeAllocator::prepare_allocate() const {
    PreparedAllocation p;
    std::vector<AgentAllocation>& out = p.allocations;
    if (agents_.empty()) return p;
    p.counted = true;
    // A lone agent gets the whole budget whatever its minimum; price and gap are not updated.
    if (agents_.size() == 1) {
        const AgentBudgetState& a = agents_.front();
        out.push_back(AgentAllocation{a.name, global_budget_, a.weight, utility(a, 0.0)});
        return p;
    }
    // Summed in 64 bits so many 32-bit minima cannot wrap.
    uint64_t min_sum = 0;
    for (const AgentBudgetState& a : agents_) min_sum += a.min_budget;
    // When the minima use up the budget each agent gets its minimum, and their total may exceed
    // the global budget.
    if (min_sum >= global_budget_) {
        for (const AgentBudgetState& a : agents_) out.push_back(AgentAllocation{a.name, a.min_budget, a.weight, 0.0});
        return p;
    }
    const double free = static_cast<double>(global_budget_ - min_sum);

    // The upper price doubles until total demand drops to 1% of the free tokens; price-blind
    // agents can keep it above, so the loop stops once hi passes 1e10, about 30 doublings.
    double hi = 10.0;
    while (total_demand(hi) > 0.01 * free) {
        hi *= 2.0;
        if (hi > 1e10) break;
    }
    double lo = 0.0;
    for (uint32_t i = 0; i < max_iter_; ++i) {
        double mid = (hi + lo) / 2.0;
        // Demand above the free tokens means the price is too low.
        if (total_demand(mid) > free) {
            lo = mid;
        } else {
            hi = mid;
        }
        if (hi - lo < epsilon_) break;
    }
    const double lambda = (hi + lo) / 2.0;
    p.priced = true;
    p.lambda_star = lambda;

    // Budgets are held in 64 bits until the rescale: a refinement step can
    // carry one past the 32-bit range.
    const size_t n = agents_.size();
    std::vector<double> utilities(n);
    std::vector<int64_t> budgets(n);
    // min_sum is below global_budget_ here, so the difference fits.
    const uint32_t free_u32 = static_cast<uint32_t>(global_budget_ - min_sum);
    for (size_t i = 0; i < n; ++i) {
        utilities[i] = utility(agents_[i], lambda);
        // Each agent starts at its minimum plus its demand at the price, truncated and capped at
        // all free tokens.
        budgets[i] = static_cast<int64_t>(agents_[i].min_budget) +
                     std::min(free_u32, to_u32(demand(agents_[i], lambda)));
    }

    std::vector<double> gradients(n);
    for (uint32_t iter = 0; iter < nash_iterations_; ++iter) {
        double mean = 0.0;
        for (size_t i = 0; i < n; ++i) {
            double u = utilities[i];
            double b = static_cast<double>(budgets[i]);
            // Where a budget equals its minimum, or utility is 0, the logs cancel and the 1e-8
            // floor stands in for the denominator.
            double denominator =
                std::fmax(u * log_floor(b) - u * log_floor(static_cast<double>(agents_[i].min_budget)), 1e-8);
            gradients[i] = (u / std::fmax(b, 1.0)) / denominator;
            mean += gradients[i];
        }
        mean /= static_cast<double>(n);
        for (size_t i = 0; i < n; ++i) {
            // Agents whose gradient is above the mean gain 10% of the free tokens per unit of
            // difference, the others lose as much; to_i64 turns a NaN or infinite step into a
            // bounded one.
            int64_t step = to_i64((gradients[i] - mean) * 0.1 * free);
            int64_t moved = budgets[i] > 0 && step > std::numeric_limits<int64_t>::max() - budgets[i]
                                ? std::numeric_limits<int64_t>::max()
                                : budgets[i] + step;
            // A step never takes a budget below its minimum.
            budgets[i] = std::max<int64_t>(moved, agents_[i].min_budget);
        }
    }

    double total = 0.0;
    for (int64_t b : budgets) total += static_cast<double>(b);
    std::vector<uint32_t> final_budgets(n);
    for (size_t i = 0; i < n; ++i) {
        double b = static_cast<double>(budgets[i]);
        if (total > 0.0) b = b * (static_cast<double>(global_budget_) / total);
        // Rescaling to the global budget is followed by the minimum floor again, so totals can
        // overshoot: budgets 300 and 100 with global 200 scale to 150 and 50, and a minimum of 80
        // makes the sum 230.
        final_budgets[i] = std::max(to_u32(b), agents_[i].min_budget);
    }

    double primal = 0.0;
    // The dual is the price times the budget plus tau times each fragment's softplus; agents
    // without fragments add nothing to it.
    double dual = lambda * static_cast<double>(global_budget_);
    for (size_t i = 0; i < n; ++i) {
        primal += utilities[i] * log_floor(static_cast<double>(final_budgets[i]));
        for (const AgentFragment& f : agents_[i].fragments) {
            dual += tau_ * softplus((f.relevance - lambda * static_cast<double>(f.token_cost)) / tau_);
        }
    }
    p.dual_gap = dual - primal;

    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(AgentAllocation{agents_[i].name, final_budgets[i], agents_[i].weight, utilities[i]});
    }
    return p;
}

bool NkbeAllocator::reinforce(std::string_view outcomes_json) {
    auto rewards = parse_rewards(outcomes_json);
    // Unparseable or empty rewards leave every weight unchanged.
    if (!rewards || rewards->empty()) return false;
    const double count = static_cast<double>(rewards->size());
    StringMap<double> by_name;
    double sum = 0.0;
    for (const auto& [name, value] : *rewards) {
        sum += value;
        by_name.emplace(name, value);
    }
    // The mean is over distinct names, since parse_rewards already merged repeats.
    double mean = sum / count;
    if (!std::isfinite(mean)) {
        // Large rewards overflow the sum: take the mean as a sum of shares.
        mean = 0.0;
        for (const auto& [name, value] : *rewards) mean += value / count;
    }
    // Every agent of a matching name is updated, repeats included.
    for (AgentBudgetState& a : agents_) {
        auto it = by_name.find(a.name);
        if (it == by_name.end()) continue;
        // The weight scales by the advantage over the mean: weight 1, rate 0.01, reward 5, mean 2
        // gives 1.03.
        double w = a.weight * (1.0 + learning_rate_ * (it->second - mean));
        // A NaN step (a NaN or infinite learning rate times a zero
        // advantage) would poison every later allocation: keep the weight.
        if (std::isnan(w)) continue;
        // The clamp floor of 0.1 lies above the 0.01 registration floor, so any reinforced weight
        // is at least 0.1.
        a.weight = std::clamp(w, 0.1, 10.0);
    }
    return true;
}

AllocatorStats NkbeAllocator::stats() const {
    // The price and gap are those of the last committed full allocation, 0 before any.
    return AllocatorStats{total_allocations_, agents_.size(), global_budget_, last_lambda_star_, last_dual_gap_, tau_};
}

}  // namespace corvane::nkbe
