// Waiting for the borrows of native objects held by other threads.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "module/binding/py_class.h"

namespace corvane::py {

namespace detail {
std::atomic<uint32_t> g_fork_epoch{0};
std::atomic<int> g_borrow_waiters{0};
}  // namespace detail

namespace {

// Every end of a borrow that a thread may be waiting for counts one
// release; a waiter sleeps until the count moves on from what it saw while
// it still held the interpreter lock, so no release between its check and
// its sleep goes unnoticed.
struct WaitState {
    std::mutex mutex;
    std::condition_variable released;
    uint64_t releases = 0;
};

// Made in static storage, so that loading the module allocates nothing, and
// never destroyed: a daemon thread may still wait on it while the process
// exits. A forked child starts on a fresh one, made in the same place, since
// the parent's threads that waited on the old one do not exist there.
alignas(WaitState) unsigned char g_wait_storage[sizeof(WaitState)];
WaitState* g_wait = ::new (g_wait_storage) WaitState;

void after_fork_in_child() {
    detail::g_fork_epoch.fetch_add(1, std::memory_order_relaxed);
    detail::g_borrow_waiters.store(0, std::memory_order_relaxed);
    g_wait = ::new (g_wait_storage) WaitState;
}

// Counts forks from the moment the module is loaded, before any borrow.
const int g_fork_handler = pthread_atfork(nullptr, nullptr, &after_fork_in_child);

bool held_by_this_thread(const ObjectHeader* h) {
    for (const Borrow* b = detail::t_calls.borrows; b != nullptr; b = b->below())
        if (b->object() == h) return true;
    return false;
}

// Gives up the interpreter lock until some borrow ends, or for a moment, so
// that a signal (Ctrl-C) still reaches a waiting main thread.
void wait_for_a_release() {
    WaitState& w = *g_wait;
    uint64_t seen;
    {
        std::lock_guard lock(w.mutex);
        seen = w.releases;
    }
    detail::g_borrow_waiters.fetch_add(1, std::memory_order_relaxed);
    struct Waiting {
        ~Waiting() { detail::g_borrow_waiters.fetch_sub(1, std::memory_order_relaxed); }
    } waiting;
    PyThreadState* state = PyEval_SaveThread();
    {
        std::unique_lock lock(w.mutex);
        w.released.wait_for(lock, std::chrono::milliseconds(100), [&] { return w.releases != seen; });
    }
    // At interpreter exit a daemon thread is ended here (see py_core.h).
    PyEval_RestoreThread(state);
    if (PyErr_CheckSignals() < 0) throw ErrorAlreadySet{};
}

}  // namespace

namespace detail {

void wake_borrow_waiters() {
    WaitState& w = *g_wait;
    {
        std::lock_guard lock(w.mutex);
        ++w.releases;
    }
    w.released.notify_all();
}

}  // namespace detail

void Borrow::wait_for_conflicts() {
    while (exclusive_ ? h_->borrow != 0 : h_->borrow < 0) {
        if (held_by_this_thread(h_) || h_->epoch != detail::g_fork_epoch.load(std::memory_order_relaxed))
            throw RuntimeError(exclusive_ ? "Already borrowed" : "Already mutably borrowed");
        wait_for_a_release();
    }
}

}  // namespace corvane::py
