// Orders of scores for the selection passes. A score that is not a number
// takes one fixed rank, after every number, so that every comparator handed
// to a sort is a strict weak order (a raw `>` on doubles is not one once a
// NaN appears, and sorting with it is undefined).
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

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

// A score as an unsigned key in the same order: higher scores give larger
// keys, a score that is not a number the smallest, and both zeros one key.
inline uint64_t order_key(double x) {
    if (std::isnan(x)) return 0;
    uint64_t b = std::bit_cast<uint64_t>(x + 0.0);
    return b >> 63 ? ~b : b | (uint64_t{1} << 63);
}

// Sorts items by their keys, largest first, keeping the order of equal keys
// (keys[i] belongs to items[i]; both are permuted): a radix sort over the
// keys' bytes that skips the bytes every key shares.
template <class T>
void stable_sort_by_keys_desc(std::vector<T>& items, std::vector<uint64_t>& keys) {
    uint64_t all_and = ~uint64_t{0}, all_or = 0;
    for (uint64_t k : keys) {
        all_and &= k;
        all_or |= k;
    }
    std::vector<T> other_items(items.size());
    std::vector<uint64_t> other_keys(keys.size());
    for (int shift = 0; shift < 64; shift += 8) {
        if (((all_and ^ all_or) >> shift & 0xFF) == 0) continue;  // a byte every key shares
        size_t start[257] = {};
        for (uint64_t k : keys) ++start[255 - (k >> shift & 0xFF) + 1];
        for (int b = 0; b < 256; ++b) start[b + 1] += start[b];
        for (size_t i = 0; i < keys.size(); ++i) {
            size_t at = start[255 - (keys[i] >> shift & 0xFF)]++;
            other_items[at] = std::move(items[i]);
            other_keys[at] = keys[i];
        }
        items.swap(other_items);
        keys.swap(other_keys);
    }
}

}  // namespace corvane::knapsack
