// Module functions over fingerprints: py_simhash and py_hamming_distance.
#include "module/binding/py_args.h"
#include "module/registry.h"
#include "signals/dedup.h"

namespace corvane::py {

namespace {

// Returns the dedup::simhash fingerprint of the text as a Python int.
PyObject* py_simhash(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<1> p{"py_simhash", {"text"}, 1};
        auto a = bind(p, args, nargs, kwnames);
        std::string_view text = as_str(a[0], p.label(0));
        return to_py(dedup::simhash(text)).release();
    });
}

// Both inputs must convert to unsigned 64-bit values, so results from py_simhash can be passed
// straight back; the distance itself comes from dedup::hamming_distance.
PyObject* py_hamming_distance(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<2> p{"py_hamming_distance", {"a", "b"}, 2};
        auto a = bind(p, args, nargs, kwnames);
        uint64_t x = as_u64(a[0], p.label(0));
        uint64_t y = as_u64(a[1], p.label(1));
        return to_py(dedup::hamming_distance(x, y)).release();
    });
}

}  // namespace

// Kept outside the anonymous namespace so that registry.h can declare it extern and the
// registration table can bind it as the module function py_simhash.
PyMethodDef kPySimhash = {"py_simhash", (PyCFunction)(void (*)(void))py_simhash, METH_FASTCALL | METH_KEYWORDS,
                          "py_simhash(text)\n--\n\nCompute 64-bit SimHash fingerprint."};

PyMethodDef kPyHammingDistance = {"py_hamming_distance", (PyCFunction)(void (*)(void))py_hamming_distance,
                                  METH_FASTCALL | METH_KEYWORDS,
                                  "py_hamming_distance(a, b)\n--\n\nCompute Hamming distance between two fingerprints."};

}  // namespace corvane::py
