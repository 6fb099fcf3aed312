// Argument binding for the fast calling convention with keywords: a static
// parameter list maps positional and keyword arguments to slots before any
// conversion runs.
#pragma once

#include <array>
#include <cstddef>
#include <utility>

#include "module/binding/py_convert.h"
#include "module/binding/py_core.h"

namespace corvane::py {

template <size_t N>
struct Params {
    const char* owner;  // function name, or the class name for a constructor
    std::array<const char*, N> names;
    size_t required;  // the first `required` parameters have no default

    Label label(size_t i) const { return Label{owner, names[i], Label::Argument}; }
};

namespace detail {
void bind_fast(const char* owner, const char* const* names, size_t n, size_t required, PyObject* const* args,
               Py_ssize_t nargs, PyObject* kwnames, PyObject** slots);
void bind_tuple(const char* owner, const char* const* names, size_t n, size_t required, PyObject* args,
                PyObject* kwargs, PyObject** slots);
}  // namespace detail

// Argument objects by parameter position; nullptr when omitted. Each one
// is held by a strong reference until the call ends, so that Python code
// run by a later conversion (an __index__ that empties the keyword dict)
// cannot free an argument, or the text a view points into, under the call.
template <size_t N>
struct Bound {
    std::array<PyObject*, N> slots{};

    Bound() = default;
    Bound(Bound&& other) noexcept : slots(other.slots) { other.slots.fill(nullptr); }
    Bound& operator=(Bound&&) = delete;
    Bound(const Bound&) = delete;
    ~Bound() noexcept(false) {
        for (PyObject*& o : slots) drop_ref(std::exchange(o, nullptr));
    }

    PyObject* operator[](size_t i) const { return slots[i]; }
    bool has(size_t i) const { return slots[i] != nullptr; }

    // Takes the references of the slots the binder filled in.
    void own() {
        for (PyObject* o : slots) Py_XINCREF(o);
    }
};

template <size_t N>
Bound<N> bind(const Params<N>& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Bound<N> b;
    std::array<PyObject*, N> filled{};
    detail::bind_fast(p.owner, p.names.data(), N, p.required, args, nargs, kwnames, filled.data());
    b.slots = filled;
    b.own();
    return b;
}

// For constructors, which receive a tuple and a dict.
template <size_t N>
Bound<N> bind(const Params<N>& p, PyObject* args, PyObject* kwargs) {
    Bound<N> b;
    std::array<PyObject*, N> filled{};
    detail::bind_tuple(p.owner, p.names.data(), N, p.required, args, kwargs, filled.data());
    b.slots = filled;
    b.own();
    return b;
}

}  // namespace corvane::py
