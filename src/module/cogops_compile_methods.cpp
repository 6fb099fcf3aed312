// CogOpsEngine methods that turn source trees into beliefs:
// extract_entities, compile_beliefs and compile_docs.
#include "module/binding/py_args.h"
#include "module/cogops_engine.h"

namespace corvane::py {

namespace {

// Six fields of a code entity; line is widened to uint64_t for to_py.
Ref entity_dict(const cogops::CodeEntity& e) {
    return Dict()
        .set("name", e.name)
        .set("kind", e.kind)
        .set("file_path", e.file_path)
        .set("line", static_cast<uint64_t>(e.line))
        .set("docstring", e.docstring)
        .set("signature", e.signature)
        .take();
}

// Both texts are required. Entities come from cogops::extract_entities, a free function given only
// the content and path, and each becomes a dict.
PyObject* extract_entities(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<2> p{"extract_entities", {"content", "file_path"}, 2};
        auto a = bind(p, args, nargs, kwnames);
        std::string_view content = as_str(a[0], p.label(0));
        std::string_view file_path = as_str(a[1], p.label(1));
        SharedBorrow b(self);
        return list_of(cogops::extract_entities(content, file_path), entity_dict).release();
    });
}

// Both parameters are required, and max_files has no default, unlike in compile_docs. The
// directory is copied into a std::string because the lock is given up during the compile.
PyObject* compile_beliefs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<2> p{"compile_beliefs", {"directory", "max_files"}, 2};
        auto a = bind(p, args, nargs, kwnames);
        std::string directory(as_str(a[0], p.label(0)));
        size_t max_files = as_usize(a[1], p.label(1));
        // Takes an exclusive borrow where compile_docs takes a shared one, then hands &unlocked to
        // the engine like the other long calls.
        ExclusiveBorrow b(self);
        ReleasedLock unlocked;
        cogops::CompileResult r = CogOpsClass::value(self).compile_beliefs(directory, max_files, &unlocked);
        // The counts are widened to uint64_t for to_py, and errors is returned as a list.
        return Dict()
            .set("status", "compiled")
            .set("files_processed", static_cast<uint64_t>(r.files_processed))
            .set("beliefs_written", static_cast<uint64_t>(r.beliefs_written))
            .set("entities_extracted", static_cast<uint64_t>(r.entities_extracted))
            .set("errors", list_of(r.errors))
            .take()
            .release();
    });
}

// max_files is optional and defaults to 50. As with compile_beliefs, the directory is an owned
// copy while the lock is released.
PyObject* compile_docs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<2> p{"compile_docs", {"directory", "max_files"}, 1};
        auto a = bind(p, args, nargs, kwnames);
        std::string directory(as_str(a[0], p.label(0)));
        size_t max_files = a.has(1) ? as_usize(a[1], p.label(1)) : 50;
        SharedBorrow b(self);
        ReleasedLock unlocked;
        cogops::DocCompileResult r = CogOpsClass::value(self).compile_docs(directory, max_files, &unlocked);
        // engine names the engine by cogops::kEngineName, next to the counts and the entity list.
        return Dict()
            .set("status", "compiled")
            .set("docs_found", static_cast<uint64_t>(r.docs_found))
            .set("docs_compiled", static_cast<uint64_t>(r.docs_compiled))
            .set("entities", list_of(r.entities))
            .set("engine", cogops::kEngineName)
            .take()
            .release();
    });
}

}  // namespace

// Rows for the method list in cogops_engine.cpp, which places them in the class's order.
PyMethodDef kCogOpsExtractEntities = {"extract_entities", (PyCFunction)(void (*)(void))extract_entities,
                                      METH_FASTCALL | METH_KEYWORDS,
                                      "extract_entities($self, content, file_path)\n--\n\n"
                                      "Extract entities from source code."};
PyMethodDef kCogOpsCompileBeliefs = {"compile_beliefs", (PyCFunction)(void (*)(void))compile_beliefs,
                                     METH_FASTCALL | METH_KEYWORDS,
                                     "compile_beliefs($self, directory, max_files)\n--\n\n"
                                     "Compile a directory of source files into belief artifacts."};
PyMethodDef kCogOpsCompileDocs = {"compile_docs", (PyCFunction)(void (*)(void))compile_docs,
                                  METH_FASTCALL | METH_KEYWORDS,
                                  "compile_docs($self, directory, max_files=50)\n--\n\n"
                                  "Compile markdown documentation files into belief artifacts.\n"
                                  "Ingests README.md, ARCHITECTURE.md, docs/, CONTRIBUTING.md etc.\n"
                                  "Doc beliefs get confidence 0.80 (human-authored > machine-inferred)."};

}  // namespace corvane::py
