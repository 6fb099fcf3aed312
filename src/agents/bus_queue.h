// A subscriber's bounded priority queue: a binary max-heap on priority whose
// overflow rule drops one entry of the lowest priority. NaN priorities rank
// below every number, so the order stays a strict weak order.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "agents/cognitive_bus.h"

namespace corvane::bus::queue {

// True when a ranks below b.
inline bool lower(const QueuedEvent& a, const QueuedEvent& b) {
    if (std::isnan(a.priority)) return !std::isnan(b.priority);
    if (std::isnan(b.priority)) return false;
    return a.priority < b.priority;
}

// Index of an entry of the lowest priority: in a max-heap it is a leaf.
inline size_t lowest(const std::vector<QueuedEvent>& heap) {
    size_t best = heap.size() / 2;
    for (size_t i = best + 1; i < heap.size(); ++i) {
        if (lower(heap[i], heap[best])) best = i;
    }
    return best;
}

// Removes the entry at leaf position i: the last entry takes its place and
// rises to where it belongs (a leaf has no children to sink below).
inline void remove_leaf(std::vector<QueuedEvent>& heap, size_t i) {
    if (i + 1 != heap.size()) {
        heap[i] = std::move(heap.back());
        heap.pop_back();
        while (i > 0) {
            size_t parent = (i - 1) / 2;
            if (!lower(heap[parent], heap[i])) break;
            std::swap(heap[parent], heap[i]);
            i = parent;
        }
    } else {
        heap.pop_back();
    }
}

// Inserts e; a full queue first loses one entry of the lowest priority.
inline void push_bounded(std::vector<QueuedEvent>& heap, QueuedEvent e, size_t capacity) {
    if (heap.size() >= capacity) remove_leaf(heap, lowest(heap));
    heap.push_back(std::move(e));
    std::push_heap(heap.begin(), heap.end(), lower);
}

inline QueuedEvent pop_max(std::vector<QueuedEvent>& heap) {
    std::pop_heap(heap.begin(), heap.end(), lower);
    QueuedEvent e = std::move(heap.back());
    heap.pop_back();
    return e;
}

}  // namespace corvane::bus::queue
