// Orders of scores for the selection passes. A score that is not a number
// takes one fixed rank, after every number, so that every comparator handed
// to a sort is a strict weak order (a raw `>` on doubles is not one once a
// NaN appears, and sorting with it is undefined).
#pragma once

#include <cmath>

namespace corvane::knapsack {

// True when score a ranks strictly before score b in a highest-first order.
inline bool ranks_before(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a > b;
}

// True when a ranks strictly before b in a lowest-first order (NaN last).
inline bool ranks_before_ascending(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

}  // namespace corvane::knapsack
