// py_scan_content: the security scan of one text, returned as report JSON.
#include <exception>
#include <new>
#include <string>

#include "base/json_writer.h"
#include "code_analysis/sast.h"
#include "module/binding/py_args.h"
#include "module/registry.h"

namespace corvane::py {

namespace {

// {"error":"..."}: what the caller gets when the report cannot be written.
std::string error_json(std::string_view message) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("error");
    w.string(message);
    w.end_object();
    return out;
}

PyObject* py_scan_content(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<2> p{"py_scan_content", {"content", "source"}, 2};
        auto a = bind(p, args, nargs, kwnames);
        std::string_view content = as_str(a[0], p.label(0));
        std::string_view source = as_str(a[1], p.label(1));
        const sast::SastReport report = sast::scan_content(content, source);
        std::string json;
        try {
            json = report.serialize();
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            // The report's text is always returned: a writer failure becomes
            // an error object instead of an exception (running out of memory
            // is no such failure).
            json = error_json(e.what());
        }
        return to_py(json).release();
    });
}

}  // namespace

PyMethodDef kPyScanContent = {
    "py_scan_content", (PyCFunction)(void (*)(void))py_scan_content, METH_FASTCALL | METH_KEYWORDS,
    "py_scan_content(content, source)\n--\n\n"
    "Scan content for security vulnerabilities \u2014 returns JSON-encoded SastReport."};

}  // namespace corvane::py
