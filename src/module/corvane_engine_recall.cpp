// CorvaneEngine methods of recall: recall, recall_bm25 and recall_auto.
// All take the engine shared and change nothing a caller can see.
#include "base/number_format.h"
#include "module/binding/py_args.h"
#include "module/corvane_engine.h"

namespace corvane::py::engine_methods {

namespace {

// Turns one plain recall hit into the dict Python receives. Relevance and entropy go through
// round_to with 4 places. h.fragment is dereferenced without a check, so every hit must point to a
// fragment.
Ref hit_dict(const engine::RecallHit& h) {
    const ContextFragment& f = *h.fragment;
    return Dict()
        .set("fragment_id", f.fragment_id)
        .set("source", f.source)
        .set("relevance", round_to(h.relevance, 4))
        .set("entropy", round_to(f.entropy_score, 4))
        .set("content", f.content)
        .take();
}

// The BM25 form of hit_dict: the same first five keys, plus token_count and the four parts of the
// score. Each part of the score goes through round_to with 4 places.
Ref bm25_hit_dict(const engine::Bm25RecallHit& h) {
    const ContextFragment& f = *h.fragment;
    return Dict()
        .set("fragment_id", f.fragment_id)
        .set("source", f.source)
        .set("relevance", round_to(h.score.relevance, 4))
        .set("entropy", round_to(f.entropy_score, 4))
        .set("content", f.content)
        .set("token_count", f.token_count)
        .set("bm25_base", round_to(h.score.bm25_base, 4))
        .set("path_boost", round_to(h.score.path_boost, 4))
        .set("identifier_boost", round_to(h.score.identifier_boost, 4))
        .set("query_coverage", round_to(h.score.query_coverage, 4))
        .take();
}

// Shared body of recall_bm25 and recall_auto. Both run engine::recall_bm25, and name only labels
// the Params, so argument errors name the method the caller actually used.
PyObject* bm25_method(const char* name, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
    return guarded([&] {
        // Not static constexpr, unlike the other methods, because name arrives at run time.
        const Params<2> p{name, {"query", "top_k"}, 2};
        auto a = bind(p, args, nargs, kwnames);
        std::string_view query = as_str(a[0], p.label(0));
        uint64_t top_k = as_u64(a[1], p.label(1));
        // Both arguments are converted before the borrow is taken, so a bad argument fails without
        // touching the engine. The borrow then lasts while the hits are turned into dicts, which
        // read their fragments.
        SharedBorrow b(self);
        // The store's index is built or reused here; what the caller sees of
        // the engine does not change.
        return list_of(engine::recall_bm25(engine_of(self), query, top_k), bm25_hit_dict).release();
    });
}

}  // namespace

PyObject* recall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<2> p{"recall", {"query", "top_k"}, 2};
        auto a = bind(p, args, nargs, kwnames);
        std::string_view query = as_str(a[0], p.label(0));
        uint64_t top_k = as_u64(a[1], p.label(1));
        SharedBorrow b(self);
        return list_of(engine::recall(engine_of(self), query, top_k), hit_dict).release();
    });
}

PyObject* recall_bm25(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return bm25_method("recall_bm25", self, args, nargs, kwnames);
}

PyObject* recall_auto(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return bm25_method("recall_auto", self, args, nargs, kwnames);
}

}  // namespace corvane::py::engine_methods
