// Module functions of answer verification: the whole check with its policy,
// claims alone, the continuous features of one claim, and their risk.
#include <optional>
#include <string>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "module/binding/py_args.h"
#include "module/registry.h"
#include "witness/witness.h"

namespace corvane::py {

namespace {

// Starting capacity of each result string; the writers grow it further as the output needs.
constexpr size_t kInitialBuffer = 128;

// Runs a JSON read or write, turning its failure into ValueError "JSON error: ...".
template <class F>
auto json_step(F&& f) {
    // Only json::ParseError is translated, and any other exception passes through unchanged. The
    // value of f passes straight back, and for a void lambda the function returns void.
    try {
        return f();
    } catch (const json::ParseError& e) {
        throw ValueError(std::string("JSON error: ") + e.what());
    }
}

std::optional<std::string_view> question_of(std::string_view q) {
    // A question that is empty or only white space becomes no question; any other is passed on
    // untrimmed, so " why? " stays " why? ".
    if (text::trim(q).empty()) return std::nullopt;
    return q;
}

PyObject* witness_analyze(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Only context and output are read unconditionally; mode falls back to "audit", profile to
    // "auto", and each threshold keeps its WitnessThresholds value unless a number is given.
    return guarded([&] {
        static constexpr Params<7> p{"py_witness_analyze",
                                     {"context", "output", "mode", "profile", "support_threshold",
                                      "contradiction_threshold", "adequacy_threshold"},
                                     2};
        auto a = bind(p, args, nargs, kwnames);
        std::string_view context = as_str(a[0], p.label(0));
        std::string_view output = as_str(a[1], p.label(1));
        std::string_view mode = a.has(2) ? as_str(a[2], p.label(2)) : std::string_view("audit");
        std::string_view profile = a.has(3) ? as_str(a[3], p.label(3)) : std::string_view("auto");
        witness::WitnessThresholds t;
        if (a.has(4)) t.support_threshold = as_f64(a[4], p.label(4));
        if (a.has(5)) t.contradiction_threshold = as_f64(a[5], p.label(5));
        if (a.has(6)) t.adequacy_threshold = as_f64(a[6], p.label(6));
        // The whole policy analysis runs before any output is built, and the payload is then
        // written into one JSON string.
        witness::WitnessPayload payload = witness::analyze_with_policy(context, output, mode, profile, t);
        std::string json;
        json.reserve(kInitialBuffer);
        // Wrapping the writer means a ParseError raised while writing surfaces as a ValueError,
        // the same as a reading failure.
        json_step([&] { witness::write_witness_payload(json, payload); });
        return to_py(json).release();
    });
}

PyObject* witness_claims(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<1> p{"py_witness_claims", {"output"}, 1};
        auto a = bind(p, args, nargs, kwnames);
        std::string_view output = as_str(a[0], p.label(0));
        // Claim extraction alone, with no context or policy; the list is written as JSON.
        std::vector<witness::Claim> claims = witness::extract_claims(output);
        std::string json;
        json.reserve(kInitialBuffer);
        json_step([&] { witness::write_claim_list(json, claims); });
        return to_py(json).release();
    });
}

// The shared arguments of py_witness_features and py_witness_risk.
template <size_t N>
witness::ContinuousFeatures features_of(const Params<N>& p, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
    // Templated on N so both Params<4> callers share one reading: claim and context always,
    // adequacy defaulting to 0.5, and a missing question read as an empty view that question_of
    // turns into nullopt.
    auto a = bind(p, args, nargs, kwnames);
    std::string_view claim = as_str(a[0], p.label(0));
    std::string_view context = as_str(a[1], p.label(1));
    double adequacy = a.has(2) ? as_f64(a[2], p.label(2)) : 0.5;
    std::string_view question = a.has(3) ? as_str(a[3], p.label(3)) : std::string_view();
    return witness::continuous_features(claim, context, question_of(question), adequacy);
}

