// Core of the binding layer: owned references, the exception boundary and
// the module's internal-fault exception type.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace corvane::py {

// Thrown when a CPython call failed and left its exception set.
struct ErrorAlreadySet {};

inline PyObject* check(PyObject* o) {
    if (o == nullptr) throw ErrorAlreadySet{};
    return o;
}
inline int check(int rc) {
    if (rc < 0) throw ErrorAlreadySet{};
    return rc;
}

// An owned reference.
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* o) { return Ref(check(o)); }
    static Ref borrow(PyObject* o) {
        Py_XINCREF(o);
        return Ref(o);
    }
    Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(obj_);
            obj_ = std::exchange(other.obj_, nullptr);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(obj_); }

    PyObject* get() const { return obj_; }
    PyObject* release() { return std::exchange(obj_, nullptr); }
    explicit operator bool() const { return obj_ != nullptr; }

private:
    explicit Ref(PyObject* o) : obj_(o) {}
    PyObject* obj_ = nullptr;
};

// The module's exception for internal faults; derived from BaseException.
PyObject* internal_error_type();

// Sets the Python exception for the C++ exception in flight; call only
// inside a catch block.
void set_error_from_current_exception() noexcept;

// The one boundary between C++ exceptions and Python: runs f and maps
// whatever it throws.
template <class F>
PyObject* guarded(F&& f) noexcept {
    try {
        return f();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

template <class F>
int guarded_int(F&& f) noexcept {
    try {
        return f();
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}

}  // namespace corvane::py
