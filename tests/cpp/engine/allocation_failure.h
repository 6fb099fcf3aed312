// Allocation failures on demand for the tests of this program: its operator
// new (every form) counts allocations down once armed and fails the one at
// zero, on any thread. Tests of calls that must change nothing when they
// fail sweep the failure over every allocation of the call.
#pragma once

#include <gtest/gtest.h>

#include <new>
#include <string>

namespace corvane::alloc_failure {

// Makes the allocation k allocations from now fail (0: the next one).
void fail_after(long k);
// Stops failing; true when the chosen allocation was reached.
bool stop();

// For k = 0, 1, ...: setup() prepares a trial, call() runs with its k-th
// allocation failing, then checked(threw) compares what the trial left. The
// sweep ends after the first call that makes no more than k allocations, or
// at the first trial that leaves a test failure. Returns the number of
// calls that threw.
template <class Setup, class Call, class Checked>
long sweep(Setup&& setup, Call&& call, Checked&& checked) {
    long failures = 0;
    for (long k = 0;; ++k) {
        setup();
        fail_after(k);
        bool threw = false;
        try {
            call();
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        bool reached = stop();
        failures += threw;
        checked(threw);
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "with allocation " << k << " failing";
            return failures;
        }
        if (!reached) return failures;
    }
}

// Two texts byte for byte; a difference is shown where it begins.
void expect_same_text(const std::string& a, const std::string& b);

}  // namespace corvane::alloc_failure
