// Core of the binding layer: owned references, the exception boundary and
// the module's internal-fault exception type.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <exception>
#include <utility>

#include "base/host_section.h"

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

// ---- the interpreter lock and forced unwinds -------------------------------
//
// At interpreter exit, a daemon thread that asks for the interpreter lock
// again (Python code run from a call, or the end of a section that gave the
// lock up) is ended by a forced unwind (pthread_exit) through the C++ frames
// of the call. The thread holds no lock then, so nothing on that road may
// touch a Python object: the owners below leak their references instead. A
// release that runs Python code (a __del__) may itself be where the unwind
// starts, so their destructors are not noexcept; a release due while a C++
// exception unwinds the stack is put off until the call's boundary, since an
// unwind starting there would end the process.

class Borrow;

namespace detail {
// What the binding layer keeps per thread, in one place.
struct ThreadCalls {
    // The thread state this thread had when it entered the module's current
    // call; none outside a call.
    PyThreadState* entered = nullptr;
    // The newest borrow of a native object this thread holds (py_class.h).
    Borrow* borrows = nullptr;
    // Whether releases were put off until the end of the call.
    bool deferred = false;
};
// Initial-exec: every call reads it a few times, and the module's few bytes
// fit the space the loader keeps for libraries loaded later.
extern constinit thread_local ThreadCalls t_calls __attribute__((tls_model("initial-exec")));
void defer_release(PyObject* o) noexcept;
void release_deferred();
}  // namespace detail

inline PyThreadState* current_thread_state() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return _PyThreadState_UncheckedGet();
#endif
}

// Whether this thread holds the interpreter lock, inside a call of the
// module (a thread being ended at exit does not).
inline bool holds_lock() noexcept {
    PyThreadState* t = current_thread_state();
    return t != nullptr && t == detail::t_calls.entered;
}

// Drops one reference, as the owners above allow.
inline void drop_ref(PyObject* o) {
    if (o == nullptr || !holds_lock()) return;
    if (Py_REFCNT(o) > 1 || std::uncaught_exceptions() == 0) {
        Py_DECREF(o);
        return;
    }
    detail::defer_release(o);
}

// Marks the extent of one call of the module on this thread.
class CallScope {
public:
    CallScope() noexcept : outer_(detail::t_calls.entered) { detail::t_calls.entered = current_thread_state(); }
    ~CallScope() { detail::t_calls.entered = outer_; }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    PyThreadState* outer_;
};

// The interpreter lock as the core's host section: given up for the stretch
// the core asks for, and between the slices of a long wait the Python signal
// handlers run, so that an exception a handler raises (KeyboardInterrupt)
// ends the call. Declared on the stack of a call that holds the lock.
class ReleasedLock final : public HostSection {
public:
    void enter() override { state_ = PyEval_SaveThread(); }
    // At interpreter exit a daemon thread is ended here (see above).
    void leave() override { PyEval_RestoreThread(state_); }
    void check() override {
        if (PyErr_CheckSignals() < 0) throw ErrorAlreadySet{};
    }

private:
    PyThreadState* state_ = nullptr;
};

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
    Ref& operator=(Ref&& other) noexcept(false) {
        if (this != &other) drop_ref(std::exchange(obj_, std::exchange(other.obj_, nullptr)));
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() noexcept(false) { drop_ref(obj_); }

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
void set_error_from_current_exception();

// The one boundary between C++ exceptions and Python: runs f and maps
// whatever it throws. A forced unwind (see above) is no exception: it must
// pass through, so the guards are not noexcept and rethrow it.
template <class F>
PyObject* guarded(F&& f) {
    CallScope call;
    PyObject* result;
    try {
        result = f();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        set_error_from_current_exception();
        result = nullptr;
    }
    if (detail::t_calls.deferred) detail::release_deferred();
    return result;
}

template <class F>
int guarded_int(F&& f) {
    CallScope call;
    int result;
    try {
        result = f();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        set_error_from_current_exception();
        result = -1;
    }
    if (detail::t_calls.deferred) detail::release_deferred();
    return result;
}

}  // namespace corvane::py
