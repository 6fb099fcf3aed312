// The Python class CorvaneEngine is spread over one file per method group:
// corvane_engine.cpp (the type, its constructor, ingest, turns and beliefs)
// corvane_engine_stats.cpp (statistics and the small accessors) and
// corvane_engine_batch.cpp (batch ingest and path stubs), and
// corvane_engine_feedback.cpp, corvane_engine_recall.cpp,
// corvane_engine_reports.cpp. Each group hands its rows of the method table
// to the type's maker (the last three through corvane_engine.cpp).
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

namespace corvane::py {

using engine_class::EngineClass;
using engine_class::engine_of;

// Method groups whose functions are listed in corvane_engine.cpp's table.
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

// ---- optimize (corvane_engine_optimize.cpp) ----
PyObject* engine_optimize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* engine_explain_selection(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kOptimizeDoc[];
extern const char kExplainSelectionDoc[];

// ---- state export and import, index file (corvane_engine_state.cpp) ----
PyObject* engine_export_state(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* engine_import_state(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* engine_persist_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* engine_load_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace corvane::py
