// CogOpsEngine methods that read the whole vault: vault_search,
// coverage_gaps and export_training_data.
#include <string>

#include "module/binding/py_args.h"
#include "module/cogops_engine.h"

namespace corvane::py {

namespace {

// Turns one search hit into a dict with seven keys, all copied from the hit.
Ref hit_dict(const cogops::SearchHit& h) {
    return Dict()
        .set("entity", h.entity)
        .set("claim_id", h.claim_id)
        .set("score", h.score)
        .set("title", h.title)
        .set("excerpt", h.excerpt)
        .set("confidence", h.confidence)
        .set("status", h.status)
        .take();
}

// reason is always the fixed word no_belief_artifact, since that is the only kind of gap reported.
Ref gap_dict(const cogops::CoverageGap& g) {
    return Dict().set("file", g.file).set("reason", "no_belief_artifact").set("suggested_entity", g.suggested_entity).take();
}

// Takes one required directory. total_gaps always equals the length of the gaps list, because both
// come from the same vector.
PyObject* coverage_gaps(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<1> p{"coverage_gaps", {"directory"}, 1};
        auto a = bind(p, args, nargs, kwnames);
        std::string_view directory = as_str(a[0], p.label(0));
        SharedBorrow b(self);
        std::vector<cogops::CoverageGap> gaps = CogOpsClass::value(self).coverage_gaps(directory);
        return Dict()
            .set("gaps", list_of(gaps, gap_dict))
            .set("total_gaps", static_cast<uint64_t>(gaps.size()))
            .take()
            .release();
    });
}

// Returns the hits in the order the engine gives them, each turned into a dict by hit_dict.
PyObject* vault_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<2> p{"vault_search", {"query", "top_k"}, 1};
        auto a = bind(p, args, nargs, kwnames);
        std::string_view query = as_str(a[0], p.label(0));
        // top_k is optional and defaults to 5. A negative or non-integer value is refused by
        // as_usize.
        size_t top_k = a.has(1) ? as_usize(a[1], p.label(1)) : 5;
        SharedBorrow b(self);
        return list_of(CogOpsClass::value(self).vault_search(query, top_k), hit_dict).release();
    });
}

PyObject* export_training_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        // One of the two parameters is required; format may be left out.
        static constexpr Params<2> p{"export_training_data", {"output_path", "format"}, 1};
        auto a = bind(p, args, nargs, kwnames);
        std::string_view output_path = as_str(a[0], p.label(0));
        // When format is not given it defaults to "jsonl". The value is echoed back in both
        // answers.
        std::string_view format = a.has(1) ? as_str(a[1], p.label(1)) : std::string_view("jsonl");
        // The path is copied: the interpreter lock is given up while a FIFO
        // or a device takes the data, and the core then reads only what the
        // call owns. The vault stays borrowed. The vault is read, and both
        // answers are built, before the file is written: whatever fails
        // before leaves it as it was, and nothing can fail after.
        std::string path(output_path);
        SharedBorrow b(self);
        // The vault is read here, while the object is borrowed and the interpreter lock is still
        // held.
        cogops::TrainingData d = CogOpsClass::value(self).training_data();
        // Builds an answer whose counts all come from d, cast to 64-bit unsigned. Only the status
        // word differs between the two answers.
        auto answer = [&](const char* status) {
            return Dict()
                .set("status", status)
                .set("output_path", output_path)
                .set("format", format)
                .set("beliefs_used", static_cast<uint64_t>(d.beliefs_used))
                .set("beliefs_skipped", static_cast<uint64_t>(d.beliefs_skipped))
                .set("training_pairs", static_cast<uint64_t>(d.training_pairs))
                .set("total_tokens_approx", static_cast<uint64_t>(d.total_tokens_approx))
                .set("engine", cogops::kEngineName)
                .take();
        };
        Ref exported = answer("exported"), failed = answer("write_error");
        ReleasedLock unlocked;
        // A false result from the write gives the write_error answer, which has the same counts
        // and paths as the exported one.
        bool written = cogops::write_training_file(path, d.text, &unlocked);
        return (written ? exported : failed).release();
    });
}

}  // namespace

// The signature line in vault_search's docstring shows top_k=5, which matches the default used
// above.
PyMethodDef kCogOpsCoverageGaps = {"coverage_gaps", (PyCFunction)(void (*)(void))coverage_gaps,
                                   METH_FASTCALL | METH_KEYWORDS,
                                   "coverage_gaps($self, directory)\n--\n\n"
                                   "Find source files with no corresponding belief in the vault."};
PyMethodDef kCogOpsVaultSearch = {"vault_search", (PyCFunction)(void (*)(void))vault_search,
                                  METH_FASTCALL | METH_KEYWORDS,
                                  "vault_search($self, query, top_k=5)\n--\n\n"
                                  "Full-text search across all belief artifacts.\n"
                                  "Returns top_k results ranked by TF-IDF with entity-name boosting (3x)."};
PyMethodDef kCogOpsExportTrainingData = {
    "export_training_data", (PyCFunction)(void (*)(void))export_training_data, METH_FASTCALL | METH_KEYWORDS,
    "export_training_data($self, output_path, format=\"jsonl\")\n--\n\n"
    "Export vault beliefs as JSONL training data for finetuning.\n"
    "Generates instruction-following pairs: question about entity \u2192 belief body.\n"
    "Leverages PRISM scoring dimensions for quality-weighted sampling."};

}  // namespace corvane::py
