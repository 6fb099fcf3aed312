// What the files of the Python class CorvaneEngine share: the native class
// and the method functions of each group, whose rows corvane_engine.cpp
// lists in its method table.
#pragma once

#include "engine/engine.h"
#include "module/binding/py_class.h"

namespace corvane::py {

using EngineClass = NativeClass<CorvaneEngine>;

inline CorvaneEngine& engine_of(PyObject* self) { return EngineClass::value(self); }

using EngineMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// ---- batch ingest and path stubs (corvane_engine_batch.cpp) ----

PyObject* engine_batch_ingest(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* engine_ingest_paths_stubs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kBatchIngestDoc[];
extern const char kIngestPathsStubsDoc[];

}  // namespace corvane::py
