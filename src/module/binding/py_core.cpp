#include "module/binding/py_core.h"

#include <cerrno>
#include <exception>
#include <new>
#include <vector>

#include "base/errors.h"
#include "base/thread_cache.h"

namespace corvane::py {

namespace {
PyObject* g_internal_error = nullptr;

// References whose release came due while a C++ exception unwound the
// stack; released at the end of the call.
constinit thread_local ThreadCache<std::vector<PyObject*>> t_deferred;
}  // namespace

namespace detail {

constinit thread_local ThreadCalls t_calls __attribute__((tls_model("initial-exec")));

void defer_release(PyObject* o) noexcept {
    try {
        t_deferred.get().push_back(o);
        t_calls.deferred = true;
    } catch (...) {
        // No memory to keep it: the reference is leaked.
    }
}

void release_deferred() {
    t_calls.deferred = false;
    std::vector<PyObject*>& deferred = t_deferred.get();  // made by defer_release
    while (!deferred.empty()) {
        PyObject* o = deferred.back();
        deferred.pop_back();
        Py_DECREF(o);
    }
}

}  // namespace detail

PyObject* internal_error_type() {
    PyObject*& type = g_internal_error;
    if (type == nullptr) {
        type = PyErr_NewExceptionWithDoc("corvane_core.InternalError",
                                         "An internal fault of corvane_core. It derives from BaseException so "
                                         "that a generic `except Exception` does not hide it.",
                                         PyExc_BaseException, nullptr);
    }
    return type;
}

void forget_internal_error_type() { g_internal_error = nullptr; }

namespace {

PyObject* exception_type_for(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Type: return PyExc_TypeError;
        case ErrorKind::Value: return PyExc_ValueError;
        case ErrorKind::Overflow: return PyExc_OverflowError;
        case ErrorKind::Key: return PyExc_KeyError;
        case ErrorKind::IO: return PyExc_OSError;
        case ErrorKind::Runtime: return PyExc_RuntimeError;
        case ErrorKind::Attribute: return PyExc_AttributeError;
    }
    return PyExc_RuntimeError;
}

// OSError(errno, text, filename), which Python makes the subclass of that
// errno (FileNotFoundError, ...); OSError(errno, text) for an error that
// names no path. The file name is decoded as os.fsdecode would, so a name
// that is not UTF-8 reaches the host as it is.
void set_os_error(const IOError& e) {
    if (!e.has_path()) {
        errno = e.os_error();
        PyErr_SetFromErrno(PyExc_OSError);
        return;
    }
    std::string_view path = e.path();
    PyObject* name = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (name == nullptr) return;  // MemoryError is set
    errno = e.os_error();
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
    Py_DECREF(name);
}

void set_internal_error(const char* message) {
    PyObject* type = internal_error_type();
    PyErr_SetString(type != nullptr ? type : PyExc_SystemError, message);
}

}  // namespace

void set_error_from_current_exception() {
    try {
        throw;
    } catch (const ErrorAlreadySet&) {
        if (!PyErr_Occurred()) set_internal_error("a Python call failed without setting an exception");
    } catch (const IOError& e) {
        if (e.os_error() != 0)
            set_os_error(e);
        else
            PyErr_SetString(exception_type_for(e.kind()), e.what());
    } catch (const Error& e) {
        PyErr_SetString(exception_type_for(e.kind()), e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        set_internal_error(e.what());
    } catch (...) {
        set_internal_error("unknown internal fault");
    }
}

}  // namespace corvane::py
