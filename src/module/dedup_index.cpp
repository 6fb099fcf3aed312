// The Python class PyDedupIndex over the near-duplicate index.
#include "module/binding/py_args.h"
#include "module/binding/py_class.h"
#include "module/registry.h"
#include "signals/dedup.h"

namespace corvane::py {

namespace {

using DedupClass = NativeClass<dedup::DedupIndex>;

// Builds a new PyDedupIndex(hamming_threshold): the one argument is required, may come by position
// or keyword, and is converted to an unsigned 32-bit value before the native index is constructed
// inside the new object.
PyObject* dedup_index_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        static constexpr Params<1> p{"PyDedupIndex", {"hamming_threshold"}, 1};
        auto a = bind(p, args, kwargs);
        uint32_t threshold = as_u32(a[0], p.label(0));
        return DedupClass::make(subtype, [&] { return dedup::DedupIndex(threshold); }).release();
    });
}

// Both arguments are converted before the exclusive borrow is taken, so a bad argument raises
// without touching the index; whatever the native insert returns goes back through to_py.
PyObject* insert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<2> p{"insert", {"fragment_id", "text"}, 2};
        auto a = bind(p, args, nargs, kwnames);
        std::string_view id = as_str(a[0], p.label(0));
        std::string_view text = as_str(a[1], p.label(1));
        ExclusiveBorrow b(self);
        return to_py(DedupClass::value(self).insert(id, text)).release();
    });
}

// Removes by ID under an exclusive borrow and always returns None.
PyObject* remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<1> p{"remove", {"fragment_id"}, 1};
        auto a = bind(p, args, nargs, kwnames);
        std::string_view id = as_str(a[0], p.label(0));
        ExclusiveBorrow b(self);
        DedupClass::value(self).remove(id);
        return none().release();
    });
}

// Takes no arguments; a shared borrow is enough because the count is only read, and it is widened
// to uint64_t before conversion.
PyObject* size(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<0> p{"size", {}, 0};
        bind(p, args, nargs, kwnames);
        SharedBorrow b(self);
        return to_py(static_cast<uint64_t>(DedupClass::value(self).size())).release();
    });
}

// Ended by the all-null sentinel row; each function is cast through void(*)(void) because
// fast-call functions do not have the PyCFunction signature.
PyMethodDef kMethods[] = {
    {"insert", (PyCFunction)(void (*)(void))insert, METH_FASTCALL | METH_KEYWORDS,
     "insert($self, fragment_id, text)\n--\n\n"
     "Insert a fragment. Returns the ID of the duplicate if one was found, else None."},
    {"remove", (PyCFunction)(void (*)(void))remove, METH_FASTCALL | METH_KEYWORDS,
     "remove($self, fragment_id)\n--\n\nRemove a fragment by ID."},
    {"size", (PyCFunction)(void (*)(void))size, METH_FASTCALL | METH_KEYWORDS,
     "size($self)\n--\n\nCurrent number of indexed fragments."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Registry.h exports this maker, and the registration table adds its type to the module under the
// name PyDedupIndex.
PyObject* make_dedup_index_type(PyObject*) {
    return DedupClass::create_type("corvane_core.PyDedupIndex",
                                   "PyDedupIndex(hamming_threshold)\n--\n\n"
                                   "Python-friendly wrapper around the DedupIndex record.",
                                   nullptr, kMethods, &dedup_index_new);
}

}  // namespace corvane::py
