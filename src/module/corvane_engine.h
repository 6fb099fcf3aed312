// The Python class CorvaneEngine. Its methods are defined in files by group
// (corvane_engine.cpp and corvane_engine_<group>.cpp) and listed in the
// class's method table, in its fixed order, by corvane_engine.cpp.
#pragma once

#include "engine/engine.h"
#include "module/binding/py_class.h"

namespace corvane::py {

using EngineClass = NativeClass<CorvaneEngine>;

inline CorvaneEngine& engine_of(PyObject* self) { return EngineClass::value(self); }

// A method of the fast calling convention with keywords.
using EngineMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

namespace engine_methods {

// ---- feedback and reward (corvane_engine_feedback.cpp) ----
PyObject* record_success(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* record_failure(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* record_reward(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* set_weights(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// ---- recall (corvane_engine_recall.cpp) ----
PyObject* recall(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* recall_bm25(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* recall_auto(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// ---- report methods (corvane_engine_reports.cpp) ----
PyObject* scan_fragment(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* security_report(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* analyze_health(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* entropy_anomalies(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* score_utilization(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* semantic_dedup_report(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* export_fragments(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* compute_pagerank(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* hierarchical_compress(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

}  // namespace engine_methods
}  // namespace corvane::py
