#include "base/thread_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <thread>

namespace corvane {
namespace {

std::atomic<int> g_made{0};
std::atomic<int> g_freed{0};

struct Counted {
    explicit Counted(int v = 0) : value(v) { ++g_made; }
    ~Counted() { ++g_freed; }
    int value;
};

// Made once per thread and freed when the thread ends; the caches of one
// thread are told apart.
TEST(ThreadCache, OneObjectPerThreadFreedAtItsExit) {
    constinit thread_local ThreadCache<Counted> a;
    constinit thread_local ThreadCache<Counted> b;
    g_made = g_freed = 0;
    std::thread([] {
        Counted& first = a.get(7);
        EXPECT_EQ(&a.get(99), &first);  // arguments count only on the first use
        EXPECT_EQ(first.value, 7);
        b.get(8);
        EXPECT_NE(&b.get(), &first);
        EXPECT_EQ(g_made, 2);
        EXPECT_EQ(g_freed, 0);
    }).join();
    EXPECT_EQ(g_freed, 2);

    std::thread([] { EXPECT_EQ(a.get(3).value, 3); }).join();  // a new thread makes its own
    EXPECT_EQ(g_made, 3);
    EXPECT_EQ(g_freed, 3);
}

struct FailsFirst {
    FailsFirst() {
        if (++attempts == 1) throw std::bad_alloc();
    }
    static inline std::atomic<int> attempts{0};
};

// A failure to make the object keeps nothing; the next use tries again.
TEST(ThreadCache, AFailedMakeIsRetried) {
    constinit thread_local ThreadCache<FailsFirst> cache;
    std::thread([] {
        EXPECT_THROW(cache.get(), std::bad_alloc);
        FailsFirst& made = cache.get();
        EXPECT_EQ(&cache.get(), &made);
    }).join();
    EXPECT_EQ(FailsFirst::attempts, 2);
}

constinit thread_local ThreadCache<Counted> t_late;

// Uses another cache while it is freed at thread exit: that object is made
// and freed in turn.
struct UsesAnotherWhenFreed {
    ~UsesAnotherWhenFreed() { t_late.get(5); }
};

TEST(ThreadCache, AnObjectMadeDuringExitIsFreedToo) {
    constinit thread_local ThreadCache<UsesAnotherWhenFreed> cache;
    g_made = g_freed = 0;
    std::thread([] { cache.get(); }).join();
    EXPECT_EQ(g_made, 1);
    EXPECT_EQ(g_freed, 1);
}

}  // namespace
}  // namespace corvane
