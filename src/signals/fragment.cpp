/*
 * Builds context fragments with a token estimate and scores their relevance as a weighted mean of
 * four scores squashed by a scaled tanh.
 */
#include "signals/fragment.h"

#include <cmath>

namespace corvane::fragment {

uint32_t estimate_tokens(std::string_view content) {
    uint64_t q = content.size() / 4;
    // About four bytes per token, and at least 1: 7 bytes gives 1, 12 bytes gives 3, with a cap at
    // UINT32_MAX.
    if (q <= 1) return 1;
    return q > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(q);
}

ContextFragment make(std::string fragment_id, std::string content, uint32_t token_count, std::string source) {
    ContextFragment f;
    // A token count of 0 means estimate from content.
    f.token_count = token_count > 0 ? token_count : estimate_tokens(content);
    f.fragment_id = std::move(fragment_id);
    f.content = std::move(content);
    f.source = std::move(source);
    return f;
}

double compute_relevance(const ContextFragment& f, double w_recency, double w_frequency, double w_semantic,
                         double w_entropy, double feedback_multiplier) {
    double sum = w_recency + w_frequency + w_semantic + w_entropy;
    // All-zero weights give 0 instead of dividing by zero.
    if (sum == 0.0) return 0.0;
    double mean = (w_recency * f.recency_score + w_frequency * f.frequency_score + w_semantic * f.semantic_score +
                   w_entropy * f.entropy_score) /
                  sum;
    // Stays below 0.85 with slope 1 near zero: mean 0.5 and multiplier 1 give 0.85 × tanh(0.588) ≈
    // 0.45.
    return 0.85 * std::tanh(feedback_multiplier * mean / 0.85);
}

}  // namespace corvane::fragment
