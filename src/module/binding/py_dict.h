// Records to dicts. A record type gets a field table, the keys in their
// fixed order with the member each reads:
//
//   template <> struct DictFields<Rec> {
//       static constexpr auto fields = std::tuple(field("a", &Rec::a), field_if_present("b", &Rec::b));
//   };
//
// and py_value(record) builds the dict. Values convert by type: floats stay
// floats, unsigned integers become ints, optionals become None when absent
// (or leave their key out with field_if_present), vectors become lists,
// arrays tuples, and members that are records nested dicts. Other types get
// a PyValue specialisation.
#pragma once

#include <array>
#include <optional>
#include <tuple>
#include <type_traits>
#include <vector>

#include "module/binding/py_convert.h"

namespace corvane::py {

template <class R>
struct DictFields;

// Conversion of one value; specialise for types that to_py does not know.
template <class T>
struct PyValue {
    static Ref make(const T& v) { return to_py(v); }
};

template <class R, class M>
struct Field {
    const char* key;
    M R::*member;
    bool omit_absent;  // leave the key out when an optional member is empty
};

template <class R, class M>
constexpr Field<R, M> field(const char* key, M R::*member) {
    return Field<R, M>{key, member, false};
}
template <class R, class M>
constexpr Field<R, std::optional<M>> field_if_present(const char* key, std::optional<M> R::*member) {
    return Field<R, std::optional<M>>{key, member, true};
}

template <class T>
Ref py_value(const T& v);

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsArray : std::false_type {};
template <class T, size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};

template <class R, class M>
void set_field(Dict& d, const R& r, const Field<R, M>& f) {
    const M& v = r.*(f.member);
    if constexpr (IsOptional<M>::value) {
        if (f.omit_absent && !v) return;
    }
    d.set(f.key, py_value(v));
}
}  // namespace detail

// The dict of a record with a field table.
template <class R>
Ref record_dict(const R& r) {
    Dict d;
    std::apply([&](const auto&... f) { (detail::set_field(d, r, f), ...); }, DictFields<R>::fields);
    return d.take();
}

template <class T>
Ref py_value(const T& v) {
    if constexpr (detail::IsOptional<T>::value) {
        return v ? py_value(*v) : none();
    } else if constexpr (detail::IsVector<T>::value) {
        return list_of(v, [](const auto& x) { return py_value(x); });
    } else if constexpr (detail::IsArray<T>::value) {
        Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(v.size())));
        for (size_t i = 0; i < v.size(); ++i)
            PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), py_value(v[i]).release());
        return t;
    } else if constexpr (requires { DictFields<T>::fields; }) {
        return record_dict(v);
    } else {
        return PyValue<T>::make(v);
    }
}

}  // namespace corvane::py
