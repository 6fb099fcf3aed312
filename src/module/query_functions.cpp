// Module functions for query analysis and refinement.
#include "module/binding/py_args.h"
#include "module/registry.h"
#include "signals/query.h"

namespace corvane::py {

namespace {

// These parameter lists live at namespace scope and are used by reference below; both functions
// require the same two arguments.
constexpr Params<2> kAnalyzeParams{"py_analyze_query", {"query", "fragment_summaries"}, 2};
constexpr Params<2> kRefineParams{"py_refine_heuristic", {"query", "fragment_summaries"}, 2};

// The summaries are converted into a StrList that stays alive for the whole call, and the native
// analysis receives views of its items; its four results come back as a tuple, with key_terms
// turned into a list.
PyObject* analyze_query(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto& p = kAnalyzeParams;
        auto a = bind(p, args, nargs, kwnames);
        std::string_view query = as_str(a[0], p.label(0));
        StrList summaries(a[1], p.label(1));
        auto [vagueness, key_terms, needs_refinement, hint] = query::py_analyze_query(query, summaries.views());
        return tuple_of(to_py(vagueness), list_of(key_terms), to_py(needs_refinement), to_py(hint)).release();
    });
}

// Converts its arguments as analyze_query does and returns the single refined result through
// to_py.
PyObject* refine_heuristic(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto& p = kRefineParams;
        auto a = bind(p, args, nargs, kwnames);
        std::string_view query = as_str(a[0], p.label(0));
        StrList summaries(a[1], p.label(1));
        return to_py(query::py_refine_heuristic(query, summaries.views())).release();
    });
}

}  // namespace

// The docstring holds only the signature line and its -- marker, so the function gets a text
// signature but an empty description.
PyMethodDef kPyAnalyzeQuery = {"py_analyze_query", (PyCFunction)(void (*)(void))analyze_query,
                               METH_FASTCALL | METH_KEYWORDS, "py_analyze_query(query, fragment_summaries)\n--\n\n"};

PyMethodDef kPyRefineHeuristic = {"py_refine_heuristic", (PyCFunction)(void (*)(void))refine_heuristic,
                                  METH_FASTCALL | METH_KEYWORDS,
                                  "py_refine_heuristic(query, fragment_summaries)\n--\n\n"};

}  // namespace corvane::py
