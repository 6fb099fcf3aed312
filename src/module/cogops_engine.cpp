// CogOpsEngine: construction, and the method table in the class's order.
#include <vector>

#include "base/no_destroy.h"
#include "module/binding/py_args.h"
#include "module/cogops_engine.h"
#include "module/registry.h"

namespace corvane::py {

namespace {

PyObject* cogops_engine_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        static constexpr Params<4> p{
            "CogOpsEngine", {"vault_path", "miss_threshold", "freshness_hours", "min_confidence"}, 1};
        auto a = bind(p, args, kwargs);
        // Every argument is converted before the vault is touched.
        std::string vault_path(as_str(a[0], p.label(0)));
        uint32_t miss_threshold = a.has(1) ? as_u32(a[1], p.label(1)) : 3;
        double freshness_hours = a.has(2) ? as_f64(a[2], p.label(2)) : 24.0;
        double min_confidence = a.has(3) ? as_f64(a[3], p.label(3)) : 0.5;
        // The lock is given up while another writer of the registry is waited for.
        ReleasedLock unlocked;
        return CogOpsClass::make(subtype, [&] {
                   return cogops::CogOpsEngine(std::move(vault_path), miss_threshold, freshness_hours,
                                               min_confidence, &unlocked);
               })
            .release();
    });
}

// The methods in the class's definition order; a method group in a file of
// its own adds its rows here, in place.
const PyMethodDef* const kMethodOrder[] = {
    &kCogOpsClassifyIntent,
    &kCogOpsRoute,
    &kCogOpsExtractEntities,
    &kCogOpsCompileBeliefs,
    &kCogOpsVerifyBeliefs,
    &kCogOpsBlastRadius,
    &kCogOpsProcessChange,
    &kCogOpsWriteBelief,
    &kCogOpsVaultStatus,
    &kCogOpsCreateSkill,
    &kCogOpsListSkills,
    &kCogOpsCoverageGaps,
    &kCogOpsRefreshBeliefs,
    &kCogOpsBenchmarkSkill,
    &kCogOpsPromoteSkill,
    &kCogOpsExecuteFlow,
    &kCogOpsVaultSearch,
    &kCogOpsCompileDocs,
    &kCogOpsExportTrainingData,
};

PyMethodDef* method_table() {
    static NoDestroy<std::vector<PyMethodDef>> table([] {
        std::vector<PyMethodDef> t;
        for (const PyMethodDef* m : kMethodOrder) t.push_back(*m);
        t.push_back({nullptr, nullptr, 0, nullptr});
        return t;
    }());
    return table->data();
}

}  // namespace

PyObject* make_cogops_engine_type(PyObject*) {
    // Found now, while the module's path means what it meant to the import.
    case_watcher_program();
    return CogOpsClass::create_type(
        "corvane_core.CogOpsEngine",
        "CogOpsEngine(vault_path, miss_threshold=3, freshness_hours=24.0, min_confidence=0.5)\n--\n\n", nullptr,
        method_table(), &cogops_engine_new);
}

}  // namespace corvane::py
