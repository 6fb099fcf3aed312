// The process-wide data-parallel worker pool: a fixed set of threads that
// run the tasks of a batch and let the caller collect results in input order.
//
// - Created on first use, sized to the processors available to the process;
//   never torn down (it lives until the process ends). A worker that cannot
//   be made then (out of memory or of threads) is left out for good: the pool
//   keeps fewer, and with none every batch runs on the calling thread.
// - After fork() the child gets a new pool on its next use: the parent's
//   threads do not exist there, so its pool is abandoned, never touched.
// - A batch started from one of the pool's own workers, or one of a single
//   task, runs inline on the calling thread, so nested use cannot deadlock.
// - The calling thread takes tasks too while it waits. Tasks must only read
//   shared inputs and write their own result slots; then the outcome does not
//   depend on the number of workers or on which thread ran which task.
// - Workers may still run tasks when the process exits (the caller being a
//   thread the interpreter leaves running): what tasks read of static
//   storage is never destroyed (base/no_destroy.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvane::worker_pool {

// Number of worker threads of the pool (the pool is created if needed).
size_t size();

// Replaces the pool by one of n workers (0: the default, one per available
// processor). For tests and benchmarks; no batch may be running.
void set_size(size_t n);

// True on a thread of the pool.
bool on_worker_thread();

// Runs task(ctx, i) for every i in [0, n) and returns when all have run.
// When tasks throw, the exception of the lowest index is rethrown after all
// tasks have finished.
void run(size_t n, void (*task)(void* ctx, size_t i), void* ctx);

// run(), the calling thread taking no task but waiting for the workers and
// calling waiting(waiting_ctx) every few milliseconds meanwhile, in its own
// frames (not inside a task). What waiting() throws leaves once every task
// has finished: tasks that are to stop then must see to it themselves. A
// batch run inline (see run()) runs without calls of waiting().
void run_waiting(size_t n, void (*task)(void* ctx, size_t i), void* ctx, void (*waiting)(void* ctx),
                 void* waiting_ctx);

// run() for any callable f(i).
template <class F>
void for_each_index(size_t n, F&& f) {
    using Fn = std::remove_reference_t<F>;
    run(n, [](void* ctx, size_t i) { (*static_cast<Fn*>(ctx))(i); }, const_cast<void*>(static_cast<const void*>(&f)));
}

// run_waiting() for any callables f(i) and waiting().
template <class F, class W>
void for_each_index_waiting(size_t n, F&& f, W&& waiting) {
    using Fn = std::remove_reference_t<F>;
    using Wn = std::remove_reference_t<W>;
    run_waiting(
        n, [](void* ctx, size_t i) { (*static_cast<Fn*>(ctx))(i); }, const_cast<void*>(static_cast<const void*>(&f)),
        [](void* ctx) { (*static_cast<Wn*>(ctx))(); }, const_cast<void*>(static_cast<const void*>(&waiting)));
}

// Runs f(from, to) over [0, n) in blocks of `block` indices, on the pool when
// there is more than one block and the pool has more than one thread; as the
// one call f(0, n) otherwise. Each block must write only its own slots.
template <class F>
void for_each_block(size_t n, size_t block, F&& f) {
    if (n <= block || size() <= 1) {
        f(size_t{0}, n);
        return;
    }
    for_each_index((n + block - 1) / block, [&](size_t b) { f(b * block, std::min(n, (b + 1) * block)); });
}

// The results of f(i) for i in [0, n), in input order.
template <class F>
auto map(size_t n, F&& f) {
    using R = std::invoke_result_t<F&, size_t>;
    // Tasks write their own slots; the bits of a vector<bool> share words.
    static_assert(!std::is_same_v<R, bool>, "map a bool result into another type");
    std::vector<R> out(n);
    for_each_index(n, [&](size_t i) { out[i] = f(i); });
    return out;
}

}  // namespace corvane::worker_pool
