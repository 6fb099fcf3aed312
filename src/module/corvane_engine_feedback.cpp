// CorvaneEngine methods of feedback and reward: record_success,
// record_failure, record_reward and set_weights. All take the engine
// exclusively.
#include <string>
#include <vector>

#include "module/binding/py_args.h"
#include "module/corvane_engine.h"

namespace corvane::py::engine_methods {

namespace {

// The ids as owned texts, converted before the engine is borrowed.
std::vector<std::string> id_list(PyObject* o, const Label& l) {
    // The views belong to list, which is destroyed when this function returns, so each one is
    // copied into an owned string first.
    StrList list(o, l);
    return std::vector<std::string>(list.views().begin(), list.views().end());
}

// One body serves both record_success and record_failure, with the engine function as a template
// argument. Because the method name arrives at run time, the Params here cannot be static
// constexpr as they are in the other methods.
template <void (*Outcome)(CorvaneEngine&, std::span<const std::string>)>
PyObject* binary_outcome(const char* name, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    return guarded([&] {
        const Params<1> p{name, {"fragment_ids"}, 1};
        auto a = bind(p, args, nargs, kwnames);
        std::vector<std::string> ids = id_list(a[0], p.label(0));
        ExclusiveBorrow b(self);
        Outcome(engine_of(self), ids);
        return none().release();
    });
}

}  // namespace

PyObject* record_success(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return binary_outcome<&engine::record_success>("record_success", self, args, nargs, kwnames);
}

PyObject* record_failure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return binary_outcome<&engine::record_failure>("record_failure", self, args, nargs, kwnames);
}

PyObject* record_reward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<2> p{"record_reward", {"fragment_ids", "reward"}, 2};
        auto a = bind(p, args, nargs, kwnames);
        std::vector<std::string> ids = id_list(a[0], p.label(0));
        // The reward is converted as given; a non-finite value is not rejected here but handed to
        // the engine.
        double reward = as_f64(a[1], p.label(1));
        ExclusiveBorrow b(self);
        engine::record_reward(engine_of(self), ids, reward);
        return none().release();
    });
}

// All four weights are required and converted before the borrow; any clamping or normalising is
// left to engine::set_weights.
PyObject* set_weights(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<4> p{"set_weights", {"w_recency", "w_frequency", "w_semantic", "w_entropy"}, 4};
        auto a = bind(p, args, nargs, kwnames);
        double r = as_f64(a[0], p.label(0));
        double f = as_f64(a[1], p.label(1));
        double s = as_f64(a[2], p.label(2));
        double e = as_f64(a[3], p.label(3));
        ExclusiveBorrow b(self);
        engine::set_weights(engine_of(self), r, f, s, e);
        return none().release();
    });
}

}  // namespace corvane::py::engine_methods
