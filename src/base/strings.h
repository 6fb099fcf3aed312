// Byte-exact substring and prefix tests shared by the line-based rule sets.
#pragma once

#include <initializer_list>
#include <string_view>

namespace corvane {

inline bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
inline bool contains(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }

inline bool contains_any(std::string_view s, std::initializer_list<std::string_view> parts) {
    for (std::string_view p : parts)
        if (contains(s, p)) return true;
    return false;
}

inline bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
    for (std::string_view p : prefixes)
        if (s.starts_with(p)) return true;
    return false;
}

inline bool ends_with_any(std::string_view s, std::initializer_list<std::string_view> suffixes) {
    for (std::string_view p : suffixes)
        if (s.ends_with(p)) return true;
    return false;
}

}  // namespace corvane
