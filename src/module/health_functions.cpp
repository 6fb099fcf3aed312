// py_analyze_health_info: points the host to the engine's health report.
#include "module/registry.h"

namespace corvane::py {

namespace {

// Fixed JSON text, returned unchanged on every call.
constexpr char kHealthInfo[] =
    R"({"info":"Call engine.analyze_health() to get a full HealthReport for the current session."})";

// Under METH_NOARGS the second parameter is always null; the length leaves out the terminating NUL
// that sizeof counts, so the string ends at the closing brace.
PyObject* py_analyze_health_info(PyObject*, PyObject*) {
    return PyUnicode_FromStringAndSize(kHealthInfo, sizeof kHealthInfo - 1);
}

}  // namespace

PyMethodDef kPyAnalyzeHealthInfo = {
    "py_analyze_health_info", (PyCFunction)py_analyze_health_info, METH_NOARGS,
    "py_analyze_health_info()\n--\n\n"
    "The full codebase health report comes from the engine's analyze_health() method; this function only "
    "returns a JSON note pointing there."};

}  // namespace corvane::py
