// The Python class CogOpsEngine over the belief vault engine. Its methods
// are defined in files by group (routing, beliefs, ...) and listed by the
// class in its fixed method order.
#pragma once

#include "cogops/cogops.h"
#include "module/binding/py_class.h"

namespace corvane::py {

using CogOpsClass = NativeClass<cogops::CogOpsEngine>;

// The path of the case watcher program (src/watcher) that benchmark_skill
// starts for each case: beside this module's file, as installed and in the
// build tree; empty when the module's file cannot be told. Found once, when
// the class is made at import (cogops_skill_methods.cpp).
const std::string& case_watcher_program();

// Method rows, one per method, each defined in the file of its group.
extern PyMethodDef kCogOpsClassifyIntent, kCogOpsRoute;  // cogops_routing_methods.cpp
extern PyMethodDef kCogOpsVerifyBeliefs, kCogOpsWriteBelief, kCogOpsVaultStatus,
    kCogOpsRefreshBeliefs;  // cogops_belief_methods.cpp
extern PyMethodDef kCogOpsBlastRadius, kCogOpsProcessChange;  // cogops_change_methods.cpp
extern PyMethodDef kCogOpsCreateSkill, kCogOpsListSkills, kCogOpsBenchmarkSkill,
    kCogOpsPromoteSkill;  // cogops_skill_methods.cpp
extern PyMethodDef kCogOpsExecuteFlow;  // cogops_flow_methods.cpp
extern PyMethodDef kCogOpsExtractEntities, kCogOpsCompileBeliefs,
    kCogOpsCompileDocs;  // cogops_compile_methods.cpp
extern PyMethodDef kCogOpsVaultSearch, kCogOpsCoverageGaps,
    kCogOpsExportTrainingData;  // cogops_vault_methods.cpp

}  // namespace corvane::py
