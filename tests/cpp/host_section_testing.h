// A host section for tests: counts the stretches the core spends outside the
// host's lock and checks that they pair up and never nest.
#pragma once

#include <gtest/gtest.h>

#include "base/host_section.h"

namespace corvane::testing {

struct CountingHost : HostSection {
    int entered = 0, left = 0;
    bool inside = false;
    void enter() override {
        EXPECT_FALSE(inside);
        inside = true;
        ++entered;
    }
    void leave() override {
        EXPECT_TRUE(inside);
        inside = false;
        ++left;
    }
};

}  // namespace corvane::testing
