// The Python class NkbeAllocator over the multi-agent budget allocator.
#include "agents/nkbe.h"
#include "module/binding/py_args.h"
#include "module/binding/py_class.h"
#include "module/registry.h"

namespace corvane::py {

namespace {

using AllocatorClass = NativeClass<nkbe::NkbeAllocator>;

// Turns a fast-call function pointer into a PyCFunction by way of void(*)(void), the usual cast
// that avoids function-type warnings; the METH_FASTCALL | METH_KEYWORDS flags in the table tell
// the interpreter the real signature.
template <class Fn>
PyCFunction fast(Fn fn) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn));
}

// All six parameters are optional, and each missing one takes the default shown in the type's
// signature: NkbeAllocator(tau=0.5) builds an allocator with budget 128000, tau 0.5, epsilon 1e-4,
// 30 iterations, 5 Nash iterations and rate 0.01.
PyObject* allocator_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        static constexpr Params<6> p{
            "NkbeAllocator", {"global_budget", "tau", "epsilon", "max_iter", "nash_iterations", "learning_rate"}, 0};
        auto a = bind(p, args, kwargs);
        // A default applies only when a.has reports the argument absent; a value that is given
        // still goes through conversion and may raise.
        uint32_t budget = a.has(0) ? as_u32(a[0], p.label(0)) : 128000;
        double tau = a.has(1) ? as_f64(a[1], p.label(1)) : 0.1;
        double epsilon = a.has(2) ? as_f64(a[2], p.label(2)) : 1e-4;
        uint32_t max_iter = a.has(3) ? as_u32(a[3], p.label(3)) : 30;
        uint32_t nash = a.has(4) ? as_u32(a[4], p.label(4)) : 5;
        double rate = a.has(5) ? as_f64(a[5], p.label(5)) : 0.01;
        return AllocatorClass::make(subtype, [&] {
                   return nkbe::NkbeAllocator(budget, tau, epsilon, max_iter, nash, rate);
               })
            .release();
    });
}

// Every argument is converted before the exclusive borrow is taken, so a bad weight or budget
// raises without touching the allocator; the call returns None.
PyObject* register_agent(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<3> p{"register_agent", {"name", "weight", "min_budget"}, 3};
        auto a = bind(p, args, nargs, kwnames);
        std::string_view name = as_str(a[0], p.label(0));
        double weight = as_f64(a[1], p.label(1));
        uint32_t min_budget = as_u32(a[2], p.label(2));
        ExclusiveBorrow b(self);
        AllocatorClass::value(self).register_agent(name, weight, min_budget);
        return none().release();
    });
}

// Follows the same order as register_agent: all four arguments are converted, then the exclusive
// borrow is taken and the native result goes back through to_py.
PyObject* add_fragment(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<4> p{"add_fragment", {"agent_name", "fragment_id", "relevance", "token_cost"}, 4};
        auto a = bind(p, args, nargs, kwnames);
        std::string_view agent = as_str(a[0], p.label(0));
        std::string_view id = as_str(a[1], p.label(1));
        double relevance = as_f64(a[2], p.label(2));
        uint32_t cost = as_u32(a[3], p.label(3));
        ExclusiveBorrow b(self);
        return to_py(AllocatorClass::value(self).add_fragment(agent, id, relevance, cost)).release();
    });
}

PyObject* allocate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<0> p{"allocate", {}, 0};
        bind(p, args, nargs, kwnames);
        ExclusiveBorrow b(self);
        // The answer is built before the allocator changes: a failure to
        // build it leaves the statistics as they were.
        nkbe::NkbeAllocator& allocator = AllocatorClass::value(self);
        nkbe::NkbeAllocator::PreparedAllocation prepared = allocator.prepare_allocate();
        // A later agent of the same name replaces the value of an earlier one.
        Ref out = Ref::steal(PyDict_New());
        // Each allocation becomes a dict of budget, weight and utility keyed by the agent's name;
        // check throws when an insert fails, and that skips the commit below.
        for (const nkbe::AgentAllocation& r : prepared.allocations) {
            Ref value = Dict().set("budget", r.budget).set("weight", r.weight).set("utility", r.utility).take();
            Ref key = to_py(r.name);
            check(PyDict_SetItem(out.get(), key.get(), value.get()));
        }
        // The commit runs only once the whole dict exists, so the committed allocation always
        // matches the answer returned.
        allocator.commit_allocate(prepared);
        return out.release();
    });
}

// The outcomes arrive as one JSON string that is passed whole to the native reinforce, and its
// result is returned through to_py.
PyObject* reinforce(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<1> p{"reinforce", {"outcomes_json"}, 1};
        auto a = bind(p, args, nargs, kwnames);
        std::string_view json = as_str(a[0], p.label(0));
        ExclusiveBorrow b(self);
        return to_py(AllocatorClass::value(self).reinforce(json)).release();
    });
}

PyObject* stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<0> p{"stats", {}, 0};
        bind(p, args, nargs, kwnames);
        nkbe::AllocatorStats st;
        {
            SharedBorrow b(self);
            st = AllocatorClass::value(self).stats();
        }
        return Dict()
            .set("total_allocations", st.total_allocations)
            .set("agent_count", st.agent_count)
            .set("global_budget", st.global_budget)
            .set("last_lambda_star", st.last_lambda_star)
            .set("last_dual_gap", st.last_dual_gap)
            .set("tau", st.tau)
            .take()
            .release();
    });
}

// Ended by the null sentinel; every entry goes through fast because all five methods use the
// fast-call signature.
PyMethodDef kMethods[] = {
    {"register_agent", fast(&register_agent), METH_FASTCALL | METH_KEYWORDS,
     "register_agent($self, name, weight, min_budget)\n--\n\n"
     "Register an agent for budget allocation."},
    {"add_fragment", fast(&add_fragment), METH_FASTCALL | METH_KEYWORDS,
     "add_fragment($self, agent_name, fragment_id, relevance, token_cost)\n--\n\n"
     "Add a fragment to an agent (for utility estimation)."},
    {"allocate", fast(&allocate), METH_FASTCALL | METH_KEYWORDS,
     "allocate($self)\n--\n\nRun NKBE allocation. Returns per-agent budgets as a Python dict."},
    {"reinforce", fast(&reinforce), METH_FASTCALL | METH_KEYWORDS,
     "reinforce($self, outcomes_json)\n--\n\n"
     "REINFORCE gradient: update agent weights based on outcomes.\n\n"
     "outcomes_json maps agent names to rewards, e.g. {\"coder\": 1.0}:\n"
     "    Δwᵢ = η · (Rᵢ − R̄) · wᵢ\n\n"
     "Agents producing better outcomes get more budget next time."},
    {"stats", fast(&stats), METH_FASTCALL | METH_KEYWORDS, "stats($self)\n--\n\nGet allocator statistics."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The registration table adds this type to the module as NkbeAllocator; the first docstring line,
// ended by the -- marker, becomes its text signature.
PyObject* make_nkbe_allocator_type(PyObject*) {
    return AllocatorClass::create_type(
        "corvane_core.NkbeAllocator",
        "NkbeAllocator(global_budget=128000, tau=0.1, epsilon=1e-4, max_iter=30, nash_iterations=5, "
        "learning_rate=0.01)\n--\n\n"
        "NKBE Allocator — multi-agent token budget allocation.\n\n"
        "Implements two-phase KKT bisection with Nash Bargaining refinement\n"
        "and REINFORCE gradient for RL weight learning.",
        nullptr, kMethods, &allocator_new);
}

}  // namespace corvane::py
