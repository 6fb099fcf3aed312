// Arithmetic held in the finite range, for running sums and values derived
// from them that are written to JSON: a result beyond the largest finite
// double is held there, with its sign. A NaN passes through unchanged.
#pragma once

#include <limits>

namespace corvane {

inline double held_finite(double v) {
    constexpr double kMax = std::numeric_limits<double>::max();
    if (v > kMax) return kMax;
    if (v < -kMax) return -kMax;
    return v;
}

inline double add_held(double a, double b) { return held_finite(a + b); }

}  // namespace corvane
