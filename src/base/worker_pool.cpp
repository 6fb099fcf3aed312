#include "base/worker_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace corvane::worker_pool {
namespace {

constinit thread_local bool t_on_worker = false;

// One call of run(): its tasks are claimed by index, by the workers and the
// caller alike. Lives on the caller's stack until every task has finished
// and no worker refers to it any more.
struct Batch {
    void (*task)(void*, size_t);
    void* ctx;
    size_t n;
    std::atomic<size_t> next{0};
    // Guarded by the pool's mutex.
    size_t finished = 0;
    size_t users = 0;  // workers working on it right now
    size_t error_index = SIZE_MAX;
    std::exception_ptr error;
    // When given, the caller takes no task and calls it while it waits.
    void (*waiting)(void*) = nullptr;
    void* waiting_ctx = nullptr;
};

// How often a caller calls its batch's `waiting`.
constexpr std::chrono::milliseconds kWaitingStep{5};

class Pool {
public:
    explicit Pool(size_t workers) {
        threads_.reserve(workers);
        for (size_t i = 0; i < workers; ++i) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;  // fewer threads than asked; with none, batches run inline
            } catch (const std::bad_alloc&) {
                break;  // likewise; the threads made must not be dropped unjoined
            }
        }
    }

    size_t size() const { return threads_.size(); }

    void run(Batch& b) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(&b);
        }
        wake_.notify_all();
        // The batch lives on the caller's stack: whatever way run() is left
        // (what `waiting` throws, or a forced unwind that ends the thread),
        // every task has finished first.
        struct Finish {
            Pool& pool;
            Batch& b;
            size_t done = 0;
            ~Finish() {
                std::unique_lock lock(pool.mutex_);
                b.finished += done;
                pool.unqueue(b);
                pool.finished_.wait(lock, [&] { return b.finished == b.n && b.users == 0; });
            }
        } finish{*this, b};
        if (b.waiting == nullptr) {
            finish.done = execute(b);
            return;
        }
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                if (finished_.wait_for(lock, kWaitingStep, [&] { return b.finished == b.n && b.users == 0; }))
                    return;
            }
            b.waiting(b.waiting_ctx);
        }
    }

    // Stops and joins the workers; no batch may be running.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

private:
    // Runs tasks of b until every one is taken; returns how many it ran.
    size_t execute(Batch& b) {
        size_t done = 0;
        for (;;) {
            size_t i = b.next.fetch_add(1, std::memory_order_relaxed);
            if (i >= b.n) return done;
            try {
                b.task(b.ctx, i);
            } catch (...) {
                std::lock_guard lock(mutex_);
                if (i < b.error_index) {
                    b.error_index = i;
                    b.error = std::current_exception();
                }
            }
            ++done;
        }
    }

    void unqueue(Batch& b) {
        auto it = std::find(queue_.begin(), queue_.end(), &b);
        if (it != queue_.end()) queue_.erase(it);
    }

    void work() {
        t_on_worker = true;
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            Batch& b = *queue_.front();
            ++b.users;
            lock.unlock();
            size_t done = execute(b);
            lock.lock();
            unqueue(b);  // every task of it is taken
            b.finished += done;
            --b.users;
            if (b.finished == b.n && b.users == 0) finished_.notify_all();
        }
    }

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_;      // workers: a batch was queued, or stop
    std::condition_variable finished_;  // callers: a batch may have finished
    std::deque<Batch*> queue_;
    bool stopping_ = false;
};

size_t available_processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<size_t>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// The pool is made on first use and never destroyed: destroying it at exit
// would join threads while the interpreter and other static objects go away.
std::mutex g_mutex;
Pool* g_pool = nullptr;
size_t g_requested = 0;  // 0: one worker per available processor
bool g_fork_handlers = false;

void before_fork() { g_mutex.lock(); }
void after_fork_in_parent() { g_mutex.unlock(); }
void after_fork_in_child() {
    // Only the forking thread exists in the child: the pool's workers are
    // gone and its lock may be held by one of them. Abandon it (never touch
    // or free it) and let the next use make a new one.
    g_pool = nullptr;
    g_mutex.unlock();
}

Pool& pool() {
    std::lock_guard lock(g_mutex);
    if (g_pool == nullptr) {
        if (!g_fork_handlers) {
            // Its only failure is memory; without the handlers a forked
            // child would take over the parent's pool, so no pool then.
            if (pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) != 0)
                throw std::bad_alloc();
            g_fork_handlers = true;
        }
        g_pool = new Pool(g_requested != 0 ? g_requested : available_processors());
    }
    return *g_pool;
}

void run_inline(size_t n, void (*task)(void*, size_t), void* ctx) {
    std::exception_ptr error;
    for (size_t i = 0; i < n; ++i) {
        try {
            task(ctx, i);
        } catch (...) {
            if (!error) error = std::current_exception();
        }
    }
    if (error) std::rethrow_exception(error);
}

}  // namespace

size_t size() { return pool().size(); }

void set_size(size_t n) {
    std::lock_guard lock(g_mutex);
    if (g_pool != nullptr) {
        g_pool->stop();
        delete g_pool;
        g_pool = nullptr;
    }
    g_requested = n;
}

bool on_worker_thread() { return t_on_worker; }

void run(size_t n, void (*task)(void* ctx, size_t i), void* ctx) { run_waiting(n, task, ctx, nullptr, nullptr); }

void run_waiting(size_t n, void (*task)(void* ctx, size_t i), void* ctx, void (*waiting)(void* ctx),
                 void* waiting_ctx) {
    if (n == 0) return;
    if (n == 1 || t_on_worker) return run_inline(n, task, ctx);
    Pool& p = pool();
    if (p.size() == 0) return run_inline(n, task, ctx);
    Batch b;
    b.task = task;
    b.ctx = ctx;
    b.n = n;
    b.waiting = waiting;
    b.waiting_ctx = waiting_ctx;
    p.run(b);
    if (b.error) std::rethrow_exception(b.error);
}

}  // namespace corvane::worker_pool
