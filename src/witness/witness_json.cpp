// JSON forms of the verifier's records: claim lists and payloads (written
// only), and continuous features (written in two key orders and read back).
#include "base/json_record.h"
#include "witness/witness.h"

namespace corvane::witness {

namespace {

using json::Presence;
using json::Reader;
using json::Writer;

// The keys follow the struct's field order: id, text, start, end, kind.
void write_claim(Writer& w, const Claim& c) {
    w.begin_object();
    w.key("id");
    w.u64(c.id);
    w.key("text");
    w.string(c.text);
    w.key("start");
    w.u64(c.start);
    w.key("end");
    w.u64(c.end);
    w.key("kind");
    w.string(c.kind);
    w.end_object();
}

// The op member goes out under the key "operator". It is the only key in these records whose name
// differs from its field.
void write_step(Writer& w, const ProofStep& s) {
    w.begin_object();
    w.key("operator");
    w.string(s.op);
    w.key("evidence");
    w.string(s.evidence);
    w.key("strength");
    w.f64(s.strength);
    w.end_object();
}

// The proof_path key is always written. A certificate without steps gets an empty array, so the
// key is never missing.
void write_certificate(Writer& w, const Certificate& c) {
    w.begin_object();
    w.key("claim_id");
    w.u64(c.claim_id);
    w.key("claim_text");
    w.string(c.claim_text);
    w.key("label");
    w.string(c.label);
    w.key("support_strength");
    w.f64(c.support_strength);
    w.key("contradiction_strength");
    w.f64(c.contradiction_strength);
    w.key("evidence_adequacy");
    w.f64(c.evidence_adequacy);
    w.key("risk");
    w.f64(c.risk);
    w.key("proof_path");
    w.begin_array();
    for (const ProofStep& s : c.proof_path) write_step(w, s);
    w.end_array();
    w.end_object();
}

// The nested certificates array comes right after output. The four label counts and latency_ms
// follow, each in field order.
void write_result(Writer& w, const WitnessResult& r) {
    w.begin_object();
    w.key("output");
    w.string(r.output);
    w.key("certificates");
    w.begin_array();
    for (const Certificate& c : r.certificates) write_certificate(w, c);
    w.end_array();
    w.key("summary_score");
    w.f64(r.summary_score);
    w.key("n_grounded");
    w.u64(r.n_grounded);
    w.key("n_unsupported");
    w.u64(r.n_unsupported);
    w.key("n_contradicted");
    w.u64(r.n_contradicted);
    w.key("n_unknown");
    w.u64(r.n_unknown);
    w.key("latency_ms");
    w.f64(r.latency_ms);
    w.end_object();
}

// The changed member is the only boolean among the records written here.
void write_rewrite(Writer& w, const WitnessRewrite& r) {
    w.begin_object();
    w.key("output");
    w.string(r.output);
    w.key("changed");
    w.boolean(r.changed);
    w.key("mode");
    w.string(r.mode);
    w.key("profile");
    w.string(r.profile);
    w.key("flagged_count");
    w.u64(r.flagged_count);
    w.key("suppressed_count");
    w.u64(r.suppressed_count);
    w.key("warned_count");
    w.u64(r.warned_count);
    w.end_object();
}

using F = ContinuousFeatures;

// Builds one json::Field of the spec from a member name. The key is the stringized name and every
// field is Required. The reader lambda stores read_f64() into the member, and the writer lambda
// emits it with f64. Because key and member come from one macro argument, renaming a member
// renames its key too.
#define FEATURE_FIELD(name)                                                                 \
    json::Field<F> {                                                                        \
        #name, Presence::Required, [](Reader& r, F& f) { f.name = r.read_f64(); },         \
            [](Writer& w, const F& f) { w.f64(f.name); }                                    \
    }

// The entries are in the struct's field order. write_continuous_features and both readers use this
// one spec, so an entry added here reaches all three. The sorted writer below keeps its own list,
// though.
constexpr json::RecordSpec<F, 9> kFeaturesSpec{
    "ContinuousFeatures",
    {{
        FEATURE_FIELD(entity_precision),
        FEATURE_FIELD(number_consistency),
        FEATURE_FIELD(idf_lex_overlap),
        FEATURE_FIELD(quote_support),
        FEATURE_FIELD(forward_entail),
        FEATURE_FIELD(reverse_entail),
        FEATURE_FIELD(negation_polarity),
        FEATURE_FIELD(adequacy),
        FEATURE_FIELD(qa_alignment),
    }}};

#undef FEATURE_FIELD

}  // namespace

// Claims are written in vector order. An empty vector gives an empty array.
void write_claim_list(std::string& out, const std::vector<Claim>& claims) {
    Writer w(out);
    w.begin_array();
    for (const Claim& c : claims) write_claim(w, c);
    w.end_array();
}

// The top-level output key comes last, after the nested witness and policy objects.
void write_witness_payload(std::string& out, const WitnessPayload& payload) {
    Writer w(out);
    w.begin_object();
    w.key("witness");
    write_result(w, payload.witness);
    w.key("policy");
    write_rewrite(w, payload.policy);
    w.key("output");
    w.string(payload.output);
    w.end_object();
}

void write_continuous_features(Writer& w, const ContinuousFeatures& f) { json::write_record(w, f, kFeaturesSpec); }

// The keys are listed by hand in ascending byte order; quote_support sorts after qa_alignment
// because 'u' > 'a'. Nothing ties this table to kFeaturesSpec, so a new member must also be
// inserted here at its sorted place.
void write_continuous_features_sorted(Writer& w, const ContinuousFeatures& f) {
    const std::pair<std::string_view, double> members[] = {
        {"adequacy", f.adequacy},
        {"entity_precision", f.entity_precision},
        {"forward_entail", f.forward_entail},
        {"idf_lex_overlap", f.idf_lex_overlap},
        {"negation_polarity", f.negation_polarity},
        {"number_consistency", f.number_consistency},
        {"qa_alignment", f.qa_alignment},
        {"quote_support", f.quote_support},
        {"reverse_entail", f.reverse_entail},
    };
    w.begin_object();
    for (const auto& [key, value] : members) {
        w.key(key);
        w.f64(value);
    }
    w.end_object();
}

ContinuousFeatures read_continuous_features(Reader& rd) { return json::read_record(rd, kFeaturesSpec); }

// rd.finish() after the record is what rejects anything but white space after it. Without it, a
// text such as a valid object followed by "x" would parse.
ContinuousFeatures read_continuous_features(std::string_view text) {
    Reader rd(text);
    ContinuousFeatures f = read_continuous_features(rd);
    rd.finish();
    return f;
}

}  // namespace corvane::witness
