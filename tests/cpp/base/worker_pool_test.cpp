#include "base/worker_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sanitizer_testing.h"

namespace corvane::worker_pool {
namespace {

// Uneven work per task, so that tasks finish out of order.
uint64_t work(size_t i) {
    uint64_t x = i * 0x9E3779B97F4A7C15ULL + 1;
    for (size_t k = 0; k < (i * 7919) % 2000; ++k) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return x;
}

std::vector<uint64_t> expected(size_t n) {
    std::vector<uint64_t> out;
    for (size_t i = 0; i < n; ++i) out.push_back(work(i));
    return out;
}

// Restores the default size when a test ends.
struct PoolSize {
    explicit PoolSize(size_t n) { set_size(n); }
    ~PoolSize() { set_size(0); }
};

TEST(WorkerPool, ResultsInInputOrderWhateverTheSize) {
    for (size_t workers : {1, 2, 5}) {
        PoolSize pool(workers);
        EXPECT_EQ(size(), workers);
        for (size_t n : {0, 1, 2, 3, 1000}) EXPECT_EQ(map(n, work), expected(n)) << workers << " workers, " << n;
    }
    EXPECT_GE(size(), 1u);  // the default: one per available processor
}

TEST(WorkerPool, WorkersRunTasksAndNestedBatchesRunInline) {
    PoolSize pool(3);
    std::atomic<size_t> on_workers{0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto sums = map(64, [&](size_t i) {
        if (on_worker_thread()) ++on_workers;
        // A task on the calling thread waits until a worker has taken one,
        // however busy the machine.
        while (!on_worker_thread() && on_workers == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A batch started inside a task: inline on a worker, pooled on the caller.
        auto inner = map(50, [&](size_t k) { return work(i * 50 + k); });
        uint64_t s = 0;
        for (uint64_t v : inner) s += v;
        return s;
    });
    auto all = expected(64 * 50);
    for (size_t i = 0; i < 64; ++i) {
        uint64_t s = 0;
        for (size_t k = 0; k < 50; ++k) s += all[i * 50 + k];
        EXPECT_EQ(sums[i], s);
    }
    EXPECT_FALSE(on_worker_thread());
    EXPECT_GT(on_workers.load(), 0u);
}

TEST(WorkerPool, LowestFailingTaskIsRethrownAfterAllRan) {
    for (size_t workers : {1, 4}) {
        PoolSize pool(workers);
        std::atomic<size_t> ran{0};
        try {
            for_each_index(200, [&](size_t i) {
                ++ran;
                if (i == 170 || i == 30 || i == 90) throw std::runtime_error(std::to_string(i));
            });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "30");
        }
        EXPECT_EQ(ran.load(), 200u);
    }
}

// With `waiting`, the caller takes no task: it calls waiting() every few
// milliseconds while the workers run them, and what waiting() throws leaves
// once every task has finished (the tasks stop on their own).
TEST(WorkerPool, AWaitingCallerLeavesTheTasksToTheWorkers) {
    PoolSize pool(2);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> stop{false};
    std::atomic<int> on_caller{0}, finished{0};
    int waited = 0;
    try {
        for_each_index_waiting(
            6,
            [&](size_t) {
                if (std::this_thread::get_id() == caller) ++on_caller;
                while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ++finished;
            },
            [&] {
                EXPECT_EQ(std::this_thread::get_id(), caller);
                if (++waited == 3) {
                    stop = true;
                    throw std::logic_error("waiting");
                }
            });
        ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "waiting");
    }
    EXPECT_EQ(waited, 3);
    EXPECT_EQ(finished.load(), 6);
    EXPECT_EQ(on_caller.load(), 0);
}

// A waiting caller ended by a forced unwind (pthread_exit) in waiting(), as
// the interpreter ends a daemon thread that takes its lock back at exit,
// leaves once every task has finished; the pool goes on working.
TEST(WorkerPool, AWaitingCallerEndedByItsThreadsExitLeavesAfterTheTasks) {
    PoolSize pool(2);
    struct Shared {
        std::atomic<bool> stop{false};
        std::atomic<int> finished{0};
    } shared;
    pthread_t thread;
    auto body = [](void* p) -> void* {
        Shared& s = *static_cast<Shared*>(p);
        for_each_index_waiting(
            4,
            [&](size_t) {
                while (!s.stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ++s.finished;
            },
            [&] {
                s.stop = true;
                pthread_exit(nullptr);
            });
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, nullptr, body, &shared), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    EXPECT_EQ(shared.finished.load(), 4);
    EXPECT_EQ(map(100, work), expected(100));
}

TEST(WorkerPool, SeveralCallersAtOnce) {
    PoolSize pool(4);
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 6; ++t)
        callers.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                size_t n = 50 + static_cast<size_t>(t * 13 + round);
                if (map(n, work) != expected(n)) ++wrong;
            }
        });
    for (std::thread& c : callers) c.join();
    EXPECT_EQ(wrong.load(), 0);
}

// AddressSanitizer's allocator (clang 14) takes no lock around fork: a
// thread of the parent that allocates as it forks can leave the child's
// allocator locked for good.
using testing::kAddressSanitizer;

// A child process gets a working pool of its own, also when the parent was
// running batches on other threads at the moment of the fork (under
// AddressSanitizer, with the parent's pool idle).
TEST(WorkerPool, ChildAfterForkHasAWorkingPool) {
    PoolSize pool(4);
    ASSERT_EQ(map(100, work), expected(100));
    std::atomic<bool> stop{kAddressSanitizer};
    std::thread busy([&] {
        while (!stop) map(300, work);
    });
    for (int i = 0; i < 5; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Tasks on the calling thread wait (up to 10 s) until a new worker
            // has taken one, so that a busy scheduler cannot fail the test,
            // while a child without working workers still does.
            std::atomic<int> on_workers{0};
            for_each_index(32, [&](size_t) {
                if (on_worker_thread()) {
                    ++on_workers;
                    return;
                }
                for (int t = 0; t < 10000 && on_workers == 0; ++t)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
            bool ok = map(500, work) == expected(500) && size() == 4 && on_workers > 0;
            _exit(ok ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    stop = true;
    busy.join();
    EXPECT_EQ(map(100, work), expected(100));
}

}  // namespace
}  // namespace corvane::worker_pool
