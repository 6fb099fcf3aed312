// What the files of the Python class CorvaneEngine share: the method
// functions that corvane_engine.cpp puts into the class's method table.
#pragma once

#include "module/binding/py_core.h"

namespace corvane::py {

// ---- state export and import, index file (corvane_engine_state.cpp) ----
PyObject* engine_export_state(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* engine_import_state(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* engine_persist_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* engine_load_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace corvane::py
