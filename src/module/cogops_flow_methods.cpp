// CogOpsEngine method of flow execution: execute_flow.
#include "module/binding/py_args.h"
#include "module/cogops_engine.h"

namespace corvane::py {

namespace {

Ref step_dict(const cogops::FlowStep& s) {
    Dict d;
    d.set("step", s.name);
    for (const auto& [key, value] : s.fields) {
        if (const auto* n = std::get_if<uint64_t>(&value))
            d.set(key.c_str(), *n);
        else
            d.set(key.c_str(), std::get<std::string>(value));
    }
    return d.take();
}

Ref flow_dict(const cogops::FlowResult& r) {
    return Dict()
        .set("flow", cogops::as_str(r.routing.decision.flow))
        .set("intent", cogops::as_str(r.routing.intent))
        .set("risk", cogops::as_str(r.routing.risk))
        .set("steps_completed", list_of(r.steps, step_dict))
        .set("answer", r.answer)
        .set("engine", cogops::kEngineName)
        .take();
}

PyObject* execute_flow(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<4> p{"execute_flow", {"query", "diff_text", "is_event", "event_type"}, 4};
        auto a = bind(p, args, nargs, kwnames);
        // Owned by the call: the lock is given up while a flow's write
        // waits for another writer of its file.
        std::string query(as_str(a[0], p.label(0)));
        std::string diff_text(as_str(a[1], p.label(1)));
        bool is_event = as_bool(a[2], p.label(2));
        std::string event_type(as_str(a[3], p.label(3)));
        ExclusiveBorrow b(self);
        ReleasedLock unlocked;
        // The answer is built before the choice is counted and before a
        // skill the flow makes is in place: a failure to build it changes
        // nothing.
        Ref answered;
        CogOpsClass::value(self).execute_flow(query, diff_text, is_event, event_type, &unlocked,
                                              [&](const cogops::FlowResult& r) { answered = flow_dict(r); });
        return answered.release();
    });
}

}  // namespace

PyMethodDef kCogOpsExecuteFlow = {"execute_flow", (PyCFunction)(void (*)(void))execute_flow,
                                  METH_FASTCALL | METH_KEYWORDS,
                                  "execute_flow($self, query, diff_text, is_event, event_type)\n--\n\n"
                                  "Execute a full canonical epistemic flow end-to-end."};

}  // namespace corvane::py
