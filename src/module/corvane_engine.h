// What the files of the Python class CorvaneEngine share: the native class
// and the methods each file defines for the method table.
#pragma once

#include "engine/engine.h"
#include "module/binding/py_class.h"

namespace corvane::py {

using EngineClass = NativeClass<CorvaneEngine>;
inline CorvaneEngine& engine_of(PyObject* self) { return EngineClass::value(self); }

// ---- optimize (corvane_engine_optimize.cpp) ----
PyObject* engine_optimize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* engine_explain_selection(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kOptimizeDoc[];
extern const char kExplainSelectionDoc[];

}  // namespace corvane::py
