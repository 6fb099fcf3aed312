// What the registration table binds: class makers and function definitions,
// each defined in the file of its class or function group.
#pragma once

#include "module/binding/py_core.h"

namespace corvane::py {

// Classes: each creates its type object and returns a new reference.
PyObject* make_context_fragment_type(PyObject* module);
PyObject* make_corvane_engine_type(PyObject* module);
PyObject* make_dedup_index_type(PyObject* module);
PyObject* make_nkbe_allocator_type(PyObject* module);
PyObject* make_cognitive_bus_type(PyObject* module);
PyObject* make_cogops_engine_type(PyObject* module);

// Module functions, by family.
extern PyMethodDef kPyShannonEntropy, kPyNormalizedEntropy, kPyBoilerplateRatio, kPyRenyiEntropy2,
    kPyEntropyDivergence, kPyCrossFragmentRedundancy, kPySimhash, kPyHammingDistance, kPyInformationScore;
extern PyMethodDef kPyKnapsackOptimize, kPyApplyEbbinghausDecay;
extern PyMethodDef kPyWitnessAnalyze, kPyWitnessClaims, kPyWitnessFeatures, kPyWitnessRiskPredict, kPyWitnessRisk;
extern PyMethodDef kPyScanContent, kPyAnalyzeHealthInfo, kPyAnalyzeQuery, kPyRefineHeuristic,
    kPyPruneConversation, kPyProgressiveThresholds, kPyCompressBlock, kPyClassifyBlock;

}  // namespace corvane::py
