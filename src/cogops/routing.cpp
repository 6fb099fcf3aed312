// Flow selection: which of the five flows answers a query, from its signals
// and what the vault knows about its entity.
#include <cmath>

#include "base/strings.h"
#include "base/text.h"
#include "cogops/cogops.h"

namespace corvane::cogops {

// Indexed by the enum's integer value, so the names must follow the enumerators' order.
std::string_view as_str(EpistemicFlow flow) {
    static constexpr std::string_view kNames[] = {"fast_answer", "verify_before_answer", "compile_on_demand",
                                                  "change_driven", "self_improvement"};
    return kNames[static_cast<int>(flow)];
}

// The tests run in a fixed priority and the first that holds decides. A stale belief on a
// high-risk query returns VerifyBeforeAnswer with the stale reason. A miss_threshold of 0 sends
// every non-event query to SelfImprovement, because any miss_count is >= 0.
FlowDecision select_flow(EpistemicIntent intent, RiskLevel risk, bool belief_exists, bool belief_fresh,
                         bool belief_verified, bool is_event, uint32_t miss_count, uint32_t miss_threshold) {
    using F = EpistemicFlow;
    if (is_event) return {F::ChangeDriven, "Event trigger \u2192 Change-Driven pipeline"};
    if (miss_count >= miss_threshold)
        return {F::SelfImprovement, fill("Repeated miss ({}/{}) \u2192 Self-Improvement",
                                         {std::to_string(miss_count), std::to_string(miss_threshold)})};
    if (!belief_exists) return {F::CompileOnDemand, "No beliefs exist \u2192 Compile On Demand"};
    if (!belief_fresh) return {F::VerifyBeforeAnswer, "Beliefs exist but stale \u2192 Verify Before Answer"};
    if (!belief_verified) return {F::VerifyBeforeAnswer, "Beliefs exist but unverified \u2192 Verify Before Answer"};
    if (risk == RiskLevel::High) return {F::VerifyBeforeAnswer, "High-risk domain \u2192 Verify Before Answer"};
    if (intent == EpistemicIntent::CodeGeneration)
        return {F::VerifyBeforeAnswer, "Code generation \u2192 Verify Before Answer"};
    return {F::FastAnswer, "Fresh + verified + low-risk \u2192 Fast Answer"};
}

// The beliefs are taken by value so that matches can be moved out. The match is a case-insensitive
// substring test: key "auth" matches entity "OAuthClient".
std::vector<BeliefArtifact> matching_beliefs(std::vector<BeliefArtifact> beliefs, std::string_view entity_key) {
    std::string key = text::to_lower(entity_key);
    std::vector<BeliefArtifact> matching;
    std::string entity;
    for (auto& b : beliefs) {
        // One lower-case buffer is reused for every entity.
        text::to_lower_into(b.entity, entity);
        if (contains(entity, key)) matching.push_back(std::move(b));
    }
    return matching;
}

// fresh is true when any match is not "stale", and verified is true when any match is "verified".
// These may be different beliefs. confidence is the highest among the matches, starting from the
// BeliefFacts default. No matches leaves exists false and the other fields at their defaults.
BeliefFacts belief_facts(std::span<const BeliefArtifact> matching) {
    BeliefFacts f;
    f.exists = !matching.empty();
    for (const auto& b : matching) {
        f.fresh = f.fresh || b.status != "stale";
        f.verified = f.verified || b.status == "verified";
        if (b.confidence > f.confidence) f.confidence = b.confidence;
    }
    return f;
}

}  // namespace corvane::cogops
