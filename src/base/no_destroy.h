// An object of static storage that is made once and never destroyed.
//
// The C library destroys function-local and namespace-scope statics at
// exit() while other threads may still run: the worker pool's threads, and
// calls on threads that the interpreter leaves running (daemon threads) with
// the interpreter lock given up. An object such a thread may read is made
// through NoDestroy, which keeps it in place until the process is gone:
//
//     static const NoDestroy<WordSet> words(kWords);
//     return words->contains(word);
//
// NoDestroy itself is trivially destructible, so the compiler registers no
// destructor at exit; the object's own heap memory stays reachable from it.
// Where clang builds the core and the module (the sanitizer build), a
// static object with a destructor is refused at compile time.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

namespace corvane {

template <class T>
class NoDestroy {
public:
    template <class... Args>
    explicit NoDestroy(Args&&... args) {
        ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
    }
    NoDestroy(const NoDestroy&) = delete;
    NoDestroy& operator=(const NoDestroy&) = delete;

    T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }
    const T& get() const { return *std::launder(reinterpret_cast<const T*>(storage_)); }
    T& operator*() { return get(); }
    const T& operator*() const { return get(); }
    T* operator->() { return &get(); }
    const T* operator->() const { return &get(); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace corvane
