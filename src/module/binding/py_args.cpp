/*
 * Binds a Python call's arguments to a fixed, named parameter list. Positionals fill the slots in
 * order, then each keyword is matched by name into its slot, and finally the required prefix is
 * checked. bind_fast serves the vectorcall form and bind_tuple the tuple-and-dict form, and both
 * share the same keyword and required checks. Slots receive borrowed pointers, and the caller must
 * pass them zeroed, because a non-null slot means "already given". Errors surface as TypeError, or
 * as ErrorAlreadySet when the interpreter formatted the message.
 */
#include "module/binding/py_args.h"

#include <string>

#include "base/errors.h"

namespace corvane::py {

namespace {

// For example, owner "f" with n = 2 and 3 given reads "f() takes at most 2 arguments (3 given)",
// and n = 0 reads "takes no arguments".
[[noreturn]] void too_many(const char* owner, size_t n, Py_ssize_t given) {
    std::string m = std::string(owner) + "() takes ";
    if (n == 0)
        m += "no arguments";
    else
        m += "at most " + std::to_string(n) + (n == 1 ? " argument" : " arguments");
    m += " (" + std::to_string(given) + " given)";
    throw TypeError(m);
}

// Places one keyword argument into its slot.
void place_keyword(const char* owner, const char* const* names, size_t n, PyObject* key, PyObject* value,
                   PyObject** slots) {
    if (!PyUnicode_Check(key)) throw TypeError("keywords must be strings");
    // A linear scan over the names. A slot already filled, by a positional or an earlier keyword,
    // is a duplicate.
    for (size_t i = 0; i < n; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
            if (slots[i] != nullptr)
                throw TypeError(std::string(owner) + "() got multiple values for argument '" + names[i] + "'");
            slots[i] = value;
            return;
        }
    }
    // Formatted by the interpreter: the name may hold a NUL or a lone
    // surrogate, which a C string cannot carry.
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", owner, key);
    // Signals that the Python error is already set, so the caller propagates it without setting
    // another.
    throw ErrorAlreadySet{};
}

// Only the first `required` slots are checked, and the position is reported 1-based.
void check_required(const char* owner, const char* const* names, size_t required, PyObject** slots) {
    for (size_t i = 0; i < required; ++i)
        if (slots[i] == nullptr)
            throw TypeError(std::string(owner) + "() missing required argument '" + names[i] + "' (pos " +
                            std::to_string(i + 1) + ")");
}

}  // namespace

namespace detail {

void bind_fast(const char* owner, const char* const* names, size_t n, size_t required, PyObject* const* args,
               Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
    // Strips the offset flag bit that vectorcall may set in nargs, leaving the plain count.
    nargs = PyVectorcall_NARGS(nargs);
    if (static_cast<size_t>(nargs) > n) too_many(owner, n, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
    if (kwnames != nullptr) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        // Keyword values follow the positionals in args, so the value of the k-th name is
        // args[nargs + k].
        for (Py_ssize_t k = 0; k < nkw; ++k)
            place_keyword(owner, names, n, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], slots);
    }
    check_required(owner, names, required, slots);
}

void bind_tuple(const char* owner, const char* const* names, size_t n, size_t required, PyObject* args,
                PyObject* kwargs, PyObject** slots) {
    // A null tuple counts as no positionals.
    Py_ssize_t nargs = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
    if (static_cast<size_t>(nargs) > n) too_many(owner, n, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = PyTuple_GET_ITEM(args, i);
    if (kwargs != nullptr) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) place_keyword(owner, names, n, key, value, slots);
    }
    check_required(owner, names, required, slots);
}

}  // namespace detail

}  // namespace corvane::py
