// CogOpsEngine methods of query routing: classify_intent and route.
#include "module/binding/py_args.h"
#include "module/cogops_engine.h"

namespace corvane::py {

namespace {

// Takes one required query, positional or by keyword, and returns the intent as its string name.
// The intent comes from the free function cogops::classify_intent, which gets only the query, so
// the engine's value is not read even though the object is held under a shared borrow.
PyObject* classify_intent(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<1> p{"classify_intent", {"query"}, 1};
        auto a = bind(p, args, nargs, kwnames);
        std::string_view query = as_str(a[0], p.label(0));
        SharedBorrow b(self);
        return to_py(cogops::as_str(cogops::classify_intent(query))).release();
    });
}

PyObject* route(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<3> p{"route", {"query", "is_event", "event_type"}, 3};
        auto a = bind(p, args, nargs, kwnames);
        std::string_view query = as_str(a[0], p.label(0));
        bool is_event = as_bool(a[1], p.label(1));
        // All three arguments are required, so event_type must be a string even when is_event is
        // false.
        std::string_view event_type = as_str(a[2], p.label(2));
        // Unlike classify_intent, this takes an exclusive borrow, and it is held until the dict
        // below is built and returned.
        ExclusiveBorrow b(self);
        cogops::Routing r = CogOpsClass::value(self).route(query, is_event, event_type);
        // Flattens the routing into one dict: flow and reasoning come from the decision, the
        // belief_* keys from the facts, and entity_key and miss_count from the routing itself.
        // Every key is always present.
        return Dict()
            .set("flow", cogops::as_str(r.decision.flow))
            .set("intent", cogops::as_str(r.intent))
            .set("risk", cogops::as_str(r.risk))
            .set("reasoning", r.decision.reasoning)
            .set("entity_key", r.entity_key)
            .set("belief_exists", r.facts.exists)
            .set("belief_fresh", r.facts.fresh)
            .set("belief_verified", r.facts.verified)
            .set("confidence", r.facts.confidence)
            .set("miss_count", r.miss_count)
            .take()
            .release();
    });
}

}  // namespace

PyMethodDef kCogOpsClassifyIntent = {"classify_intent", (PyCFunction)(void (*)(void))classify_intent,
                                     METH_FASTCALL | METH_KEYWORDS,
                                     "classify_intent($self, query)\n--\n\nClassify intent from a query string."};
PyMethodDef kCogOpsRoute = {"route", (PyCFunction)(void (*)(void))route, METH_FASTCALL | METH_KEYWORDS,
                            "route($self, query, is_event, event_type)\n--\n\n"
                            "Route a query through the epistemic routing matrix."};

}  // namespace corvane::py
