// Hash maps and sets keyed by owned strings that can be searched with a
// string_view, without building a string for the lookup.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace corvane {

// Not noexcept on purpose: the standard library then stores each key's hash
// in its node, so a lookup compares hashes before strings and never hashes a
// stored key again.
struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

}  // namespace corvane
