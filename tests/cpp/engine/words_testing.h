// Texts for the engine tests.
#pragma once

#include <string>

namespace corvane::engine {

// n words of the form "w<number>", each followed by a space; texts of
// different seeds share no word in the same place.
inline std::string words(int n, int seed) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "w" + std::to_string((i * 7919 + seed * 104729) % 100003) + " ";
    return s;
}

}  // namespace corvane::engine
