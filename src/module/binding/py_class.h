// Native classes: a heap type whose objects hold one C++ value plus a borrow
// flag. Reads borrow the object shared, writes exclusively; a conflicting
// access fails at once instead of waiting.
#pragma once

#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "module/binding/py_convert.h"
#include "module/binding/py_core.h"

namespace corvane::py {

struct ObjectHeader {
    PyObject_HEAD
    int32_t borrow;  // > 0: shared borrows; -1: borrowed exclusively
};

class SharedBorrow {
public:
    explicit SharedBorrow(PyObject* self) : h_(reinterpret_cast<ObjectHeader*>(self)) {
        if (h_->borrow < 0) throw RuntimeError("Already mutably borrowed");
        ++h_->borrow;
    }
    ~SharedBorrow() { --h_->borrow; }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;

private:
    ObjectHeader* h_;
};

class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(PyObject* self) : h_(reinterpret_cast<ObjectHeader*>(self)) {
        if (h_->borrow != 0) throw RuntimeError("Already borrowed");
        h_->borrow = -1;
    }
    ~ExclusiveBorrow() { h_->borrow = 0; }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

private:
    ObjectHeader* h_;
};

template <class T>
struct Object : ObjectHeader {
    alignas(T) unsigned char storage[sizeof(T)];
};

// Everything a class needs about its Python type: creation from slots,
// allocation of objects, access to the value, deallocation.
template <class T>
struct NativeClass {
    static inline PyTypeObject* type = nullptr;

    static T& value(PyObject* self) {
        return *std::launder(reinterpret_cast<T*>(reinterpret_cast<Object<T>*>(self)->storage));
    }

    static bool is_instance(PyObject* o) { return type != nullptr && PyObject_TypeCheck(o, type); }

    // A new object of `tp` holding `v`.
    static Ref make(PyTypeObject* tp, T&& v) {
        Ref obj = Ref::steal(tp->tp_alloc(tp, 0));
        reinterpret_cast<ObjectHeader*>(obj.get())->borrow = 0;
        new (reinterpret_cast<Object<T>*>(obj.get())->storage) T(std::move(v));
        return obj;
    }
    static Ref wrap(T&& v) { return make(type, std::move(v)); }

    static void dealloc(PyObject* self) {
        value(self).~T();
        PyTypeObject* tp = Py_TYPE(self);
        tp->tp_free(self);
        Py_DECREF(tp);
    }

    // Creates the type object (at registration) and returns a new reference.
    static PyObject* create_type(const char* qualified_name, const char* doc, PyGetSetDef* getset,
                                 PyMethodDef* methods, newfunc tp_new) {
        std::vector<PyType_Slot> slots = {
            {Py_tp_doc, const_cast<char*>(doc)},
            {Py_tp_new, reinterpret_cast<void*>(tp_new)},
            {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
        };
        if (getset != nullptr) slots.push_back({Py_tp_getset, getset});
        if (methods != nullptr) slots.push_back({Py_tp_methods, methods});
        slots.push_back({0, nullptr});
        // Immutable, as built-in types are: Python code cannot replace
        // __new__ (and reach a method with an unconstructed value) nor hide
        // an attribute's descriptor behind a class attribute.
        PyType_Spec type_spec{qualified_name, static_cast<int>(sizeof(Object<T>)), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots.data()};
        PyObject* t = PyType_FromSpec(&type_spec);
        if (t != nullptr) {
            // A type made before belonged to an interpreter that is gone (the
            // module is made once per owner): it is left as it is, not
            // released from this one.
            Py_INCREF(t);
            type = reinterpret_cast<PyTypeObject*>(t);
        }
        return t;
    }
};

// ---- attributes bound to data members --------------------------------------

// Converts a Python value for a field of type V; None only for optionals.
template <class V>
V from_py(PyObject* o, const Label& l) {
    if constexpr (std::is_same_v<V, std::string>) {
        return std::string(as_str(o, l));
    } else if constexpr (std::is_same_v<V, bool>) {
        return as_bool(o, l);
    } else if constexpr (std::is_same_v<V, uint32_t>) {
        return as_u32(o, l);
    } else if constexpr (std::is_same_v<V, uint64_t>) {
        return as_u64(o, l);
    } else if constexpr (std::is_same_v<V, double>) {
        return as_f64(o, l);
    } else if constexpr (std::is_same_v<V, std::optional<typename V::value_type>>) {
        if (o == Py_None) return std::nullopt;
        return from_py<typename V::value_type>(o, l);
    }
}

template <class C, class V>
V member_type_of(V C::*);

// Getter and setter for the data member `M` of the value of class C. The
// closure holds the attribute's name, for messages.
template <class C, auto M>
struct MemberAttribute {
    using V = decltype(member_type_of(M));

    static PyObject* get(PyObject* self, void*) {
        return guarded([&] {
            SharedBorrow b(self);
            return to_py(NativeClass<C>::value(self).*M).release();
        });
    }

    static int set(PyObject* self, PyObject* v, void* closure) {
        return guarded_int([&] {
            if (v == nullptr) throw AttributeError("can't delete attribute");
            V x = from_py<V>(v, Label{Py_TYPE(self)->tp_name, static_cast<const char*>(closure), Label::Attribute});
            ExclusiveBorrow b(self);
            NativeClass<C>::value(self).*M = std::move(x);
            return 0;
        });
    }
};

// One read/write attribute row of a getset table.
template <class C, auto M>
constexpr PyGetSetDef member_attribute(const char* name, const char* doc = nullptr) {
    return PyGetSetDef{name, &MemberAttribute<C, M>::get, &MemberAttribute<C, M>::set, doc,
                       const_cast<char*>(name)};
}

}  // namespace corvane::py