PyObject* witness_features(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        // The features go out as a JSON object through json::Writer; witness_risk writes the same
        // features with the sorted writer instead.
        static constexpr Params<4> p{"py_witness_features", {"claim", "context", "adequacy", "question"}, 2};
        witness::ContinuousFeatures f = features_of(p, args, nargs, kwnames);
        std::string json;
        json.reserve(kInitialBuffer);
        json_step([&] {
            json::Writer w(json);
            witness::write_continuous_features(w, f);
        });
        return to_py(json).release();
    });
}

PyObject* witness_risk_predict(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<1> p{"py_witness_risk_predict", {"features_json"}, 1};
        auto a = bind(p, args, nargs, kwnames);
        std::string_view text = as_str(a[0], p.label(0));
        // Text that does not parse as features becomes a ValueError through json_step; the risk is
        // returned as a float, not as JSON.
        witness::ContinuousFeatures f = json_step([&] { return witness::read_continuous_features(text); });
        return to_py(witness::continuous_risk(f)).release();
    });
}

PyObject* witness_risk(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<4> p{"py_witness_risk", {"claim", "context", "adequacy", "question"}, 2};
        // Features and risk come from one extraction, so the risk always matches the features
        // written beside it in {"features": ..., "risk": ...}.
        witness::ContinuousFeatures f = features_of(p, args, nargs, kwnames);
        double risk = witness::continuous_risk(f);
        std::string json;
        json.reserve(kInitialBuffer);
        json_step([&] {
            json::Writer w(json);
            w.begin_object();
            w.key("features");
            witness::write_continuous_features_sorted(w, f);
            w.key("risk");
            w.f64(risk);
            w.end_object();
        });
        return to_py(json).release();
    });
}

// A separate copy of the cast helper; each copy sits in its own file's anonymous namespace, so the
// two definitions do not clash.
template <class Fn>
PyCFunction fast(Fn fn) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn));
}

}  // namespace

// Every entry in this file uses METH_FASTCALL | METH_KEYWORDS, matching the argument signature of
// the functions above.
PyMethodDef kPyWitnessAnalyze = {
    "py_witness_analyze", fast(&witness_analyze), METH_FASTCALL | METH_KEYWORDS,
    "py_witness_analyze(context, output, mode=\"audit\", profile=\"auto\", support_threshold=0.62, "
    "contradiction_threshold=0.70, adequacy_threshold=0.72)\n--\n\n"
    "WITNESS proof-carrying factuality: deterministic local verifier.\n\n"
    "Returns JSON with `witness`, `policy`, and rewritten `output` fields."};

PyMethodDef kPyWitnessClaims = {
    "py_witness_claims", fast(&witness_claims), METH_FASTCALL | METH_KEYWORDS,
    "py_witness_claims(output)\n--\n\n"
    "WITNESS claim extraction only. Returns JSON list of extracted claims."};

PyMethodDef kPyWitnessFeatures = {
    "py_witness_features", fast(&witness_features), METH_FASTCALL | METH_KEYWORDS,
    "py_witness_features(claim, context, adequacy=0.5, question=\"\")\n--\n\n"
    "WITNESS continuous feature extraction hot path."};

// Takes a serialized feature vector as JSON text and returns only the risk.
PyMethodDef kPyWitnessRiskPredict = {
    "py_witness_risk_predict", fast(&witness_risk_predict), METH_FASTCALL | METH_KEYWORDS,
    "py_witness_risk_predict(features_json)\n--\n\n"
    "WITNESS continuous risk prediction from a serialized feature vector."};

PyMethodDef kPyWitnessRisk = {
    "py_witness_risk", fast(&witness_risk), METH_FASTCALL | METH_KEYWORDS,
    "py_witness_risk(claim, context, adequacy=0.5, question=\"\")\n--\n\n"
    "WITNESS continuous features and risk in one native call: extracts the features of the claim and "
    "predicts its risk."};

}  // namespace corvane::py
