// The multi-agent budget allocator: splits one token budget among agents by a
// single token price found by bisection on their smooth demand, refines the
// split by Nash bargaining, and learns agent weights from rewards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::nkbe {

struct AgentFragment {
    std::string fragment_id;
    double relevance = 0.0;  // clamped to [0, 1] when added (NaN kept)
    uint32_t token_cost = 1;  // at least 1
};

struct AgentBudgetState {
    std::string name;  // not unique: a second agent of one name is another agent
    std::vector<AgentFragment> fragments;
    double weight = 1.0;
    uint32_t min_budget = 0;
};

struct AgentAllocation {
    std::string name;
    uint32_t budget = 0;
    double weight = 0.0;
    double utility = 0.0;
};

struct AllocatorStats {
    uint64_t total_allocations = 0;
    uint64_t agent_count = 0;
    uint32_t global_budget = 0;
    double last_lambda_star = 0.0;
    double last_dual_gap = 0.0;
    double tau = 0.0;
};

// The reward map of reinforce: names to numbers, in the order first seen;
// a repeated name keeps its last value. None when the text is not a JSON
// object of numbers.
std::optional<std::vector<std::pair<std::string, double>>> parse_rewards(std::string_view json);

class NkbeAllocator {
public:
    explicit NkbeAllocator(uint32_t global_budget = 128000, double tau = 0.1, double epsilon = 1e-4,
                           uint32_t max_iter = 30, uint32_t nash_iterations = 5, double learning_rate = 0.01);

    void register_agent(std::string_view name, double weight, uint32_t min_budget);
    bool add_fragment(std::string_view agent_name, std::string_view fragment_id, double relevance,
                      uint32_t token_cost);
    // One entry per agent in registration order (names may repeat; the host
    // keeps the last of a name).
    std::vector<AgentAllocation> allocate();

    // An allocation in two parts, so that a caller can build its answer
    // before the allocator changes: prepare_allocate works out the result
    // and the statistics to keep, changing nothing; commit_allocate keeps
    // them and cannot fail. The allocator must not change between the two.
    struct PreparedAllocation {
        std::vector<AgentAllocation> allocations;
        bool counted = false;  // at least one agent: the call counts
        bool priced = false;   // a full allocation: its price and gap are kept
        double lambda_star = 0.0;
        double dual_gap = 0.0;
    };
    PreparedAllocation prepare_allocate() const;
    void commit_allocate(const PreparedAllocation& prepared) noexcept;
    bool reinforce(std::string_view outcomes_json);
    AllocatorStats stats() const;

    const std::vector<AgentBudgetState>& agents() const { return agents_; }

    // The agents' total demand and one agent's demand and utility at price
    // lambda.
    double total_demand(double lambda) const;
    double demand(const AgentBudgetState& a, double lambda) const;
    double utility(const AgentBudgetState& a, double lambda) const;

private:
    uint32_t global_budget_;
    double tau_;
    double epsilon_;
    uint32_t max_iter_;
    uint32_t nash_iterations_;
    double learning_rate_;
    std::vector<AgentBudgetState> agents_;
    uint64_t total_allocations_ = 0;
    double last_lambda_star_ = 0.0;
    double last_dual_gap_ = 0.0;
};

// σ(x) = 1 / (1 + e^-x), taken as e^x / (1 + e^x) for negative x so that it
// never overflows.
double sigmoid(double x);
// ln(e^x + 1), x beyond ±20 taken as x or 0.
double softplus(double x);

}  // namespace corvane::nkbe
