// Answer verification on any bytes. Input: context, answer, mode and profile
// separated by NUL bytes. Claims lie inside the answer; certificates carry a
// known label and a risk in [0, 1], and certifying a claim against the
// context alone, or by searching each window directly, gives the certificate
// that certifying all claims together gave;
// counts and the summary score agree with the certificates; audit leaves the
// answer alone; the features of answer and context stay in their ranges, and
// the linear longest common substring agrees with the quadratic table, and
// the scanners find what the compiled patterns find.
#include <cmath>

#include "fuzz_support.h"
#include "witness/witness.h"

namespace {

using namespace corvane;

std::string certificate_json(const witness::Certificate& c) {
    witness::WitnessPayload p;
    p.witness.certificates.push_back(c);
    std::string out;
    witness::write_witness_payload(out, p);
    return out;
}

bool in_unit(double x) { return x >= 0.0 && x <= 1.0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = fuzz::as_text(data, size);
    std::vector<std::string_view> parts = fuzz::split_at(input, '\0');
    std::string_view context = parts[0];
    std::string_view answer = parts.size() > 1 ? parts[1] : std::string_view();
    std::string_view mode = parts.size() > 2 ? parts[2] : std::string_view("strict");
    std::string_view profile = parts.size() > 3 ? parts[3] : std::string_view("auto");

    witness::WitnessPayload p = witness::analyze_with_policy(context, answer, mode, profile, {});
    const witness::WitnessResult& r = p.witness;
    FUZZ_CHECK(r.output == answer, input);
    std::vector<witness::Claim> claims = witness::extract_claims(answer);
    FUZZ_CHECK(claims.size() == r.certificates.size(), input);
    uint64_t counts[4] = {};
    for (size_t i = 0; i < claims.size(); ++i) {
        const witness::Claim& c = claims[i];
        FUZZ_CHECK(c.id == i && c.start <= answer.size() && c.end == c.start + c.text.size(), input);
        const witness::Certificate& cert = r.certificates[i];
        FUZZ_CHECK(cert.claim_id == c.id && cert.claim_text == c.text, input);
        FUZZ_CHECK(in_unit(cert.risk) && in_unit(cert.evidence_adequacy), input);
        FUZZ_CHECK(!cert.proof_path.empty() || cert.label == "grounded" || cert.label == "contradicted", input);
        const char* labels[] = {"grounded", "unsupported", "contradicted", "unknown"};
        size_t k = 0;
        while (k < 4 && cert.label != labels[k]) ++k;
        FUZZ_CHECK(k < 4, cert.label);
        ++counts[k];
        if (i < 3 || claims.size() * context.size() <= (1u << 16)) {
            FUZZ_CHECK(certificate_json(witness::certify_claim(c, context, {})) == certificate_json(cert), input);
            FUZZ_CHECK(certificate_json(witness::reference::certify_claim(c, context, {})) == certificate_json(cert),
                       input);
        }
    }
    FUZZ_CHECK(counts[0] == r.n_grounded && counts[1] == r.n_unsupported && counts[2] == r.n_contradicted &&
                   counts[3] == r.n_unknown,
               input);
    FUZZ_CHECK(in_unit(r.summary_score), input);
    FUZZ_CHECK(p.output == p.policy.output, input);
    FUZZ_CHECK(p.policy.flagged_count == r.certificates.size() - r.n_grounded, input);
    FUZZ_CHECK(p.policy.changed == (p.policy.output != answer), input);

    std::string json;
    witness::write_witness_payload(json, p);
    if (text::is_valid_utf8(input)) FUZZ_CHECK(text::is_valid_utf8(json), json);

    witness::ContinuousFeatures f = witness::continuous_features(answer, context, mode, 0.5);
    for (double v : {f.entity_precision, f.number_consistency, f.negation_polarity, f.qa_alignment})
        FUZZ_CHECK(v >= -1.0 && v <= 1.0, input);
    for (double v : {f.idf_lex_overlap, f.quote_support, f.forward_entail, f.reverse_entail, f.adequacy})
        FUZZ_CHECK(in_unit(v), input);
    FUZZ_CHECK(in_unit(witness::continuous_risk(f)), input);
    if (answer.size() * context.size() <= (1u << 20))
        FUZZ_CHECK(witness::longest_common_substring(answer, context) ==
                       witness::reference::longest_common_substring(answer, context),
                   input);
    // The context's words, read off its windows, are its words.
    FUZZ_CHECK(witness::index_context(context).words.words() == witness::content_words(context).words(), input);
    // The hand-written scanners find what the compiled patterns find.
    if (text::is_valid_utf8(input))
        for (witness::PatternId id : {witness::PatternId::Word, witness::PatternId::GateWord, witness::PatternId::Number})
            FUZZ_CHECK(witness::match_ranges(id, input) == witness::reference::match_ranges(id, input), input);
    return 0;
}
