// Room made in a vector before a change, so that the pushes of the change
// cannot fail (of memory) once it has begun.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace corvane {

// Room for `extra` more elements, the capacity grown as push_back grows it.
template <class T>
void make_room(std::vector<T>& v, size_t extra = 1) {
    if (v.capacity() - v.size() < extra) v.reserve(std::max(v.size() + extra, 2 * v.capacity()));
}

}  // namespace corvane
