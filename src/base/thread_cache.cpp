#include "base/thread_cache.h"

#include <pthread.h>

#include <new>

namespace corvane::thread_cache {
namespace {

// The calling thread's adopted objects, newest first.
constinit thread_local Owned* t_owned = nullptr;

// Runs at the thread's exit. An object's destructor that makes another
// object has it adopted onto the same list, freed in turn.
void free_owned(void*) noexcept {
    while (Owned* o = t_owned) {
        t_owned = o->next;
        o->destroy(o);
    }
}

pthread_key_t exit_key() {
    static const pthread_key_t key = [] {
        pthread_key_t k;
        if (pthread_key_create(&k, free_owned) != 0) throw std::bad_alloc();
        return k;
    }();
    return key;
}

}  // namespace

void adopt(Owned* o) {
    // The key's value only has to be non-null for free_owned to run at exit;
    // the list itself is t_owned. Setting it allocates at most once per
    // thread, for keys past the first few, and may fail then.
    if (pthread_setspecific(exit_key(), o) != 0) throw std::bad_alloc();
    o->next = t_owned;
    t_owned = o;
}

}  // namespace corvane::thread_cache
