// CorvaneEngine's state export and import and its index file.
#include <cstdio>

#include "engine/engine.h"
#include "module/binding/py_args.h"
#include "module/binding/py_class.h"
#include "module/binding/py_text.h"
#include "module/corvane_engine.h"

namespace corvane::py {

PyObject* engine_export_state(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<0> p{"export_state", {}, 0};
        bind(p, args, nargs, kwnames);
        SharedBorrow b(self);
        return str_from_long_utf8(engine::export_state(engine_of(self))).release();
    });
}

PyObject* engine_import_state(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<1> p{"import_state", {"json_str"}, 1};
        auto a = bind(p, args, nargs, kwnames);
        std::string_view text = as_str(a[0], p.label(0));
        ExclusiveBorrow b(self);
        engine::ImportStateResult r = engine::import_state(engine_of(self), text);
        if (r.cache_line) {
            // The process's standard error, as a diagnostic line.
            std::fwrite(r.cache_line->data(), 1, r.cache_line->size(), stderr);
            std::fflush(stderr);
        }
        return none().release();
    });
}

PyObject* engine_persist_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<1> p{"persist_index", {"path"}, 1};
        auto a = bind(p, args, nargs, kwnames);
        std::string path(as_str(a[0], p.label(0)));
        SharedBorrow b(self);
        // The lock is given up only while another writer of the same file
        // is waited for; the snapshot is taken before.
        ReleasedLock unlocked;
        engine::persist_index(engine_of(self), path, &unlocked);
        return none().release();
    });
}

PyObject* engine_load_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<1> p{"load_index", {"path"}, 1};
        auto a = bind(p, args, nargs, kwnames);
        std::string path(as_str(a[0], p.label(0)));
        ExclusiveBorrow b(self);
        // The interpreter goes on while the file is read; Ctrl-C ends the call.
        ReleasedLock unlocked;
        // The answer is made before the engine changes.
        Ref count;
        engine::load_index(engine_of(self), path, &unlocked, [&](uint64_t n) { count = to_py(n); });
        return count.release();
    });
}

}  // namespace corvane::py
