// Long texts handed to Python: a str made from UTF-8 in two passes of our
// own (measure, then copy into the str's buffer), for texts of many
// megabytes such as an exported state.
#pragma once

#include <string_view>

#include "module/binding/py_core.h"

namespace corvane::py {

// A new str holding the UTF-8 text; text that is not valid UTF-8 raises the
// interpreter's UnicodeDecodeError.
Ref str_from_long_utf8(std::string_view s);

}  // namespace corvane::py
