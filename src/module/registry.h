// What the registration table binds: class makers and function definitions,
// each defined in the file of its class or function group.
#pragma once

#include "module/binding/py_core.h"

namespace corvane::py {

// Classes: each creates its type object and returns a new reference.
PyObject* make_context_fragment_type(PyObject* module);

}  // namespace corvane::py
