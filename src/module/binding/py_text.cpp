/*
 * Makes a Python str from UTF-8 by measuring the text first, then writing its code units into a
 * str allocated at that length and width.
 */
#include "module/binding/py_text.h"

#include <optional>

#include "base/huge_pages.h"
#include "base/utf8_units.h"

namespace corvane::py {

Ref str_from_long_utf8(std::string_view s) {
    std::optional<text::Utf8Layout> layout = text::utf8_layout(s);
    // Text that cannot be measured goes through strict decoding, which raises the interpreter's
    // error.
    if (!layout)
        return Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
    Ref str = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(layout->code_points), layout->max_bound));
    // The byte size is code points times unit width: 1000 code points of kind 2 span 2000 bytes.
    advise_huge_pages(PyUnicode_DATA(str.get()), layout->code_points * PyUnicode_KIND(str.get()));
    switch (PyUnicode_KIND(str.get())) {
        case PyUnicode_1BYTE_KIND: text::utf8_to_units(s, PyUnicode_1BYTE_DATA(str.get())); break;
        case PyUnicode_2BYTE_KIND: text::utf8_to_units(s, PyUnicode_2BYTE_DATA(str.get())); break;
        default: text::utf8_to_units(s, PyUnicode_4BYTE_DATA(str.get())); break;
    }
    return str;
}

}  // namespace corvane::py
