// CogOpsEngine methods over changes: blast_radius and process_change.
#include "module/binding/py_args.h"
#include "module/cogops_engine.h"

namespace corvane::py {

namespace {

// Five fields of a review finding, keyed by their struct names.
Ref finding_dict(const cogops::ReviewFinding& f) {
    return Dict()
        .set("severity", f.severity)
        .set("category", f.category)
        .set("file", f.file)
        .set("line", f.line)
        .set("message", f.message)
        .take();
}

// changed_files is required and read into a StrList; the engine is only read, under a shared
// borrow.
PyObject* blast_radius(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<1> p{"blast_radius", {"changed_files"}, 1};
        auto a = bind(p, args, nargs, kwnames);
        StrList changed(a[0], p.label(0));
        SharedBorrow b(self);
        cogops::BlastRadius r = CogOpsClass::value(self).blast_radius(changed.views());
        // description is the affected-belief count as text: 4 affected beliefs give "4 beliefs
        // affected".
        return Dict()
            .set("affected_beliefs", list_of(r.affected_beliefs))
            .set("affected_entities", list_of(r.affected_entities))
            .set("risk_level", r.risk_level)
            .set("description", std::to_string(r.affected_beliefs.size()) + " beliefs affected")
            .take()
            .release();
    });
}

// All three texts are required. The report joins the parsed change, its blast radius and its
// findings into one flat dict.
PyObject* process_change(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<3> p{"process_change", {"diff_text", "commit_msg", "pr_title"}, 3};
        auto a = bind(p, args, nargs, kwnames);
        std::string_view diff_text = as_str(a[0], p.label(0));
        std::string_view commit_msg = as_str(a[1], p.label(1));
        std::string_view pr_title = as_str(a[2], p.label(2));
        SharedBorrow b(self);
        cogops::ChangeReport r = CogOpsClass::value(self).process_change(diff_text, commit_msg, pr_title);
        // Keys from r.change describe the diff, while risk_level and the affected lists come from
        // r.blast. findings_count always equals the length of findings.
        return Dict()
            .set("title", r.title)
            .set("intent", r.change.intent)
            .set("files_added", list_of(r.change.files_added))
            .set("files_modified", list_of(r.change.files_modified))
            .set("files_deleted", list_of(r.change.files_deleted))
            .set("lines_added", r.change.lines_added)
            .set("lines_removed", r.change.lines_removed)
            .set("functions_changed", list_of(r.change.functions_changed))
            .set("risk_level", r.blast.risk_level)
            .set("affected_beliefs", list_of(r.blast.affected_beliefs))
            .set("affected_entities", list_of(r.blast.affected_entities))
            .set("findings_count", r.findings.size())
            .set("findings", list_of(r.findings, finding_dict))
            .take()
            .release();
    });
}

}  // namespace

// Rows with external linkage for the class's method order list, cast to PyCFunction through
// void(*)(void) as in the other method groups.
PyMethodDef kCogOpsBlastRadius = {"blast_radius", (PyCFunction)(void (*)(void))blast_radius,
                                  METH_FASTCALL | METH_KEYWORDS,
                                  "blast_radius($self, changed_files)\n--\n\nCompute blast radius for changed files."};
PyMethodDef kCogOpsProcessChange = {"process_change", (PyCFunction)(void (*)(void))process_change,
                                    METH_FASTCALL | METH_KEYWORDS,
                                    "process_change($self, diff_text, commit_msg, pr_title)\n--\n\n"
                                    "Parse and analyze a diff."};

}  // namespace corvane::py
