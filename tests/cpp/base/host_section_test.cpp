/*
 * Tests outside_host_checked, which runs work with the host's inside flag set.
 * HostChecks::between_pieces calls the host's check on its first call and then at most once per
 * kEvery; each check clears inside around it. A CountingHost therefore records one entry and one
 * exit per check, plus one pair for the whole call. Whatever throws, the work or a check, inside
 * ends cleared with entries equal to exits. TaskChecks shares one HostChecks among threads, so one
 * failed check stops every task.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "base/host_section.h"
#include "host_section_testing.h"

namespace corvane {
namespace {

struct CheckingHost : testing::CountingHost {
    // Counts every call the section makes to check.
    int checks = 0;
    // Makes check throw, to see how a failed check ends the work.
    bool throw_in_check = false;
    void check() override {
        EXPECT_FALSE(inside);  // the lock is held while the host checks
        ++checks;
        if (throw_in_check) throw std::runtime_error("interrupted");
    }
};

TEST(HostChecks, FirstBreakChecksThenOncePerInterval) {
    CheckingHost host;
    outside_host_checked(&host, [&](HostChecks& checks) {
        EXPECT_TRUE(host.inside);
        auto start = std::chrono::steady_clock::now();
        checks.between_pieces();
        EXPECT_EQ(host.checks, 1);
        checks.between_pieces();  // too soon for another, unless a busy machine held this thread up meanwhile
        if (std::chrono::steady_clock::now() - start < HostChecks::kEvery) EXPECT_EQ(host.checks, 1);
        int before = host.checks;
        EXPECT_TRUE(host.inside);
        // Sleeping past kEvery with a 5 ms margin makes the next call due for a check.
        std::this_thread::sleep_for(HostChecks::kEvery + std::chrono::milliseconds(5));
        checks.between_pieces();
        EXPECT_EQ(host.checks, before + 1);
    });
    EXPECT_FALSE(host.inside);
    // Each check leaves and re-enters once, on top of the call's own entry and exit: with two
    // checks, entered and left are both 3.
    EXPECT_EQ(host.entered, host.checks + 1);
    EXPECT_EQ(host.left, host.checks + 1);

    // Without a host the work simply runs.
    int ran = 0;
    outside_host_checked(nullptr, [&](HostChecks& checks) {
        checks.between_pieces();
        ++ran;
    });
    EXPECT_EQ(ran, 1);
}

TEST(HostChecks, WhatEndsTheWorkLeavesTheLockWithTheCaller) {
    // The work either fails in its first check or throws after that check succeeded; both cases
    // see one check and balanced entries and exits.
    for (bool in_check : {true, false}) {
        CheckingHost host;
        host.throw_in_check = in_check;
        EXPECT_THROW(outside_host_checked(&host,
                                          [&](HostChecks& checks) {
                                              checks.between_pieces();
                                              throw std::runtime_error("failed");
                                          }),
                     std::runtime_error);
        EXPECT_FALSE(host.inside) << in_check;
        EXPECT_EQ(host.entered, host.left) << in_check;
        EXPECT_EQ(host.checks, 1) << in_check;
    }
}

// Work shared out in tasks: the caller checks; once a check threw, every
// task stops, and the lock stays with the caller.
TEST(TaskChecks, ACheckThatThrowsStopsEveryTask) {
    CheckingHost host;
    host.throw_in_check = true;
    EXPECT_THROW(outside_host_checked(&host,
                                      [&](HostChecks& checks) {
                                          TaskChecks between(&checks);
                                          EXPECT_TRUE(between.checking());
                                          EXPECT_TRUE(between.go_on());
                                          // The throwing check leaves inside cleared: the lock
                                          // stays with the caller.
                                          EXPECT_THROW(between.check(), std::runtime_error);
                                          EXPECT_FALSE(host.inside);
                                          bool other = true;
                                          // Another thread sees the failure through the shared
                                          // TaskChecks and is told to stop.
                                          std::thread([&] { other = between.go_on(); }).join();
                                          EXPECT_FALSE(other);
                                          EXPECT_FALSE(between.go_on());
                                          // The work rethrows, so the whole call ends with the
                                          // error.
                                          throw std::runtime_error("interrupted");
                                      }),
                 std::runtime_error);
    EXPECT_EQ(host.checks, 1);
    EXPECT_FALSE(host.inside);
    EXPECT_EQ(host.entered, host.left);

    // Without checks every task goes on.
    TaskChecks none(nullptr);
    // Without a HostChecks, check does nothing and go_on stays true.
    EXPECT_FALSE(none.checking());
    none.check();
    EXPECT_TRUE(none.go_on());
}

}  // namespace
}  // namespace corvane
