// Core of the binding layer: owned references, the exception boundary and
// the module's internal-fault exception type.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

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
// Forgets the exception type above without releasing it, when the
// interpreter that created it is gone; the next call creates a new one.
void forget_internal_error_type();

// Sets the Python exception for the C++ exception in flight; call only
// inside a catch block.
void set_error_from_current_exception() noexcept;

// The one boundary between C++ exceptions and Python: runs f and maps
// whatever it throws.
// The interpreter ends a daemon thread at exit with a forced unwind
// (pthread_exit) when Python code run from a call, such as a conversion's
// __index__, asks for the lock again: that unwind is no exception, it must
// pass through, so the guards are not noexcept and rethrow it.
template <class F>
PyObject* guarded(F&& f) {
    try {
        return f();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

template <class F>
int guarded_int(F&& f) {
    try {
        return f();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}

}  // namespace corvane::py
