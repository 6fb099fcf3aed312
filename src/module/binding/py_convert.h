// Conversions between Python objects and core values. Every converter names
// the argument or attribute it converts in its TypeError or OverflowError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "module/binding/py_core.h"

namespace corvane::py {

// What is being converted, for error messages.
struct Label {
    enum Kind { Argument, Attribute };
    const char* owner;  // function or class name
    const char* name;   // parameter or attribute name
    Kind kind = Argument;

    std::string text() const;  // "f() argument 'x'" or "attribute 'x' of 'C' objects"
};

// Python str only; the view stays valid while the object lives.
std::string_view as_str(PyObject* o, const Label& l);
std::optional<std::string_view> as_optional_str(PyObject* o, const Label& l);
// Integers (or objects with __index__); negative or too wide: OverflowError.
uint32_t as_u32(PyObject* o, const Label& l);
uint64_t as_u64(PyObject* o, const Label& l);
size_t as_usize(PyObject* o, const Label& l);
// Anything the interpreter converts to a float.
double as_f64(PyObject* o, const Label& l);
// bool only.
bool as_bool(PyObject* o, const Label& l);

// Any sequence except str, taken as a private list of its items, so that
// the items stay alive whatever other code does to the caller's sequence.
class Sequence {
public:
    Sequence(PyObject* o, const Label& l);
    Py_ssize_t size() const { return PyList_GET_SIZE(list_.get()); }
    PyObject* operator[](Py_ssize_t i) const { return PyList_GET_ITEM(list_.get(), i); }

private:
    Ref list_;
};

// A sequence of str as UTF-8 views, valid while this object lives.
class StrList {
public:
    StrList(PyObject* o, const Label& l);
    const std::vector<std::string_view>& views() const { return views_; }

private:
    Sequence seq_;
    std::vector<std::string_view> views_;
};

// "None" for None, else the type's name.
const char* type_name(PyObject* o);
// TypeError "{label} must be {expected}, not {type}".
[[noreturn]] void raise_type(const Label& l, const char* expected, PyObject* got);

// ---- results ---------------------------------------------------------------

inline Ref to_py(double v) { return Ref::steal(PyFloat_FromDouble(v)); }
inline Ref to_py(uint64_t v) { return Ref::steal(PyLong_FromUnsignedLongLong(v)); }
inline Ref to_py(uint32_t v) { return Ref::steal(PyLong_FromUnsignedLong(v)); }
inline Ref to_py(int64_t v) { return Ref::steal(PyLong_FromLongLong(v)); }
inline Ref to_py(int v) { return Ref::steal(PyLong_FromLong(v)); }
inline Ref to_py(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
inline Ref to_py(std::string_view s) {
    return Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
inline Ref to_py(const std::string& s) { return to_py(std::string_view(s)); }
inline Ref to_py(const char* s) { return to_py(std::string_view(s)); }
inline Ref none() { return Ref::borrow(Py_None); }
template <class T>
Ref to_py(const std::optional<T>& v) {
    return v ? to_py(*v) : none();
}

// Builds a dict key by key, in insertion order.
class Dict {
public:
    Dict() : d_(Ref::steal(PyDict_New())) {}
    template <class V>
    Dict& set(const char* key, V&& value) {
        Ref v = to_py(std::forward<V>(value));
        check(PyDict_SetItemString(d_.get(), key, v.get()));
        return *this;
    }
    Dict& set(const char* key, Ref value) {
        check(PyDict_SetItemString(d_.get(), key, value.get()));
        return *this;
    }
    Ref take() { return std::move(d_); }

private:
    Ref d_;
};

// A new list from a range, each element converted by to_py or by f.
template <class Range, class F>
Ref list_of(const Range& r, F&& f) {
    Ref list = Ref::steal(PyList_New(0));
    for (const auto& x : r) {
        Ref item = f(x);
        check(PyList_Append(list.get(), item.get()));
    }
    return list;
}
template <class Range>
Ref list_of(const Range& r) {
    return list_of(r, [](const auto& x) { return to_py(x); });
}

// A new tuple of already converted items.
template <class... Refs>
Ref tuple_of(Refs&&... items) {
    Ref t = Ref::steal(PyTuple_New(sizeof...(Refs)));
    Py_ssize_t i = 0;
    ((PyTuple_SET_ITEM(t.get(), i++, items.release())), ...);
    return t;
}

}  // namespace corvane::py
