// The continuous risk model: a fixed logistic model over the nine features,
// with negative values of the signed features acting as vetoes.
#include <algorithm>
#include <cmath>

#include "witness/witness.h"

namespace corvane::witness {

double continuous_risk(const ContinuousFeatures& f) {
    struct Row {
        double value;
        double weight;
        bool is_signed;
    };
    const Row rows[] = {
        {f.entity_precision, -1.4, true},  {f.number_consistency, -3.2, true}, {f.idf_lex_overlap, -1.2, false},
        {f.quote_support, -2.4, false},    {f.forward_entail, -1.8, false},    {f.reverse_entail, -2.6, false},
        {f.negation_polarity, -3.0, true}, {f.adequacy, -0.8, false},          {f.qa_alignment, -2.8, true},
    };
    double z = 6.0;
    double vetoes[9];
    size_t n_vetoes = 0;
    for (const Row& r : rows) {
        if (r.is_signed && r.value < 0) {
            vetoes[n_vetoes++] = std::min(-r.value, 1.0);
            continue;
        }
        double x = std::isnan(r.value) ? 0.0 : std::max(r.value, 0.0);
        z += r.weight * x;
    }
    // 1 - sigma(z), without overflow for either sign of z.
    double p_ok = z >= 0 ? 1.0 - 1.0 / (std::exp(-z) + 1.0) : 1.0 - std::exp(z) / (std::exp(z) + 1.0);
    for (size_t i = 0; i < n_vetoes; ++i) p_ok *= 1.0 - vetoes[i];
    double risk = 1.0 - p_ok;
    if (std::isnan(risk)) return risk;
    return std::clamp(risk, 0.0, 1.0);
}

}  // namespace corvane::witness
