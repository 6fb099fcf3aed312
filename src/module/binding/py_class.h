// Native classes: a heap type whose objects hold one C++ value plus a borrow
// flag. Reads borrow the object shared, writes exclusively.
#pragma once

#include <atomic>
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
    uint32_t epoch;  // the process's fork count when the borrow began
};

namespace detail {
// The number of forks this process has been made by.
extern std::atomic<uint32_t> g_fork_epoch;
// Threads waiting for a borrow to end.
extern std::atomic<int> g_borrow_waiters;
void wake_borrow_waiters();
}  // namespace detail

// One call's borrow of a native object, for the guard's lifetime. A
// conflicting borrow held by another thread is waited for, with the
// interpreter lock given up meanwhile (a host's monitoring thread polling an
// engine while batch_ingest runs simply waits its turn). One held by this
// thread (a re-entrant call from Python code that the call runs) could never
// end while it waited, so it fails at once; so does one left by a thread that
// did not survive a fork.
class Borrow {
public:
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;

    const ObjectHeader* object() const { return h_; }
    // The borrow this thread took before this one.
    const Borrow* below() const { return below_; }

protected:
    Borrow(PyObject* self, bool exclusive)
        : h_(reinterpret_cast<ObjectHeader*>(self)), entered_(current_thread_state()), exclusive_(exclusive) {
        if (exclusive ? h_->borrow != 0 : h_->borrow < 0) wait_for_conflicts();
        if (h_->borrow == 0) h_->epoch = detail::g_fork_epoch.load(std::memory_order_relaxed);
        h_->borrow = exclusive ? -1 : h_->borrow + 1;
        below_ = std::exchange(detail::t_calls.borrows, this);
    }

    ~Borrow() {
        detail::t_calls.borrows = below_;
        // A thread ended at interpreter exit holds no lock: it leaves the
        // object as it is.
        if (current_thread_state() != entered_) return;
        if (exclusive_ ? (h_->borrow = 0, true) : --h_->borrow == 0) {
            if (detail::g_borrow_waiters.load(std::memory_order_relaxed) > 0) detail::wake_borrow_waiters();
        }
    }

private:
    // Waits until the conflicting borrows end, or raises when they cannot.
    void wait_for_conflicts();

    ObjectHeader* h_;
    PyThreadState* entered_;
    Borrow* below_ = nullptr;
    bool exclusive_;
};

class SharedBorrow : public Borrow {
public:
    explicit SharedBorrow(PyObject* self) : Borrow(self, false) {}
};

class ExclusiveBorrow : public Borrow {
public:
    explicit ExclusiveBorrow(PyObject* self) : Borrow(self, true) {}
};

template <class T>
struct Object : ObjectHeader {
    // Whether storage holds a value: false while it is being made, and for
    // good when making it failed (the object is then released without it).
    bool has_value;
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

    // A new object of `tp` holding the value build() returns, made in its
    // place. The object comes first, so that nothing the making does (an
    // instance number taken, a vault made on disk) is left behind by an
    // object that could not be had. When the making throws, the object is
    // released without a value: the parts made so far were destroyed by the
    // throw, and are not destroyed again.
    template <class Build>
    static Ref make(PyTypeObject* tp, Build&& build) {
        PyObject* obj = check(tp->tp_alloc(tp, 0));
        auto* o = reinterpret_cast<Object<T>*>(obj);
        o->borrow = 0;
        o->epoch = 0;
        o->has_value = false;
        try {
            new (o->storage) T(build());
        } catch (...) {
            drop_ref(obj);
            throw;
        }
        o->has_value = true;
        return Ref::steal(obj);
    }
    static Ref wrap(T&& v) {
        return make(type, [&]() -> T { return std::move(v); });
    }

    static void dealloc(PyObject* self) {
        if (reinterpret_cast<Object<T>*>(self)->has_value) value(self).~T();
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
