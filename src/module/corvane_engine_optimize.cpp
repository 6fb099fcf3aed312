// CorvaneEngine.optimize and explain_selection: arguments, the borrow, the
// call into the core, and the result dicts in their reported key order.
#include "base/number_format.h"
#include "engine/engine.h"
#include "module/binding/py_args.h"
#include "module/binding/py_class.h"
#include "module/binding/py_dict.h"
#include "module/corvane_engine.h"

namespace corvane::py {

const char kOptimizeDoc[] =
    "optimize($self, token_budget, query)\n--\n\n"
    "Select the optimal context subset within the token budget.\n\n"
    "Two-pass optimization:\n"
    "  Pass 1: Initial knapsack selection\n"
    "  Pass 2: Boost unselected dependencies of selected fragments, re-run\n\n"
    "Wires in: feedback loop, dependency graph, context ordering.";

const char kExplainSelectionDoc[] =
    "explain_selection($self)\n--\n\n"
    "Explain why each fragment was included or excluded in the last optimization.\n\n"
    "Returns per-fragment scoring breakdowns with all dimensions visible.\n"
    "Call after optimize() to understand selection decisions.";

namespace {

// Both branches set the same keys, but in a different order, and Python dicts keep insertion
// order. A rebuilt entry lists id, source, variant, entropy_score, relevance, token_count,
// preview, content; any other entry has token_count, variant, relevance, entropy_score in the
// middle.
Ref entry_dict(const engine::SelectedEntry& s) {
    Dict d;
    d.set("id", s.id).set("source", s.source);
    if (s.rebuilt) {
        d.set("variant", s.variant)
            .set("entropy_score", s.entropy_score)
            .set("relevance", s.relevance)
            .set("token_count", s.token_count);
    } else {
        d.set("token_count", s.token_count)
            .set("variant", s.variant)
            .set("relevance", s.relevance)
            .set("entropy_score", s.entropy_score);
    }
    d.set("preview", s.preview).set("content", s.text());
    return d.take();
}

// A list of selected entries becomes a list of entry dicts, and a list of texts becomes a list of
// str. Every other alternative of the variant goes through to_py.
Ref value_of(const engine::ResultValue& v) {
    return std::visit(
        [](const auto& x) -> Ref {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::vector<engine::SelectedEntry>>)
                return list_of(x, [](const engine::SelectedEntry& s) { return entry_dict(s); });
            else if constexpr (std::is_same_v<T, std::vector<std::string>>)
                return list_of(x);
            else
                return to_py(x);
        },
        v);
}

Ref result_dict(const engine::OptimizeResult& r) {
    Dict d;
    // Keys are written in the order of r.items, which is the order the caller sees.
    for (const auto& [key, value] : r.items) d.set(key.c_str(), value_of(value));
    return d.take();
}

// Builds one fragment's explanation from the snapshot by index. Each numeric score passes through
// round_to with 4, and criticality is given by its name.
Ref score_dict(const OptimizationSnapshot& snapshot, size_t i) {
    const FragmentScore& s = snapshot.fragment_scores[i];
    Dict scores;
    scores.set("recency", round_to(s.recency, 4))
        .set("frequency", round_to(s.frequency, 4))
        .set("semantic", round_to(s.semantic, 4))
        .set("entropy", round_to(s.entropy, 4))
        .set("feedback_mult", round_to(s.feedback_mult, 4))
        .set("dep_boost", round_to(s.dep_boost, 4))
        .set("criticality", guardrails::criticality_name(s.criticality))
        .set("composite", round_to(s.composite, 4));
    Dict d;
    d.set("id", snapshot.fragment_id(i))
        .set("source", snapshot.source(i))
        .set("decision", s.selected ? "included" : "excluded")
        .set("scores", scores.take())
        .set("reason", reason_text(s));
    return d.take();
}

}  // namespace

PyObject* engine_optimize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<2> p{"optimize", {"token_budget", "query"}, 2};
        auto a = bind(p, args, nargs, kwnames);
        uint32_t budget = as_u32(a[0], p.label(0));
        std::string_view query = as_str(a[1], p.label(1));
        ExclusiveBorrow b(self);
        CorvaneEngine& e = engine_of(self);
        engine::OptimizeResult r = engine::optimize(e, budget, query);
        // A cache miss returns its dict directly; only a hit needs the guard below.
        if (!r.cache_hit) return result_dict(r).release();
        // A hit whose dict cannot be built leaves the engine not eligible
        // for cache feedback.
        struct Ineligible {
            CorvaneEngine& e;
            bool done = false;
            ~Ineligible() {
                if (!done) e.cache_eligible = false;
            }
        } guard{e};
        Ref d = result_dict(r);
        // Set only once the dict exists, so a successful hit leaves cache_eligible as optimize
        // left it.
        guard.done = true;
        return d.release();
    });
}

PyObject* engine_explain_selection(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<0> p{"explain_selection", {}, 0};
        bind(p, args, nargs, kwnames);
        // explain_selection only reads the engine, so a shared borrow is enough.
        SharedBorrow b(self);
        engine::Explanation x = engine::explain_selection(engine_of(self));
        Dict d;
        // Without a snapshot the result is a dict holding only "error", not an exception, so
        // callers must check for that key.
        if (!x.has_snapshot) {
            d.set("error", "No optimization has been run yet");
            return d.take().release();
        }
        d.set("sufficiency", x.sufficiency);
        // The lambda maps each index in included or excluded to that fragment's entry in the
        // snapshot.
        d.set("included", list_of(x.included, [&](size_t i) { return score_dict(*x.snapshot, i); }));
        d.set("excluded", list_of(x.excluded, [&](size_t i) { return score_dict(*x.snapshot, i); }));
        // The "explored" key appears only when that list is non-empty.
        if (!x.explored.empty()) d.set("explored", list_of(x.explored));
        return d.take().release();
    });
}

}  // namespace corvane::py
