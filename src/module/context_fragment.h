// The Python class ContextFragment over the fragment record.
#pragma once

#include <vector>

#include "module/binding/py_class.h"
#include "signals/fragment.h"

namespace corvane::py {

using FragmentClass = NativeClass<ContextFragment>;

PyObject* make_context_fragment_type(PyObject* module);

// Copies the records of a sequence of ContextFragment objects (each read
// under a shared borrow); any other item is refused naming the argument.
std::vector<ContextFragment> as_fragment_list(PyObject* o, const Label& l);

}  // namespace corvane::py
