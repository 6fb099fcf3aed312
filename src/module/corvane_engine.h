// The Python class CorvaneEngine is spread over one file per method group:
// corvane_engine.cpp (the type, its constructor, ingest, turns and beliefs)
// corvane_engine_stats.cpp (statistics and the small accessors) and
// corvane_engine_batch.cpp (batch ingest and path stubs). Each
// group hands its rows of the method table to the type's maker.
#pragma once

#include <vector>

#include "engine/engine.h"
#include "module/binding/py_class.h"

namespace corvane::py::engine_class {

using EngineClass = NativeClass<CorvaneEngine>;

inline CorvaneEngine& engine_of(PyObject* self) { return EngineClass::value(self); }

using MethodFn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// A method taking positional and keyword arguments by the fast convention.
inline PyMethodDef method(const char* name, MethodFn fn, const char* doc) {
    return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn)),
                       METH_FASTCALL | METH_KEYWORDS, doc};
}

// The rows of each method group, without the closing sentinel.
std::vector<PyMethodDef> statistics_methods();
std::vector<PyMethodDef> batch_methods();

}  // namespace corvane::py::engine_class
