// Module initialisation: the one exported symbol, and the fixed table of the
// classes and functions bound into the module, in order.
#include <dlfcn.h>

#include <atomic>
#include <cstdint>

#include "module/registry.h"

namespace corvane::py {
namespace {

struct Row {
    const char* name;
    PyObject* (*make)(PyObject* module);
};

PyObject* make_function(PyObject* module, PyMethodDef* def) {
    PyObject* module_name = PyModule_GetNameObject(module);
    if (module_name == nullptr) return nullptr;
    PyObject* f = PyCFunction_NewEx(def, module, module_name);
    Py_DECREF(module_name);
    return f;
}

template <PyMethodDef* Def>
PyObject* function(PyObject* module) {
    return make_function(module, Def);
}

// The fixed registration order. A row whose class or function is not built
// yet has no maker and is passed over.
const Row kRows[] = {
    {"ContextFragment", &make_context_fragment_type},
    {"CorvaneEngine", &make_corvane_engine_type},
    {"PyDedupIndex", &make_dedup_index_type},
    {"py_shannon_entropy", &function<&kPyShannonEntropy>},
    {"py_normalized_entropy", &function<&kPyNormalizedEntropy>},
    {"py_boilerplate_ratio", &function<&kPyBoilerplateRatio>},
    {"py_renyi_entropy_2", &function<&kPyRenyiEntropy2>},
    {"py_entropy_divergence", &function<&kPyEntropyDivergence>},
    {"py_cross_fragment_redundancy", &function<&kPyCrossFragmentRedundancy>},
    {"py_simhash", &function<&kPySimhash>},
    {"py_hamming_distance", &function<&kPyHammingDistance>},
    {"py_information_score", &function<&kPyInformationScore>},
    {"py_knapsack_optimize", &function<&kPyKnapsackOptimize>},
    {"py_apply_ebbinghaus_decay", &function<&kPyApplyEbbinghausDecay>},
    {"py_witness_analyze", &function<&kPyWitnessAnalyze>},
    {"py_witness_claims", &function<&kPyWitnessClaims>},
    {"py_witness_features", &function<&kPyWitnessFeatures>},
    {"py_witness_risk_predict", &function<&kPyWitnessRiskPredict>},
    {"py_witness_risk", &function<&kPyWitnessRisk>},
    {"py_scan_content", &function<&kPyScanContent>},
    {"py_analyze_health_info", &function<&kPyAnalyzeHealthInfo>},
    {"py_analyze_query", &function<&kPyAnalyzeQuery>},
    {"py_refine_heuristic", &function<&kPyRefineHeuristic>},
    {"py_prune_conversation", &function<&kPyPruneConversation>},
    {"py_progressive_thresholds", &function<&kPyProgressiveThresholds>},
    {"py_compress_block", &function<&kPyCompressBlock>},
    {"py_classify_block", &function<&kPyClassifyBlock>},
    {"NkbeAllocator", &make_nkbe_allocator_type},
    {"CognitiveBus", &make_cognitive_bus_type},
    {"CogOpsEngine", &make_cogops_engine_type},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "corvane_core",
    "",  // an empty docstring, not an absent one
    0,
    nullptr,
};

std::atomic<int64_t> g_interpreter{-1};
PyObject* g_module = nullptr;  // the finished module, once initialised

// Binds one row into the module and appends its name to `all`; throws, with
// the Python exception set, when that fails.
void register_row(PyObject* module, PyObject* all, const Row& row) {
    Ref obj = Ref::steal(row.make(module));
    check(PyModule_AddObjectRef(module, row.name, obj.get()));
    Ref name = Ref::steal(PyUnicode_FromString(row.name));
    check(PyList_Append(all, name.get()));
}

// Whether an interpreter with this id still exists in the process.
bool interpreter_alive(int64_t id) {
    for (PyInterpreterState* i = PyInterpreterState_Head(); i != nullptr; i = PyInterpreterState_Next(i))
        if (PyInterpreterState_GetID(i) == id) return true;
    return false;
}

PyObject* initialise() {
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) return nullptr;
    int64_t expected = -1;
    if (!g_interpreter.compare_exchange_strong(expected, id) && expected != id) {
        // One interpreter at a time owns the module; one that is gone
        // (a destroyed sub-interpreter) passes it on. Its objects are left
        // as they are, never touched from this interpreter.
        if (interpreter_alive(expected) || !g_interpreter.compare_exchange_strong(expected, id)) {
            PyErr_SetString(PyExc_ImportError,
                            "corvane_core does not support sub-interpreters: it is already loaded by another "
                            "interpreter of this process");
            return nullptr;
        }
        g_module = nullptr;
        forget_internal_error_type();
    }
    if (g_module != nullptr) return Py_NewRef(g_module);

    // Released on every way out but success; the makers throw what they
    // meet (std::bad_alloc included), mapped to Python at the boundary below.
    Ref module = Ref::steal(PyModule_Create(&kModuleDef));
    PyObject* fault = internal_error_type();
    if (fault == nullptr) return nullptr;
    check(PyModule_AddObjectRef(module.get(), "InternalError", fault));
    // Made before the first row, so that every registration appends to the
    // one list.
    Ref all = Ref::steal(PyList_New(0));
    check(PyModule_AddObjectRef(module.get(), "__all__", all.get()));
    for (const Row& row : kRows) {
        if (row.make != nullptr) register_row(module.get(), all.get(), row);
    }
    g_module = Py_NewRef(module.get());
    return module.release();
}

// Whether the dynamic loader finished loading this file. The loader can run
// out of memory after it has bound the file and made it visible to later
// loads; it then fails the load but leaves the file in the process half set
// up: unknown to the address lookup that the C++ unwinder relies on, and
// without its thread-local storage. A later import gets that same file,
// whose calls then fail or end the process. Only such a load leaves the
// file unknown to the lookup.
bool loaded_whole() noexcept {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 35))
    dl_find_object found;
    return _dl_find_object(reinterpret_cast<void*>(&loaded_whole), &found) == 0;
#else
    return true;  // the C library keeps no such lookup
#endif
}

}  // namespace
}  // namespace corvane::py

// No C++ exception leaves the module's init: a maker that runs out of memory
// fails the import with MemoryError, and a later import starts again. A file
// the loader left half loaded is refused before anything can throw.
PyMODINIT_FUNC PyInit_corvane_core() {
    if (!corvane::py::loaded_whole()) {
        PyErr_SetString(PyExc_ImportError,
                        "corvane_core cannot be imported in this process: an earlier import ran out of memory "
                        "inside the dynamic loader, which left the module's file half loaded; restart the process");
        return nullptr;
    }
    return corvane::py::guarded(&corvane::py::initialise);
}
